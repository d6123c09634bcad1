#include "PluginEditor.h"
#include "PluginProcessor.h"

juce::AudioProcessorEditor* createCompEditor (CompAudioProcessor& processor)
{
    return new juce::GenericAudioProcessorEditor (processor);
}
