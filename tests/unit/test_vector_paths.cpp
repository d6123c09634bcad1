// The engine's instruction-set paths must compute the same sound.
//
// Every mode with the full colour chain is rendered through the baseline path (plain C++, SSE2) and
// the widest path this processor supports (AVX2 + FMA or AVX-512 vector kernels), with the same
// input and the same analogue-modulation seeds. The two renders are compared on the 4x chain's
// double-precision output, before it is rounded to float: the paths differ only in how the vector
// maths rounds (Highway's exp / log / log1p against glibc's, fused multiply-adds), so they must agree
// to 1e-9 of full scale. The float host-rate outputs are compared too, where one float rounding step
// may differ.

#include "dsp/CompressorCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
    const char* const kModeNames[] = { "Vari-Mu", "VCA Glue", "VCA Punch", "Opto", "FET", "Diode" };

    /** Drive 30 %, pentode, triode and air at 50 %, every detector-EQ band, automatic release. */
    dsp::CompressorSettings fullColour (int mode)
    {
        dsp::CompressorSettings s;
        s.mode = mode;
        s.thresholdDb = -20.0;
        s.ratio = 4.0;
        s.drive = 0.3;
        s.pentode = s.triode = s.air = 0.5;
        s.releaseIndex = 5;
        s.scHpfHz = 60.0;
        s.scBellFreqHz = 250.0;
        s.scBellGainDb = 3.0;
        s.scBell2FreqHz = 2500.0;
        s.scBell2GainDb = -4.0;
        s.scLpfHz = 12000.0;
        s.scBell3FreqHz = 7000.0;
        s.scBell3GainDb = 2.0;
        return s;
    }

    /** The other feed-forward paths: heavy drive, transient tamer, partial link, a drive change and a
        harmonic change mid-render (smoothers moving), an odd block size so sub-blocks split at chunk ends. */
    dsp::CompressorSettings otherPaths (int mode)
    {
        auto s = fullColour (mode);
        s.drive = 0.8;
        s.peakTame = true;
        s.attackIndex = 4;
        s.releaseIndex = 3;
        s.stereoLink = 0.5;
        s.scBell3Type = 1;
        s.scBell3FreqHz = 300.0;
        s.scBell3GainDb = -6.0;
        return s;
    }

    struct Config
    {
        const char* name;
        double rate;
        int block;
        dsp::CompressorSettings (*settings) (int mode);
        bool changeMidway;
    };

    const Config kConfigs[] = {
        { "full colour, 48 kHz, 512-sample blocks", 48000.0, 512, &fullColour, false },
        { "drive 80 %, tamer, link, changes midway, 44.1 kHz, 100-sample blocks", 44100.0, 100, &otherPaths, true },
    };

    constexpr double kSeconds = 0.75;

    /** Drums-like bursts over two tones, different in the two channels, peaks near -1 dBFS. */
    float programmeSample (long n, int channel, double rate)
    {
        constexpr double twoPi = 6.283185307179586;
        const double t = (double) n / rate;
        const double inBeat = std::fmod (t, 0.25);
        std::uint64_t z = (std::uint64_t) n * 0x9E3779B97F4A7C15ULL + (std::uint64_t) channel;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        const double noise = (double) (z >> 11) * 0x1.0p-53 * 2.0 - 1.0;
        const double drums = ((long) (t / 0.25) % 2 == 0) ? std::sin (twoPi * 55.0 * inBeat) * std::exp (-inBeat / 0.12)
                                                          : 0.6 * noise * std::exp (-inBeat / 0.07);
        const double pad = 0.12 * std::sin (twoPi * (channel == 0 ? 220.0 : 221.0) * t) + 0.08 * std::sin (twoPi * 1318.5 * t);
        return (float) (0.62 * drums * (channel == 0 ? 1.0 : 0.85) + pad);
    }

    struct Render
    {
        dsp::VectorPath path;
        std::vector<double> chain[2]; // 4x, double precision
        std::vector<float> output[2]; // host rate
        float maxMeterDb = 0.0f;
    };

    Render render (const Config& config, int mode, dsp::VectorPath widest)
    {
        dsp::CompressorCore engine;
        engine.setModulationSeed (0x0123456789ABCDEFULL);
        engine.settings = config.settings (mode);
        engine.setVectorPathLimit (widest);
        engine.prepare (config.rate, config.block, 2);

        Render r;
        r.path = engine.getVectorPath();
        const int length = (int) (kSeconds * config.rate);
        for (int ch = 0; ch < 2; ++ch)
        {
            r.chain[ch].assign ((size_t) (4 * length), 0.0);
            r.output[ch].assign ((size_t) length, 0.0f);
        }
        engine.captureChainOutput (r.chain[0].data(), r.chain[1].data(), 4 * length);

        juce::AudioBuffer<float> buffer (2, config.block);
        for (int pos = 0; pos < length; pos += config.block)
        {
            const int n = std::min (config.block, length - pos);
            if (config.changeMidway && pos >= length / 2 && pos - config.block < length / 2)
            {
                engine.settings.drive = 0.2;
                engine.settings.pentode = 0.9;
                engine.settings.air = 0.1;
                engine.settings.thresholdDb -= 6.0;
            }
            buffer.setSize (2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, programmeSample (pos + i, ch, config.rate));
            engine.rebuildGainElement();
            engine.process (buffer, nullptr, nullptr);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    r.output[ch][(size_t) (pos + i)] = buffer.getSample (ch, i);
            r.maxMeterDb = std::max (r.maxMeterDb, engine.grMeterDb.load());
        }
        EXPECT_EQ (engine.getCapturedChainSamples(), 4 * length);
        return r;
    }
} // namespace

