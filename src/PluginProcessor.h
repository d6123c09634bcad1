#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "dsp/CompressorCore.h"

#include <array>
#include <atomic>
#include <cmath>
#include <vector>

class CompAudioProcessor : public juce::AudioProcessor
{
public:
    CompAudioProcessor();
    ~CompAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    /** How many processors of this plug-in live in this process (in this copy of the code: each
        plug-in format loaded counts its own). */
    static int getLiveInstanceCount() noexcept;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** setStateInformation with an answer: false when the blob could not be used (and nothing changed). */
    bool applyState (const void* data, int sizeInBytes);

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Copies the 30 raw parameter values into the engine's settings record and lets the engine take it over. */
    void pullSettings();

    /** Points the 30 reads of pullSettings at a table of real values indexed like getParameters()
        (null: back to the parameter tree's own raw values). A wrapper whose host delivers values on
        the audio thread (an LV2's control ports) writes them there, so a value reaches the engine in
        the block it arrives with, without the locks of the parameters' notifications. The table
        must outlive its use; call it only while no block is being processed. */
    void readRawValuesFrom (std::atomic<float>* valuesByParameterIndex);

    juce::AudioProcessorValueTreeState apvts;
    dsp::CompressorCore engine;

    // Analysis tap: a channel mean of the block's input and of the engine's post tap,
    // handed from the audio thread to the editor's spectrum through a lock-free FIFO.
    static constexpr int analysisFftOrder = 11;
    static constexpr int analysisFftSize = 1 << analysisFftOrder;
    static constexpr int analysisFifoCapacity = 32768;
    static constexpr int analysisHistorySize = 4096;
    static constexpr int analysisBands = 64;

    double analysisSampleRate = 48000.0;
    juce::dsp::FFT analysisFft { analysisFftOrder };
    std::array<float, analysisFftSize> analysisWindow {};
    std::vector<float> monoInputScratch;
    juce::AbstractFifo analysisFifo { analysisFifoCapacity };
    std::vector<float> preFifoBuffer = std::vector<float> (analysisFifoCapacity, 0.0f);
    std::vector<float> postFifoBuffer = std::vector<float> (analysisFifoCapacity, 0.0f);
    std::array<float, analysisHistorySize> preHistory {};
    std::array<float, analysisHistorySize> postHistory {};
    int historyWritePos = 0;
    std::array<float, analysisBands> preBandDb {};
    std::array<float, analysisBands> postBandDb {};
    std::array<int, analysisBands> bandFirstBin {};
    std::array<int, analysisBands> bandLastBin {};
    juce::CriticalSection analysisLock;
    juce::AudioBuffer<float> postTapBuffer;

    std::atomic<bool> analysisActive { false };
    std::atomic<bool> externalSidechainAvailable { false };
    std::atomic<double> sidechainEqBaseRate { 48000.0 };

private:
    void process (juce::AudioBuffer<float>& buffer, bool hostBypassed);
    bool sidechainIsFed (const juce::AudioBuffer<float>& sc, bool busUsable);
    void bindRawParameters (std::atomic<float>* table);
    void resetAnalysis (double sampleRate, int samplesPerBlock);
    void pushAnalysisSamples (const juce::AudioBuffer<float>& postView, int numSamples);

    /** A parameter's raw value with its default standing in for anything non-finite, so that no path
        (a host's automation, a state, a page) can hand the engine a NaN or an infinity. */
    struct RawParameter
    {
        std::atomic<float>* value = nullptr;
        float fallback = 0.0f;

        float load() const noexcept
        {
            const float v = value->load (std::memory_order_relaxed);
            return std::isfinite (v) ? v : fallback;
        }
    };

    struct RawParameters
    {
        RawParameter inputGain;
        RawParameter outputGain;
        RawParameter threshold;
        RawParameter ratio;
        RawParameter attack;
        RawParameter release;
        RawParameter mix;
        RawParameter stereoLink;
        RawParameter drive;
        RawParameter pentode;
        RawParameter triode;
        RawParameter air;
        RawParameter bypass;
        RawParameter autoGain;
        RawParameter peakTame;
        RawParameter feedback;
        RawParameter sidechainSource;
        RawParameter sidechainHpf;
        RawParameter sidechainBellFreq;
        RawParameter sidechainBellGain;
        RawParameter sidechainBell2Freq;
        RawParameter sidechainBell2Gain;
        RawParameter sidechainLpf;
        RawParameter sidechainBell3Freq;
        RawParameter sidechainBell3Gain;
        RawParameter sidechainBell3Type;
        RawParameter sidechainBellQ;
        RawParameter sidechainBell2Q;
        RawParameter sidechainBell3Q;
        RawParameter mode;
    };

    RawParameters raw;
    int lastReportedLatency = -1;

    // Audio thread only: an LV2 sidechain port has carried a non-zero sample since prepareToPlay.
    bool lv2SidechainSeenSignal = false;
    // The host's own switch, as of the last block: processBlockBypassed bypasses like the parameter.
    bool hostBypassRequested = false;

    /** Counts this processor among the live ones for as long as it exists. */
    struct LiveInstance
    {
        LiveInstance() noexcept;
        ~LiveInstance();
        JUCE_DECLARE_NON_COPYABLE (LiveInstance)
    } liveInstance;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CompAudioProcessor)
};
