/*
 * Wraps a processor so tests can set bus layouts, prepare it, set parameters in real units and
 * push a whole signal through in host-sized blocks, sharing one MIDI buffer across calls.
 */
#pragma once

#include "PluginProcessor.h"
#include "params/ParameterIDs.h"

#include <functional>
#include <memory>

/** A processor set up the way a host sets one up: layout, rate, block size, prepare. */
struct ProcessorHarness
{
    std::unique_ptr<CompAudioProcessor> processor = std::make_unique<CompAudioProcessor>();
    juce::MidiBuffer midi;

    bool setLayout (int mainChannels, int sidechainChannels) { return setLayout (mainChannels, sidechainChannels, mainChannels); }

    bool setLayout (int inputChannels, int sidechainChannels, int outputChannels)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (inputChannels));
        /* A sidechain count of 0 disables the second input bus instead of giving it an empty
           channel set. */
        layout.inputBuses.add (sidechainChannels > 0 ? juce::AudioChannelSet::canonicalChannelSet (sidechainChannels)
                                                     : juce::AudioChannelSet::disabled());
        layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (outputChannels));
        /* Returns false when the processor rejects the layout. */
        return processor->setBusesLayout (layout);
    }

    void prepare (double rate, int block)
    {
        processor->setRateAndBufferSizeDetails (rate, block);
        processor->prepareToPlay (rate, block);
    }

    void set (const char* id, float realValue)
    {
        auto* p = processor->apvts.getParameter (id);
        /* Takes the value in the parameter's own units and converts it to 0..1 before setting it. */
        p->setValueNotifyingHost (p->convertTo0to1 (realValue));
    }

    float raw (const char* id) const { return processor->apvts.getRawParameterValue (id)->load(); }

    /** Runs a whole signal through in blocks; buffer holds main channels then sidechain channels. */
    void processInBlocks (juce::AudioBuffer<float>& signal, int blockSize)
    {
        for (int start = 0; start < signal.getNumSamples(); start += blockSize)
        {
            /* The last block is shorter when the length is not a multiple, e.g. 1000 samples in
               blocks of 300 run as 300, 300, 300, 100. */
            const int n = std::min (blockSize, signal.getNumSamples() - start);
            /* The view refers to the signal's channels at the offset instead of copying them, so
               processing writes straight into the signal. */
            juce::AudioBuffer<float> view (signal.getArrayOfWritePointers(), signal.getNumChannels(), start, n);
            processor->processBlock (view, midi);
        }
    }

    int latency() const { return processor->getLatencySamples(); }
};