TEST (VectorPaths, BaselineAndWidestPathRenderTheSameInEveryMode)
{
    const auto widest = dsp::bestSupportedVectorPath();
    if (widest == dsp::VectorPath::baseline)
        GTEST_SKIP() << "this processor runs only the baseline path";

    for (const auto& config : kConfigs)
    {
        for (int mode = 0; mode < dsp::kNumModes; ++mode)
        {
            SCOPED_TRACE (std::string (kModeNames[mode]) + ", " + config.name);
            const auto base = render (config, mode, dsp::VectorPath::baseline);
            const auto fast = render (config, mode, widest);
            ASSERT_EQ (base.path, dsp::VectorPath::baseline);
            ASSERT_EQ (fast.path, widest);

            // The comparison means something only if the chain is compressing and colouring.
            EXPECT_GT (base.maxMeterDb, 3.0f);

            for (int ch = 0; ch < 2; ++ch)
            {
                SCOPED_TRACE (ch == 0 ? "left" : "right");
                double worst = 0.0, peak = 0.0;
                size_t worstIndex = 0;
                for (size_t i = 0; i < base.chain[ch].size(); ++i)
                {
                    const double d = std::abs (base.chain[ch][i] - fast.chain[ch][i]);
                    peak = std::max (peak, std::abs (base.chain[ch][i]));
                    if (! (d <= worst))
                    {
                        worst = d;
                        worstIndex = i;
                    }
                }
                EXPECT_GT (peak, 0.1);
                EXPECT_LE (worst, 1.0e-9) << "at 4x sample " << worstIndex << " of " << base.chain[ch].size();

                double worstOut = 0.0;
                for (size_t i = 0; i < base.output[ch].size(); ++i)
                    worstOut = std::max (worstOut, (double) std::abs (base.output[ch][i] - fast.output[ch][i]));
                EXPECT_LE (worstOut, 1.0e-6);
            }
        }
    }
}

TEST (VectorPaths, ProcessLimitAndEngineLimitPickThePath)
{
    const auto best = dsp::bestSupportedVectorPath();
    EXPECT_EQ (dsp::vectorKernelsFor (dsp::VectorPath::avx512).path, best);
    EXPECT_EQ (dsp::vectorKernelsFor (dsp::VectorPath::baseline).path, dsp::VectorPath::baseline);

    dsp::setProcessVectorPathLimit (dsp::VectorPath::baseline);
    EXPECT_EQ (dsp::vectorKernelsFor (dsp::VectorPath::avx512).path, dsp::VectorPath::baseline);
    dsp::CompressorCore engine;
    engine.prepare (48000.0, 256, 2);
    EXPECT_EQ (engine.getVectorPath(), dsp::VectorPath::baseline);

    dsp::setProcessVectorPathLimit (dsp::VectorPath::avx512);
    engine.prepare (48000.0, 256, 2);
    EXPECT_EQ (engine.getVectorPath(), best);
}
