// The engine's wiring held to numbers worked out from the formulas: where the output sits in time,
// what the gains do to it, how long the fades and the compressor's own timing take, and that
// none of it depends on the host's block size.

#include "ProcessorHarness.h"
#include "TestSignals.h"
#include "dsp/CompressorCore.h"
#include "dsp/TimeConstantProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
    constexpr double kPi = 3.14159265358979323846;
    const char* const kModeNames[] = { "Vari-Mu", "VCA Glue", "VCA Punch", "Opto", "FET", "Diode" };

    /** VCA Glue with the compressor idle and every colour stage off: the engine should be a delay. */
    dsp::CompressorSettings transparent()
    {
        dsp::CompressorSettings s;
        s.mode = 1;
        s.thresholdDb = 0.0;
        s.ratio = 1.0;
        s.drive = 0.0;
        s.pentode = s.triode = s.air = 0.0;
        return s;
    }

    using Signal = std::function<double (long sample, int channel)>;
    /** Called before each block with the block's first sample; may change the settings. */
    using Automation = std::function<void (long firstSample, dsp::CompressorSettings&)>;

    struct EngineRun
    {
        std::vector<std::vector<float>> in, out;
        std::vector<float> meter; // after each block
        int latency = 0;
    };

    /** Drives the engine as the processor does: settings, rebuildGainElement, process, per block. */
    EngineRun renderEngine (dsp::CompressorSettings settings, double rate, int block, long length, const Signal& signal,
                            const Automation& automation = {}, std::uint64_t seed = 1)
    {
        dsp::CompressorCore engine;
        engine.setModulationSeed (seed);
        engine.settings = settings;
        engine.prepare (rate, block, 2);

        EngineRun run;
        run.latency = engine.latencySamples;
        run.in.assign (2, std::vector<float> ((size_t) length));
        run.out = run.in;
        juce::AudioBuffer<float> buffer (2, block);
        for (long pos = 0; pos < length; pos += block)
        {
            const int n = (int) std::min<long> (block, length - pos);
            if (automation)
                automation (pos, settings);
            buffer.setSize (2, n, false, false, true);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                {
                    const auto x = (float) signal (pos + i, ch);
                    run.in[(size_t) ch][(size_t) (pos + i)] = x;
                    buffer.setSample (ch, i, x);
                }
            engine.settings = settings;
            engine.rebuildGainElement();
            engine.process (buffer, nullptr, nullptr);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    run.out[(size_t) ch][(size_t) (pos + i)] = buffer.getSample (ch, i);
            run.meter.push_back (engine.grMeterDb.load());
        }
        return run;
    }

    Signal sine (double frequency, double rate, double amplitude)
    {
        return [=] (long n, int) { return amplitude * std::sin (2.0 * kPi * frequency * (double) n / rate); };
    }

    double rmsDb (const std::vector<float>& x, long from, long to)
    {
        double sum = 0.0;
        for (long i = from; i < to; ++i)
            sum += (double) x[(size_t) i] * x[(size_t) i];
        return 10.0 * std::log10 (sum / (double) (to - from));
    }

    float largestStep (const std::vector<float>& x, long from, long to)
    {
        float largest = 0.0f;
        for (long i = std::max (from, 1L); i < to; ++i)
            largest = std::max (largest, std::abs (x[(size_t) i] - x[(size_t) i - 1]));
        return largest;
    }

    /** Delay in samples of a steady sine of the given frequency, from its phase over [from, to). */
    double phaseDelaySamples (const std::vector<float>& x, double frequency, double rate, long from, long to)
    {
        const double w = 2.0 * kPi * frequency / rate;
        double s = 0.0, c = 0.0;
        for (long i = from; i < to; ++i)
        {
            s += x[(size_t) i] * std::sin (w * (double) i);
            c += x[(size_t) i] * std::cos (w * (double) i);
        }
        // x ~ A sin(w (i - d)) = A (sin(wi) cos(wd) - cos(wi) sin(wd)), so wd = atan2(-c, s).
        return std::atan2 (-c, s) / w;
    }
} // namespace

