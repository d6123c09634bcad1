#include "ProcessorHarness.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
    constexpr double kRate = 48000.0;

    /** Input and processed output of a whole signal through a prepared processor. */
    struct Run
    {
        juce::AudioBuffer<float> input, output;
        int latency = 0;
    };

    Run render (ProcessorHarness& h, int channels, int length, int block, const std::function<float (long, int)>& signal)
    {
        Run run;
        run.input.setSize (channels, length);
        testsignals::fill (run.input, 0, signal);
        run.output.makeCopyOf (run.input);
        h.processInBlocks (run.output, block);
        run.latency = h.latency();
        return run;
    }
} // namespace

TEST (Core, FullBypassIsTheInputDelayedByExactlyTheLatency)
{
    for (int block : { 64, 512, 1000 })
    {
        SCOPED_TRACE (block);
        ProcessorHarness h;
        h.set ("bypass", 1.0f);
        h.set ("inputGain", 12.0f);
        h.set ("drive", 100.0f);
        // A project saved bypassed, and the same engine prepared again: bypassed from the very first
        // sample, the input delayed and otherwise untouched.
        for (int preparation = 0; preparation < 2; ++preparation)
        {
            h.prepare (kRate, block);
            const auto run = render (h, 2, 9000, block, testsignals::sine (997.0, kRate, 0.9f));
            ASSERT_GT (run.latency, 0);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 9000; ++i)
                    ASSERT_EQ (run.output.getSample (ch, i), i < run.latency ? 0.0f : run.input.getSample (ch, i - run.latency))
                        << i;
        }
    }
}

TEST (Core, BypassSwitchedOnCrossfadesWithinTenMilliseconds)
{
    ProcessorHarness h;
    h.prepare (kRate, 256);
    juce::AudioBuffer<float> warm (2, 4800);
    testsignals::fill (warm, 0, testsignals::sine (440.0, kRate, 0.5f));
    h.processInBlocks (warm, 256);

    h.set ("bypass", 1.0f);
    const int length = 4800;
    juce::AudioBuffer<float> input (2, length);
    testsignals::fill (input, 4800, testsignals::sine (440.0, kRate, 0.5f));
    juce::AudioBuffer<float> output;
    output.makeCopyOf (input);
    h.processInBlocks (output, 256);

    // After 10 ms (480 samples) the output is the delayed input exactly, whatever the block size.
    const int settled = 480;
    for (int i = settled; i < length; ++i)
        ASSERT_EQ (output.getSample (0, i), input.getSample (0, i - h.latency())) << i;
    // and the first samples still carry the processed signal
    EXPECT_NE (output.getSample (0, 10), input.getSample (0, 10 - h.latency()));
}

TEST (Core, MixZeroIsTheAlignedDryPathUntouchedByGains)
{
    auto renderDry = [] (float inputGain, float outputGain)
    {
        ProcessorHarness h;
        h.set ("mix", 0.0f);
        h.set ("inputGain", inputGain);
        h.set ("outputGain", outputGain);
        h.set ("autoGain", 1.0f);
        h.prepare (kRate, 512);
        return render (h, 2, 24000, 512, testsignals::sine (100.0, kRate, 0.5f));
    };
    const auto plain = renderDry (0.0f, 0.0f);
    const auto withGains = renderDry (18.0f, -12.0f);

    // Once the 30 ms mix ramp from the first block is over, nothing of the gains reaches the output.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 2048; i < 24000; ++i)
            ASSERT_EQ (withGains.output.getSample (ch, i), plain.output.getSample (ch, i)) << i;

    // A low sine through the oversampler's filters comes out at the input's level, delayed by the latency.
    for (int i = 4000; i < 24000; ++i)
        ASSERT_NEAR (plain.output.getSample (0, i), plain.input.getSample (0, i - plain.latency), 0.02f) << i;
}

