#include "UiScale.h"

#include <cstdint>

namespace
{
    const juce::Identifier kUiScalePercentKey { "uiScalePercent" };

    juce::File settingsFileLocation (const juce::PropertiesFile::Options& options)
    {
#if JUCE_LINUX || JUCE_BSD
        // The framework's Linux default is a folder directly in the home directory; settings
        // belong in the per-user configuration folder (~/.config).
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
            .getChildFile (options.folderName)
            .getChildFile (options.applicationName + "." + options.filenameSuffix);
#else
        return options.getDefaultFile();
#endif
    }
} // namespace

namespace editorSupport
{
    juce::PropertiesFile& uiSettingsFile()
    {
        static juce::PropertiesFile settings = []
        {
            juce::PropertiesFile::Options options;
            options.applicationName = "Rode Tarnwick";
            options.filenameSuffix = "settings";
            options.folderName = "Rode Tarnwick";
            options.osxLibrarySubFolder = "Application Support";
            options.commonToAllUsers = false;
            options.ignoreCaseOfKeyNames = false;
            options.doNotSave = false;
            options.millisecondsBeforeSaving = 3000;
            options.storageFormat = juce::PropertiesFile::storeAsXML;
            options.processLock = nullptr;
            return juce::PropertiesFile (settingsFileLocation (options), options);
        }();

        return settings;
    }

    int widthForScalePercent (int percent)
    {
        if (percent < 50 || percent > 140)
            return kDefaultWidth;

        // percent x 14.4 never ends in .5 for an integer percent, so the rounding mode is moot.
        return juce::jlimit (kMinWidth, kFullWidth, juce::roundToInt (percent * kFullWidth / 100.0));
    }

    int scalePercentForWidth (int width)
    {
        // Exact integer rounding of width x 100 / 1440, a tie going to the even neighbour.
        const auto numerator = static_cast<std::int64_t> (width) * 100;
        auto quotient = numerator / kFullWidth;
        const auto twiceRemainder = 2 * (numerator % kFullWidth);

        if (twiceRemainder > kFullWidth || (twiceRemainder == kFullWidth && (quotient % 2) != 0))
            ++quotient;

        return static_cast<int> (quotient);
    }

    int heightForWidth (int width)
    {
        return (width * kFullHeight + kFullWidth / 2) / kFullWidth;
    }

    int rememberedWidth()
    {
        return widthForScalePercent (uiSettingsFile().getIntValue (kUiScalePercentKey.toString()));
    }

    void rememberScaleForWidth (int width)
    {
        auto& settings = uiSettingsFile();

        // setValue marks the file for writing only when the stored text changes.
        settings.setValue (kUiScalePercentKey.toString(), scalePercentForWidth (width));
        settings.saveIfNeeded();
    }

    int nextScaleWidth (int width)
    {
        constexpr int kThreeQuarterWidth = kFullWidth * 3 / 4; // 1080
        return (width >= kThreeQuarterWidth && width < kFullWidth) ? kFullWidth : kThreeQuarterWidth;
    }
} // namespace editorSupport
