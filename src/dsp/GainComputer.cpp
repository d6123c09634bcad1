/*
 * Turns detector levels into a gain: a dB-to-gain table filled at load, slew limiters that bound
 * how fast each element path's reduction moves, a band-limited transient tamer adding up to 2.5
 * dB, stereo coupling of the half-wave levels, and the slow average behind the make-up gain.
 * Stateful stages take prepare(rate), which derives per-sample constants and resets state, then
 * process() once per sample. The slew limiters' block forms keep each limiter's state in a
 * register lane for the whole block. Any non-positive rate falls back to 48 kHz.
 */
#include "GainComputer.h"

#include "CodePaths.h"
#include "FastMath.h"

#include "GainElements.h"
#include "ModeConfig.h"

#include <algorithm>
#include <cmath>

namespace dsp
{
    namespace
    {
        constexpr int kGainTableSize = 1025; // 16 entries per dB over 0..64 dB

        using GainTable = std::array<double, kGainTableSize>;
        // The header and this file each state the size; the assert keeps the extern array and the
        // table built here the same length.
        static_assert (kGainTableSize == detail::gainTableSize);

        GainTable makeGainTable()
        {
            GainTable t {};
            // Entry i is the gain for i/16 dB, 10^(-(i/16)/20) = 10^(-i/320); i = 16 gives about
            // 0.891 for 1 dB.
            for (int i = 0; i < kGainTableSize - 1; ++i)
                t[(size_t) i] = std::pow (10.0, -i / 320.0);
            // Index 1024 is the 64 dB entry, returned by reductionDbToGain for every reduction of
            // 64 dB or more.
            t[kGainTableSize - 1] = 0.000630957344480193; // 10^-3.2
            return t;
        }

        // Equals coef * state + (1 - coef) * input: coef 0 jumps straight to the input, and a coef
        // near 1 moves slowly.
        inline double follow (double state, double input, double coef) noexcept
        {
            return (state - input) * coef + input;
        }

        double usableRate (double rate) noexcept
        {
            // NaN fails the comparison too, so it also gets 48 kHz.
            return rate > 0.0 ? rate : 48000.0;
        }
    } // namespace

    // Filled when the library loads, so a lookup is a plain load (a function-local static would
    // test its guard on every call).
    const std::array<double, detail::gainTableSize> detail::gainTable = makeGainTable();

    void buildGainTable()
    {
        // The table is built at load time; kept so preparation code states what it relies on.
    }

    //==============================================================================
    void GrSlewLimiter::prepare (double rate) noexcept
    {
        // The slopes are left untouched, so setSlopes may be called before or after prepare.
        sampleRate = usableRate (rate);
        reset();
    }

    void GrSlewLimiter::setSlopes (double up, double down, double leak) noexcept
    {
        // Stored as given in dB per sample; process() assumes up and down are >= 0, so that its
        // single clamp matches the two-branch form.
        upPerSample = up;
        downPerSample = down;
        leakPerSample = leak;
    }

    void GrSlewLimiter::setSlopes (const SlewSettings& slopes) noexcept
    {
        setSlopes (slopes.upPerSample, slopes.downPerSample, slopes.leakPerSample);
    }

    void GrSlewLimiter::processBlockLanes (GrSlewLimiter* const* limiters, const double* const* in, double* const* out, int n,
                                           const VectorKernels& kernels) noexcept
    {
        processLanes<2> (limiters, in, out, n, kernels);
    }

    void GrSlewLimiter::processBlockLanePair (GrSlewLimiter* const* limiters, const double* const* in, double* const* out, int n,
                                              const VectorKernels& kernels) noexcept
    {
        processLanes<1> (limiters, in, out, n, kernels);
    }