TEST (EngineWiring, ReportedLatencyIsTheRealDelayOfTheWetAndDryPaths)
{
    // The half-band IIR filters disperse, so the delay is measured where it matters, as the phase
    // delay of a 1 kHz tone, for the wet path and for the latency-aligned dry path (mix 0).
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (double mix : { 1.0, 0.0 })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, mix " << mix);
            auto s = transparent();
            s.mix = mix;
            const long length = (long) (0.5 * rate);
            const auto run = renderEngine (s, rate, 512, length, sine (1000.0, rate, 0.25));
            ASSERT_GT (run.latency, 0);
            const double period = rate / 1000.0;
            double d = phaseDelaySamples (run.out[0], 1000.0, rate, length / 2, length) - run.latency;
            d -= period * std::round (d / period);
            EXPECT_NEAR (d, 0.0, 0.5);
        }
}

TEST (EngineWiring, OutputDoesNotDependOnTheHostBlockSize)
{
    // Fixed settings, including the start: the start fade and every ramp advance per sample.
    struct Case
    {
        const char* name;
        dsp::CompressorSettings settings;
    };
    auto fet = transparent();
    fet.mode = 4;
    fet.thresholdDb = -24.0;
    fet.ratio = 6.0;
    fet.drive = 0.4;
    fet.mix = 0.8;
    auto variMu = fet;
    variMu.mode = 0;
    variMu.pentode = variMu.triode = variMu.air = 0.5;
    dsp::CompressorSettings fetDefaults;
    fetDefaults.mode = 4;
    fetDefaults.thresholdDb = -30.0;
    const Case cases[] = { { "FET, drive, 80 % mix", fet },
                           { "Vari-Mu, full colour, seeded", variMu },
                           { "FET, the other settings at their defaults", fetDefaults } };

    constexpr double rate = 48000.0;
    const long length = (long) (0.3 * rate);
    auto programme = [] (long n, int ch)
    {
        const double t = (double) n / rate;
        const double burst = std::fmod (t, 0.1) < 0.03 ? 0.7 : 0.1;
        return burst * std::sin (2.0 * kPi * (ch == 0 ? 220.0 : 331.0) * t);
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reference = renderEngine (c.settings, rate, 37, length, programme);
        for (int block : { 1, 512, 4096 })
        {
            SCOPED_TRACE (block);
            const auto run = renderEngine (c.settings, rate, block, length, programme);
            for (int ch = 0; ch < 2; ++ch)
                for (long i = 0; i < length; ++i)
                    ASSERT_NEAR (run.out[(size_t) ch][(size_t) i], reference.out[(size_t) ch][(size_t) i], 1.0e-6f)
                        << "sample " << i;
        }
    }
}

TEST (EngineWiring, StartFadeLastsTwentyMillisecondsAtAnyBlockSize)
{
    constexpr double rate = 48000.0;
    for (int block : { 64, 4096 })
    {
        SCOPED_TRACE (block);
        const auto run = renderEngine (transparent(), rate, block, 4800, sine (1000.0, rate, 0.5));
        const long L = run.latency;
        // A linear 960-sample ramp: the tone's peak is at half level around 10 ms and full by 20 ms.
        auto peak = [&] (long from, long to)
        {
            float m = 0.0f;
            for (long i = L + from; i < L + to; ++i)
                m = std::max (m, std::abs (run.out[0][(size_t) i]));
            return m;
        };
        EXPECT_NEAR (peak (432, 480), 0.5f * 480.0f / 960.0f, 0.02f);
        EXPECT_NEAR (peak (960, 1008), 0.5f, 0.01f);
    }
}

TEST (EngineWiring, GainsMoveTheWetOutputByTheirDecibels)
{
    struct Case
    {
        const char* name;
        double inputGainDb, outputGainDb;
        bool autoGain;
        double expectedDb;
    };
    const Case cases[] = {
        { "input gain +6 dB", 6.0, 0.0, false, 6.0 },
        { "output gain -9 dB", 0.0, -9.0, false, -9.0 },
        { "input +4.5 dB, output -12 dB", 4.5, -12.0, false, -7.5 },
        { "auto make-up with nothing to make up", 0.0, 0.0, true, 0.0 },
        { "auto make-up on top of both gains", 3.0, -6.0, true, -3.0 },
    };
    constexpr double rate = 48000.0;
    const long length = (long) (0.5 * rate);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto s = transparent();
        s.inputGainDb = c.inputGainDb;
        s.outputGainDb = c.outputGainDb;
        s.autoGain = c.autoGain;
        const auto run = renderEngine (s, rate, 256, length, sine (1000.0, rate, 0.2));
        const double gainDb = rmsDb (run.out[0], length / 2, length) - rmsDb (run.in[0], length / 2, length);
        EXPECT_NEAR (gainDb, c.expectedDb, 0.05);
    }
}

