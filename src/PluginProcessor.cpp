#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "params/ParamUtil.h"
#include "params/ParameterIDs.h"
#include "params/StateText.h"
#include "dsp/InputGuard.h"

#include <cmath>

namespace
{
    bool isMonoOrStereo (const juce::AudioChannelSet& set)
    {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    }

    // Percentages become fractions in single precision, so 100 % is exactly 1.0.
    double percentToFraction (float percent)
    {
        return static_cast<double> (percent * 0.01f);
    }
} // namespace

CompAudioProcessor::CompAudioProcessor() :
    juce::AudioProcessor (BusesProperties()
                              .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                              .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)
                              .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
    apvts (*this, nullptr, "PARAMS", ParamUtil::createLayout())
{
    bindRawParameters (nullptr);

    // Symmetric Hann window over 2047 intervals, scaled so its samples sum to 2048.
    for (int i = 0; i < analysisFftSize; ++i)
    {
        const float angle = (2.0f * static_cast<float> (i)) * juce::MathConstants<float>::pi / 2047.0f;
        analysisWindow[(size_t) i] = 0.5f - 0.5f * std::cos (angle);
    }
    float windowSum = 0.0f;
    for (auto w : analysisWindow)
        windowSum += w;
    const float windowScale = static_cast<float> (analysisFftSize) / windowSum;
    for (auto& w : analysisWindow)
        w *= windowScale;
}

CompAudioProcessor::~CompAudioProcessor() = default;

namespace
{
    std::atomic<int> liveInstances { 0 };
}

CompAudioProcessor::LiveInstance::LiveInstance() noexcept
{
    ++liveInstances;
}

CompAudioProcessor::LiveInstance::~LiveInstance()
{
    --liveInstances;
}

int CompAudioProcessor::getLiveInstanceCount() noexcept
{
    return liveInstances.load();
}

const juce::String CompAudioProcessor::getName() const
{
    return "Rode Tarnwick";
}
double CompAudioProcessor::getTailLengthSeconds() const
{
    return 4.0;
}
bool CompAudioProcessor::acceptsMidi() const
{
    return false;
}
bool CompAudioProcessor::producesMidi() const
{
    return false;
}
bool CompAudioProcessor::isMidiEffect() const
{
    return false;
}
bool CompAudioProcessor::hasEditor() const
{
    return true;
}
int CompAudioProcessor::getNumPrograms()
{
    return 1;
}
int CompAudioProcessor::getCurrentProgram()
{
    return 0;
}
void CompAudioProcessor::setCurrentProgram (int) {}
const juce::String CompAudioProcessor::getProgramName (int)
{
    return {};
}
void CompAudioProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorParameter* CompAudioProcessor::getBypassParameter() const
{
    return apvts.getParameter (ParameterIDs::bypass);
}

juce::AudioProcessorEditor* CompAudioProcessor::createEditor()
{
    return new CompAudioProcessorEditor (*this);
}

bool CompAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainIn = layouts.getMainInputChannelSet();
    const auto mainOut = layouts.getMainOutputChannelSet();

    if (! isMonoOrStereo (mainIn) || ! isMonoOrStereo (mainOut))
        return false;
    /* Mono to mono and stereo to stereo, and stereo in to mono out: a host may keep a stereo
       input on a mono track (Ardour 7 asks for exactly that with strict I/O, and goes on
       processing whether or not the layout was accepted). The output bus is channel 0 of the
       host buffer, which holds the first input channel, so that channel is compressed as mono.
       Mono in to stereo out would leave the second output without a source, and stays refused. */
    if (mainIn != mainOut && ! (mainIn == juce::AudioChannelSet::stereo() && mainOut == juce::AudioChannelSet::mono()))
        return false;

    if (layouts.inputBuses.size() > 1)
    {
        const auto& sidechain = layouts.inputBuses.getReference (1);
        if (! sidechain.isDisabled() && ! isMonoOrStereo (sidechain))
            return false;
    }
    return true;
}

void CompAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // The settings come first, so the engine's smoothers, bypass, mode and detector EQ start on the
    // stored values: the first sample of a bounce is processed as the user set it up.
    pullSettings();
    engine.prepare (sampleRate, samplesPerBlock, getTotalNumOutputChannels());

    resetAnalysis (sampleRate, samplesPerBlock);

    const int tapChannels = juce::jmax (1, getTotalNumOutputChannels());
    const int tapSamples = juce::jmax (1, samplesPerBlock);
    if (postTapBuffer.getNumChannels() != tapChannels || postTapBuffer.getNumSamples() != tapSamples)
        postTapBuffer.setSize (tapChannels, tapSamples);
    postTapBuffer.clear();

    sidechainEqBaseRate.store (sampleRate);

    if (engine.latencySamples != lastReportedLatency)
    {
        lastReportedLatency = engine.latencySamples;
        setLatencySamples (engine.latencySamples);
    }

    lv2SidechainSeenSignal = false;
}

