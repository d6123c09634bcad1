// The engine's output must not move when its per-sample code is made faster.
//
// Two renders in the VCA modes (no random bias noise or supply ripple there, so the output is fully
// determined by the input) are compared against renders taken from the straightforward
// implementation before any optimisation: every 48th sample of each channel, and the energy of
// the whole render. Tolerance: 2e-6 absolute per sample (about -114 dBFS; the engine computes in
// double precision and only rounds to float at its boundary, so a faithful rewrite moves a sample
// by a few float ulps at most), 1e-6 relative on the energy.

#include "dsp/CompressorCore.h"

#include "test_bench_equivalence_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
    struct RenderConfig
    {
        const char* name;
        double rate;
        int block;
        dsp::CompressorSettings settings;
    };

    /** Full chain in VCA Glue: drive, all three harmonics, every detector-EQ band, automatic release. */
    dsp::CompressorSettings glueFullChain()
    {
        dsp::CompressorSettings s;
        s.mode = 1;
        s.thresholdDb = -18.0;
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

    /** VCA Punch with the other paths: feedback detection, transient tamer, partial link, parallel
        mix, auto gain, input gain, heavy drive, pentode and air without triode, a low shelf. */
    dsp::CompressorSettings punchOtherPaths()
    {
        dsp::CompressorSettings s;
        s.mode = 2;
        s.thresholdDb = -20.0;
        s.ratio = 6.0;
        s.attackIndex = 4;
        s.releaseIndex = 3;
        s.peakTame = true;
        s.feedback = true;
        s.stereoLink = 0.5;
        s.mix = 0.7;
        s.autoGain = true;
        s.inputGainDb = 2.0;
        s.drive = 0.6;
        s.pentode = 0.25;
        s.triode = 0.0;
        s.air = 0.8;
        s.scBell3Type = 1;
        s.scBell3FreqHz = 300.0;
        s.scBell3GainDb = -6.0;
        return s;
    }

    const RenderConfig kConfigs[] = {
        { "VCA Glue full chain, 48 kHz, 512-sample blocks", 48000.0, 512, glueFullChain() },
        { "VCA Punch feedback/tame/mix, 44.1 kHz, 100-sample blocks", 44100.0, 100, punchOtherPaths() },
    };

    constexpr int kDecimation = 48;
    constexpr double kSeconds = 1.0;

    /** Drums-like bursts over two sustained tones, different in the two channels, peaks near -1 dBFS. */
    float programmeSample (long n, int channel, double rate)
    {
        constexpr double twoPi = 6.283185307179586;
        const double t = (double) n / rate;
        const double inBeat = std::fmod (t, 0.25);
        const long beat = (long) (t / 0.25);

        // Deterministic noise from the sample index (splitmix64 finaliser).
        std::uint64_t z = (std::uint64_t) n * std::uint64_t { 0x9E3779B97F4A7C15ULL } + (std::uint64_t) channel;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        const double noise = (double) (z >> 11) * 0x1.0p-53 * 2.0 - 1.0;

        double drums = beat % 2 == 0
            ? std::sin (twoPi * (50.0 * inBeat + 1.8 * (1.0 - std::exp (-inBeat / 0.03)))) * std::exp (-inBeat / 0.12)
            : 0.6 * noise * std::exp (-inBeat / 0.07);
        drums *= channel == 0 ? 1.0 : 0.85;
        const double pad =
            0.12 * std::sin (twoPi * (channel == 0 ? 220.0 : 221.0) * t) + 0.08 * std::sin (twoPi * 1318.5 * t + channel);
        return (float) (0.62 * drums + pad);
    }

    /** The engine driven as the processor drives it: settings, rebuildGainElement, process per block.
        Returns the interleaved-by-channel output [channel][sample]. */
    std::vector<std::vector<float>> render (const RenderConfig& config, dsp::VectorPath widest)
    {
        dsp::CompressorCore engine;
        engine.settings = config.settings;
        engine.setVectorPathLimit (widest);
        engine.prepare (config.rate, config.block, 2);

        const int length = (int) (kSeconds * config.rate);
        std::vector<std::vector<float>> out (2, std::vector<float> ((size_t) length));
        juce::AudioBuffer<float> buffer (2, config.block);
        for (int pos = 0; pos < length; pos += config.block)
        {
            const int n = std::min (config.block, length - pos);
            buffer.setSize (2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, programmeSample (pos + i, ch, config.rate));
            engine.rebuildGainElement();
            engine.process (buffer, nullptr, nullptr);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    out[(size_t) ch][(size_t) (pos + i)] = buffer.getSample (ch, i);
        }
        return out;
    }
} // namespace

