#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ParamUtil
{
    /** The 30 host parameters, flat, in host order. */
    juce::AudioProcessorValueTreeState::ParameterLayout createLayout();
} // namespace ParamUtil
