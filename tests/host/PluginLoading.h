#pragma once

// Loading the built plug-in through JUCE's own hosting, as a DAW finds and opens it.

#include "support/XDisplayTestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

namespace hosting
{
    constexpr const char* lv2Uri = "https://rode-tarnwick.invalid/plugins/compressor";

    /** The format by its name: "VST3" or "LV2". */
    inline std::unique_ptr<juce::AudioPluginFormat> makeFormat (const juce::String& name)
    {
        if (name == "VST3")
            return std::make_unique<juce::VST3PluginFormat>();
        if (name == "LV2")
            return std::make_unique<juce::LV2PluginFormat>();
        return {};
    }

    /** location: the .vst3 bundle, or the folder holding the .lv2 bundle. */
    inline std::unique_ptr<juce::AudioPluginInstance> load (juce::AudioPluginFormat& format, const juce::String& location,
                                                            double rate, int block)
    {
        juce::String identifier = location;
        if (format.getName() == "LV2")
        {
            // JUCE's bundled lilv crashes when a world loads its paths twice: scan once per format.
            static bool scanned = false;
            if (! scanned)
                format.searchPathsForPlugins (juce::FileSearchPath (location), true, false);
            scanned = true;
            identifier = lv2Uri;
        }
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, identifier);
        if (found.isEmpty())
            return {};
        juce::String error;
        auto instance = format.createInstanceFromDescription (*found[0], rate, block, error);
        if (instance == nullptr)
            std::cout << "load error: " << error << std::endl;
        return instance;
    }

    inline juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& p, const juce::String& name)
    {
        for (auto* param : p.getParameters())
            if (param->getName (100) == name)
                return param;
        return nullptr;
    }

    inline bool setByText (juce::AudioProcessor& p, const juce::String& name, const juce::String& text)
    {
        auto* param = findParameter (p, name);
        if (param == nullptr)
            return false;
        param->setValueNotifyingHost (param->getValueForText (text));
        return true;
    }

    using testsupport::tolerateXErrors;
} // namespace hosting