TEST (EngineWiring, BypassCrossfadesTenMillisecondsEachWayWithoutAClick)
{
    // The wet path is the input 20 dB down, so the crossfade is visible as the output's gain moving
    // linearly between 1 (bypassed) and 0.1 over 480 samples at 48 kHz, whatever the block size.
    constexpr double rate = 48000.0;
    constexpr double wetGain = 0.1;
    auto s = transparent();
    s.outputGainDb = -20.0;
    for (int block : { 64, 480, 1000, 4096 })
        for (bool fromBypass : { true, false })
        {
            SCOPED_TRACE (testing::Message()
                          << block << "-sample blocks, " << (fromBypass ? "leaving" : "entering") << " bypass");
            const long switchAt = 2L * block + 4800; // a block boundary after everything has settled
            const long switchBlock = ((switchAt + block - 1) / block) * block;
            const long length = switchBlock + 4800;
            auto settings = s;
            settings.bypass = fromBypass;
            const auto run = renderEngine (settings, rate, block, length, sine (440.0, rate, 0.5),
                                           [&] (long first, dsp::CompressorSettings& st)
                                           {
                                               if (first >= switchBlock)
                                                   st.bypass = ! fromBypass;
                                           });
            const long L = run.latency;
            auto gainAt = [&] (long i)
            {
                const double bypassShare = fromBypass ? 1.0 - std::min (1.0, (double) (i - switchBlock) / 480.0)
                                                      : std::min (1.0, (double) (i - switchBlock) / 480.0);
                return bypassShare + (1.0 - bypassShare) * wetGain;
            };
            double worst = 0.0;
            for (long i = switchBlock - 200; i < length; ++i)
            {
                const double expected = gainAt (std::max (i, switchBlock)) * run.in[0][(size_t) (i - L)];
                worst = std::max (worst, std::abs (run.out[0][(size_t) i] - expected));
            }
            // The wet path's oversampler restarts from where it froze; its transient is small by the
            // time the crossfade lets it through.
            EXPECT_LT (worst, 0.01);
            EXPECT_LE (largestStep (run.out[0], switchBlock - 200, length), largestStep (run.in[0], 0, length));
        }
}

TEST (EngineWiring, ResetDuringABypassRampLandsOnTheSetting)
{
    ProcessorHarness h;
    h.prepare (48000.0, 64);
    juce::AudioBuffer<float> block (2, 64);
    testsignals::fill (block, 0, testsignals::sine (440.0, 48000.0, 0.5f));
    h.processor->processBlock (block, h.midi);
    h.set ("bypass", 1.0f);
    h.processor->processBlock (block, h.midi); // the 10 ms ramp has begun
    h.processor->releaseResources();

    // After the reset the engine is bypassed outright: the input, delayed by the latency.
    juce::AudioBuffer<float> input (2, 2048);
    testsignals::fill (input, 0, testsignals::sine (440.0, 48000.0, 0.5f));
    juce::AudioBuffer<float> output;
    output.makeCopyOf (input);
    h.processInBlocks (output, 64);
    const int L = h.latency();
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ (output.getSample (0, i), i < L ? 0.0f : input.getSample (0, i - L)) << i;
}

