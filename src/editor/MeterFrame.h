#pragma once

#include <juce_core/juce_core.h>

class CompAudioProcessor;

/** The meter and spectrum frame the editor sends the page 30 times a second. */
namespace editorSupport
{
    /** The lowest level a spectrum band reads, in dB. */
    constexpr float kSpectrumFloorDb = -84.0f;

    /** Moves the analysis samples the audio thread has queued into the history rings,
        brings the 64 pre and post band levels up to date, and returns the page's
        `nativeMeters` payload: { gr, spectrum: { pre, post, red, floor } }, where red is
        the per-band level drop from pre to post (never below 0). */
    juce::var makeMeterFrame (CompAudioProcessor& processor);
} // namespace editorSupport
