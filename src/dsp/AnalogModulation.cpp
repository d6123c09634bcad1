/*
 * Prepares and runs the analog-mode modulation sources of one channel: slow threshold noise, a
 * jittering supply ripple, a follower of past gain reduction and a low-band share of the input.
 * Each prepare turns the sample rate into one-pole coefficients and, for the two generators, takes
 * a seed from drawRandomSeed. On a tick, updateAnalogModulation turns the history and the balance
 * into noise and ripple levels and returns the gain elements' bias. Each processBlockPair mirrors
 * its struct's per-sample process() for two channels in Double2 lanes. It loads their fields
 * through LanePair, keeps them in registers over the block, stores them back, and runs via
 * runOnPath; where the two channels cannot step together it falls back to the per-channel form.
 */
#include "AnalogModulation.h"

#include "CodePaths.h"
#include "FastMath.h"

#include <chrono>
#include <random>

namespace dsp
{
    namespace
    {
        constexpr double twoPi = 6.283185307179586;

        // A non-positive rate, or a NaN (which fails the comparison), becomes 48000, so no
        // coefficient below divides by zero or comes from a negative rate.
        double usableRate (double rate) noexcept
        {
            return rate > 0.0 ? rate : 48000.0;
        }

        /** splitmix64 finaliser, used only to spread the bits of the fallback entropy. */
        std::uint64_t mix64 (std::uint64_t z) noexcept
        {
            z += 0x9E3779B97F4A7C15ULL;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            return z ^ (z >> 31);
        }

        /** Two channels' generators, one sample of each in turn, each with its own state. */
        template <typename Generator>
        void eachOnItsOwn (Generator& first, Generator& second, double* const* out, int n) noexcept
        {
            for (int i = 0; i < n; ++i)
            {
                out[0][i] = first.process();
                out[1][i] = second.process();
            }
        }
    } // namespace

    std::uint64_t drawRandomSeed (std::uint64_t zeroFallback)
    {
        std::uint64_t seed = 0;

        try
        {
            // Constructing or calling the device can throw when no source is available; the catch
            // below supplies other entropy instead.
            std::random_device device ("/dev/urandom");
            const std::uint64_t high = device();
            const std::uint64_t low = device();
            // Each draw is masked or shifted into its own 32-bit half, with the first draw above.
            seed = (high << 32) | (low & 0xFFFFFFFFULL);
        }
        catch (...)
        {
            // No random device: the clock and this call's stack address still differ between
            // instances and preparations, which is all the noise needs.
            const auto ticks = static_cast<std::uint64_t> (std::chrono::high_resolution_clock::now().time_since_epoch().count());
            // The address of a local on this call's stack; it is mixed on its own before the XOR
            // so its changing bits spread over the whole word.
            const auto address = static_cast<std::uint64_t> (reinterpret_cast<std::uintptr_t> (&seed));
            seed = mix64 (ticks ^ mix64 (address));
        }

        // A zero seed would keep xorshift at zero for ever, so the caller's fallback replaces it.
        return seed != 0 ? seed : zeroFallback;
    }

    //==============================================================================
    void BiasNoise::prepare (double rate)
    {
        prepareWithSeed (rate, drawRandomSeed (zeroSeedFallback));
    }

    void BiasNoise::prepareWithSeed (double rate, std::uint64_t seed) noexcept
    {
        sampleRate = usableRate (rate);
        // A 3 Hz one-pole: at 48000 Hz, exp(-2π·3/48000) ≈ 0.99961, applied twice per sample in
        // process().
        coef = std::exp (-twoPi * 3.0 / sampleRate);
        clearFilter();
        // The seed is checked again here because prepareWithSeed may be called directly with 0.
        rngState = seed != 0 ? seed : zeroSeedFallback;
    }

    //==============================================================================
    void PSURipple::prepare (double rate)
    {
        prepareWithSeed (rate, drawRandomSeed (zeroSeedFallback));
    }

    void PSURipple::prepareWithSeed (double rate, std::uint64_t seed) noexcept
    {
        sampleRate = usableRate (rate);
        // Rotation per sample at 120 Hz: at 48000 Hz, 2π·120/48000 ≈ 0.0157 rad.
        omega = twoPi * 120.0 / sampleRate;
        jitterCoef = std::exp (-twoPi * 6.4 / sampleRate);
        jitter = 0.0;
        rngState = seed != 0 ? seed : zeroSeedFallback;

        const double r = xorshift64StarNext (rngState);
        // r in [-1, 1) maps to [0, 1) and then to a start phase in [0, 2π), so channels begin out
        // of step.
        const double phase = (0.5 * r + 0.5) * twoPi;
        phasorRe = std::cos (phase);
        phasorIm = std::sin (phase);
        // With counter 0, the first process() sees 0 < 2 and refreshes before its first rotation.
        counter = 0;

        // The step for the jitter just zeroed, which is plain omega; refresh replaces it on the
        // first sample.
        const double theta = (1.0 + 0.005 * jitter) * omega;
        stepCos = std::cos (theta);
        stepSin = std::sin (theta);
    }