void CompAudioProcessor::releaseResources()
{
    engine.reset();
}

void CompAudioProcessor::resetAnalysis (double sampleRate, int samplesPerBlock)
{
    const juce::ScopedLock lock (analysisLock);

    analysisSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    monoInputScratch.assign ((size_t) juce::jmax (1, samplesPerBlock), 0.0f);

    analysisFifo.reset();
    std::fill (preFifoBuffer.begin(), preFifoBuffer.end(), 0.0f);
    std::fill (postFifoBuffer.begin(), postFifoBuffer.end(), 0.0f);
    preHistory.fill (0.0f);
    postHistory.fill (0.0f);
    historyWritePos = 0;

    preBandDb.fill (-84.0f);
    postBandDb.fill (-84.0f);

    // 64 bands of equal frequency ratio from 20 Hz to min(0.98 x Nyquist, 20 kHz); bin k is k x rate / 2048.
    const double nyquist = analysisSampleRate / 2.0;
    const double top = juce::jmin (0.98 * nyquist, 20000.0);
    const double ratio = top / 20.0;
    const int halfSize = analysisFftSize / 2;
    for (int b = 0; b < analysisBands; ++b)
    {
        const double lo = 20.0 * std::pow (ratio, b / 64.0);
        const double hi = 20.0 * std::pow (ratio, (b + 1) / 64.0);
        int first = (int) std::floor (lo / nyquist * halfSize);
        int last = (int) std::ceil (hi / nyquist * halfSize);
        first = juce::jmax (1, juce::jmin (first, halfSize));
        last = first > last ? first : juce::jmin (last, halfSize);
        bandFirstBin[(size_t) b] = first;
        bandLastBin[(size_t) b] = last;
    }
}

void CompAudioProcessor::pullSettings()
{
    dsp::CompressorSettings s;
    const float inputGain = raw.inputGain.load();
    const float outputGain = raw.outputGain.load();
    const float threshold = raw.threshold.load();
    const float ratio = raw.ratio.load();
    const float attack = raw.attack.load();
    const float release = raw.release.load();
    const float mix = raw.mix.load();
    const float stereoLink = raw.stereoLink.load();
    const float drive = raw.drive.load();
    const float pentode = raw.pentode.load();
    const float triode = raw.triode.load();
    const float air = raw.air.load();
    const float bypass = raw.bypass.load();
    const float autoGain = raw.autoGain.load();
    const float peakTame = raw.peakTame.load();
    const float feedback = raw.feedback.load();
    const float sidechainSource = raw.sidechainSource.load();

    s.inputGainDb = inputGain;
    s.outputGainDb = outputGain;
    s.thresholdDb = threshold;
    s.ratio = ratio;
    s.attackIndex = juce::jlimit (0, 5, (int) attack);
    s.releaseIndex = juce::jlimit (0, 5, (int) release);
    s.mix = percentToFraction (mix);
    s.stereoLink = percentToFraction (stereoLink);
    s.drive = percentToFraction (drive);
    s.pentode = percentToFraction (pentode);
    s.triode = percentToFraction (triode);
    s.air = percentToFraction (air);
    s.bypass = bypass > 0.5f || hostBypassRequested;
    s.autoGain = autoGain > 0.5f;
    s.peakTame = peakTame > 0.5f;
    s.feedback = feedback > 0.5f;
    s.externalSidechain = sidechainSource > 0.5f;
    s.scHpfHz = raw.sidechainHpf.load();
    s.scBellFreqHz = raw.sidechainBellFreq.load();
    s.scBellGainDb = raw.sidechainBellGain.load();
    s.scBell2FreqHz = raw.sidechainBell2Freq.load();
    s.scBell2GainDb = raw.sidechainBell2Gain.load();
    s.scLpfHz = raw.sidechainLpf.load();
    s.scBell3FreqHz = raw.sidechainBell3Freq.load();
    s.scBell3GainDb = raw.sidechainBell3Gain.load();
    s.scBell3Type = (int) raw.sidechainBell3Type.load();
    s.scBellQ = raw.sidechainBellQ.load();
    s.scBell2Q = raw.sidechainBell2Q.load();
    s.scBell3Q = raw.sidechainBell3Q.load();
    s.mode = (int) raw.mode.load();

    engine.settings = s;
    engine.rebuildGainElement();
}

void CompAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

void CompAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The host's own bypass switch (an LV2's lv2:enabled port): the engine's bypass, with its
    // crossfade and its delay by the reported latency, so switching is click-free and aligned.
    process (buffer, true);
}

