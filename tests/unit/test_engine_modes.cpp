#include "ProcessorHarness.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
    constexpr double kRate = 48000.0;
    const char* const kModeNames[] = { "Vari-Mu", "VCA Glue", "VCA Punch", "Opto", "FET", "Diode" };

    /** Runs a steady sine through the processor and returns the meter after it has settled. */
    float settledReduction (ProcessorHarness& h, float amplitude, double seconds)
    {
        juce::AudioBuffer<float> block (2, 480);
        long offset = 0;
        for (int b = 0; b < (int) (seconds * kRate / 480); ++b, offset += 480)
        {
            testsignals::fill (block, offset, testsignals::sine (1000.0, kRate, amplitude));
            h.processor->processBlock (block, h.midi);
        }
        return h.processor->engine.grMeterDb.load();
    }

    /** The element's static reduction for a steady level, run long enough for any cell state to settle. */
    double staticReduction (int mode, double level, double thresholdDb, double ratio)
    {
        auto element = dsp::createGainElement (mode);
        element->prepare (4.0 * kRate);
        element->setCellTimes (10.0, 120.0, 900.0);
        double gr = 0.0;
        for (int i = 0; i < (int) (3.0 * 4.0 * kRate); ++i)
            gr = element->computeGainReductionDb (level, thresholdDb, ratio, 0.0);
        return gr;
    }
} // namespace

TEST (EngineModes, SteadySineSettlesToTheElementCurve)
{
    // A 1 kHz sine 24 dB over a -30 dB threshold, colour off. Its detector level lies between the
    // sine's RMS and its peak, so the settled reduction must lie between the element's reductions
    // for those two levels.
    const float amplitude = 0.5f;
    const double thresholdDb = -30.0, ratio = 4.0;
    for (int mode = 0; mode < 6; ++mode)
    {
        SCOPED_TRACE (kModeNames[mode]);
        ProcessorHarness h;
        h.set ("mode", (float) mode);
        h.set ("threshold", (float) thresholdDb);
        h.set ("ratio", (float) ratio);
        h.set ("drive", 0.0f);
        h.prepare (kRate, 480);
        h.prepare (kRate, 480);

        const float measured = settledReduction (h, amplitude, 3.0);
        const double atRms = staticReduction (mode, amplitude / std::sqrt (2.0), thresholdDb, ratio);
        const double atPeak = staticReduction (mode, amplitude, thresholdDb, ratio);
        EXPECT_GT (measured, 3.0f);
        EXPECT_GE (measured, std::min (atRms, atPeak) - 1.5) << "rms " << atRms << " peak " << atPeak;
        EXPECT_LE (measured, std::max (atRms, atPeak) + 1.5) << "rms " << atRms << " peak " << atPeak;
    }
}

TEST (EngineModes, BelowThresholdNoModeReduces)
{
    for (int mode = 0; mode < 6; ++mode)
    {
        SCOPED_TRACE (kModeNames[mode]);
        ProcessorHarness h;
        h.set ("mode", (float) mode);
        h.set ("threshold", -10.0f);
        h.prepare (kRate, 480);
        h.prepare (kRate, 480);
        EXPECT_LT (settledReduction (h, 0.03f, 1.0), 0.5f); // -30 dBFS, 20 dB under
    }
}