    void PSURipple::refresh() noexcept
    {
        // After this, process() compares 32, 31, … 2 on the next 31 calls and refreshes on the
        // 32nd, so refreshes come every 32 samples.
        counter = 32;
        const double r = xorshift64StarNext (rngState);
        // A convex mix of values in [-1, 1) stays in [-1, 1), so theta stays within ±0.5 % of
        // omega (119.4 to 120.6 Hz).
        jitter = (1.0 - jitterCoef) * r + jitterCoef * jitter;
        const double theta = (1.0 + 0.005 * jitter) * omega;
        stepCos = std::cos (theta);
        stepSin = std::sin (theta);

        // One Newton step of 1/sqrt(m) near m = 1: |phasor|² = 1.0002 gives 0.9999, pulling the
        // magnitude back to about 1 without a square root.
        const double correction = 1.5 - 0.5 * (phasorRe * phasorRe + phasorIm * phasorIm);
        phasorRe *= correction;
        phasorIm *= correction;
    }

    //==============================================================================
    void GainReductionHistory::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        // The six rising and falling times of the followers; reset() then zeroes h8 to h11 so a
        // new rate starts from no history.
        coef5ms = onePoleCoefficient (0.005, sampleRate);
        coef50ms = onePoleCoefficient (0.05, sampleRate);
        coef200ms = onePoleCoefficient (0.2, sampleRate);
        coef400ms = onePoleCoefficient (0.4, sampleRate);
        coef500ms = onePoleCoefficient (0.5, sampleRate);
        coef2s = onePoleCoefficient (2.0, sampleRate);
        reset();
    }

    //==============================================================================
    void BandBalanceAnalyser::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        // One-pole low-pass coefficients for the 200 Hz and 2 kHz split points of process().
        lowCoef = std::exp (-twoPi * 200.0 / sampleRate);
        midCoef = std::exp (-twoPi * 2000.0 / sampleRate);
        levelCoef = onePoleCoefficient (0.05, sampleRate);
        shareCoef = onePoleCoefficient (0.08, sampleRate);
        reset();
    }

    void BandBalanceAnalyser::reset() noexcept
    {
        low = mid = 0.0;
        lowLevel = midLevel = highLevel = 0.0;
        // Starting at about a third rather than 0 puts the bias near neutral: lowShare 0.333 with
        // h10 0 gives (0.003·0.3)+1 = 1.0009.
        lowShare = initialLowShare;
    }

    //==============================================================================
    double analogNoiseLevel (double lowShare, double h10, double noiseAmount) noexcept
    {
        // Example: lowShare 0.333, h10 0.5, noiseAmount 1 gives ((0.1665+1)·0.5·1.5+1)·0.05 ≈
        // 0.0937, which process() scales by 8 into dB.
        const double level = ((lowShare * 0.5 + 1.0) * h10 * 1.5 + 1.0) * 0.05 * noiseAmount;
        // Snapping tiny levels to exactly 0 lets process() return early and makes
        // updateAnalogModulation clear the filter.
        return level > 1.0e-12 ? level : 0.0;
    }

    double analogRippleLevel (double h9, double rippleAmount) noexcept
    {
        // Example: h9 1 and rippleAmount 1 give 2.6·0.015 = 0.039 dB of ripple amplitude.
        const double level = (h9 * 1.6 + 1.0) * 0.015 * rippleAmount;
        return level > 1.0e-12 ? level : 0.0;
    }

    double analogElementBias (double lowShare, double h10) noexcept
    {
        // lowShare 0.33 with h10 0 gives exactly 1; each 0.1 of extra low share adds 0.03.
        return (lowShare - 0.33) * 0.3 + 1.0 + 0.1 * h10;
    }

    double updateAnalogModulation (BiasNoise& noise, PSURipple& ripple, const GainReductionHistory& history,
                                   const BandBalanceAnalyser& balance, double noiseAmount, double rippleAmount) noexcept
    {
        // Reads the analyser's current lowShare; the block path passes the value after a
        // sub-block's first sample instead.
        return updateAnalogModulation (noise, ripple, history, balance.lowShare, noiseAmount, rippleAmount);
    }

    double updateAnalogModulation (BiasNoise& noise, PSURipple& ripple, const GainReductionHistory& history, double lowShare,
                                   double noiseAmount, double rippleAmount) noexcept
    {
        noise.level = analogNoiseLevel (lowShare, history.h10, noiseAmount);

        // A silenced generator restarts from rest once its level returns, rather than from old y1
        // and y2.
        if (noise.level == 0.0)
            noise.clearFilter();

        ripple.level = analogRippleLevel (history.h9, rippleAmount);
        return analogElementBias (lowShare, history.h10);
    }

    void silenceAnalogModulation (BiasNoise& noise, PSURipple& ripple) noexcept
    {
        noise.level = 0.0;
        noise.clearFilter();
        ripple.level = 0.0;
    }
    void GainReductionHistory::processBlockPair (GainReductionHistory& first, GainReductionHistory& second,
                                                 const double* const* reductionsDb, int n, double* firstH9,
                                                 const VectorKernels& kernels) noexcept
    {
        // The loop is a lambda so runOnPath can run it on the code path that kernels selects.
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // process(), lane-wise; the rising / falling choice is a compare and a select.
            using H = GainReductionHistory;
            // Both channels' fields live in the two lanes for the whole block and are written back
            // only after the loop.
            const LanePair<H> pair { first, second };
            Double2 h8 = pair.load (&H::h8), h9 = pair.load (&H::h9), h10 = pair.load (&H::h10), h11 = pair.load (&H::h11);
            const Double2 coef5ms = pair.load (&H::coef5ms), coef50ms = pair.load (&H::coef50ms);
            const Double2 coef200ms = pair.load (&H::coef200ms), coef400ms = pair.load (&H::coef400ms);
            const Double2 coef500ms = pair.load (&H::coef500ms), coef2s = pair.load (&H::coef2s);
            const Double2 one = Double2::broadcast (1.0);
            const Double2 sixth = Double2::broadcast (1.0 / 6.0), eighth = Double2::broadcast (0.125),
                          tenth = Double2::broadcast (0.1);
            const auto follow2 = [] (Double2 value, Double2 target, Double2 rising, Double2 falling)
            { return (value - target) * selectGreater (target, value, rising, falling) + target; };

            for (int i = 0; i < n; ++i)
            {
                // The magnitude of each reduction, as process() receives absGrDb.
                const Double2 g = abs (Double2 (reductionsDb[0][i], reductionsDb[1][i]));
                h8 = (h8 - g) * coef5ms + g;
                h9 = follow2 (h9, min (h8 * sixth, one), coef50ms, coef200ms);
                h10 = follow2 (h10, min (h8 * eighth, one), coef200ms, coef400ms);
                h11 = follow2 (h11, min (h8 * tenth, one), coef500ms, coef2s);
                // Both lanes' h9 after the first sample go to firstH9; with n 0 nothing is written
                // there.
                if (i == 0)
                    h9.store (firstH9);
            }
            pair.store (&H::h8, h8);
            pair.store (&H::h9, h9);
            pair.store (&H::h10, h10);
            pair.store (&H::h11, h11);
        };
        runOnPath (kernels, loop);
    }

    void BandBalanceAnalyser::processBlockPair (BandBalanceAnalyser& first, BandBalanceAnalyser& second, const double* const* in,
                                                int n, double* firstLowShare, const VectorKernels& kernels) noexcept
    {
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // process(), lane-wise.
            using B = BandBalanceAnalyser;
            const LanePair<B> pair { first, second };
            Double2 low = pair.load (&B::low), mid = pair.load (&B::mid);
            Double2 lowLevel = pair.load (&B::lowLevel), midLevel = pair.load (&B::midLevel);
            Double2 highLevel = pair.load (&B::highLevel), lowShare = pair.load (&B::lowShare);
            const Double2 lowCoef = pair.load (&B::lowCoef), midCoef = pair.load (&B::midCoef);
            const Double2 levelCoef = pair.load (&B::levelCoef), shareCoef = pair.load (&B::shareCoef);
            const Double2 one = Double2::broadcast (1.0), tiny = Double2::broadcast (1.0e-12);

            for (int i = 0; i < n; ++i)
            {
                const Double2 x (in[0][i], in[1][i]);
                low = (one - lowCoef) * x + lowCoef * low;
                mid = (one - midCoef) * (x - low) + midCoef * mid;
                const Double2 high = x - low - mid;

                lowLevel = (lowLevel - abs (low)) * levelCoef + abs (low);
                midLevel = (midLevel - abs (mid)) * levelCoef + abs (mid);
                highLevel = (highLevel - abs (high)) * levelCoef + abs (high);

                // The 1e-12 keeps the division finite in silence, where all three levels are 0 and
                // the share becomes 0.
                const Double2 share = lowLevel / (lowLevel + midLevel + highLevel + tiny);
                lowShare = (lowShare - share) * shareCoef + share;
                if (i == 0)
                    lowShare.store (firstLowShare);
            }
            pair.store (&B::low, low);
            pair.store (&B::mid, mid);
            pair.store (&B::lowLevel, lowLevel);
            pair.store (&B::midLevel, midLevel);
            pair.store (&B::highLevel, highLevel);
            pair.store (&B::lowShare, lowShare);
        };
        runOnPath (kernels, loop);
    }

    void BiasNoise::processBlockPair (BiasNoise& first, BiasNoise& second, double* const* out, int n,
                                      const VectorKernels& kernels) noexcept
    {
        // The lane loop advances both generators on every sample, which process() does not do for
        // a channel whose level is 0.
        if (first.level == 0.0 || second.level == 0.0)
        {
            // A silent channel leaves its generator where it is: each on its own.
            eachOnItsOwn (first, second, out, n);
            return;
        }

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // process(), lane-wise: channel 0 in the first lane, channel 1 in the second.
            const LanePair<BiasNoise> pair { first, second };
            const Double2 coef = pair.load (&BiasNoise::coef);
            const Double2 gain = Double2::broadcast (1.0) - coef;
            const Double2 level = pair.load (&BiasNoise::level);
            const Double2 eight = Double2::broadcast (8.0);
            Double2 y1 = pair.load (&BiasNoise::y1), y2 = pair.load (&BiasNoise::y2);
            // The random states stay scalar, one per channel, stepped in the same order as
            // process(); only the filters share lanes.
            std::uint64_t state0 = first.rngState, state1 = second.rngState;
            for (int i = 0; i < n; ++i)
            {
                const Double2 r (xorshift64StarNext (state0), xorshift64StarNext (state1));
                y1 = gain * r + coef * y1;
                y2 = gain * y1 + coef * y2;
                // The factor 8 matches process(), so both forms give the same dB values.
                storeLanes (out, i, level * y2 * eight);
            }
            first.rngState = state0;
            second.rngState = state1;
            pair.store (&BiasNoise::y1, y1);
            pair.store (&BiasNoise::y2, y2);
        };
        runOnPath (kernels, loop);
    }

    void PSURipple::processBlockPair (PSURipple& first, PSURipple& second, double* const* out, int n,
                                      const VectorKernels& kernels) noexcept
    {
        // Differing counters would refresh the two phasors on different samples, which the single
        // lane counter below cannot follow, so each channel runs on its own.
        if (first.level == 0.0 || second.level == 0.0 || first.counter != second.counter)
        {
            eachOnItsOwn (first, second, out, n);
            return;
        }

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // process(), lane-wise: channel 0 in the first lane, channel 1 in the second. The two counters
            // run together, so both phasors are refreshed on the same sample.
            const LanePair<PSURipple> pair { first, second };
            const Double2 level = pair.load (&PSURipple::level);
            Double2 re = pair.load (&PSURipple::phasorRe), im = pair.load (&PSURipple::phasorIm);
            Double2 stepCos = pair.load (&PSURipple::stepCos), stepSin = pair.load (&PSURipple::stepSin);
            int counter = first.counter;
            for (int i = 0; i < n; ++i)
            {
                // The same test as process(): a counter below 2 before its decrement triggers the
                // refresh.
                if (counter-- < 2)
                {
                    // refresh() works on the structs' fields, so the register phasors are stored
                    // first, then the renormalised phasor and the new step are loaded back.
                    pair.store (&PSURipple::phasorRe, re);
                    pair.store (&PSURipple::phasorIm, im);
                    first.refresh();
                    second.refresh();
                    // Both refreshes set 32, so the first channel's counter stands for both.
                    counter = first.counter;
                    re = pair.load (&PSURipple::phasorRe);
                    im = pair.load (&PSURipple::phasorIm);
                    stepCos = pair.load (&PSURipple::stepCos);
                    stepSin = pair.load (&PSURipple::stepSin);
                }
                const Double2 nextRe = re * stepCos - im * stepSin;
                const Double2 nextIm = re * stepSin + im * stepCos;
                re = nextRe;
                im = nextIm;
                storeLanes (out, i, level * im);
            }
            // The lane counter leaves both structs in step for the next block.
            first.counter = second.counter = counter;
            pair.store (&PSURipple::phasorRe, re);
            pair.store (&PSURipple::phasorIm, im);
        };
        runOnPath (kernels, loop);
    }
} // namespace dsp
