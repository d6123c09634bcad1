// The processor as JUCE 7.0.5's LV2 wrapper drives it. The wrapper's run() does, per cycle:
// if the processor has a bypass parameter, write the host's lv2:enabled port into it with
// setValueNotifyingHost and call processBlock; otherwise call processBlock while enabled and
// processBlockBypassed while not. It sends the host a patch:Set for every parameter it hears
// of through AudioProcessorListener::audioProcessorParameterChanged, and nothing else.
#include "ProcessorHarness.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;

    /** A processor created by a format wrapper of the given type (as createPluginFilterOfType does). */
    std::unique_ptr<CompAudioProcessor> createAs (juce::AudioProcessor::WrapperType type)
    {
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = type;
        juce::AudioProcessor::setTypeOfNextNewPlugin (type);
        auto processor = std::make_unique<CompAudioProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
        return processor;
    }

    /** An LV2 instance: stereo in and out plus the stereo sidechain, all buses on, prepared. */
    ProcessorHarness lv2Instance()
    {
        ProcessorHarness h;
        h.processor = createAs (juce::AudioProcessor::wrapperType_LV2);
        h.processor->enableAllBuses();
        h.prepare (rate, blockSize);
        return h;
    }

    /** What the wrapper's run() does with the audio, for the host's enabled port. */
    void runCycle (CompAudioProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool enabled)
    {
        if (auto* param = p.getBypassParameter())
        {
            param->setValueNotifyingHost (enabled ? 0.0f : 1.0f);
            p.processBlock (buffer, midi);
        }
        else if (enabled)
            p.processBlock (buffer, midi);
        else
            p.processBlockBypassed (buffer, midi);
    }

    struct ParameterChanges : juce::AudioProcessorListener
    {
        std::map<int, float> values;
        int count = 0;

        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
        {
            values[index] = value;
            ++count;
        }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

        void clear()
        {
            values.clear();
            count = 0;
        }
    };

    /** A 1 kHz sine at -6 dBFS on the main input, the sidechain silent, through the wrapper's cycle;
        the host's switch flips to `enabledAfter` at sample `switchAt`. Returns the main output. */
    juce::AudioBuffer<float> runSine (ProcessorHarness& h, int samples, bool enabledBefore, bool enabledAfter, int switchAt,
                                      int& changes)
    {
        ParameterChanges listener;
        h.processor->addListener (&listener);
        jassert (samples % blockSize == 0);
        juce::AudioBuffer<float> out (2, samples);
        for (int start = 0; start < samples; start += blockSize)
        {
            juce::AudioBuffer<float> block (4, blockSize);
            block.clear();
            juce::AudioBuffer<float> main (block.getArrayOfWritePointers(), 2, blockSize);
            testsignals::fill (main, start, testsignals::sine (1000.0, rate, 0.5f));
            runCycle (*h.processor, block, h.midi, start < switchAt ? enabledBefore : enabledAfter);
            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, start, block, ch, 0, blockSize);
        }
        h.processor->removeListener (&listener);
        changes = listener.count;
        return out;
    }

    /** The largest difference from the input sine delayed by `latency`, from sample `from` on. */
    float distanceFromDelayedInput (const juce::AudioBuffer<float>& out, int latency, int from)
    {
        const auto input = testsignals::sine (1000.0, rate, 0.5f);
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = from; i < out.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (out.getSample (ch, i) - input (i - latency, ch)));
        return worst;
    }

    /** The largest step between neighbouring samples from `from` on: a hard switch shows as a step. */
    float largestStep (const juce::AudioBuffer<float>& out, int from)
    {
        float worst = 0.0f;
        for (int ch = 0; ch < out.getNumChannels(); ++ch)
            for (int i = from; i < out.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (out.getSample (ch, i) - out.getSample (ch, i - 1)));
        return worst;
    }
} // namespace