bool CompAudioProcessor::sidechainIsFed (const juce::AudioBuffer<float>& sc, bool busUsable)
{
    if (! busUsable || wrapperType != wrapperType_LV2)
        return busUsable;

    /* An LV2's sidechain ports are always connected: a host gives unrouted ones a silent buffer
       (Ardour one shared among all unmapped inputs, JACK a cleared port buffer for jalv), and the
       wrapper copies the samples, not the pointers. So a sidechain counts as absent until it has
       carried a non-zero sample since prepareToPlay; after that it stays present, so a key with
       gaps of digital silence keeps keying rather than falling back to the internal detector. */
    for (int ch = 0; ch < sc.getNumChannels() && ! lv2SidechainSeenSignal; ++ch)
        lv2SidechainSeenSignal = sc.getMagnitude (ch, 0, sc.getNumSamples()) > 0.0f;
    return lv2SidechainSeenSignal;
}

void CompAudioProcessor::process (juce::AudioBuffer<float>& buffer, bool hostBypassed)
{
    juce::ScopedNoDenormals noDenormals;

    auto main = getBusBuffer (buffer, false, 0);

    const bool hasSidechainBus = getBusCount (true) >= 2;
    juce::AudioBuffer<float> sc;
    if (hasSidechainBus)
        sc = getBusBuffer (buffer, true, 1);

    const bool sidechainUsable = sidechainIsFed (
        sc, hasSidechainBus && getBus (true, 1)->isEnabled() && getChannelCountOfBus (true, 1) > 0 && sc.getNumChannels() > 0);
    externalSidechainAvailable.store (sidechainUsable, std::memory_order_relaxed);

    hostBypassRequested = hostBypassed;
    pullSettings();

    const juce::AudioBuffer<float>* sidechain = sidechainUsable ? &sc : nullptr;
    const int numChannels = main.getNumChannels();
    const int numSamples = main.getNumSamples();

    if (! analysisActive.load (std::memory_order_relaxed) || numChannels > postTapBuffer.getNumChannels()
        || numSamples > postTapBuffer.getNumSamples())
    {
        engine.process (main, sidechain, nullptr);
        return;
    }

    const bool fitsScratch = numSamples <= (int) monoInputScratch.size();
    if (numChannels >= 1 && fitsScratch)
    {
        const float scale = 1.0f / (float) numChannels;
        for (int i = 0; i < numSamples; ++i)
        {
            float sum = 0.0f;
            for (int ch = 0; ch < numChannels; ++ch)
                sum += dsp::cleanInputSample (main.getReadPointer (ch)[i]);
            monoInputScratch[(size_t) i] = sum * scale;
        }
    }

    postTapBuffer.setNotClear();
    juce::AudioBuffer<float> postView (postTapBuffer.getArrayOfWritePointers(), numChannels, numSamples);
    engine.process (main, sidechain, &postView);

    if (numChannels >= 1 && fitsScratch)
        pushAnalysisSamples (postView, numSamples);
}

void CompAudioProcessor::pushAnalysisSamples (const juce::AudioBuffer<float>& postView, int numSamples)
{
    // The post signal is brought back to the input's level so the two spectra compare directly.
    const float inputGainDb = raw.inputGain.load();
    const float k = inputGainDb >= 100.0f ? 0.0f : std::pow (10.0f, -inputGainDb / 20.0f);
    const int channels = postView.getNumChannels();
    const float scale = 1.0f / (float) channels;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    analysisFifo.prepareToWrite (numSamples, start1, size1, start2, size2);

    auto copyRun = [&] (int slotStart, int runSize, int sampleStart)
    {
        for (int j = 0; j < runSize; ++j)
        {
            const int i = sampleStart + j;
            float sum = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
                sum += postView.getReadPointer (ch)[i];
            preFifoBuffer[(size_t) (slotStart + j)] = monoInputScratch[(size_t) i];
            postFifoBuffer[(size_t) (slotStart + j)] = (sum * scale) * k;
        }
    };
    copyRun (start1, size1, 0);
    copyRun (start2, size2, size1);
    analysisFifo.finishedWrite (size1 + size2);
}

void CompAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = apvts.copyState();
    if (! state.isValid())
        return;
    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void CompAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    applyState (data, sizeInBytes);
}

