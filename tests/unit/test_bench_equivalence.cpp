// The engine's output must not move when its per-sample code is made faster.
//
// Renders in every mode are compared against renders taken from the straightforward
// implementation before any optimisation: every 48th sample of each channel, and the energy of
// the whole render. The analogue modes' bias noise and supply ripple run from a fixed seed, so
// their output is fully determined by the input too. Tolerance: 2e-6 absolute per sample (about
// -114 dBFS; the engine computes in double precision and only rounds to float at its boundary, so
// a faithful rewrite moves a sample by a few float ulps at most), 1e-6 relative on the energy.
//
// A second set holds the 4x chain's double-precision output (before it is rounded to float) of every
// mode in both detector topologies, stereo and mono, and every instruction-set path must stay within
// 1e-9 of full scale of it: tight enough that a rewritten stage must do the same arithmetic, loose
// enough for the paths' different rounding (fused multiply-adds, the vector kernels' exp and log).
//
// To pin new references from a trusted engine, run these tests with TARNWICK_PIN_REFERENCE set to the
// path of test_bench_equivalence_reference.cpp or test_bench_equivalence_chain_reference.cpp; the
// test that owns the named file rewrites it and skips.

#include "dsp/CompressorCore.h"

#include "test_bench_equivalence_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

namespace
{
    struct RenderConfig
    {
        const char* name;
        double rate;
        int block;
        dsp::CompressorSettings settings;
        std::uint64_t seed = 0x5EEDull;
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

    /** An analogue mode with the whole colour chain: drive, the three harmonics, automatic release. */
    dsp::CompressorSettings analogueFullChain (int mode)
    {
        auto s = glueFullChain();
        s.mode = mode;
        s.drive = 0.5;
        s.thresholdDb = -22.0;
        return s;
    }

    /** Diode with feedback detection, a partial link and a slower attack. */
    dsp::CompressorSettings diodeFeedback()
    {
        auto s = analogueFullChain (5);
        s.feedback = true;
        s.stereoLink = 0.3;
        s.attackIndex = 3;
        s.releaseIndex = 1;
        s.mix = 0.85;
        return s;
    }