    template <int pairs>
    void GrSlewLimiter::processLanes (GrSlewLimiter* const* limiters, const double* const* in, double* const* out, int n,
                                      const VectorKernels& kernels) noexcept
    {
        // Each limiter's state stays in a register across all n samples and is stored back only
        // after the loop.
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // process(), lane-wise: the branches become compares and selects of the same values.
            Double2 state[pairs], up[pairs], negativeDown[pairs], leak[pairs];
            const Double2 zero;
            using G = GrSlewLimiter;
            // Pair j is limiters 2j and 2j+1 and uses in[2j], in[2j+1], out[2j] and out[2j+1].
            const auto lanes = [&] (int j) { return LanePair<G> { *limiters[2 * j], *limiters[2 * j + 1] }; };
            for (int j = 0; j < pairs; ++j)
            {
                const auto pair = lanes (j);
                state[j] = pair.load (&G::state);
                up[j] = pair.load (&G::upPerSample);
                // Negated once here so that max() can use it directly as the lower bound of the
                // step.
                negativeDown[j] = Double2 (-pair.first.downPerSample, -pair.second.downPerSample);
                leak[j] = pair.load (&G::leakPerSample);
            }
            for (int i = 0; i < n; ++i)
            {
                for (int j = 0; j < pairs; ++j)
                {
                    const Double2 target (in[2 * j][i], in[2 * j + 1][i]);
                    const Double2 d = target - state[j];
                    // The rise is limited to up and the fall to -down. For example, with state 0,
                    // target 5 and up 0.2 the state becomes 0.2; with target -1 and down 0.5 it
                    // becomes -0.5.
                    state[j] = state[j] + selectGreater (d, zero, min (up[j], d), max (negativeDown[j], d));
                    // The leak works as in process(). With leak 0.01, a state of 0.3 becomes 0.29,
                    // 0.005 snaps to 0, and a negative state passes through unchanged.
                    state[j] =
                        selectGreater (state[j], leak[j], state[j] - leak[j], selectGreater (state[j], zero, zero, state[j]));
                    storeLanes (out + 2 * j, i, state[j]);
                }
            }
            for (int j = 0; j < pairs; ++j)
                lanes (j).store (&G::state, state[j]);
        };
        runOnPath (kernels, loop);
    }

    //==============================================================================
    void PeakTamer::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        constexpr double twoPi = 6.28318530717958647692;
        // Uses exp(-2π fc / rate) one-pole coefficients; at 48 kHz the 1.5 kHz one is about 0.822.
        lowCoef = std::exp (-twoPi * 1500.0 / sampleRate);
        bandCoef = std::exp (-twoPi * 10000.0 / sampleRate);
        // The fast follower uses 0.5 ms attack and 30 ms release; the slow one uses 15 ms and 80
        // ms.
        fastAttackCoef = std::exp (-1.0 / (0.0005 * sampleRate));
        fastReleaseCoef = std::exp (-1.0 / (0.030 * sampleRate));
        slowAttackCoef = std::exp (-1.0 / (0.015 * sampleRate));
        slowReleaseCoef = std::exp (-1.0 / (0.080 * sampleRate));
        // Converts 10 dB/ms and 3 dB/ms into dB per sample, about 0.208 and 0.0625 at 48 kHz.
        upPerSample = 10.0 * 1000.0 / sampleRate;
        downPerSample = 3.0 * 1000.0 / sampleRate;
        reset();
    }

    void PeakTamer::reset() noexcept
    {
        lowState = bandState = fastLevel = slowLevel = extraDb = 0.0;
    }

    double PeakTamer::process (double x) noexcept
    {
        // 1.5-10 kHz band: low-pass at 10 kHz of what is above a 1.5 kHz one-pole.
        lowState = (1.0 - lowCoef) * x + lowCoef * lowState;
        // x - lowState is the part of the signal above 1.5 kHz; smoothing it at 10 kHz leaves the
        // band.
        bandState = (1.0 - bandCoef) * (x - lowState) + bandCoef * bandState;
        const double v = std::abs (bandState);

        fastLevel = follow (fastLevel, v, v > fastLevel ? fastAttackCoef : fastReleaseCoef);
        slowLevel = follow (slowLevel, v, v > slowLevel ? slowAttackCoef : slowReleaseCoef);

        // The target is (fast / slow - 1) × 4, clamped to 0..2.5 dB. A fast level 1.5 times the
        // slow one gives 2 dB; twice the slow level would give 4 and is capped at 2.5. A slow
        // level at or below 1e-5 gives 0 rather than dividing by near-silence.
        const double target = slowLevel > 1.0e-5 ? std::min (std::max (fastLevel / slowLevel - 1.0, 0.0) * 4.0, 2.5) : 0.0;
        const double d = target - extraDb;
        extraDb += d > 0.0 ? std::min (upPerSample, d) : std::max (-downPerSample, d);
        return extraDb;
    }

    //==============================================================================
    void coupleChannels (std::array<DetectorLevels, 2>& d, int numChannels, double crossBleed, double link,
                         bool symmetricDetect) noexcept
    {
        if (numChannels >= 2)
        {
            const double b = 0.03 * crossBleed;
            // The bleed reads a copy, so each channel moves by the other's level from before the
            // bleed. With b = 0.03, levels of 1 and 0 become 0.97 and 0.03.
            const auto before = d;
            d[0].positive += (before[1].positive - before[0].positive) * b;
            d[1].positive += (before[0].positive - before[1].positive) * b;
            d[0].negative += (before[1].negative - before[0].negative) * b;
            d[1].negative += (before[0].negative - before[1].negative) * b;

            // The link pulls each half-wave towards the larger level after the bleed: 0 leaves the
            // levels as they are, and 1 gives both channels the max.
            const double l = std::clamp (link, 0.0, 1.0);
            const double maxPositive = std::max (d[0].positive, d[1].positive);
            const double maxNegative = std::max (d[0].negative, d[1].negative);
            for (auto& c : d)
            {
                c.positive = c.positive * (1.0 - l) + maxPositive * l;
                c.negative = c.negative * (1.0 - l) + maxNegative * l;
            }
        }

        // This also runs for a single channel; only the bleed and link need two channels.
        if (symmetricDetect)
            for (int c = 0; c < std::min (numChannels, 2); ++c)
                d[(size_t) c].positive = d[(size_t) c].negative = std::max (d[(size_t) c].positive, d[(size_t) c].negative);
    }

    ChannelGainResult computeChannelGain (IGainElement& elementA, IGainElement& elementB, GrSlewLimiter& slewA,
                                          GrSlewLimiter& slewB, PeakTamer& peakTamer, const ChannelGainInput& in,
                                          double pushPullOffset, bool symmetricDetect, bool peakTameActive) noexcept
    {
        return computeChannelGainWith (elementA, elementB, slewA, slewB, peakTamer, in, pushPullOffset, symmetricDetect,
                                       peakTameActive);
    }

    //==============================================================================
    double updateAverageReductionDb (double avgGrDb, double meanReductionSum, int numSamples4x, int numSamplesBase,
                                     double sampleRate) noexcept
    {
        // Takes the mean reduction per 4x sample; with no 4x samples the target is 0, so the
        // average decays towards no reduction.
        const double m = numSamples4x >= 1 ? meanReductionSum / numSamples4x : 0.0;
        // A 1 s time constant over n base-rate samples: 480 samples at 48 kHz give e^-0.01 ≈
        // 0.990, so the average moves 1 % of the way to m.
        return (avgGrDb - m) * std::exp (-numSamplesBase / usableRate (sampleRate)) + m;
    }

    float makeupTargetGain (double avgGrDb, bool autoGain) noexcept
    {
        // A positive average reduction gives a boost: 6 dB gives 10^0.3 ≈ 1.995.
        return autoGain ? std::pow (10.0f, 0.05f * (float) avgGrDb) : 1.0f;
    }
} // namespace dsp
