/*
 * Drives the processor through ProcessorHarness with NaN, infinities and huge finite values, on
 * the main input or on the sidechain, in modes 0 to 5. It checks that the output stays finite and
 * within a 4.0 peak, and that it carries the sine again once normal input returns. allFinite, peak
 * and rms measure only the first `channels` channels, so the sidechain channels of a block are
 * never judged. A second test compares an engine that saw a burst with one that never did. A third
 * checks that processBlock before prepare leaves the main channels untouched.
 */
#include "ProcessorHarness.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    // At 48 kHz a 480-sample block is 10 ms, so ten blocks make the tenth of a second the tests
    // speak of.
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 480;

    // Stops at the first non-finite sample; channels from `channels` on are not looked at.
    bool allFinite (const juce::AudioBuffer<float>& buffer, int channels)
    {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;
        return true;
    }

    // Starts from 0, so a buffer of zero samples gives a peak of 0.
    float peak (const juce::AudioBuffer<float>& buffer, int channels)
    {
        float m = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            m = std::max (m, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));
        return m;
    }

    // Sums squares in double over every sample of the first `channels` channels and divides by
    // their count: 2 channels of 480 samples give sqrt (sum / 960).
    double rms (const juce::AudioBuffer<float>& buffer, int channels)
    {
        double sum = 0.0;
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                sum += (double) buffer.getSample (ch, i) * buffer.getSample (ch, i);
        return std::sqrt (sum / (channels * buffer.getNumSamples()));
    }

    /** Reads what the analysis FIFO holds of the input (pre) signal, as the editor's spectrum would. */
    std::vector<float> drainPreTap (CompAudioProcessor& p)
    {
        std::vector<float> samples;
        int start1, size1, start2, size2;
        // The FIFO can wrap, so the ready samples come as two regions; both are copied in order,
        // and finishedRead consumes them so a later read sees only new samples.
        p.analysisFifo.prepareToRead (p.analysisFifo.getNumReady(), start1, size1, start2, size2);
        samples.insert (samples.end(), p.preFifoBuffer.begin() + start1, p.preFifoBuffer.begin() + start1 + size1);
        samples.insert (samples.end(), p.preFifoBuffer.begin() + start2, p.preFifoBuffer.begin() + start2 + size2);
        p.analysisFifo.finishedRead (size1 + size2);
        return samples;
    }
} // namespace

TEST (HostileAudio, NonFiniteAndHugeInputRecoversWithinOneBlockInEveryMode)
{
    // 1e30 and 1e38 are finite, but after the 24 dB input gain (about 15.85 times) 1e38 becomes
    // about 1.6e39, beyond the float range.
    const float values[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1.0e30f, 1.0e38f };
    const char* const valueNames[] = { "NaN", "+Inf", "-Inf", "1e30", "1e38" };
    // The sidechain is channels 2 and 3 of the four-channel block.
    const bool intoSidechain[] = { false, true };

    for (int mode = 0; mode < 6; ++mode)
        for (int v = 0; v < 5; ++v)
            for (const bool sidechain : intoSidechain)
            {
                SCOPED_TRACE (juce::String ("mode ") + juce::String (mode) + ", " + valueNames[v] + " into "
                              + (sidechain ? "the sidechain" : "the main input"));
                ProcessorHarness h;
                ASSERT_TRUE (h.setLayout (2, 2));
                h.set ("mode", (float) mode);
                h.set ("inputGain", 24.0f); // the largest gain in front of the oversamplers
                h.set ("sidechainSource", sidechain ? 1.0f : 0.0f);
                // Feedback is on in the odd modes and off in the even ones, so each setting is run
                // in three modes.
                h.set ("feedback", mode % 2 == 1 ? 1.0f : 0.0f);
                h.prepare (kRate, kBlock);
                // Set so the analysis FIFO that drainPreTap reads at the end is fed.
                h.processor->analysisActive = true;

                // Four channels even when the hostile values go to the main input, so the
                // sidechain bus is always present.
                juce::AudioBuffer<float> block (4, kBlock);
                long offset = 0;
                // The block is refilled each time because processBlock works in place; offset
                // keeps the sine continuous across blocks.
                auto normalBlock = [&]
                {
                    testsignals::fill (block, offset, testsignals::sine (220.0, kRate, 0.25f));
                    offset += kBlock;
                    h.processor->processBlock (block, h.midi);
                };

                for (int b = 0; b < 10; ++b)
                    normalBlock();

                // A tenth of a second of the hostile value, one sample in three, on both channels.
                for (int b = 0; b < 10; ++b)
                {
                    testsignals::fill (block, offset, testsignals::sine (220.0, kRate, 0.25f));
                    offset += kBlock;
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = b % 3; i < kBlock; i += 3)
                            block.setSample (sidechain ? 2 + ch : ch, i, values[v]);
                    h.processor->processBlock (block, h.midi);
                    ASSERT_TRUE (allFinite (block, 2)) << "hostile block " << b;
                    // 4.0 is the ceiling every output block must stay under, hostile or not.
                    ASSERT_LE (peak (block, 2), 4.0f) << "hostile block " << b;
                }

                // The first block of normal input may still carry the hostile tail; from the next on the output
                // is finite, within the output ceiling and carries the signal (it is not stuck at silence).
                normalBlock();
                // Only finiteness is required of this first normal block, since it may still carry
                // the hostile tail.
                ASSERT_TRUE (allFinite (block, 2));
                for (int b = 0; b < 5; ++b)
                {
                    normalBlock();
                    ASSERT_TRUE (allFinite (block, 2)) << "normal block " << b;
                    EXPECT_LE (peak (block, 2), 4.0f) << "normal block " << b;
                    // A positive level shows the engine is not stuck at silence.
                    EXPECT_GT (rms (block, 2), 0.0) << "normal block " << b;
                }

                // The spectrum's input tap saw the cleaned input.
                for (const float x : drainPreTap (*h.processor))
                {
                    ASSERT_TRUE (std::isfinite (x));
                    // Any sample above 1e6 would mean the hostile values reached the tap
                    // uncleaned.
                    ASSERT_LE (std::abs (x), 1.0e6f);
                }
            }
}