TEST (Core, PartialMixKeepsDryAndWetTimeAligned)
{
    // With the engine set transparent (ratio 1, no drive), a 50 % mix of two aligned copies equals
    // either copy: no comb filtering.
    ProcessorHarness wet, half;
    for (auto* h : { &wet, &half })
    {
        h->set ("mode", 1.0f);
        h->set ("ratio", 1.0f);
        h->set ("drive", 0.0f);
    }
    half.set ("mix", 50.0f);
    ASSERT_TRUE (wet.setLayout (1, 0));
    ASSERT_TRUE (half.setLayout (1, 0));
    wet.prepare (kRate, 512);
    half.prepare (kRate, 512);
    const auto a = render (wet, 1, 24000, 512, testsignals::sine (5000.0, kRate, 0.4f));
    const auto b = render (half, 1, 24000, 512, testsignals::sine (5000.0, kRate, 0.4f));
    for (int i = 4000; i < 24000; ++i)
        ASSERT_NEAR (a.output.getSample (0, i), b.output.getSample (0, i), 1.0e-3f) << i;
}

TEST (Core, OutputNeverExceedsTheCeilingAndQuietSamplesPassUnchanged)
{
    dsp::SafetyClipper clipper;
    clipper.setLookahead (3);
    float maxOut = 0.0f;
    for (int i = 0; i < 20000; ++i)
    {
        const float x = 3.0f * (float) std::sin (i * 0.05);
        maxOut = std::max (maxOut, std::abs (clipper.process (x)));
    }
    EXPECT_LE (maxOut, 0.9549925859f + 1.0e-6f);
    EXPECT_GT (maxOut, 0.95f);

    clipper.clear();
    std::vector<float> in, out;
    for (int i = 0; i < 100; ++i)
    {
        in.push_back (0.9f * (float) std::sin (i * 0.3));
        out.push_back (clipper.process (in.back()));
    }
    for (int i = 3; i < 100; ++i)
        EXPECT_EQ (out[(size_t) i], in[(size_t) i - 3]);

    ProcessorHarness h;
    h.set ("inputGain", 24.0f);
    h.prepare (kRate, 512);
    const auto run = render (h, 2, 48000, 512, testsignals::sine (220.0, kRate, 0.9f));
    EXPECT_LE (testsignals::maxAbs (run.output, 1000), 0.9549925859f + 1.0e-6f);
}

TEST (Core, FadesInOverTwentyMillisecondsAfterPrepareAndReset)
{
    ProcessorHarness h;
    ASSERT_TRUE (h.setLayout (1, 0));
    // Transparent settings, so the output's envelope is the fade's: 960 linear steps at 48 kHz.
    h.set ("mode", 1.0f);
    h.set ("ratio", 1.0f);
    h.set ("drive", 0.0f);
    // The second prepare starts every smoother at these settings rather than ramping from the defaults.
    h.prepare (kRate, 128);
    h.prepare (kRate, 128);
    auto peakBetween = [] (const juce::AudioBuffer<float>& b, int from, int to)
    {
        float m = 0.0f;
        for (int i = from; i < to; ++i)
            m = std::max (m, std::abs (b.getSample (0, i)));
        return m;
    };
    auto checkFade = [&]
    {
        const auto run = render (h, 1, 4800, 128, testsignals::sine (1000.0, kRate, 0.5f));
        const int L = run.latency;
        EXPECT_LT (peakBetween (run.output, 0, L + 48), 0.5f * 48.0f / 960.0f + 0.005f);
        EXPECT_NEAR (peakBetween (run.output, L + 432, L + 480), 0.5f * 480.0f / 960.0f, 0.02f);
        EXPECT_NEAR (peakBetween (run.output, L + 1100, 4800), 0.5f, 0.01f);
    };
    checkFade();
    h.processor->releaseResources();
    checkFade();
}

TEST (Core, MeterDecaysWithA250msTimeConstantWhileBypassed)
{
    ProcessorHarness h;
    h.set ("bypass", 1.0f);
    h.prepare (kRate, 480);
    h.processor->engine.grMeterDb.store (10.0f);
    juce::AudioBuffer<float> block (2, 480);
    block.clear();
    for (int i = 0; i < 25; ++i) // 250 ms
    {
        block.clear();
        h.processor->processBlock (block, h.midi);
    }
    EXPECT_NEAR (h.processor->engine.grMeterDb.load(), 10.0f * std::exp (-1.0f), 0.01f);
    h.processor->releaseResources();
    EXPECT_EQ (h.processor->engine.grMeterDb.load(), 0.0f);
}

