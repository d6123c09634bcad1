/*
 * Builds the plug-in's flat parameter layout using three small helpers. Each helper wraps one
 * framework parameter type and tags it with a ParameterID made of an ID string and a version
 * number. createLayout adds the parameters one call at a time, so the order of its calls is the
 * order the layout holds them in. The version numbers put the parameters into three groups: 1, 2
 * and 3.
 */
#include "ParamUtil.h"
#include "ParameterIDs.h"

namespace ParamUtil
{
    namespace
    {
        using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

        // Adds a continuous parameter. step is the snapping interval and skew shapes the control's
        // travel: 1 is linear, and values below 1 give the low end of the range more of the
        // travel.
        void addFloat (Layout& layout, const char* id, int version, const char* name, float min, float max, float step,
                       float skew, float defaultValue, const char* label)
        {
            layout.add (std::make_unique<juce::AudioParameterFloat> (
                juce::ParameterID { id, version }, name, juce::NormalisableRange<float> (min, max, step, skew), defaultValue,
                juce::AudioParameterFloatAttributes().withLabel (label)));
        }

        // Adds a parameter whose value is a zero-based index into items, starting at defaultIndex.
        void addChoice (Layout& layout, const char* id, int version, const char* name, const juce::StringArray& items,
                        int defaultIndex)
        {
            layout.add (
                std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, version }, name, items, defaultIndex));
        }

        // Adds an on/off parameter that always starts off.
        void addSwitch (Layout& layout, const char* id, int version, const char* name)
        {
            layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, version }, name, false));
        }
    } // namespace

    juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        namespace id = ParameterIDs;
        Layout layout;

        addFloat (layout, id::inputGain, 1, "Input", -24.0f, 24.0f, 0.01f, 1.0f, 0.0f, "dB");
        addFloat (layout, id::threshold, 1, "Threshold", -60.0f, 0.0f, 0.01f, 1.0f, -18.0f, "dB");
        // Skew 0.4 gives values near 1:1 more of the control's travel than a linear range would;
        // the default of 4 lies inside the 1 to 20 range.
        addFloat (layout, id::ratio, 1, "Ratio", 1.0f, 20.0f, 0.01f, 0.4f, 4.0f, ":1");
        // Default index 2 selects the third item, "III Glue"; in the release call that follows,
        // the same index gives "III Standard".
        addChoice (layout, id::attack, 1, "Attack", { "I Snap", "II Tight", "III Glue", "IV Warm", "V Thick", "VI Mastering" },
                   2);
        addChoice (layout, id::release, 1, "Release", { "I Snappy", "II Drums", "III Standard", "IV Vocal", "V Glue", "VI Auto" },
                   2);
        addFloat (layout, id::outputGain, 1, "Output", -24.0f, 24.0f, 0.01f, 1.0f, 0.0f, "dB");
        addFloat (layout, id::mix, 1, "Mix", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
        addFloat (layout, id::stereoLink, 1, "Link", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%");
        addFloat (layout, id::drive, 1, "Drive", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%");
        addSwitch (layout, id::bypass, 1, "Bypass");
        addSwitch (layout, id::peakTame, 1, "Peak");
        addSwitch (layout, id::feedback, 1, "Feedback");
        addChoice (layout, id::mode, 1, "Mode", { "Vari-Mu", "VCA Glue", "VCA Punch", "Opto", "FET", "Diode" }, 0);
        addFloat (layout, id::pentode, 1, "Pentode", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%");
        addFloat (layout, id::triode, 1, "Triode", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%");
        addFloat (layout, id::air, 1, "Air", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%");

        // The version 2 group. The filter frequencies use skews of 0.35 and 0.3, which give the
        // low hertz more travel, and the LPF starts fully open at 20000 Hz.
        addChoice (layout, id::sidechainSource, 2, "Sidechain Source", { "Internal", "External" }, 0);
        addFloat (layout, id::sidechainHpf, 2, "Sidechain HPF", 20.0f, 500.0f, 0.1f, 0.35f, 20.0f, "Hz");
        addFloat (layout, id::sidechainBellFreq, 2, "Sidechain Bell Frequency", 100.0f, 10000.0f, 0.1f, 0.3f, 1000.0f, "Hz");
        addFloat (layout, id::sidechainBellGain, 2, "Sidechain Bell Gain", -12.0f, 12.0f, 0.01f, 1.0f, 0.0f, "dB");
        addFloat (layout, id::sidechainBell2Freq, 2, "Sidechain Bell 2 Frequency", 100.0f, 10000.0f, 0.1f, 0.3f, 3000.0f, "Hz");
        addFloat (layout, id::sidechainBell2Gain, 2, "Sidechain Bell 2 Gain", -12.0f, 12.0f, 0.01f, 1.0f, 0.0f, "dB");
        addFloat (layout, id::sidechainLpf, 2, "Sidechain LPF", 1000.0f, 20000.0f, 0.1f, 0.3f, 20000.0f, "Hz");
        addSwitch (layout, id::autoGain, 2, "Auto Gain");

        // The version 3 group. The three Q controls share a 0.3 to 8 range with 0.001 steps, a
        // default of 0.8 and no unit label.
        addFloat (layout, id::sidechainBell3Freq, 3, "Sidechain Band 3 Frequency", 100.0f, 10000.0f, 0.1f, 0.3f, 6000.0f, "Hz");
        addFloat (layout, id::sidechainBell3Gain, 3, "Sidechain Band 3 Gain", -12.0f, 12.0f, 0.01f, 1.0f, 0.0f, "dB");
        addChoice (layout, id::sidechainBell3Type, 3, "Sidechain Band 3 Type", { "Bell", "Low Shelf", "High Shelf" }, 0);
        addFloat (layout, id::sidechainBellQ, 3, "Sidechain Bell Q", 0.3f, 8.0f, 0.001f, 0.3f, 0.8f, "");
        addFloat (layout, id::sidechainBell2Q, 3, "Sidechain Bell 2 Q", 0.3f, 8.0f, 0.001f, 0.3f, 0.8f, "");
        addFloat (layout, id::sidechainBell3Q, 3, "Sidechain Band 3 Q", 0.3f, 8.0f, 0.001f, 0.3f, 0.8f, "");

        return layout;
    }
} // namespace ParamUtil