TEST (EngineWiring, AttackAndReleaseFollowTheProfileAtEveryRate)
{
    // A level step from well below to 16 dB above the threshold and back, in VCA Glue at attack
    // position V and release position III. The reduction is read off the output, cycle by cycle of a
    // 1 kHz tone. The detector blends a fast, a medium and a slow envelope, so the time to 63 % of
    // the change lies between the fast and the slow time of the position (each scaled by the mode's
    // factor); and it is a time, so it must not depend on the host rate.
    constexpr int attackIndex = 4, releaseIndex = 2;
    constexpr double attackMul = 1.3, releaseMul = 1.15; // VCA Glue's factors on the profile times
    const auto& attack = dsp::kAttackProfiles[attackIndex];
    const auto& release = dsp::kReleaseProfiles[releaseIndex];

    auto measure = [&] (double rate)
    {
        auto s = transparent();
        s.thresholdDb = -20.0;
        s.ratio = 4.0;
        s.attackIndex = attackIndex;
        s.releaseIndex = releaseIndex;
        const long stepUp = (long) (0.5 * rate), stepDown = (long) (2.0 * rate), length = (long) (5.0 * rate);
        const double low = std::pow (10.0, -40.0 / 20.0), high = std::pow (10.0, -4.0 / 20.0);
        const auto run = renderEngine (s, rate, 512, length,
                                       [&] (long n, int)
                                       {
                                           const double a = n >= stepUp && n < stepDown ? high : low;
                                           return a * std::sin (2.0 * kPi * 1000.0 * (double) n / rate);
                                       });
        const long period = (long) std::lround (rate / 1000.0);
        // Reduction in dB per cycle, from the step on (in output time).
        auto reductionCurve = [&] (long from, long cycles, double amplitude)
        {
            std::vector<double> gr;
            for (long k = 0; k < cycles; ++k)
            {
                float peak = 0.0f;
                for (long i = from + run.latency + k * period; i < from + run.latency + (k + 1) * period; ++i)
                    peak = std::max (peak, std::abs (run.out[0][(size_t) i]));
                gr.push_back (20.0 * std::log10 (amplitude / peak));
            }
            return gr;
        };
        // Milliseconds (one cycle = 1 ms, each value at its cycle's centre) until the curve has covered
        // 63 % of the way from the settled value before the step to its last. The first cycles mix
        // both levels and are not searched.
        auto timeTo63 = [] (const std::vector<double>& gr, double before)
        {
            const double target = before + (1.0 - std::exp (-1.0)) * (gr.back() - before);
            for (size_t k = 3; k < gr.size(); ++k)
                if ((gr[k] - target) * (gr.back() - before) >= 0.0)
                {
                    const double f = (target - gr[k - 1]) / (gr[k] - gr[k - 1]);
                    return (double) k - 1.0 + f + 0.5;
                }
            return 1.0e9;
        };
        const auto up = reductionCurve (stepUp, 1490, high);
        const auto down = reductionCurve (stepDown, 2990, low);
        EXPECT_GT (up.back(), 8.0); // it really compresses: 16 dB over at 4:1 is about 12 dB
        EXPECT_LT (down.back(), 0.5);
        std::printf ("  %.0f Hz: attack %.2f ms, release %.2f ms to 63 %%\n", rate, timeTo63 (up, 0.0),
                     timeTo63 (down, up.back()));
        return std::make_pair (timeTo63 (up, 0.0), timeTo63 (down, up.back()));
    };

    const auto at48 = measure (48000.0);
    const auto at96 = measure (96000.0);
    for (const auto& [rate, times] : { std::make_pair (48000.0, at48), std::make_pair (96000.0, at96) })
    {
        SCOPED_TRACE (rate);
        const double attackMs = attackMul * attack.attackMs;
        const double releaseMs = releaseMul * release.releaseMs;
        EXPECT_GE (times.first, attack.fastAttackFactor * attackMs);
        EXPECT_LE (times.first, attack.slowAttackFactor * attackMs);
        EXPECT_GE (times.second, release.fastReleaseFactor * releaseMs);
        EXPECT_LE (times.second, release.slowReleaseFactor * releaseMs);
    }
    EXPECT_NEAR (at96.first, at48.first, 0.05 * at48.first + 0.5);
    EXPECT_NEAR (at96.second, at48.second, 0.05 * at48.second + 0.5);
}

