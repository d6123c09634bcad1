#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** What an LV2 host learns of the plug-in: its two variants, the numbering of their ports and the
    Turtle text of the bundle, all taken from the processor's real parameters. */
namespace lv2
{
    inline constexpr const char* stereoUri = "https://rode-tarnwick.invalid/plugins/compressor";
    inline constexpr const char* monoUri = "https://rode-tarnwick.invalid/plugins/compressor-mono";
    inline constexpr const char* uiUri = "https://rode-tarnwick.invalid/plugins/compressor:UI";
    /** The state property: the key JUCE's LV2 wrapper stored the state under, so its sessions load. */
    inline constexpr const char* stateUri = "https://rode-tarnwick.invalid/plugins/compressor:StateString";

    /** The stereo plug-in, and a mono one for mono tracks: a host places a plug-in of two inputs on a
        mono track by feeding silence to the second and dropping the second output, which runs (and
        costs) the stereo engine. */
    struct Variant
    {
        const char* uri;
        const char* name;
        const char* ttlFile;
        int channels;
    };

    const Variant& stereoVariant();
    const Variant& monoVariant();
    /** The variant with this URI, or null. */
    const Variant* findVariant (const char* uri);

    /** Port numbers: main inputs, sidechain inputs, outputs, one control input per parameter in
        the processor's order, the latency output, the enabled input, the free-wheeling input. */
    struct PortMap
    {
        int channels = 2;
        int numParameters = 0;

        int mainInput (int channel) const noexcept { return channel; }
        int sidechainInput (int channel) const noexcept { return channels + channel; }
        int output (int channel) const noexcept { return 2 * channels + channel; }
        int control (int parameterIndex) const noexcept { return 3 * channels + parameterIndex; }
        int latency() const noexcept { return control (numParameters); }
        int enabled() const noexcept { return latency() + 1; }
        int freeWheeling() const noexcept { return enabled() + 1; }
        int count() const noexcept { return freeWheeling() + 1; }

        /** The parameter index of a control port, or -1. */
        int parameterOfPort (int port) const noexcept
        {
            const int index = port - control (0);
            return index >= 0 && index < numParameters ? index : -1;
        }
    };

    /** The bundle's description files, by name, for a binary of the given file name. */
    std::vector<std::pair<juce::String, juce::String>> describeBundle (juce::AudioProcessor& processor,
                                                                       const juce::String& binaryFileName);
} // namespace lv2