    const RenderConfig kConfigs[] = {
        { "VCA Glue full chain, 48 kHz, 512-sample blocks", 48000.0, 512, glueFullChain() },
        { "VCA Punch feedback/tame/mix, 44.1 kHz, 100-sample blocks", 44100.0, 100, punchOtherPaths() },
        { "Vari-Mu full chain, 96 kHz, 256-sample blocks", 96000.0, 256, analogueFullChain (0) },
        { "Opto full chain, 48 kHz, 512-sample blocks", 48000.0, 512, analogueFullChain (3) },
        { "FET full chain, 44.1 kHz, 333-sample blocks", 44100.0, 333, analogueFullChain (4) },
        { "Diode feedback, 48 kHz, 37-sample blocks", 48000.0, 37, diodeFeedback() },
    };
    static_assert (std::size (kConfigs) == benchreference::kNumReferences);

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
    std::vector<std::vector<float>> render (const RenderConfig& config, dsp::VectorPath widest = dsp::VectorPath::avx512)
    {
        dsp::CompressorCore engine;
        engine.setModulationSeed (config.seed);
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

    /** The path in TARNWICK_PIN_REFERENCE when it names fileName, or null. */
    const char* pinPathFor (const char* fileName)
    {
        const char* path = std::getenv ("TARNWICK_PIN_REFERENCE");
        if (path == nullptr)
            return nullptr;
        const std::string p (path), name (fileName);
        const bool names = p.size() >= name.size() && p.compare (p.size() - name.size(), name.size(), name) == 0
            && (p.size() == name.size() || p[p.size() - name.size() - 1] == '/');
        return names ? path : nullptr;
    }

    int referenceCount (int length)
    {
        return (length - kDecimation / 2 + kDecimation - 1) / kDecimation;
    }

    void writeReferences (const char* path)
    {
        std::ofstream file (path);
        file << "// Generated by test_bench_equivalence.cpp (TARNWICK_PIN_REFERENCE) from the engine before its\n"
                "// per-sample code was optimised.\n"
                "#include \"test_bench_equivalence_reference.h\"\n\nnamespace benchreference\n{\n";
        file << std::setprecision (std::numeric_limits<float>::max_digits10);
        for (size_t c = 0; c < std::size (kConfigs); ++c)
        {
            const auto out = render (kConfigs[c]);
            const int count = referenceCount ((int) out[0].size());
            for (int ch = 0; ch < 2; ++ch)
            {
                file << "    static const float samples" << c << "_" << ch << "[] = {";
                for (int k = 0; k < count; ++k)
                    file << (k % 8 == 0 ? "\n        " : " ") << out[(size_t) ch][(size_t) (kDecimation / 2 + k * kDecimation)]
                         << "f,";
                file << "\n    };\n";
            }
        }
        file << std::setprecision (std::numeric_limits<double>::max_digits10);
        file << "\n    const Reference kReferences[kNumReferences] = {\n";
        for (size_t c = 0; c < std::size (kConfigs); ++c)
        {
            const auto out = render (kConfigs[c]);
            double energy[2] = {};
            for (int ch = 0; ch < 2; ++ch)
                for (float v : out[(size_t) ch])
                    energy[ch] += (double) v * v;
            file << "        { " << referenceCount ((int) out[0].size()) << ", { samples" << c << "_0, samples" << c << "_1 }, { "
                 << energy[0] << ", " << energy[1] << " } }, // " << kConfigs[c].name << "\n";
        }
        file << "    };\n} // namespace benchreference\n";
    }
} // namespace

TEST (BenchEquivalence, RendersMatchThePreOptimisationEngine)
{
    if (const char* path = pinPathFor ("test_bench_equivalence_reference.cpp"))
    {
        writeReferences (path);
        GTEST_SKIP() << "references written to " << path;
    }

    // On the processor's widest instruction-set path and on the baseline one.
    for (const auto widest : { dsp::VectorPath::avx512, dsp::VectorPath::baseline })
        for (size_t c = 0; c < std::size (kConfigs); ++c)
        {
            SCOPED_TRACE (std::string (kConfigs[c].name) + ", " + dsp::vectorPathName (dsp::vectorKernelsFor (widest).path));
            const auto& expected = benchreference::kReferences[c];
            const auto out = render (kConfigs[c], widest);
            for (int ch = 0; ch < 2; ++ch)
            {
                SCOPED_TRACE (ch == 0 ? "left" : "right");
                const auto& rendered = out[(size_t) ch];
                ASSERT_EQ (referenceCount ((int) rendered.size()), expected.count);

                double worst = 0.0;
                int worstIndex = -1;
                for (int k = 0; k < expected.count; ++k)
                {
                    const double d =
                        std::abs ((double) rendered[(size_t) (kDecimation / 2 + k * kDecimation)] - expected.samples[ch][k]);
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
                EXPECT_NEAR (energy, expected.energy[ch], 1.0e-6 * expected.energy[ch]);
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
        engine.setModulationSeed (config.seed);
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

namespace
{
    /** One render of the chain set: a mode with the whole colour chain, in one detector topology and
        channel count; with sidechain, an external key takes over the detector halfway. */
    struct ChainConfig
    {
        int mode;
        bool feedback;
        int channels;
        bool sidechain = false;

        double rate() const { return channels == 2 ? 48000.0 : 44100.0; }
        int block() const { return feedback ? 173 : 256; }

        std::string name() const
        {
            static const char* const modes[] = { "Vari-Mu", "VCA Glue", "VCA Punch", "Opto", "FET", "Diode" };
            return std::string (modes[mode]) + (feedback ? ", feedback" : ", feed-forward")
                + (channels == 2 ? ", stereo" : ", mono") + (sidechain ? ", external sidechain" : "");
        }

        /** Drive, the three harmonics, every detector-EQ band, automatic release, a partial link and the
            transient tamer where the mode's times allow it. */
        dsp::CompressorSettings settings() const
        {
            auto s = analogueFullChain (mode);
            s.feedback = feedback;
            s.drive = 0.4;
            s.thresholdDb = feedback ? -28.0 : -22.0;
            s.stereoLink = 0.6;
            s.attackIndex = 3;
            s.peakTame = true;
            return s;
        }
    };

    std::vector<ChainConfig> chainConfigs()
    {
        std::vector<ChainConfig> configs;
        for (int mode = 0; mode < dsp::kNumModes; ++mode)
            for (const bool feedback : { false, true })
                for (const int channels : { 2, 1 })
                    configs.push_back ({ mode, feedback, channels });
        configs.push_back ({ 2, true, 2, true });
        configs.push_back ({ 5, true, 1, true });
        configs.push_back ({ 0, false, 2, true });
        return configs;
    }

    constexpr int kChainDecimation = 233; // prime, so the kept samples fall on every phase of the control tick
    constexpr double kChainSeconds = 0.4;

    struct ChainRender
    {
        std::vector<double> chain[2]; // 4x, double precision; a mono render's second channel repeats the first
        float maxMeterDb = 0.0f;
        dsp::VectorPath path = dsp::VectorPath::baseline;
    };

    /** Renders with the drive, a harmonic and the threshold changed halfway, so the control values are
        gliding while the chain runs. */
    ChainRender renderChain (const ChainConfig& config, dsp::VectorPath widest)
    {
        dsp::CompressorCore engine;
        engine.setModulationSeed (0x5EEDull + (std::uint64_t) config.mode);
        engine.settings = config.settings();
        engine.setVectorPathLimit (widest);
        engine.prepare (config.rate(), config.block(), config.channels);

        ChainRender r;
        r.path = engine.getVectorPath();
        const int length = (int) (kChainSeconds * config.rate());
        for (auto& chain : r.chain)
            chain.assign ((size_t) (4 * length), 0.0);
        engine.captureChainOutput (r.chain[0].data(), r.chain[1].data(), 4 * length);

        juce::AudioBuffer<float> buffer (config.channels, config.block()), key (config.channels, config.block());
        for (int pos = 0; pos < length; pos += config.block())
        {
            const int n = std::min (config.block(), length - pos);
            if (pos >= length / 2 && pos - config.block() < length / 2)
            {
                engine.settings.drive = 0.15;
                engine.settings.pentode = 0.9;
                engine.settings.thresholdDb -= 4.0;
                engine.settings.externalSidechain = config.sidechain;
            }
            buffer.setSize (config.channels, n, false, false, true);
            key.setSize (config.channels, n, false, false, true);
            for (int ch = 0; ch < config.channels; ++ch)
                for (int i = 0; i < n; ++i)
                {
                    buffer.setSample (ch, i, programmeSample (pos + i, ch, config.rate()));
                    // The key: the programme of two other channels, a little later and louder.
                    key.setSample (ch, i, 1.2f * programmeSample (pos + i + 700, ch + 2, config.rate()));
                }
            engine.rebuildGainElement();
            engine.process (buffer, config.sidechain ? &key : nullptr, nullptr);
            r.maxMeterDb = std::max (r.maxMeterDb, engine.grMeterDb.load());
        }
        EXPECT_EQ (engine.getCapturedChainSamples(), 4 * length);
        return r;
    }

    int chainReferenceCount (size_t length)
    {
        return (int) ((length + kChainDecimation - 1) / kChainDecimation);
    }

    void writeChainReferences (const char* path)
    {
        const auto configs = chainConfigs();
        std::ofstream file (path);
        file << "// Generated by test_bench_equivalence.cpp (TARNWICK_PIN_REFERENCE): the 4x chain's output of every\n"
                "// mode in both topologies, stereo and mono, from the engine before feedback and mono ran in its\n"
                "// block passes.\n"
                "#include \"test_bench_equivalence_reference.h\"\n\nnamespace benchreference\n{\n";
        file << std::setprecision (std::numeric_limits<double>::max_digits10);
        std::vector<std::array<double, 2>> energies;
        for (size_t c = 0; c < configs.size(); ++c)
        {
            const auto r = renderChain (configs[c], dsp::VectorPath::avx512);
            std::array<double, 2> energy {};
            for (int ch = 0; ch < configs[c].channels; ++ch)
            {
                const auto& chain = r.chain[(size_t) ch];
                for (double v : chain)
                    energy[(size_t) ch] += v * v;
                file << "    static const double chain" << c << "_" << ch << "[] = {";
                for (int k = 0; k < chainReferenceCount (chain.size()); ++k)
                    file << (k % 4 == 0 ? "\n        " : " ") << chain[(size_t) k * kChainDecimation] << ",";
                file << "\n    };\n";
            }
            energies.push_back (energy);
        }
        file << "\n    const ChainReference kChainReferences[kNumChainReferences] = {\n";
        for (size_t c = 0; c < configs.size(); ++c)
        {
            const bool stereo = configs[c].channels == 2;
            const int count = chainReferenceCount ((size_t) (4 * (int) (kChainSeconds * configs[c].rate())));
            file << "        { " << count << ", { chain" << c << "_0, "
                 << (stereo ? "chain" + std::to_string (c) + "_1" : "nullptr") << " }, { " << energies[c][0] << ", "
                 << energies[c][1] << " } }, // " << configs[c].name() << "\n";
        }
        file << "    };\n} // namespace benchreference\n";
    }
} // namespace

TEST (BenchEquivalence, ChainMatchesPinnedRendersInEveryTopologyAndChannelCount)
{
    const auto configs = chainConfigs();
    ASSERT_EQ (configs.size(), (size_t) benchreference::kNumChainReferences);
    if (const char* path = pinPathFor ("test_bench_equivalence_chain_reference.cpp"))
    {
        writeChainReferences (path);
        GTEST_SKIP() << "references written to " << path;
    }

    std::vector<dsp::VectorPath> paths { dsp::VectorPath::baseline };
    if (dsp::bestSupportedVectorPath() >= dsp::VectorPath::avx2)
        paths.push_back (dsp::VectorPath::avx2);
    if (dsp::bestSupportedVectorPath() >= dsp::VectorPath::avx512)
        paths.push_back (dsp::VectorPath::avx512);

    for (const auto widest : paths)
        for (size_t c = 0; c < configs.size(); ++c)
        {
            SCOPED_TRACE (configs[c].name() + ", " + dsp::vectorPathName (widest));
            const auto& expected = benchreference::kChainReferences[c];
            const auto r = renderChain (configs[c], widest);
            ASSERT_EQ (r.path, widest);
            // The comparison means something only while the chain is compressing.
            EXPECT_GT (r.maxMeterDb, 3.0f);
            for (int ch = 0; ch < configs[c].channels; ++ch)
            {
                SCOPED_TRACE (ch == 0 ? "first channel" : "second channel");
                const auto& chain = r.chain[(size_t) ch];
                ASSERT_EQ (chainReferenceCount (chain.size()), expected.count);

                double worst = 0.0, peak = 0.0;
                int worstIndex = 0;
                for (int k = 0; k < expected.count; ++k)
                {
                    const double d = std::abs (chain[(size_t) k * kChainDecimation] - expected.samples[ch][k]);
                    peak = std::max (peak, std::abs (expected.samples[ch][k]));
                    if (! (d <= worst))
                    {
                        worst = d;
                        worstIndex = k * kChainDecimation;
                    }
                }
                EXPECT_GT (peak, 0.1);
                EXPECT_LE (worst, 1.0e-9) << "at 4x sample " << worstIndex;

                double energy = 0.0;
                for (double v : chain)
                    energy += v * v;
                EXPECT_NEAR (energy, expected.energy[ch], 1.0e-9 * expected.energy[ch]);
            }
        }
}