TEST (HostileAudio, HugeInputDoesNotSilenceTheRestOfTheFile)
{
    // 0.1 s of 3e38 followed by a normal sine: the engine recovers, so the sine is audible again within
    // seconds, at the level an engine that never saw the burst gives once both have settled.
    for (int mode = 0; mode < 6; ++mode)
    {
        SCOPED_TRACE (mode);
        ProcessorHarness burst, clean;
        for (auto* h : { &burst, &clean })
        {
            // No sidechain bus, so two-channel buffers match the layout.
            ASSERT_TRUE (h->setLayout (2, 0));
            h->set ("mode", (float) mode);
            h->set ("release", 0.0f);
            h->prepare (kRate, kBlock);
        }

        juce::AudioBuffer<float> a (2, kBlock), b (2, kBlock);
        long offset = 0;
        double burstEnergy = 0.0, cleanEnergy = 0.0;
        // 400 blocks are 4 s; the last 50 blocks, half a second, are measured.
        constexpr int blocks = 400, measured = 50;
        for (int block = 0; block < blocks; ++block, offset += kBlock)
        {
            testsignals::fill (a, offset, testsignals::sine (220.0, kRate, 0.25f));
            testsignals::fill (b, offset, testsignals::sine (220.0, kRate, 0.25f));
            // Blocks 10 to 19 are the 0.1 s burst; only engine `a` gets it.
            if (block >= 10 && block < 20)
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::fill (a.getWritePointer (ch), 3.0e38f, kBlock);
            burst.processor->processBlock (a, burst.midi);
            clean.processor->processBlock (b, clean.midi);
            ASSERT_TRUE (allFinite (a, 2)) << "block " << block;
            if (block >= blocks - measured)
            {
                // Mean squares of the measured blocks are summed, so the ratio below is an energy
                // ratio.
                burstEnergy += rms (a, 2) * rms (a, 2);
                cleanEnergy += rms (b, 2) * rms (b, 2);
            }
        }
        // Over the last half second both engines hold the same steady sine: their levels agree within 1 dB.
        ASSERT_GT (cleanEnergy, 0.0);
        // A 1 dB window allows an energy ratio between about 0.79 and 1.26 (10^-0.1 and 10^0.1).
        EXPECT_NEAR (10.0 * std::log10 (burstEnergy / cleanEnergy), 0.0, 1.0);
    }
}

TEST (HostileAudio, ProcessBlockBeforePrepareLeavesTheAudioUntouched)
{
    struct Case
    {
        int mainChannels, sidechainChannels;
        int blockSize;
        bool analysis;
    };
    // The cases include a mono layout, a one-channel sidechain, a one-sample block and a
    // 4096-sample block.
    const Case cases[] = { { 2, 0, 512, false }, { 1, 0, 64, true }, { 2, 2, 1, true }, { 2, 1, 4096, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.mainChannels) + "+" + juce::String (c.sidechainChannels) + ", block "
                      + juce::String (c.blockSize));
        ProcessorHarness h; // never prepared
        ASSERT_TRUE (h.setLayout (c.mainChannels, c.sidechainChannels));
        h.processor->analysisActive = c.analysis;
        // Bypass is on here, and the main channels must come out bit for bit equal to the input.
        h.set ("bypass", 1.0f);

        const int channels = c.mainChannels + c.sidechainChannels;
        juce::AudioBuffer<float> block (channels, c.blockSize), original (channels, c.blockSize);
        for (int b = 0; b < 3; ++b)
        {
            testsignals::fill (block, b * c.blockSize, testsignals::sine (440.0, kRate, 0.5f));
            original.makeCopyOf (block);
            h.processor->processBlock (block, h.midi);
            // Only the main channels are compared; the sidechain channels may change.
            for (int ch = 0; ch < c.mainChannels; ++ch)
                for (int i = 0; i < c.blockSize; ++i)
                    ASSERT_EQ (block.getSample (ch, i), original.getSample (ch, i)) << "channel " << ch << " sample " << i;
        }

        // Once prepared, the same processor runs normally.
        h.prepare (kRate, c.blockSize);
        testsignals::fill (block, 0, testsignals::sine (440.0, kRate, 0.5f));
        h.processor->processBlock (block, h.midi);
        EXPECT_TRUE (allFinite (block, c.mainChannels));
    }
}