TEST (Lv2Wrapper, OnlyTheLv2HasNoBypassParameterForTheWrapperToOverwrite)
{
    EXPECT_EQ (createAs (juce::AudioProcessor::wrapperType_LV2)->getBypassParameter(), nullptr);
    for (auto type : { juce::AudioProcessor::wrapperType_VST3, juce::AudioProcessor::wrapperType_Standalone,
                       juce::AudioProcessor::wrapperType_Undefined })
    {
        auto p = createAs (type);
        EXPECT_EQ (p->getBypassParameter(), p->apvts.getParameter ("bypass")) << type;
    }
}

TEST (Lv2Wrapper, HostSwitchAndBypassParameterEachBypassWithoutParameterTraffic)
{
    // One second at 48 kHz; after the 10 ms crossfade a bypassed output is the input delayed by
    // exactly the reported latency, a compressed one is far from it.
    constexpr int samples = 48128; // a whole number of blocks
    constexpr int settled = 4800;
    struct Case
    {
        bool hostEnabled;
        float bypassParameter;
        bool bypassed;
    };
    const Case cases[] = {
        { true, 0.0f, false },
        { false, 0.0f, true },
        { true, 1.0f, true },
        { false, 1.0f, true },
    };
    for (const auto& c : cases)
    {
        auto h = lv2Instance();
        h.set ("threshold", -40.0f);
        h.set ("ratio", 10.0f);
        h.set ("bypass", c.bypassParameter);
        int changes = -1;
        const auto out = runSine (h, samples, c.hostEnabled, c.hostEnabled, 0, changes);
        const auto distance = distanceFromDelayedInput (out, h.latency(), settled);
        if (c.bypassed)
            EXPECT_LT (distance, 1.0e-6f) << "enabled " << c.hostEnabled << ", bypass " << c.bypassParameter;
        else
            EXPECT_GT (distance, 0.1f) << "enabled " << c.hostEnabled << ", bypass " << c.bypassParameter;
        EXPECT_EQ (changes, 0) << "enabled " << c.hostEnabled << ", bypass " << c.bypassParameter;
        EXPECT_EQ (h.raw ("bypass"), c.bypassParameter) << "the host's switch must leave the parameter alone";
    }
}

TEST (Lv2Wrapper, HostSwitchCrossfadesBothWays)
{
    // 1 kHz at 0.5 moves at most 2 pi 1000 / 48000 x 0.5 = 0.065 per sample. Compressed by about
    // 10 dB, a hard switch to the dry signal would step by up to 0.5 x (1 - 0.3) = 0.35.
    constexpr int samples = 24064;  // a whole number of blocks
    constexpr int switchAt = 12032; // not on a block boundary of the engine's chunks
    const float sineStep = (float) (2.0 * juce::MathConstants<double>::pi * 1000.0 / rate * 0.5);
    for (bool enabledFirst : { true, false })
    {
        auto h = lv2Instance();
        h.set ("threshold", -40.0f);
        h.set ("ratio", 10.0f);
        int changes = -1;
        const auto out = runSine (h, samples, enabledFirst, ! enabledFirst, switchAt, changes);
        EXPECT_LT (largestStep (out, switchAt - 2400), sineStep * 1.2f) << "switching " << (enabledFirst ? "off" : "on");
        if (enabledFirst)
            EXPECT_LT (distanceFromDelayedInput (out, h.latency(), switchAt + 960), 1.0e-6f);
        else
            EXPECT_GT (distanceFromDelayedInput (out, h.latency(), switchAt + 960), 0.1f);
    }
}