TEST (EngineModes, VcaModesHaveNoNoiseOrRippleAndAnalogueEnginesDiffer)
{
    auto renderMode = [] (int mode)
    {
        ProcessorHarness h;
        h.set ("mode", (float) mode);
        h.prepare (kRate, 512);
        juce::AudioBuffer<float> buffer (2, 9600);
        testsignals::fill (buffer, 0, testsignals::sine (200.0, kRate, 0.2f));
        h.processInBlocks (buffer, 512);
        return std::make_pair (std::move (buffer), std::move (h));
    };

    for (int mode : { 1, 2 })
    {
        SCOPED_TRACE (kModeNames[mode]);
        auto [a, ha] = renderMode (mode);
        auto [b, hb] = renderMode (mode);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ (ha.processor->engine.getBiasNoise (c).level, 0.0);
            EXPECT_EQ (ha.processor->engine.getRipple (c).level, 0.0);
        }
        for (int i = 0; i < 9600; ++i)
            ASSERT_EQ (a.getSample (0, i), b.getSample (0, i)) << i;
    }

    // Two prepared Vari-Mu engines draw different noise seeds.
    auto [a, ha] = renderMode (0);
    auto [b, hb] = renderMode (0);
    EXPECT_GT (ha.processor->engine.getBiasNoise (0).level, 0.0);
    int different = 0;
    for (int i = 0; i < 9600; ++i)
        different += a.getSample (0, i) != b.getSample (0, i) ? 1 : 0;
    EXPECT_GT (different, 1000);
}

TEST (EngineModes, ExternalSidechainKeysTheCompressorAndFadesOutWhenAbsent)
{
    ProcessorHarness h;
    ASSERT_TRUE (h.setLayout (2, 2));
    h.set ("mode", 1.0f);
    h.set ("threshold", -30.0f);
    h.set ("sidechainSource", 1.0f);
    h.prepare (kRate, 480);

    // Quiet programme, loud key: the key's level drives the reduction.
    juce::AudioBuffer<float> block (4, 480);
    for (int b = 0; b < 200; ++b)
    {
        testsignals::fill (block, b * 480L,
                           [] (long n, int ch)
                           { return ch < 2 ? 0.01f * (float) std::sin (n * 0.05) : 0.7f * (float) std::sin (n * 0.13); });
        h.processor->processBlock (block, h.midi);
    }
    EXPECT_GT (h.processor->engine.grMeterDb.load(), 10.0f);

    // The same key on the internal source: the quiet programme alone is far below the threshold,
    // so the reduction releases to nothing.
    h.set ("sidechainSource", 0.0f);
    for (int b = 0; b < 800; ++b)
    {
        testsignals::fill (block, b * 480L,
                           [] (long n, int ch)
                           { return ch < 2 ? 0.01f * (float) std::sin (n * 0.05) : 0.7f * (float) std::sin (n * 0.13); });
        h.processor->processBlock (block, h.midi);
    }
    EXPECT_LT (h.processor->engine.grMeterDb.load(), 0.5f);

    // External selected but no sidechain bus: nothing to detect, so no reduction.
    ProcessorHarness noBus;
    noBus.set ("mode", 1.0f);
    noBus.set ("threshold", -30.0f);
    noBus.set ("sidechainSource", 1.0f);
    noBus.prepare (kRate, 480);
    noBus.prepare (kRate, 480);
    EXPECT_LT (settledReduction (noBus, 0.7f, 2.0), 0.5f);
}

TEST (EngineModes, SidechainIsReadAtEachChunksOffset)
{
    // A key burst inside host blocks longer than the prepared size must land where it would with
    // prepared-size blocks: the two renders match once the start-up ramps are over.
    auto renderWith = [] (int hostBlock)
    {
        ProcessorHarness h;
        EXPECT_TRUE (h.setLayout (2, 1));
        h.set ("mode", 2.0f);
        h.set ("threshold", -24.0f);
        h.set ("sidechainSource", 1.0f);
        h.prepare (kRate, 256);
        juce::AudioBuffer<float> signal (3, 24000);
        testsignals::fill (signal, 0,
                           [] (long n, int ch)
                           {
                               if (ch < 2)
                                   return 0.3f * (float) std::sin (n * 0.02);
                               return (n / 700) % 3 == 0 ? 0.9f * (float) std::sin (n * 0.3) : 0.0f;
                           });
        h.processInBlocks (signal, hostBlock);
        return signal;
    };
    const auto prepared = renderWith (256);
    const auto longer = renderWith (1500);
    float maxDifference = 0.0f;
    for (int i = 2048; i < 24000; ++i)
        maxDifference = std::max (maxDifference, std::abs (longer.getSample (0, i) - prepared.getSample (0, i)));
    EXPECT_LT (maxDifference, 1.0e-5f);
}