TEST (BenchEquivalence, VcaRendersMatchThePreOptimisationEngine)
{
    struct Expected
    {
        const float* channel[2];
        int count;
        const double* energy;
    };
    const Expected expected[] = {
        { { benchreference::kSamples0[0], benchreference::kSamples0[1] },
          benchreference::kSamplesPerChannel0,
          benchreference::kEnergy0 },
        { { benchreference::kSamples1[0], benchreference::kSamples1[1] },
          benchreference::kSamplesPerChannel1,
          benchreference::kEnergy1 },
    };

    // On the processor's widest instruction-set path and on the baseline one.
    for (const auto widest : { dsp::VectorPath::avx512, dsp::VectorPath::baseline })
        for (size_t c = 0; c < std::size (kConfigs); ++c)
        {
            SCOPED_TRACE (std::string (kConfigs[c].name) + ", " + dsp::vectorPathName (dsp::vectorKernelsFor (widest).path));
            const auto out = render (kConfigs[c], widest);
            for (int ch = 0; ch < 2; ++ch)
            {
                SCOPED_TRACE (ch == 0 ? "left" : "right");
                const auto& rendered = out[(size_t) ch];
                ASSERT_EQ ((int) ((rendered.size() - kDecimation / 2 + kDecimation - 1) / kDecimation), expected[c].count);

                double worst = 0.0;
                int worstIndex = -1;
                for (int k = 0; k < expected[c].count; ++k)
                {
                    const double d =
                        std::abs ((double) rendered[(size_t) (kDecimation / 2 + k * kDecimation)] - expected[c].channel[ch][k]);
                    if (d > worst)
                    {
                        worst = d;
                        worstIndex = k;
                    }
                }
                EXPECT_LE (worst, 2.0e-6) << "largest difference at reference sample " << worstIndex;

                double energy = 0.0;
                for (float v : rendered)
                    energy += (double) v * v;
                EXPECT_NEAR (energy, expected[c].energy[ch], 1.0e-6 * expected[c].energy[ch]);
            }
        }
}

TEST (BenchEquivalence, ReferenceRendersAreCompressedAndColoured)
{
    // The comparison only means something if the renders exercise the chain: the compressor must be
    // reducing by several dB and the output must differ clearly from the input.
    for (const auto& config : kConfigs)
    {
        SCOPED_TRACE (config.name);
        dsp::CompressorCore engine;
        engine.settings = config.settings;
        engine.prepare (config.rate, config.block, 2);
        const int length = (int) (kSeconds * config.rate);
        juce::AudioBuffer<float> buffer (2, config.block);
        float maxMeter = 0.0f;
        double inEnergy = 0.0, diffEnergy = 0.0;
        for (int pos = 0; pos < length; pos += config.block)
        {
            const int n = std::min (config.block, length - pos);
            buffer.setSize (2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, programmeSample (pos + i, ch, config.rate));
            engine.rebuildGainElement();
            engine.process (buffer, nullptr, nullptr);
            maxMeter = std::max (maxMeter, engine.grMeterDb.load());
            for (int i = 0; i < n; ++i)
            {
                // Compare against the input delayed by the engine's latency.
                const long src = pos + i - engine.latencySamples;
                const float in = src >= 0 ? programmeSample (src, 0, config.rate) : 0.0f;
                inEnergy += (double) in * in;
                diffEnergy += (double) (buffer.getSample (0, i) - in) * (buffer.getSample (0, i) - in);
            }
        }
        EXPECT_GT (maxMeter, 4.0f);
        EXPECT_GT (diffEnergy, 0.05 * inEnergy);
    }
}
