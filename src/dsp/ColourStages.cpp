/*
 * Implements the per-channel colour stages: a sine waveshaper with its inverse, input and output
 * transformer models, a four-band saturator, a tone-colour stage with an air lift, a DC blocker,
 * and helpers that map drive controls to stage amounts. Each stage derives its coefficients in
 * prepare() and caches its setAmount() results, and its processBlockPair() runs two channels side
 * by side in the two lanes of a Double2. Recursive filters run lane-wise, and their per-sample
 * results go into block buffers that the VectorKernels shaping and mixing routines then consume
 * channel by channel. When the two channels' settings or idle states differ, a pair call falls
 * back to each stage's scalar processBlock.
 */
#include "ColourStages.h"

#include "CodePaths.h"
#include "FastMath.h"

namespace dsp
{
    namespace
    {
        constexpr double twoPi = 6.283185307179586;

        // A non-positive rate falls back to 48000, so no coefficient below divides by zero or
        // takes exp of an infinity.
        double usableRate (double rate) noexcept
        {
            return rate > 0.0 ? rate : 48000.0;
        }

        /** exp (-2 pi f / rate): the one-pole coefficient for a corner at f Hz. */
        double cornerCoefficient (double frequency, double rate) noexcept
        {
            // For example, 180 Hz at 48000 gives exp(-0.023562) ≈ 0.97671, and the matching input
            // gain 1 - coef is ≈ 0.02329.
            return std::exp (-twoPi * frequency / rate);
        }
    } // namespace

    //==============================================================================
    void SineShaper::prepare (double rate, int inverseFlag) noexcept
    {
        sampleRate = usableRate (rate);
        inverse = inverseFlag;
        // prepare leaves the smoothing history cleared, so the first output after it blends only
        // with zero.
        reset();
    }

