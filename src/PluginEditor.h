#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class CompAudioProcessor;

/** The editor the processor hands to the host. */
juce::AudioProcessorEditor* createCompEditor (CompAudioProcessor& processor);