bool CompAudioProcessor::applyState (const void* data, int sizeInBytes)
{
    // Checked before any recursive reader sees it: the XML reader and the value-tree builder recurse per level.
    const auto text = StateText::fromBlob (data, sizeInBytes);
    if (text.isEmpty() || ! StateText::nestsWithin (text, StateText::maxDepth))
        return false;

    const auto xml = juce::parseXML (text);
    if (xml == nullptr)
        return false;

    const auto loaded = juce::ValueTree::fromXml (*xml);
    if (! loaded.isValid())
        return false;

    // Merge parameter by parameter so a state from an earlier revision keeps the newer parameters as they are.
    auto merged = apvts.copyState();
    for (int i = merged.getNumProperties(); --i >= 0;)
        merged.removeProperty (merged.getPropertyName (i), nullptr);
    for (int i = 0; i < loaded.getNumProperties(); ++i)
    {
        const auto name = loaded.getPropertyName (i);
        merged.setProperty (name, loaded.getProperty (name), nullptr);
    }

    static const juce::Identifier valueProperty ("value");
    for (const auto& child : loaded)
    {
        if (! child.hasType ("PARAM"))
            continue;
        const auto id = child.getProperty ("id").toString();
        if (id.isEmpty())
            continue;
        auto target = merged.getChildWithProperty ("id", id);
        if (! target.isValid())
            continue;
        // The XML reader keeps repeated attributes as repeated properties; lookups see the first of each name,
        // so that one is taken (copying the repeats would save them back, and the next load would read another).
        target.removeAllProperties (nullptr);
        for (int i = 0; i < child.getNumProperties(); ++i)
        {
            const auto name = child.getPropertyName (i);
            if (! target.hasProperty (name))
                target.setProperty (name, child.getProperty (name), nullptr);
        }
        target.removeAllChildren (nullptr);
        for (const auto& grandChild : child)
            target.appendChild (grandChild.createCopy(), nullptr);

        // The tree reads the text as a float, and "nan", "inf" or "1e39" would reach the engine and be saved
        // back: such a value counts as absent, so the parameter takes its default. A finite value is stored
        // as the parameter will hold it (clamped, on its step), since the tree saves the node's text again
        // as long as the parameter does not move.
        if (target.hasProperty (valueProperty))
        {
            const float value = (float) target.getProperty (valueProperty);
            if (! std::isfinite (value))
                target.removeProperty (valueProperty, nullptr);
            else if (auto* parameter = apvts.getParameter (id))
                target.setProperty (valueProperty, (double) parameter->convertFrom0to1 (parameter->convertTo0to1 (value)),
                                    nullptr);
        }
    }

    apvts.replaceState (merged);
    return true;
}

void CompAudioProcessor::readRawValuesFrom (std::atomic<float>* valuesByParameterIndex)
{
    bindRawParameters (valuesByParameterIndex);
}

void CompAudioProcessor::bindRawParameters (std::atomic<float>* table)
{
    namespace id = ParameterIDs;
    auto bind = [this, table] (RawParameter& target, const char* paramId)
    {
        auto* parameter = apvts.getParameter (paramId);
        target.value = table != nullptr ? &table[parameter->getParameterIndex()] : apvts.getRawParameterValue (paramId);
        target.fallback = parameter->convertFrom0to1 (parameter->getDefaultValue());
    };
    bind (raw.inputGain, id::inputGain);
    bind (raw.outputGain, id::outputGain);
    bind (raw.threshold, id::threshold);
    bind (raw.ratio, id::ratio);
    bind (raw.attack, id::attack);
    bind (raw.release, id::release);
    bind (raw.mix, id::mix);
    bind (raw.stereoLink, id::stereoLink);
    bind (raw.drive, id::drive);
    bind (raw.pentode, id::pentode);
    bind (raw.triode, id::triode);
    bind (raw.air, id::air);
    bind (raw.bypass, id::bypass);
    bind (raw.autoGain, id::autoGain);
    bind (raw.peakTame, id::peakTame);
    bind (raw.feedback, id::feedback);
    bind (raw.sidechainSource, id::sidechainSource);
    bind (raw.sidechainHpf, id::sidechainHpf);
    bind (raw.sidechainBellFreq, id::sidechainBellFreq);
    bind (raw.sidechainBellGain, id::sidechainBellGain);
    bind (raw.sidechainBell2Freq, id::sidechainBell2Freq);
    bind (raw.sidechainBell2Gain, id::sidechainBell2Gain);
    bind (raw.sidechainLpf, id::sidechainLpf);
    bind (raw.sidechainBell3Freq, id::sidechainBell3Freq);
    bind (raw.sidechainBell3Gain, id::sidechainBell3Gain);
    bind (raw.sidechainBell3Type, id::sidechainBell3Type);
    bind (raw.sidechainBellQ, id::sidechainBellQ);
    bind (raw.sidechainBell2Q, id::sidechainBell2Q);
    bind (raw.sidechainBell3Q, id::sidechainBell3Q);
    bind (raw.mode, id::mode);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new CompAudioProcessor();
}