TEST (EngineWiring, SeededAnalogueModesRenderTheSameTwice)
{
    // Bias noise and supply ripple are random in a host; a fixed seed makes the analogue-only paths
    // (noise and ripple into the threshold and the element bias, band balance into the output
    // transformer) reproducible, and a different seed still changes the sound.
    constexpr double rate = 48000.0;
    const long length = (long) (0.4 * rate);
    for (int mode : { 0, 3, 5 })
    {
        SCOPED_TRACE (kModeNames[mode]);
        auto s = transparent();
        s.mode = mode;
        s.thresholdDb = -30.0;
        s.ratio = 4.0;
        s.drive = 0.5;
        s.pentode = s.triode = s.air = 0.5;
        const auto a = renderEngine (s, rate, 512, length, sine (200.0, rate, 0.4), {}, 7);
        const auto b = renderEngine (s, rate, 512, length, sine (200.0, rate, 0.4), {}, 7);
        const auto c = renderEngine (s, rate, 512, length, sine (200.0, rate, 0.4), {}, 8);
        long differing = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (long i = 0; i < length; ++i)
            {
                ASSERT_EQ (a.out[(size_t) ch][(size_t) i], b.out[(size_t) ch][(size_t) i]) << i;
                differing += a.out[(size_t) ch][(size_t) i] != c.out[(size_t) ch][(size_t) i] ? 1 : 0;
            }
        EXPECT_GT (differing, length / 2);
    }
}

TEST (EngineWiring, ModeAndColourChangesWhileCompressingDoNotClick)
{
    // A 1 kHz tone at -6 dBFS, compressed by 10 dB or more; mid-tone the mode steps on to the next
    // one, or the colour (drive and the three harmonics) is switched off. The largest sample-to-sample
    // step afterwards may not exceed the larger of the input's and the output's own before the change.
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    const long changeAt = 40L * block, length = changeAt + 20L * block;
    for (int mode = 0; mode < 6; ++mode)
        for (bool colourOff : { false, true })
        {
            SCOPED_TRACE (testing::Message() << kModeNames[mode] << (colourOff ? ", colour off" : ", mode change"));
            auto s = transparent();
            s.mode = mode;
            s.thresholdDb = -30.0;
            s.ratio = 6.0;
            s.drive = 0.6;
            s.pentode = s.triode = s.air = colourOff ? 0.5 : 0.0;
            const auto run = renderEngine (s, rate, block, length, sine (1000.0, rate, 0.5),
                                           [&] (long first, dsp::CompressorSettings& st)
                                           {
                                               if (first < changeAt)
                                                   return;
                                               if (colourOff)
                                                   st.drive = st.pentode = st.triode = st.air = 0.0;
                                               else
                                                   st.mode = (mode + 1) % 6;
                                           });
            const float before = largestStep (run.out[0], changeAt / 2, changeAt);
            const float after = largestStep (run.out[0], changeAt, length);
            EXPECT_LE (after, std::max (before, largestStep (run.in[0], 0, length)) * 1.02f);
        }
}

TEST (StartUp, RestoredSettingsRuleFromTheFirstBlock)
{
    // Settings restored before the host prepares (as from a saved project), or sent by the host
    // between preparing and the first block (as an LV2 host does): ratio 1 means no reduction at
    // all, from the first block on, even though the defaults would compress.
    for (bool beforePrepare : { true, false })
        for (int mode = 0; mode < 6; ++mode)
        {
            if (mode == 3)
                continue; // the Opto cell has its own curve, whatever the ratio
            SCOPED_TRACE (testing::Message()
                          << kModeNames[mode] << (beforePrepare ? ", set before" : ", set after") << " preparing");
            ProcessorHarness h;
            auto restore = [&]
            {
                h.set ("mode", (float) mode);
                h.set ("ratio", 1.0f);
                h.set ("threshold", -40.0f);
            };
            if (beforePrepare)
                restore();
            h.prepare (48000.0, 512);
            if (! beforePrepare)
                restore();
            juce::AudioBuffer<float> block (2, 512);
            float worst = 0.0f;
            for (int b = 0; b < 94; ++b) // 1 s
            {
                testsignals::fill (block, b * 512L, testsignals::sine (1000.0, 48000.0, 0.5f));
                h.processor->processBlock (block, h.midi);
                worst = std::max (worst, h.processor->engine.grMeterDb.load());
            }
            EXPECT_LE (worst, 0.1f);
        }
}