TEST (Core, BlocksLongerThanPreparedMatchPreparedSizedBlocks)
{
    auto renderWith = [] (int hostBlock)
    {
        ProcessorHarness h;
        h.set ("mode", 2.0f); // a VCA: no analogue noise, so two runs can be compared sample by sample
        h.set ("mix", 70.0f);
        h.set ("threshold", -30.0f);
        h.prepare (kRate, 256);
        return render (h, 2, 12000, hostBlock, testsignals::sine (330.0, kRate, 0.7f));
    };
    const auto prepared = renderWith (256);
    const auto longer = renderWith (1000);
    // Identical once the start-up ramps (fade, mix, threshold), which run per chunk, are over.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 2048; i < 12000; ++i)
            ASSERT_NEAR (longer.output.getSample (ch, i), prepared.output.getSample (ch, i), 1.0e-6f) << i;
}

TEST (Core, NonFiniteInputIsSilenceAndNeverLatches)
{
    const float poison[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() };
    for (float bad : poison)
    {
        SCOPED_TRACE (bad);
        auto make = [&] (bool poisoned)
        {
            ProcessorHarness h;
            EXPECT_TRUE (h.setLayout (2, 2));
            h.set ("mode", 1.0f);
            h.set ("mix", 60.0f);
            h.set ("sidechainSource", 1.0f);
            h.prepare (kRate, 256);
            juce::AudioBuffer<float> signal (4, 24000);
            testsignals::fill (signal, 0, testsignals::sine (300.0, kRate, 0.5f));
            // A burst of garbage on the main and sidechain inputs; the reference has silence there.
            for (int ch = 0; ch < 4; ++ch)
                for (int i = 5000; i < 5100; ++i)
                    signal.setSample (ch, i, poisoned && (i % 3 != 0) ? bad : (i % 3 == 0 ? signal.getSample (ch, i) : 0.0f));
            h.processInBlocks (signal, 256);
            return signal;
        };
        const auto clean = make (false);
        const auto dirty = make (true);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 24000; ++i)
            {
                ASSERT_TRUE (std::isfinite (dirty.getSample (ch, i))) << i;
                ASSERT_EQ (dirty.getSample (ch, i), clean.getSample (ch, i)) << i;
            }
    }
}

TEST (Core, StereoInMonoOutCompressesTheFirstInputAsAMonoTrack)
{
    // What a mono track with a stereo input gets: the first input channel, compressed exactly as
    // a mono-to-mono instance compresses it, whatever the second input carries.
    for (int sidechain : { 0, 2 })
    {
        SCOPED_TRACE (sidechain);
        ProcessorHarness mono, stereoIn;
        ASSERT_TRUE (mono.setLayout (1, sidechain));
        ASSERT_TRUE (stereoIn.setLayout (2, sidechain, 1));
        EXPECT_EQ (stereoIn.processor->getTotalNumOutputChannels(), 1);
        for (auto* h : { &mono, &stereoIn })
        {
            h->set ("mode", 2.0f);
            h->set ("threshold", -30.0f);
            h->set ("ratio", 6.0f);
            h->prepare (kRate, 256);
        }
        const int length = 24000;
        const auto signal = testsignals::sine (110.0, kRate, 0.8f);
        juce::AudioBuffer<float> monoBuffer (1 + sidechain, length), stereoBuffer (2 + sidechain, length);
        monoBuffer.clear();
        stereoBuffer.clear();
        for (int i = 0; i < length; ++i)
        {
            const float x = signal (i, 0) * (i > length / 2 ? 1.0f : 0.3f);
            monoBuffer.setSample (0, i, x);
            stereoBuffer.setSample (0, i, x);
            // A loud, unrelated second input that must neither key nor leak into the output.
            stereoBuffer.setSample (1, i, (i % 97) < 48 ? 0.9f : -0.9f);
        }
        mono.processInBlocks (monoBuffer, 256);
        stereoIn.processInBlocks (stereoBuffer, 256);

        for (int i = 0; i < length; ++i)
            ASSERT_EQ (stereoBuffer.getSample (0, i), monoBuffer.getSample (0, i)) << i;
        EXPECT_GT (testsignals::maxAbs (stereoBuffer), 0.1f);
        EXPECT_GT (stereoIn.processor->engine.grMeterDb.load(), 3.0f);
    }
}
