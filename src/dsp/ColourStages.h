#pragma once

#include "CodePaths.h"
#include "FastMath.h"
#include "VectorKernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace dsp
{
    /** Sine-law peak rounding in front of the compressor (inverse = 0) and the arcsine law after it
        (inverse = 1) that approximately undoes it. Both work on x * 0.16, so that 1.0 maps to
        sin(0.16) / 0.16 = 0.99574 and back. */
    struct SineShaper
    {
        double sampleRate = 48000.0;
        int inverse = 0;
        double previous = 0.0;

        void prepare (double rate, int inverseFlag) noexcept;
        void reset() noexcept { previous = 0.0; }

        double process (double x) noexcept
        {
            if (inverse != 0)
            {
                // Arcsine series up to u^7; inputs beyond +-3 are held at the +-3 value (about +-3.13).
                const double u = x > 3.0 ? 0.48 : std::max (x, -3.0) * 0.16;
                const double u2 = u * u;
                // x 6.25 is / 0.16 up to the last bit (6.25 is exact; 0.16 is not).
                return u * (1.0 + u2 * (1.0 / 6.0 + u2 * (3.0 / 40.0 + u2 * (5.0 / 112.0)))) * 6.25;
            }

            const double v = 0.16 * x;
            double s;

            if (std::abs (v) <= 0.75)
            {
                const double v2 = v * v;
                s = v * (1.0 - v2 * (1.0 / 6.0 - v2 * (1.0 / 120.0 - v2 * (1.0 / 5040.0))));
            }
            else
            {
                // Held at the crest of the sine (|x| >= 9.82, i.e. about +19.8 dBFS): past pi/2 the sine
                // would turn down again, making louder input quieter and, past pi, inverting it.
                constexpr double halfPi = 1.5707963267948966;
                s = std::sin (std::clamp (v, -halfPi, halfPi));
            }

            const double y = s * 6.25; // / 0.16, to the last bit
            const double out = 0.97 * y + 0.03 * previous;
            previous = y;
            return out;
        }

        /** process() of two channels' forward shapers over n samples, side by side in the lanes of one
            register (a sample beyond the series' range takes the scalar form's sine). */
        static void processBlockPair (SineShaper& first, SineShaper& second, const float* const* in, double* const* out, int n,
                                      const VectorKernels& kernels) noexcept;

        /** process() of two channels' inverse shapers over n samples, in place, side by side in the lanes
            of one register; the results also go to floatOut rounded to float. */
        static void processInverseBlockPair (double* const* data, float* const* floatOut, int n,
                                             const VectorKernels& kernels) noexcept;
    };

    /** Transformer model: a 180 Hz two-pole split; the low band goes through a biased (asymmetric)
        saturation whose bias follows a 30 ms average of the low band (flux), the band above 3 kHz
        through a pre-emphasised soft clip. amount = 0 passes the input untouched. */
    struct TransformerStage
    {
        static constexpr int inputType = 0;
        static constexpr int outputType = 1;

        double sampleRate = 48000.0;
        double low1 = 0.0, low2 = 0.0;
        double lowCoef = 0.0, lowGainIn = 1.0;
        double highLow = 0.0, highOut = 0.0;
        double highCoef = 0.0, highGainIn = 1.0;
        double lastSat = 0.0, dcState = 0.0;
        double dcCoef = 0.0;
        double lastHigh = 0.0;
        double amount = 0.0;
        double derivedAmount = std::numeric_limits<double>::quiet_NaN(); // amount the shaping below was derived for
        int type = inputType;
        double character = 0.0;
        double biasMod = 0.0;
        double flux = 0.0;
        double fluxCoef = 0.0;
        double bias = 0.06;
        double lowGain = 1.0, lowDrive = 0.42, lowNorm = 1.0, clipDrive = 1.0, lowMix = 0.0, lowDry = 1.0;
        double emphasis = 0.0, emphasisNorm = 0.0, highGain = 1.0, highDrive = 0.3, highNorm = 1.0, highMix = 0.0, highDry = 1.0;

        /** Rate-dependent coefficients, cleared state, amount 0, no flux bias or bias modulation. */
        void prepare (double rate, int transformerType) noexcept;
        void reset() noexcept;

        /** Derives the band shaping from amount (0..0.85); two fastTanh and a few multiplies, skipped
            when the amount is the one already derived (the control-rate retune at a steady drive). */
        void setAmount (double newAmount) noexcept;

        /** The states advance as written in the comments; the values the output is made of are taken from
            x with the filters folded in (the same sums, regrouped), so that a sample's chain of dependent
            operations stays short: in a feedback loop the next sample waits for this one's output. */
        TARNWICK_LOOP_BODY double process (double x) noexcept
        {
            const double low1Before = low1, low2Before = low2, fluxBefore = flux, highLowBefore = highLow;

            // low1 = low1 lowCoef + x lowGainIn; low2 = low2 lowCoef + low1 lowGainIn.
            low1 = low1Before * lowCoef + x * lowGainIn;
            low2 = low2Before * lowCoef + low1 * lowGainIn;
            const double lo = x * (lowGainIn * lowGainIn) + (low1Before * (lowCoef * lowGainIn) + low2Before * lowCoef);
            const double hi = x - lo;

            // flux = (flux - lo) fluxCoef + lo; highLow = highLow highCoef + hi highGainIn.
            flux = (fluxBefore - lo) * fluxCoef + lo;
            highLow = highLowBefore * highCoef + hi * highGainIn;

            if (amount <= 1.0e-6)
            {
                highOut = highOut * highCoef + hi * highGainIn;
                return x;
            }

            // b = flux character 0.7 + bias + biasMod 0.6; the saturation's arguments (lowGain lo + b) lowDrive
            // and b lowDrive, each one multiply-add from lo.
            const double fluxShare = character * 0.7;
            const double restOfB = fluxBefore * fluxCoef * fluxShare + bias + biasMod * 0.6;
            const double loToB = (1.0 - fluxCoef) * fluxShare;
            const double tanhA = fastTanh (lo * ((lowGain + loToB) * lowDrive) + restOfB * lowDrive);
            const double tanhB = fastTanh (lo * (loToB * lowDrive) + restOfB * lowDrive);

            // s = lowNorm (tanh a - tanh b); 12 Hz DC blocker on it (the bias leaves an offset):
            // dcState = dcState dcCoef + (s - lastSat).
            const double s = lowNorm * (tanhA - tanhB);
            const double d = (tanhA - tanhB) * lowNorm + (dcState * dcCoef - lastSat);
            dcState = dcState * dcCoef + (s - lastSat);
            lastSat = s;
            const double lowOut = lo * lowDry + d * (lowMix * clipDrive) / std::sqrt (1.0 + clipDrive * clipDrive * d * d);

            // e = hi + emphasis (hi - highLow); hs = highNorm tanh (highDrive e highGain / sqrt (1 + (highGain e)^2)),
            // the tanh's rational multiplied through by the root's seventh power, so the root runs beside the
            // polynomials and one division remains.
            const double e = hi * (1.0 + emphasis - emphasis * highGainIn) - highLowBefore * (emphasis * highCoef);
            const double u = e * (highDrive * highGain);
            const double r2 = 1.0 + (highGain * highGain) * (e * e);
            const double r = std::sqrt (r2);
            double tanhT;
            if (u > 4.9 * r)
                tanhT = 1.0;
            else if (u < -4.9 * r)
                tanhT = -1.0;
            else
            {
                const double u2 = u * u;
                const double u4 = u2 * u2;
                const double r4 = r2 * r2;
                const double numerator = u * ((u4 * u2 + 378.0 * u4 * r2) + (17325.0 * u2 * r4 + 135135.0 * r4 * r2));
                const double denominator = r * ((28.0 * u4 * u2 + 3150.0 * u4 * r2) + (62370.0 * u2 * r4 + 135135.0 * r4 * r2));
                tanhT = numerator / denominator;
            }
            const double hs = highNorm * tanhT;

            // smoothed = 0.94 hs + 0.06 lastHigh; highOut = highOut highCoef + smoothed highGainIn;
            // deEmphasised = smoothed - (smoothed - highOut) emphasisNorm.
            const double smoothed = tanhT * (0.94 * highNorm) + 0.06 * lastHigh;
            const double highOutBefore = highOut;
            highOut = highOutBefore * highCoef + (0.94 * hs + 0.06 * lastHigh) * highGainIn;
            lastHigh = hs;
            const double deEmphasised =
                smoothed * (1.0 - emphasisNorm + emphasisNorm * highGainIn) + highOutBefore * (emphasisNorm * highCoef);

            return lowOut + (hi * highDry + deEmphasised * highMix);
        }

        /** process() over n <= kVectorBlock samples: the filters and followers sample by sample, the
            two saturations and the output sum as vector passes (the same arithmetic). */
        void processBlock (const double* in, double* out, int n, const VectorKernels& kernels) noexcept
        {
            if (amount <= 1.0e-6)
            {
                // Idle: the input passes, only the filters keep following it.
                for (int i = 0; i < n; ++i)
                    out[i] = process (in[i]);
                return;
            }

            alignas (64) double lo[kVectorBlock], hi[kVectorBlock], fluxes[kVectorBlock], highLows[kVectorBlock];
            for (double* a : { lo, hi, fluxes, highLows })
                clearKernelTail (a, n);
            for (int i = 0; i < n; ++i)
            {
                const double x = in[i];
                low1 = low1 * lowCoef + x * lowGainIn;
                low2 = low2 * lowCoef + low1 * lowGainIn;
                lo[i] = low2;
                hi[i] = x - low2;
                flux = (flux - low2) * fluxCoef + low2;
                fluxes[i] = flux;
                highLow = highLow * highCoef + hi[i] * highGainIn;
                highLows[i] = highLow;
            }

            alignas (64) double sat[kVectorBlock], shapedHigh[kVectorBlock];
            kernels.transformerShape (
                { character, bias, biasMod, lowNorm, lowGain, lowDrive, emphasis, highGain, highDrive, highNorm }, lo, hi, fluxes,
                highLows, sat, shapedHigh, n);

            alignas (64) double dcBlocked[kVectorBlock], deEmphasised[kVectorBlock];
            clearKernelTail (dcBlocked, n);
            clearKernelTail (deEmphasised, n);
            for (int i = 0; i < n; ++i)
            {
                // 12 Hz DC blocker on the saturated low band; the smoothed, de-emphasised high band.
                dcState = dcState * dcCoef + (sat[i] - lastSat);
                lastSat = sat[i];
                dcBlocked[i] = dcState;

                const double hs = shapedHigh[i];
                const double smoothed = 0.94 * hs + 0.06 * lastHigh;
                lastHigh = hs;
                highOut = highOut * highCoef + smoothed * highGainIn;
                deEmphasised[i] = smoothed - (smoothed - highOut) * emphasisNorm;
            }

            kernels.transformerMix ({ lowDry, lowMix, clipDrive, highDry, highMix }, lo, hi, dcBlocked, deEmphasised, out, n);
        }

        /** processBlock of two transformers (one per channel), in place, in the same loops: their
            filters' recurrences overlap instead of running one after the other. */
        static void processBlockPair (TransformerStage& first, TransformerStage& second, double* const* data, int n,
                                      const VectorKernels& kernels) noexcept;
    };

    /** Trapezoidal (zero-delay feedback) state-variable low-pass, one second-order section. */
    struct TrapezoidalLowPass
    {
        double g = 0.0, k = 1.41421356474619, a1 = 1.0, a2 = 0.0, a3 = 0.0;
        double ic1 = 0.0, ic2 = 0.0;

        void setup (double frequency, double rate) noexcept;
        void reset() noexcept { ic1 = ic2 = 0.0; }

        double process (double in) noexcept
        {
            const double r = in - ic2;
            const double bp = a1 * ic1 + a2 * r;
            const double lp = ic2 + a2 * ic1 + a3 * r;
            ic1 = 2.0 * bp - ic1;
            ic2 = 2.0 * lp - ic2;
            return lp;
        }
    };

    /** Four-band drive: crossovers at 120 Hz, 700 Hz and 4 kHz (two cascaded Butterworth sections
        each, so every band edge is -6 dB), each band saturated by an amount that follows its own
        level: loud lows get more drive and asymmetry, loud highs less drive. */
    struct BandSaturator
    {
        struct BandConstants
        {
            double gain, gainEnv, bias, biasEnv, mix;
        };

        static constexpr std::array<BandConstants, 4> kBands { {
            { 0.9, 1.6, 0.08, 0.1, 1.0 },
            { 0.6, 0.7, 0.04, 0.04, 0.75 },
            { 0.45, -0.3, 0.02, 0.0, 0.45 },
            { 0.35, -0.45, 0.0, 0.0, 0.35 },
        } };

        static constexpr std::array<double, 3> kCrossovers { { 120.0, 700.0, 4000.0 } };

        double sampleRate = 48000.0;
        std::array<TrapezoidalLowPass, 6> sections {};
        std::array<double, 4> envelopes {};
        double envCoef = 0.0;
        double amount = 0.0;
        double amountRoot = 0.0;
        double derivedAmount = std::numeric_limits<double>::quiet_NaN(); // the clamped amount amountRoot belongs to

        void prepare (double rate) noexcept;
        void reset() noexcept;

        /** amount is clamped to 0..1. */
        void setAmount (double newAmount) noexcept;

        /** The three crossover outputs L120, L700 and L4k of x, advancing the filter states. */
        std::array<double, 3> crossoverLowPasses (double x) noexcept
        {
            const double l120 = sections[1].process (sections[0].process (x));
            const double l700 = sections[3].process (sections[2].process (x));
            const double l4k = sections[5].process (sections[4].process (x));
            return { { l120, l700, l4k } };
        }

        double process (double x) noexcept
        {
            if (amount <= 1.0e-6)
                return x;

            const auto lp = crossoverLowPasses (x);
            const double bands[4] = { lp[0], lp[1] - lp[0], lp[2] - lp[1], x - lp[2] };

            // Per band: e = tanh (4 env), gain and bias from e, then (tanh ((band + bias) gain)
            // - tanh (bias gain)) / gain. Bands 0 and 1, and bands 2 and 3, run side by side in the two
            // lanes of a Double2: the same operations in the same order as band by band, half the
            // instructions, and the divisions of a pair in one.
            const Double2 amountRoot2 = Double2::broadcast (amountRoot);
            const Double2 gainScale = Double2::broadcast (1.5 * amountRoot + 0.5);
            const Double2 envCoef2 = Double2::broadcast (envCoef);
            double contribution[4];

            for (size_t first = 0; first < 4; first += 2)
            {
                const auto& c0 = kBands[first];
                const auto& c1 = kBands[first + 1];
                const Double2 band (bands[first], bands[first + 1]);
                const Double2 level = abs (band);
                const Double2 env = (Double2 (envelopes[first], envelopes[first + 1]) - level) * envCoef2 + level;
                envelopes[first] = env.first();
                envelopes[first + 1] = env.second();

                const Double2 e = fastTanh (Double2::broadcast (4.0) * env);
                const Double2 gain =
                    clamp (Double2 (c0.gain, c1.gain) + Double2 (c0.gainEnv, c1.gainEnv) * e, 0.05, 4.0) * gainScale;
                const Double2 b = (Double2 (c0.bias, c1.bias) + Double2 (c0.biasEnv, c1.biasEnv) * e) * amountRoot2;
                const Double2 sat = (fastTanh ((band + b) * gain) - fastTanh (b * gain)) / gain;
                const Double2 mix = Double2 (c0.mix, c1.mix) * amountRoot2;
                const Double2 part = band * (Double2::broadcast (1.0) - mix) + sat * mix;
                contribution[first] = part.first();
                contribution[first + 1] = part.second();
            }

            double out = 0.0;
            for (double part : contribution)
                out += part;

            return out;
        }

        /** process() over n <= kVectorBlock samples: crossovers and envelopes sample by sample, the
            saturation of the four bands as one vector pass. */
        void processBlock (const double* in, double* out, int n, const VectorKernels& kernels) noexcept
        {
            if (amount <= 1.0e-6)
            {
                for (int i = 0; i < n; ++i)
                    out[i] = in[i];
                return;
            }

            alignas (64) double bands[4 * kVectorBlock], levels[4 * kVectorBlock];
            for (int b = 0; b < 4; ++b)
            {
                clearKernelTail (bands + b * kVectorBlock, n);
                clearKernelTail (levels + b * kVectorBlock, n);
            }
            for (int i = 0; i < n; ++i)
            {
                const double x = in[i];
                const auto lp = crossoverLowPasses (x);
                const double split[4] = { lp[0], lp[1] - lp[0], lp[2] - lp[1], x - lp[2] };
                for (int b = 0; b < 4; ++b)
                {
                    const double level = std::abs (split[b]);
                    envelopes[(size_t) b] = (envelopes[(size_t) b] - level) * envCoef + level;
                    bands[b * kVectorBlock + i] = split[b];
                    levels[b * kVectorBlock + i] = envelopes[(size_t) b];
                }
            }
            kernels.bandShape ({ amountRoot }, bands, levels, out, n);
        }

        /** processBlock of two saturators (one per channel), in place, with the crossovers and envelopes
            of both in one loop. */
        static void processBlockPair (BandSaturator& first, BandSaturator& second, double* const* data, int n,
                                      const VectorKernels& kernels) noexcept;
    };

    /** Harmonic colour after the gain element: pentode (biased, even harmonics) and triode
        (symmetric, odd harmonics) on the band below 2.2 kHz, and air, a shelf-like lift of the
        content above 10 kHz by up to a factor of two. */
    struct HG2Color
    {
        double sampleRate = 48000.0;
        double pentode = 0.0, triode = 0.0, air = 0.0;
        double lowCoef = 0.0, airCoef = 0.0;
        double lowState = 0.0, airState = 0.0;

        // Constants derived from pentode and triode (NaN: not derived yet).
        double derivedPentode = std::numeric_limits<double>::quiet_NaN();
        double derivedTriode = std::numeric_limits<double>::quiet_NaN();
        double pentodeK = 1.0, pentodeInvK = 1.0, pentodeBias = 0.0, pentodeRest = 0.0, pentodeMix = 0.0;
        double triodeK = 1.0, triodeInvK = 1.0, triodeMix = 0.0;

        void prepare (double rate) noexcept;
        void reset() noexcept { lowState = airState = 0.0; }

        /** Maps the smoothed controls (0..1) to the stage's depths: pentode 0.3, triode 0.45, air 1 at full.
            The saturation constants that follow from them are derived only when a depth changes. */
        void setControls (double pentodeControl, double triodeControl, double airControl) noexcept
        {
            pentode = 0.3 * std::clamp (pentodeControl, 0.0, 1.0);
            triode = 0.45 * std::clamp (triodeControl, 0.0, 1.0);
            air = std::clamp (airControl, 0.0, 1.0);

            if (! (pentode == derivedPentode))
            {
                derivedPentode = pentode;
                pentodeK = 2.0 * pentode + 1.0;
                pentodeInvK = 1.0 / pentodeK;
                pentodeBias = 0.16 * pentode;
                pentodeRest = fastTanh (pentodeBias * pentodeK);
                pentodeMix = 0.7 * pentode;
            }
            if (! (triode == derivedTriode))
            {
                derivedTriode = triode;
                triodeK = 2.6 * triode + 1.0;
                triodeInvK = 1.0 / triodeK;
                triodeMix = 0.45 * triode;
            }
        }

        /** The states advance as written in the comments; the saturations' arguments and the sums after
            them are regrouped so that each follows the one before by one multiply-add (a short chain for the
            feedback loop). */
        TARNWICK_LOOP_BODY double process (double x) noexcept
        {
            if (pentode <= 1.0e-6 && triode <= 1.0e-6 && air <= 1.0e-6)
                return x;

            // lowState = (1 - lowCoef) x + lowCoef lowState.
            lowState = (1.0 - lowCoef) * x + lowCoef * lowState;
            const double hi = x - lowState;

            // lo = a t + b: the low band as a multiple of the last saturation plus what does not depend on it.
            double a = 1.0, t = lowState, b = 0.0;
            if (pentode > 1.0e-6)
            {
                // (tanh ((lo + b) k) - tanh (b k)) / k with k = 2 pentode + 1, b = 0.16 pentode, mixed in:
                // lo (1 - mix) + sat mix.
                const double tanhP = fastTanh (t * pentodeK + pentodeBias * pentodeK);
                b = t * (1.0 - pentodeMix) - pentodeRest * (pentodeInvK * pentodeMix);
                a = pentodeInvK * pentodeMix;
                t = tanhP;
            }

            if (triode > 1.0e-6)
            {
                // tanh (lo k) / k with k = 2.6 triode + 1, mixed in: lo (1 - mix) + sat mix.
                const double tanhT = fastTanh (t * (a * triodeK) + b * triodeK);
                b = (t * a + b) * (1.0 - triodeMix);
                a = triodeInvK * triodeMix;
                t = tanhT;
            }

            double y = t * a + (b + hi);

            // airState = (1 - airCoef) y + airCoef airState; y += air (y - airState).
            if (air > 1.0e-6)
            {
                const double airBefore = airState;
                airState = (1.0 - airCoef) * y + airCoef * airBefore;
                y = y * (1.0 + air * airCoef) - airBefore * (air * airCoef);
            }

            return y;
        }

        /** process() over n <= kVectorBlock samples, in place, with the controls as set: the two filters
            sample by sample, the saturations as a vector pass (the same arithmetic). */
        void processBlock (double* data, int n, const VectorKernels& kernels) noexcept
        {
            if (pentode <= 1.0e-6 && triode <= 1.0e-6 && air <= 1.0e-6)
                return;

            alignas (64) double lo[kVectorBlock], hi[kVectorBlock];
            clearKernelTail (lo, n);
            clearKernelTail (hi, n);
            double state = lowState;
            for (int i = 0; i < n; ++i)
            {
                state = (1.0 - lowCoef) * data[i] + lowCoef * state;
                lo[i] = state;
                hi[i] = data[i] - state;
            }
            lowState = state;

            kernels.harmonicShape ({ pentode > 1.0e-6, triode > 1.0e-6, pentodeBias, pentodeK, pentodeRest, pentodeInvK,
                                     pentodeMix, triodeK, triodeInvK, triodeMix },
                                   lo, hi, data, n);

            if (air > 1.0e-6)
            {
                double airLow = airState;
                for (int i = 0; i < n; ++i)
                {
                    const double y = data[i];
                    airLow = (1.0 - airCoef) * y + airCoef * airLow;
                    data[i] = y + air * (y - airLow);
                }
                airState = airLow;
            }
        }

        /** processBlock of two channels' stages with the same controls, their filters side by side in the
            lanes of one register. */
        static void processBlockPair (HG2Color& first, HG2Color& second, double* const* data, int n,
                                      const VectorKernels& kernels) noexcept;
    };

    /** First-order DC blocker with its corner at 5 Hz: y = coef * y[-1] + x - x[-1]. */
    struct DcBlocker
    {
        double coef = 0.0;
        double previousInput = 0.0;
        double state = 0.0;

        void prepare (double rate) noexcept;
        void reset() noexcept { previousInput = state = 0.0; }

        TARNWICK_LOOP_BODY double process (double x) noexcept
        {
            // The state's own terms first: x is one addition away from the output.
            state = x + (coef * state - previousInput);
            previousInput = x;
            return state;
        }
    };

    //==============================================================================
    // Control-rate tuning of the drive stages. h9 and h11 are the channel's gain-reduction history
    // values (0..1), lowShare its band balance, noise its current bias-noise value in dB, drive the
    // smoothed drive (0..1); the other arguments are the current mode's coefficients.

    /** 0.85 * sqrt (clamp ((1 + 0.35 * driveFluxAmount * h11) * modeDrive * drive, 0, 1)). */
    double inputTransformerAmount (double drive, double modeDrive, double driveFluxAmount, double h11) noexcept;

    /** Extra input-transformer bias: 0.05 * h11 * transformerBiasAmount + 0.15 * noise. */
    double inputTransformerBiasModulation (double h11, double transformerBiasAmount, double noise) noexcept;

    /** clamp ((1 + 0.2 * h11) * 0.8 * modeDrive * drive, 0, 1). */
    double bandSaturatorAmount (double drive, double modeDrive, double h11) noexcept;

    /** o = outputTransformerGrAmount * h9 * (1 + 0.4 * lowShare);
        0.85 * sqrt (clamp ((1 - 0.3 * o) * 0.7 * modeDrive * drive, 0, 1)). */
    double outputTransformerAmount (double drive, double modeDrive, double outputTransformerGrAmount, double h9,
                                    double lowShare) noexcept;

    /** The every-32-sample retune of a channel's input transformer and band saturator. */
    void retuneInputColour (TransformerStage& inputTransformer, BandSaturator& saturator, double drive, double modeDrive,
                            double driveFluxAmount, double transformerBiasAmount, double h11, double noise) noexcept;

    /** The every-32-sample retune of a channel's output transformer. */
    void retuneOutputTransformer (TransformerStage& outputTransformer, double drive, double modeDrive,
                                  double outputTransformerGrAmount, double h9, double lowShare) noexcept;

    /** Plain-drive setting used at preparation and at each time-constant rebuild:
        input 0.85 * sqrt (clamp (drive, 0, 1)) with the mode's flux character,
        output 0.85 * sqrt (clamp (0.7 * drive, 0, 1)) without one. */
    void setTransformersFromDrive (TransformerStage& inputTransformer, TransformerStage& outputTransformer, double drive,
                                   double transformerCharacter) noexcept;

    //==============================================================================
    // The colour stages' block forms in the engine's sub-block pass (see CompressorCore::runBlockStagesFor).
    // channels holds the engine's per-channel stages (named as in its ChannelState), w its working arrays
    // of one sub-block; numCh is 1 or 2, and two channels run as a pair, side by side in one register.

    /** The drive stages' colour over a sub-block of m samples: the input shaper from the float samples at
        pos, the input transformer and the band saturator, into w.channel[c].x; on a control tick the input
        transformer and saturator are retuned first. */
    template <int numCh, typename Channels, typename Scratch, typename Coefficients>
    TARNWICK_LOOP_BODY inline void runInputColourBlock (Channels& channels, Scratch& w, const std::array<float*, 2>& samples,
                                                        int pos, int m, bool tick, double modeDrive,
                                                        const Coefficients& coefficients, const VectorKernels& k) noexcept
    {
        if (tick)
            for (int c = 0; c < numCh; ++c)
                retuneInputColour (channels[(size_t) c].inputTransformer, channels[(size_t) c].bandSaturator, w.drive[0],
                                   modeDrive, coefficients.driveFluxAmount, coefficients.transformerBiasAmount,
                                   channels[(size_t) c].grHistory.h11, w.channel[(size_t) c].noise[0]);

        if constexpr (numCh == 2)
        {
            const float* const in[2] = { samples[0] + pos, samples[1] + pos };
            double* const xs[2] = { w.channel[0].x, w.channel[1].x };
            SineShaper::processBlockPair (channels[0].inputShaper, channels[1].inputShaper, in, xs, m, k);
        }
        else
        {
            for (int i = 0; i < m; ++i)
                w.channel[0].x[i] = channels[0].inputShaper.process ((double) samples[0][pos + i]);
        }
        if constexpr (numCh == 2)
        {
            double* const xs[2] = { w.channel[0].x, w.channel[1].x };
            TransformerStage::processBlockPair (channels[0].inputTransformer, channels[1].inputTransformer, xs, m, k);
            BandSaturator::processBlockPair (channels[0].bandSaturator, channels[1].bandSaturator, xs, m, k);
        }
        else
        {
            channels[0].inputTransformer.processBlock (w.channel[0].x, w.channel[0].x, m, k);
            channels[0].bandSaturator.processBlock (w.channel[0].x, w.channel[0].x, m, k);
        }
    }

    /** The stages after the gain element over [from, to) of a sub-block: the element's own colour of
        x * gain, the harmonics (one setting and a vector pass when their controls are steady and on, else
        set per sample where on), the DC blocker and the output transformer, into w.channel[c].y; the last
        output is the channel's feedback sample. On a tick's first sample the output transformer is retuned
        from the h9 and low share after that sample. */
    template <int numCh, typename Element, typename Channels, typename Scratch, typename Coefficients>
    TARNWICK_LOOP_BODY inline void runOutputColourBlock (Channels& channels, Scratch& w, const std::array<Element*, 2>& elements,
                                                         int from, int to, bool tick, bool colourActive, bool harmonicsSteady,
                                                         bool harmonicsOn, double modeDrive, const Coefficients& coefficients,
                                                         const VectorKernels& k) noexcept
    {
        for (int c = 0; c < numCh; ++c)
        {
            auto& ch = channels[(size_t) c];
            auto& cw = w.channel[(size_t) c];
            if (tick && from == 0)
                retuneOutputTransformer (ch.outputTransformer, w.drive[0], modeDrive, coefficients.outputTransformerGrAmount,
                                         cw.h9First, cw.lowShareFirst);

            for (int i = from; i < to; ++i)
                cw.y[i] = elements[(size_t) c]->colorSample (cw.x[i] * cw.gain[i], std::abs (cw.grDb[i]), w.drive[i]);
            if (! harmonicsSteady && colourActive)
            {
                auto& hg2 = ch.hg2;
                for (int i = from; i < to; ++i)
                {
                    if (w.pentode[i] > 1.0e-6 || w.triode[i] > 1.0e-6 || w.air[i] > 1.0e-6)
                    {
                        hg2.setControls (w.pentode[i], w.triode[i], w.air[i]);
                        cw.y[i] = hg2.process (cw.y[i]);
                    }
                }
            }
        }

        if (harmonicsSteady && harmonicsOn)
        {
            if constexpr (numCh == 2)
            {
                double* const ys[2] = { w.channel[0].y + from, w.channel[1].y + from };
                HG2Color::processBlockPair (channels[0].hg2, channels[1].hg2, ys, to - from, k);
            }
            else
            {
                channels[0].hg2.processBlock (w.channel[0].y + from, to - from, k);
            }
        }

        // The DC blockers side by side on copies, their states in registers.
        std::array<DcBlocker, (size_t) numCh> blockers;
        for (int c = 0; c < numCh; ++c)
            blockers[(size_t) c] = channels[(size_t) c].dcBlocker;
        for (int j = 0; j < to - from; ++j)
        {
#pragma GCC unroll 2
            for (int c = 0; c < numCh; ++c)
            {
                auto& y = w.channel[(size_t) c].y[from + j];
                y = blockers[(size_t) c].process (y);
            }
        }
        for (int c = 0; c < numCh; ++c)
            channels[(size_t) c].dcBlocker = blockers[(size_t) c];

        if constexpr (numCh == 2)
        {
            double* const ys[2] = { w.channel[0].y + from, w.channel[1].y + from };
            TransformerStage::processBlockPair (channels[0].outputTransformer, channels[1].outputTransformer, ys, to - from, k);
        }
        else
        {
            channels[0].outputTransformer.processBlock (w.channel[0].y + from, w.channel[0].y + from, to - from, k);
        }
        for (int c = 0; c < numCh; ++c)
            channels[(size_t) c].feedbackSample = w.channel[(size_t) c].y[to - 1];
    }

    /** The output shaper over a sub-block of m samples, in place in w.channel[c].y, with the chain's
        output rounded to float into the samples at pos. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runOutputShaperBlock (Channels& channels, Scratch& w, const std::array<float*, 2>& samples,
                                                         int pos, int m, const VectorKernels& k) noexcept
    {
        if constexpr (numCh == 2)
        {
            double* const ys[2] = { w.channel[0].y, w.channel[1].y };
            float* const out[2] = { samples[0] + pos, samples[1] + pos };
            SineShaper::processInverseBlockPair (ys, out, m, k);
        }
        else
        {
            for (int i = 0; i < m; ++i)
            {
                auto& y = w.channel[0].y[i];
                y = channels[0].outputShaper.process (y);
                samples[0][pos + i] = (float) y;
            }
        }
    }
} // namespace dsp
