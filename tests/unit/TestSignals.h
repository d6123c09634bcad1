/*
 * Builds deterministic test signals from functions of sample index and channel, and measures their
 * peak.
 */
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <functional>

namespace testsignals
{
    /** Fills every channel with f(sampleIndex + offset, channel). */
    inline void fill (juce::AudioBuffer<float>& buffer, long offset, const std::function<float (long, int)>& f)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, f (offset + i, ch));
    }

    inline std::function<float (long, int)> sine (double frequency, double rate, float amplitude)
    {
        // Each channel is shifted in phase by 0.3 radians per channel index, so the channels
        // differ.
        return [=] (long n, int ch) {
            return amplitude
                * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) n / rate + 0.3 * ch);
        };
    }

    // Largest absolute sample over all channels from start onward; 0 for an empty buffer or a
    // start past the end.
    inline float maxAbs (const juce::AudioBuffer<float>& buffer, int start = 0)
    {
        float m = 0.0f;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = start; i < buffer.getNumSamples(); ++i)
                m = std::max (m, std::abs (buffer.getSample (ch, i)));
        return m;
    }
} // namespace testsignals