TEST (EngineModes, AutoGainSettlesToTheMeanReductionWithAOneSecondTimeConstant)
{
    ProcessorHarness h;
    h.set ("mode", 1.0f);
    h.set ("threshold", -30.0f);
    h.set ("ratio", 4.0f);
    h.set ("drive", 0.0f);
    h.set ("autoGain", 1.0f);
    h.prepare (kRate, 480);
    h.prepare (kRate, 480);

    settledReduction (h, 0.5f, 1.0);
    const double afterOne = h.processor->engine.avgGrDb;
    settledReduction (h, 0.5f, 5.0);
    const double settled = h.processor->engine.avgGrDb;
    EXPECT_GT (settled, 5.0);
    EXPECT_NEAR (settled, h.processor->engine.grMeterDb.load(), 1.5);
    // One second into a steady reduction the 1 s average has covered about 1 - 1/e of the way.
    EXPECT_NEAR (afterOne / settled, 1.0 - std::exp (-1.0), 0.08);
}

TEST (EngineModes, FeedbackDetectsTheCompressedOutput)
{
    // Detecting from the already reduced output, the feedback topology settles to less reduction
    // than feed-forward at the same threshold and ratio: over by d dB, FF gives d(1 - 1/r) while FB
    // solves g = (d - g)(1 - 1/r), i.e. g = d(r - 1)/(2r - 1).
    auto settle = [] (bool feedback)
    {
        ProcessorHarness h;
        h.set ("mode", 1.0f);
        h.set ("threshold", -30.0f);
        h.set ("ratio", 4.0f);
        h.set ("drive", 0.0f);
        h.set ("feedback", feedback ? 1.0f : 0.0f);
        h.prepare (kRate, 480);
        h.prepare (kRate, 480);
        return settledReduction (h, 0.5f, 3.0);
    };
    const float feedForward = settle (false);
    const float feedback = settle (true);
    EXPECT_GT (feedback, 2.0f);
    EXPECT_LT (feedback, feedForward - 3.0f);
    // FF at d dB over gives 0.75 d; FB gives 3d/7: their ratio is 4/7 whatever the detector's level.
    EXPECT_NEAR (feedback / feedForward, 4.0 / 7.0, 0.12);
}

TEST (EngineModes, SwitchingTheReleasePositionWhileCompressingMakesNoStep)
{
    for (int mode = 0; mode < 6; ++mode)
    {
        SCOPED_TRACE (kModeNames[mode]);
        ProcessorHarness h;
        h.set ("mode", (float) mode);
        h.set ("threshold", -30.0f);
        h.set ("ratio", 6.0f);
        h.prepare (kRate, 256);
        h.prepare (kRate, 256);

        juce::AudioBuffer<float> block (2, 256);
        auto largestStep = [&] (int blocks, long& offset, float& previous)
        {
            float largest = 0.0f;
            for (int b = 0; b < blocks; ++b, offset += 256)
            {
                testsignals::fill (block, offset, testsignals::sine (1000.0, kRate, 0.5f));
                h.processor->processBlock (block, h.midi);
                for (int i = 0; i < 256; ++i)
                {
                    largest = std::max (largest, std::abs (block.getSample (0, i) - previous));
                    previous = block.getSample (0, i);
                }
            }
            return largest;
        };
        long offset = 0;
        float previous = 0.0f;
        largestStep (300, offset, previous); // settle
        const float before = largestStep (40, offset, previous);
        h.set ("release", 4.0f);
        h.set ("attack", 0.0f);
        const float after = largestStep (40, offset, previous);
        // A 1 kHz sine moves at most 2 pi 1000 / 48000 of its peak per sample; a step in the gain
        // would show as a larger jump than any before the switch.
        EXPECT_GT (before, 0.0f);
        EXPECT_LT (after, before * 1.15f);
    }
}
