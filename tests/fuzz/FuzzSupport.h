#pragma once

// What the fuzz targets share: one JUCE initialisation for the whole run (the parameter tree and the
// editor need a message manager), and the checks every target makes of the processor afterwards.

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fuzzsupport
{
    inline void initialiseJuceOnce()
    {
        // Never shut down: libFuzzer leaves through exit(), with objects of the run still alive.
        static auto* juceInit = new juce::ScopedJuceInitialiser_GUI();
        juce::ignoreUnused (juceInit);
    }

    /** Stops the run with a message libFuzzer records as a finding. */
    [[noreturn]] inline void fail (const juce::String& what)
    {
        std::fprintf (stderr, "fuzz check failed: %s\n", what.toRawUTF8());
        std::abort();
    }

    /** Every parameter's raw value is finite and inside its range. */
    inline void checkParameters (CompAudioProcessor& processor)
    {
        for (auto* base : processor.getParameters())
        {
            auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (base);
            if (parameter == nullptr)
                continue;
            const auto id = parameter->getParameterID();
            const float value = processor.apvts.getRawParameterValue (id)->load();
            const auto& range = parameter->getNormalisableRange();
            if (! std::isfinite (value) || value < range.start || value > range.end)
                fail (id + " = " + juce::String (value) + " outside " + juce::String (range.start) + " .. "
                      + juce::String (range.end));
        }
    }

    /** Renders a few blocks of a sine and checks that the output is finite. */
    inline void renderAndCheck (CompAudioProcessor& processor, int blockSize, int blocks)
    {
        juce::AudioBuffer<float> block (processor.getTotalNumInputChannels(), blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (ch, i, 0.5f * (float) std::sin (0.05 * (b * blockSize + i) + ch));
            processor.processBlock (block, midi);
            for (int ch = 0; ch < processor.getTotalNumOutputChannels(); ++ch)
                for (int i = 0; i < blockSize; ++i)
                    if (! std::isfinite (block.getSample (ch, i)))
                        fail ("non-finite output at block " + juce::String (b) + ", sample " + juce::String (i));
        }
    }
} // namespace fuzzsupport