TEST (Lv2Wrapper, EveryParameterIsAnnouncedAfterPrepareAndStateLoadOnly)
{
    auto h = lv2Instance();
    const auto& params = h.processor->getParameters();
    ParameterChanges listener;
    h.processor->addListener (&listener);

    auto expectAllAnnounced = [&] (const char* when)
    {
        EXPECT_EQ ((int) listener.values.size(), params.size()) << when;
        for (auto* p : params)
        {
            ASSERT_EQ (listener.values.count (p->getParameterIndex()), 1u) << when << ": " << p->getName (64);
            EXPECT_EQ (listener.values[p->getParameterIndex()], p->getValue()) << when << ": " << p->getName (64);
        }
    };

    h.set ("threshold", -30.0f);
    listener.clear();
    h.prepare (rate, blockSize);
    expectAllAnnounced ("after prepareToPlay");

    // A state in which only the threshold differs from the current values: the host must hear
    // of every value, also of those that did not change.
    juce::MemoryBlock state;
    h.processor->getStateInformation (state);
    h.set ("threshold", -12.0f);
    listener.clear();
    h.processor->setStateInformation (state.getData(), (int) state.getSize());
    expectAllAnnounced ("after a state load");
    EXPECT_FLOAT_EQ (listener.values[h.processor->apvts.getParameter ("threshold")->getParameterIndex()], 0.5f);

    listener.clear();
    juce::AudioBuffer<float> block (4, blockSize);
    block.clear();
    for (int i = 0; i < 20; ++i)
    {
        h.processor->processBlock (block, h.midi);
        h.processor->processBlockBypassed (block, h.midi);
    }
    EXPECT_EQ (listener.count, 0) << "nothing is announced from the audio thread";
    h.processor->removeListener (&listener);

    // The VST3 and the standalone report their values through their own means.
    ProcessorHarness vst3;
    vst3.processor = createAs (juce::AudioProcessor::wrapperType_VST3);
    vst3.processor->addListener (&listener);
    listener.clear();
    vst3.prepare (rate, blockSize);
    vst3.processor->setStateInformation (state.getData(), (int) state.getSize());
    // Only the threshold differs from the defaults in that state.
    EXPECT_EQ (listener.values.size(), 1u);
    EXPECT_EQ (listener.values.count (vst3.processor->apvts.getParameter ("threshold")->getParameterIndex()), 1u);
    vst3.processor->removeListener (&listener);
}

TEST (Lv2Wrapper, SidechainCountsAsPresentOnceItHasCarriedSignal)
{
    // Hosts connect an unrouted sidechain port to silence (Ardour to a shared silent buffer, JACK
    // clears the port), so only a signal tells a routed sidechain from an absent one.
    auto h = lv2Instance();
    h.set ("sidechainSource", 1.0f);
    juce::AudioBuffer<float> block (4, blockSize);
    auto cycle = [&] (float sidechainLevel)
    {
        block.clear();
        juce::AudioBuffer<float> main (block.getArrayOfWritePointers(), 2, blockSize);
        testsignals::fill (main, 0, testsignals::sine (1000.0, rate, 0.5f));
        block.setSample (3, blockSize / 2, sidechainLevel);
        h.processor->processBlock (block, h.midi);
        return h.processor->externalSidechainAvailable.load();
    };
    EXPECT_FALSE (cycle (0.0f)) << "silent from the start";
    EXPECT_FALSE (cycle (0.0f));
    EXPECT_TRUE (cycle (1.0e-6f)) << "one quiet sample on one channel is a signal";
    EXPECT_TRUE (cycle (0.0f)) << "a routed key with gaps of digital silence stays present";
    h.prepare (rate, blockSize);
    EXPECT_FALSE (cycle (0.0f)) << "a new prepareToPlay starts from absent";

    // Other formats go by the bus alone: an enabled bus counts as present, silent or not.
    ProcessorHarness vst3;
    vst3.processor = createAs (juce::AudioProcessor::wrapperType_VST3);
    ASSERT_TRUE (vst3.setLayout (2, 2));
    vst3.prepare (rate, blockSize);
    block.clear();
    vst3.processor->processBlock (block, vst3.midi);
    EXPECT_TRUE (vst3.processor->externalSidechainAvailable.load());
}