    void SineShaper::processBlockPair (SineShaper& first, SineShaper& second, const float* const* in, double* const* out, int n,
                                       const VectorKernels& kernels) noexcept
    {
        // The input is scaled by 0.16 before the sine and the result by 6.25, and 0.16 × 6.25 = 1,
        // so small signals pass at unity gain. For example, an input of 1.0 gives sin(0.16) ≈
        // 0.159318, which becomes ≈ 0.99574.
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            const Double2 scale = Double2::broadcast (0.16), one = Double2::broadcast (1.0);
            const Double2 c3 = Double2::broadcast (1.0 / 6.0), c5 = Double2::broadcast (1.0 / 120.0),
                          c7 = Double2::broadcast (1.0 / 5040.0);
            const Double2 inverseScale = Double2::broadcast (6.25), newShare = Double2::broadcast (0.97),
                          oldShare = Double2::broadcast (0.03);
            Double2 previous (first.previous, second.previous);
            for (int i = 0; i < n; ++i)
            {
                const Double2 v = scale * Double2 ((double) in[0][i], (double) in[1][i]);
                Double2 s;
                const Double2 magnitude = abs (v);
                // The seventh-order series is used only when both lanes are within 0.75, which is
                // inputs up to 0.75 / 0.16 = 4.6875. Otherwise both lanes take the scalar lambda,
                // which still uses the series for a lane under 0.75, so each lane's result does
                // not depend on the other lane.
                if (magnitude.first() <= 0.75 && magnitude.second() <= 0.75)
                {
                    const Double2 v2 = v * v;
                    s = v * (one - v2 * (c3 - v2 * (c5 - v2 * c7)));
                }
                else
                {
                    // Beyond the series: the scalar form, lane by lane (held at the crest of the sine).
                    const auto shape = [] (double x)
                    {
                        constexpr double halfPi = 1.5707963267948966;
                        if (std::abs (x) <= 0.75)
                        {
                            const double x2 = x * x;
                            return x * (1.0 - x2 * (1.0 / 6.0 - x2 * (1.0 / 120.0 - x2 * (1.0 / 5040.0))));
                        }
                        // Clamping to ±π/2 holds the output at the crest for any input beyond
                        // about 9.82, where the scaled output is ±6.25.
                        return std::sin (std::clamp (x, -halfPi, halfPi));
                    };
                    s = Double2 (shape (v.first()), shape (v.second()));
                }
                const Double2 y = s * inverseScale;
                // The output is 97% of this sample's shaped value plus 3% of the previous shaped
                // value. previous keeps y, the unsmoothed value, so the smoothing never feeds back
                // on itself.
                storeLanes (out, i, newShare * y + oldShare * previous);
                previous = y;
            }
            // The last shaped value is written back per channel so the next block continues the
            // two-tap blend without a seam.
            first.previous = previous.first();
            second.previous = previous.second();
        };
        runOnPath (kernels, loop);
    }

    void SineShaper::processInverseBlockPair (double* const* data, float* const* floatOut, int n,
                                              const VectorKernels& kernels) noexcept
    {
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // Inputs are limited to [-3, 3] before scaling. 0.48 is 3 × 0.16, so the held value
            // equals the scaled value at the upper limit.
            const Double2 three = Double2::broadcast (3.0), minusThree = Double2::broadcast (-3.0);
            const Double2 held = Double2::broadcast (0.48), scale = Double2::broadcast (0.16), one = Double2::broadcast (1.0);
            const Double2 c3 = Double2::broadcast (1.0 / 6.0), c5 = Double2::broadcast (3.0 / 40.0),
                          c7 = Double2::broadcast (5.0 / 112.0), inverseScale = Double2::broadcast (6.25);
            for (int i = 0; i < n; ++i)
            {
                // process() with inverse set, lane-wise.
                const Double2 x (data[0][i], data[1][i]);
                const Double2 u = selectGreater (x, three, held, max (x, minusThree) * scale);
                const Double2 u2 = u * u;
                // The coefficients 1/6, 3/40 and 5/112 are the arcsine series, which undoes the
                // forward sine. Scaling by 6.25 restores the level, so a value of 1.0 comes back
                // from u = 0.16 as ≈ 1.0.
                const Double2 y = u * (one + u2 * (c3 + u2 * (c5 + u2 * c7))) * inverseScale;
                // The result replaces the double data in place and is also written as float, so
                // the two outputs always carry the same samples.
                storeLanes (data, i, y);
                floatOut[0][i] = (float) y.first();
                floatOut[1][i] = (float) y.second();
            }
        };
        runOnPath (kernels, loop);
    }

    //==============================================================================
    void TransformerStage::prepare (double rate, int transformerType) noexcept
    {
        sampleRate = usableRate (rate);
        type = transformerType;
        // Both low-band one-poles share the 180 Hz corner and run in series, so the low band is a
        // second-order smoothing. The high band's followers use the 3000 Hz corner.
        lowCoef = cornerCoefficient (180.0, sampleRate);
        lowGainIn = 1.0 - lowCoef;
        highCoef = cornerCoefficient (3000.0, sampleRate);
        highGainIn = 1.0 - highCoef;
        dcCoef = cornerCoefficient (12.0, sampleRate);
        fluxCoef = onePoleCoefficient (0.03, sampleRate);
        character = 0.0;
        biasMod = 0.0;
        reset();
        // NaN compares unequal to every value, so the setAmount(0.0) below always recomputes the
        // derived gains even when the amount was already 0.
        derivedAmount = std::numeric_limits<double>::quiet_NaN(); // the type may have changed
        setAmount (0.0);
    }

    void TransformerStage::reset() noexcept
    {
        low1 = low2 = 0.0;
        highLow = highOut = 0.0;
        lastSat = dcState = 0.0;
        lastHigh = 0.0;
        flux = 0.0;
        biasMod = 0.0;
    }

    void TransformerStage::processBlockPair (TransformerStage& first, TransformerStage& second, double* const* data, int n,
                                             const VectorKernels& kernels) noexcept
    {
        TransformerStage* const t[2] = { &first, &second };
        // An amount at or below 1e-6 counts as idle. If only one channel is idle, each channel
        // runs its own scalar stage, because the lane-wise loop has a separate form for the idle
        // case.
        const bool idle[2] = { first.amount <= 1.0e-6, second.amount <= 1.0e-6 };
        if (idle[0] != idle[1])
        {
            first.processBlock (data[0], data[0], n, kernels);
            second.processBlock (data[1], data[1], n, kernels);
            return;
        }

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // Channel 0 in the first lane of every Double2, channel 1 in the second, the states in locals
            // through the loops; each lane does exactly the scalar stage's arithmetic.
            using T = TransformerStage;
            // The filter states are loaded into registers once per block and written back by
            // storeFilters, so the struct fields are stale during the loop.
            const LanePair<T> pair { first, second };
            Double2 low1 = pair.load (&T::low1), low2 = pair.load (&T::low2), flux = pair.load (&T::flux);
            Double2 highLow = pair.load (&T::highLow), highOut = pair.load (&T::highOut);
            const Double2 lowCoef = pair.load (&T::lowCoef), lowGainIn = pair.load (&T::lowGainIn);
            const Double2 fluxCoef = pair.load (&T::fluxCoef), highCoef = pair.load (&T::highCoef);
            const Double2 highGainIn = pair.load (&T::highGainIn);
            const auto storeFilters = [&]
            {
                pair.store (&T::low1, low1);
                pair.store (&T::low2, low2);
                pair.store (&T::flux, flux);
                pair.store (&T::highLow, highLow);
                pair.store (&T::highOut, highOut);
            };

            // The band split and the flux average of one sample; returns the high band.
            const auto split = [&] (Double2 x) TARNWICK_LOOP_BODY
            {
                // Two cascaded one-poles form the low band low2, and the high band h is the input
                // minus low2. flux follows low2 through its own one-pole, and highLow low-passes
                // h.
                low1 = low1 * lowCoef + x * lowGainIn;
                low2 = low2 * lowCoef + low1 * lowGainIn;
                const Double2 h = x - low2;
                flux = (flux - low2) * fluxCoef + low2;
                highLow = highLow * highCoef + h * highGainIn;
                return h;
            };

            // Here both channels are idle, so data is never written. Only the split filters and
            // highOut advance, so that turning the stage up later starts from the current signal
            // rather than from stale state.
            if (idle[0])
            {
                // Idle: the input passes, only the filters keep following it (as process() does).
                for (int i = 0; i < n; ++i)
                {
                    const Double2 hi = split (Double2 (data[0][i], data[1][i]));
                    highOut = highOut * highCoef + hi * highGainIn;
                }
                storeFilters();
                return;
            }

            // These buffers hold kVectorBlock samples per channel, so n must not exceed
            // kVectorBlock.
            alignas (64) double lo[2][kVectorBlock], hi[2][kVectorBlock], fluxes[2][kVectorBlock], highLows[2][kVectorBlock];
            for (int c = 0; c < 2; ++c)
                for (double* a : { lo[c], hi[c], fluxes[c], highLows[c] })
                    clearKernelTail (a, n);
            // First pass: the recursive split runs lane-wise, and its per-sample outputs are
            // stored for the non-recursive shaping kernel.
            for (int i = 0; i < n; ++i)
            {
                const Double2 h = split (Double2 (data[0][i], data[1][i]));
                storeLanes (lo, i, low2);
                storeLanes (hi, i, h);
                storeLanes (fluxes, i, flux);
                storeLanes (highLows, i, highLow);
            }

            alignas (64) double sat[2][kVectorBlock], shapedHigh[2][kVectorBlock];
            for (int c = 0; c < 2; ++c)
            {
                const auto& x = *t[c];
                // The shaping kernel runs per channel with that channel's cached setAmount values
                // and produces the saturated low band and the shaped high band.
                kernels.transformerShape ({ x.character, x.bias, x.biasMod, x.lowNorm, x.lowGain, x.lowDrive, x.emphasis,
                                            x.highGain, x.highDrive, x.highNorm },
                                          lo[c], hi[c], fluxes[c], highLows[c], sat[c], shapedHigh[c], n);
            }

            Double2 dcState = pair.load (&T::dcState), lastSat = pair.load (&T::lastSat), lastHigh = pair.load (&T::lastHigh);
            const Double2 dcCoef = pair.load (&T::dcCoef), emphasisNorm = pair.load (&T::emphasisNorm);
            const Double2 newShare = Double2::broadcast (0.94), oldShare = Double2::broadcast (0.06);
            alignas (64) double dcBlocked[2][kVectorBlock], deEmphasised[2][kVectorBlock];
            for (int c = 0; c < 2; ++c)
            {
                clearKernelTail (dcBlocked[c], n);
                clearKernelTail (deEmphasised[c], n);
            }
            for (int i = 0; i < n; ++i)
            {
                // 12 Hz DC blocker on the saturated low band; the smoothed, de-emphasised high band.
                const Double2 saturated (sat[0][i], sat[1][i]);
                // This is a first-order DC blocker: its state decays by dcCoef (a 12 Hz corner)
                // and adds each change in the saturated signal, so a constant input fades to zero.
                dcState = dcState * dcCoef + (saturated - lastSat);
                lastSat = saturated;

                const Double2 hs (shapedHigh[0][i], shapedHigh[1][i]);
                // The shaped high band is smoothed 94/6 with its previous raw value. highOut then
                // low-passes the smoothed signal, and the de-emphasis moves the signal toward
                // highOut by emphasisNorm.
                const Double2 smoothed = newShare * hs + oldShare * lastHigh;
                lastHigh = hs;
                highOut = highOut * highCoef + smoothed * highGainIn;
                const Double2 deEmph = smoothed - (smoothed - highOut) * emphasisNorm;

                storeLanes (dcBlocked, i, dcState);
                storeLanes (deEmphasised, i, deEmph);
            }

            // The filter states and the three post-shaping states are written back only after
            // every sample is done, because the locals held them through both passes.
            storeFilters();
            pair.store (&T::dcState, dcState);
            pair.store (&T::lastSat, lastSat);
            pair.store (&T::lastHigh, lastHigh);
            for (int c = 0; c < 2; ++c)
            {
                const auto& x = *t[c];
                // The mix kernel combines the dry bands, the DC-blocked low band and the
                // de-emphasised high band into data for each channel. It is the only step of the
                // active path that writes the output.
                kernels.transformerMix ({ x.lowDry, x.lowMix, x.clipDrive, x.highDry, x.highMix }, lo[c], hi[c], dcBlocked[c],
                                        deEmphasised[c], data[c], n);
            }
        };
        runOnPath (kernels, loop);
    }

    void TransformerStage::setAmount (double newAmount) noexcept
    {
        // Every type other than inputType takes the output constants: amounts scaled by 0.75, and
        // a different high-band factor and offset.
        const bool isInput = type == inputType;
        const double scale = isInput ? 1.0 : 0.75;
        const double highFactor = isInput ? 0.22 : 0.18;
        const double highOffset = isInput ? 0.3 : 0.34;

        // amount is always stored, because processBlockPair tests it for idleness. The derived
        // gains are recomputed only when the value differs from the last one derived.
        amount = newAmount;
        if (newAmount == derivedAmount)
            return;
        derivedAmount = newAmount;
        bias = isInput ? 0.06 : 0.03;
        // For example, an input transformer at amount 0.5 gives a = 0.5, lowGain 1.425, lowDrive
        // 0.48, clipDrive 1.275, lowMix 0.375 and lowDry 0.625.
        const double a = amount * scale;

        lowGain = 1.0 + 0.85 * a;
        lowDrive = 0.42 + 0.12 * a;
        // Dividing by tanh of the drive normalises the shaper so that an input of 1 maps to 1 at
        // any drive.
        lowNorm = 1.0 / fastTanh (lowDrive);
        clipDrive = 1.0 + 0.55 * a;
        lowMix = std::min (0.75 * a, 0.65);
        lowDry = 1.0 - lowMix;

        const double h = amount * highFactor;
        emphasis = 0.35 * h;
        // emphasis / (1 + emphasis) keeps the de-emphasis share below 1. With h = 0.5 × 0.22 =
        // 0.11, emphasis is 0.0385 and emphasisNorm ≈ 0.0371.
        emphasisNorm = emphasis / (1.0 + emphasis);
        highGain = 1.0 + 0.25 * h;
        highDrive = highOffset + 0.15 * h;
        highNorm = 1.0 / fastTanh (highDrive);
        // The high mix is capped at 0.22 and the low mix at 0.65, so some dry signal always
        // remains in each band.
        highMix = std::min (0.32 * h, 0.22);
        highDry = 1.0 - highMix;
    }

    //==============================================================================
    void TrapezoidalLowPass::setup (double frequency, double rate) noexcept
    {
        constexpr double pi = 3.141592653589793;
        // tan(π f / rate) prewarps the corner, so the trapezoidal filter's response lands exactly
        // at f. a1, a2 and a3 depend on k, which must be set before setup is called.
        g = std::tan (pi * frequency / rate);
        a1 = 1.0 / (1.0 + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    void BandSaturator::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);

        // Sections are paired by i / 2: sections 0 and 1 share the first crossover, 2 and 3 the
        // second, 4 and 5 the third. Cascading each pair gives a steeper low-pass per crossover.
        for (size_t i = 0; i < sections.size(); ++i)
            sections[i].setup (kCrossovers[i / 2], sampleRate);

        envCoef = onePoleCoefficient (0.025, sampleRate);
        reset();
        setAmount (0.0);
    }

    void BandSaturator::reset() noexcept
    {
        for (auto& s : sections)
            s.reset();

        envelopes.fill (0.0);
    }

    void BandSaturator::processBlockPair (BandSaturator& first, BandSaturator& second, double* const* data, int n,
                                          const VectorKernels& kernels) noexcept
    {
        const bool active[2] = { first.amount > 1.0e-6, second.amount > 1.0e-6 };
        // Unless both channels are active, only an active channel runs its scalar stage. A channel
        // at rest has its data left untouched and its filters and envelopes frozen.
        if (! active[0] || ! active[1])
        {
            // A saturator at rest passes its input and keeps no state moving.
            if (active[0])
                first.processBlock (data[0], data[0], n, kernels);
            if (active[1])
                second.processBlock (data[1], data[1], n, kernels);
            return;
        }

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // Channel 0 in the first lane of every Double2, channel 1 in the second: each lane does exactly
            // the scalar filters' and followers' arithmetic.
            constexpr int numSections = 6;
            using L = TrapezoidalLowPass;
            const auto sections = [&] (int k) { return LanePair<L> { first.sections[(size_t) k], second.sections[(size_t) k] }; };
            Double2 ic1[numSections], ic2[numSections], a1[numSections], a2[numSections], a3[numSections];
            for (int k = 0; k < numSections; ++k)
            {
                const auto section = sections (k);
                ic1[k] = section.load (&L::ic1);
                ic2[k] = section.load (&L::ic2);
                a1[k] = section.load (&L::a1);
                a2[k] = section.load (&L::a2);
                a3[k] = section.load (&L::a3);
            }
            Double2 envelopes[4];
            for (int b = 0; b < 4; ++b)
                envelopes[b] = Double2 (first.envelopes[(size_t) b], second.envelopes[(size_t) b]);
            const Double2 envCoef (first.envCoef, second.envCoef);
            const Double2 two = Double2::broadcast (2.0);

            // TrapezoidalLowPass::process, lane-wise.
            const auto lowPass = [&] (int k, Double2 in) noexcept
            {
                const Double2 r = in - ic2[k];
                const Double2 bp = a1[k] * ic1[k] + a2[k] * r;
                const Double2 lp = ic2[k] + a2[k] * ic1[k] + a3[k] * r;
                // Each integrator state becomes twice the new output minus the old state, which is
                // the trapezoidal update of TrapezoidalLowPass::process.
                ic1[k] = two * bp - ic1[k];
                ic2[k] = two * lp - ic2[k];
                return lp;
            };

            alignas (64) double bands[2][4 * kVectorBlock], levels[2][4 * kVectorBlock];
            for (int c = 0; c < 2; ++c)
                for (int b = 0; b < 4; ++b)
                {
                    clearKernelTail (bands[c] + b * kVectorBlock, n);
                    clearKernelTail (levels[c] + b * kVectorBlock, n);
                }
            for (int i = 0; i < n; ++i)
            {
                const Double2 x (data[0][i], data[1][i]);
                const Double2 l120 = lowPass (1, lowPass (0, x));
                const Double2 l700 = lowPass (3, lowPass (2, x));
                const Double2 l4k = lowPass (5, lowPass (4, x));
                // The bands telescope: l120 + (l700 - l120) + (l4k - l700) + (x - l4k) = x, so
                // unshaped bands sum back to the input exactly.
                const Double2 split[4] = { l120, l700 - l120, l4k - l700, x - l4k };
                for (int b = 0; b < 4; ++b)
                {
                    const Double2 level = abs (split[b]);
                    // A one-pole follower on the rectified band: the envelope moves from its old
                    // value toward the level by (1 - envCoef) each sample.
                    envelopes[b] = (envelopes[b] - level) * envCoef + level;
                    // Each channel's buffer holds four bands of kVectorBlock samples, with band b
                    // starting at b × kVectorBlock.
                    storeLanes (bands, b * kVectorBlock + i, split[b]);
                    storeLanes (levels, b * kVectorBlock + i, envelopes[b]);
                }
            }

            for (int k = 0; k < numSections; ++k)
            {
                const auto section = sections (k);
                section.store (&L::ic1, ic1[k]);
                section.store (&L::ic2, ic2[k]);
            }
            for (int b = 0; b < 4; ++b)
            {
                first.envelopes[(size_t) b] = envelopes[b].first();
                second.envelopes[(size_t) b] = envelopes[b].second();
            }
            // The band kernel writes the shaped sum over data. amountRoot is √amount, so an amount
            // of 0.25 shapes with 0.5.
            kernels.bandShape ({ first.amountRoot }, bands[0], levels[0], data[0], n);
            kernels.bandShape ({ second.amountRoot }, bands[1], levels[1], data[1], n);
        };
        runOnPath (kernels, loop);
    }

    void BandSaturator::setAmount (double newAmount) noexcept
    {
        // The amount is clamped to [0, 1] before caching, so out-of-range requests derive the same
        // root as the nearest bound.
        amount = std::clamp (newAmount, 0.0, 1.0);
        if (amount == derivedAmount)
            return;
        derivedAmount = amount;
        amountRoot = std::sqrt (amount);
    }

    //==============================================================================
    void HG2Color::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        lowCoef = cornerCoefficient (2200.0, sampleRate);
        airCoef = cornerCoefficient (10000.0, sampleRate);
        reset();
    }

    void HG2Color::processBlockPair (HG2Color& first, HG2Color& second, double* const* data, int n,
                                     const VectorKernels& kernels) noexcept
    {
        // The lane-wise path shapes both channels with the first stage's values, so any difference
        // in pentode, triode or air sends each channel through its own processBlock.
        const bool sameControls = first.pentode == second.pentode && first.triode == second.triode && first.air == second.air;
        if (! sameControls)
        {
            first.processBlock (data[0], n, kernels);
            second.processBlock (data[1], n, kernels);
            return;
        }
        // With all three controls at or below 1e-6, the block passes unchanged, and the low and
        // air filter states are not advanced.
        if (first.pentode <= 1.0e-6 && first.triode <= 1.0e-6 && first.air <= 1.0e-6)
            return;

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // processBlock, lane-wise: channel 0 in the first lane, channel 1 in the second.
            alignas (64) double lo[2][kVectorBlock], hi[2][kVectorBlock];
            for (int c = 0; c < 2; ++c)
            {
                clearKernelTail (lo[c], n);
                clearKernelTail (hi[c], n);
            }
            const Double2 lowCoef (first.lowCoef, second.lowCoef);
            const Double2 lowGain = Double2::broadcast (1.0) - lowCoef;
            Double2 state (first.lowState, second.lowState);
            for (int i = 0; i < n; ++i)
            {
                const Double2 x (data[0][i], data[1][i]);
                // A one-pole low-pass at 2200 Hz: lo is its output and hi the remainder, so lo +
                // hi equals the input before shaping.
                state = lowGain * x + lowCoef * state;
                const Double2 h = x - state;
                storeLanes (lo, i, state);
                storeLanes (hi, i, h);
            }
            first.lowState = state.first();
            second.lowState = state.second();

            const HarmonicShape shape { first.pentode > 1.0e-6, first.triode > 1.0e-6, first.pentodeBias, first.pentodeK,
                                        first.pentodeRest,      first.pentodeInvK,     first.pentodeMix,  first.triodeK,
                                        first.triodeInvK,       first.triodeMix };
            kernels.harmonicShape (shape, lo[0], hi[0], data[0], n);
            kernels.harmonicShape (shape, lo[1], hi[1], data[1], n);

            if (first.air > 1.0e-6)
            {
                const Double2 airCoef (first.airCoef, second.airCoef);
                const Double2 airGain = Double2::broadcast (1.0) - airCoef;
                const Double2 air = Double2::broadcast (first.air);
                Double2 airLow (first.airState, second.airState);
                for (int i = 0; i < n; ++i)
                {
                    const Double2 y (data[0][i], data[1][i]);
                    airLow = airGain * y + airCoef * airLow;
                    // Adding air times the signal minus its 10 kHz low-pass lifts content above
                    // that corner. airState advances only while air is on.
                    storeLanes (data, i, y + air * (y - airLow));
                }
                first.airState = airLow.first();
                second.airState = airLow.second();
            }
        };
        runOnPath (kernels, loop);
    }

    void DcBlocker::prepare (double rate) noexcept
    {
        // A 5 Hz corner: at 48000 the coefficient is exp(-2π × 5 / 48000) ≈ 0.99935.
        coef = cornerCoefficient (5.0, usableRate (rate));
        reset();
    }

    //==============================================================================
    double inputTransformerAmount (double drive, double modeDrive, double driveFluxAmount, double h11) noexcept
    {
        // The result lies in [0, 0.85]. For example, drive 0.5 with modeDrive 1 and no flux gives
        // 0.85 × √0.5 ≈ 0.601.
        return 0.85 * std::sqrt (std::clamp ((1.0 + 0.35 * driveFluxAmount * h11) * modeDrive * drive, 0.0, 1.0));
    }

    double inputTransformerBiasModulation (double h11, double transformerBiasAmount, double noise) noexcept
    {
        // A linear mix of the scaled h11 product and the noise term. It is not clamped, so its
        // range follows the inputs.
        return 0.05 * h11 * transformerBiasAmount + 0.15 * noise;
    }

    double bandSaturatorAmount (double drive, double modeDrive, double h11) noexcept
    {
        // For example, drive 1, modeDrive 1 and h11 0 give 0.8. Any product above 1 clamps to 1.
        return std::clamp ((1.0 + 0.2 * h11) * 0.8 * modeDrive * drive, 0.0, 1.0);
    }

    double outputTransformerAmount (double drive, double modeDrive, double outputTransformerGrAmount, double h9,
                                    double lowShare) noexcept
    {
        // o grows with lowShare and lowers the product by 30% of o before the clamp, so more gain
        // reduction gives a smaller transformer amount.
        const double o = outputTransformerGrAmount * h9 * (1.0 + 0.4 * lowShare);
        return 0.85 * std::sqrt (std::clamp ((1.0 - 0.3 * o) * 0.7 * modeDrive * drive, 0.0, 1.0));
    }

    void retuneInputColour (TransformerStage& inputTransformer, BandSaturator& saturator, double drive, double modeDrive,
                            double driveFluxAmount, double transformerBiasAmount, double h11, double noise) noexcept
    {
        // The saturator's amount is set after the transformer's, and both come from the same drive
        // inputs. The bias modulation is assigned directly each call and is not cached.
        inputTransformer.setAmount (inputTransformerAmount (drive, modeDrive, driveFluxAmount, h11));
        inputTransformer.biasMod = inputTransformerBiasModulation (h11, transformerBiasAmount, noise);
        saturator.setAmount (bandSaturatorAmount (drive, modeDrive, h11));
    }

    void retuneOutputTransformer (TransformerStage& outputTransformer, double drive, double modeDrive,
                                  double outputTransformerGrAmount, double h9, double lowShare) noexcept
    {
        outputTransformer.setAmount (outputTransformerAmount (drive, modeDrive, outputTransformerGrAmount, h9, lowShare));
    }

    void setTransformersFromDrive (TransformerStage& inputTransformer, TransformerStage& outputTransformer, double drive,
                                   double transformerCharacter) noexcept
    {
        // For example, drive 1 sets the input transformer to 0.85 and the output to 0.85 × √0.7 ≈
        // 0.711. The output's character is always set to 0.
        inputTransformer.setAmount (0.85 * std::sqrt (std::clamp (drive, 0.0, 1.0)));
        inputTransformer.character = transformerCharacter;
        outputTransformer.setAmount (0.85 * std::sqrt (std::clamp (0.7 * drive, 0.0, 1.0)));
        outputTransformer.character = 0.0;
    }
} // namespace dsp
