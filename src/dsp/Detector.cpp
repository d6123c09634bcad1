/*
 * Turns each channel's audio into detector levels and runs two helpers beside them.
 * DetectorPrefilter applies an optional emphasis boost and a one-pole high-pass, then softly
 * rectifies the result into positive and negative half-waves. Each half-wave feeds its own
 * ProgramEnvelope, which blends fast, medium and slow followers according to a running level
 * average. TransientDetector gives a shaped, smoothed slew of the input. AutoRelease watches
 * crest, level and gain reduction, and every 32 samples pushes a release time and slow weight into
 * a channel's two envelopes, which glide toward them. The pair and lane forms run two channels or
 * half-waves in Double2 lanes with the scalar arithmetic, and fall back to the scalar form when
 * the two states cannot share one branch or counter.
 */
#include "Detector.h"

#include "CodePaths.h"
#include "FastMath.h"
#include "TimeConstantProfile.h"
#include "VectorKernels.h"

#include <algorithm>
#include <cmath>

namespace dsp
{
    namespace
    {
        // A zero or negative rate falls back to 48 kHz, so no coefficient is computed from a
        // nonsensical rate.
        double usableRate (double rate) noexcept
        {
            return rate > 0.0 ? rate : 48000.0;
        }

        /** state = (state - input) * coef + input */
        inline double follow (double state, double input, double coef) noexcept
        {
            // A coef of 0 jumps straight to input, and a coef near 1 moves slowly. Once state
            // equals input, the product is exactly 0 and the result is input to the bit, which the
            // glide checks in ProgramEnvelope rely on.
            return (state - input) * coef + input;
        }

        /** follow, lane-wise. */
        inline Double2 follow (Double2 state, Double2 input, Double2 coef) noexcept
        {
            return (state - input) * coef + input;
        }
    } // namespace

    //==============================================================================
    void DetectorPrefilter::prepare (double rate) noexcept
    {
        // The rate is stored before the coefficients are rebuilt, because both coefficients depend
        // on it; the filter state is cleared last.
        sampleRate = usableRate (rate);
        updateCoefficients();
        reset();
    }

    void DetectorPrefilter::reset() noexcept
    {
        highPassState = 0.0;
        emphasisState = 0.0;
    }

    void DetectorPrefilter::configure (const PrefilterSettings& settings) noexcept
    {
        // The corner is kept above zero, and softness is kept above zero so that softnessRoot is
        // never 0 and the rectifier keeps a rounded knee.
        highPassHz = std::max (settings.highPassHz, 0.001);
        softness = std::max (settings.rectifierSoftness, 1.0e-12);
        // No clamp here: any amount at or below 0 turns the emphasis stage off in every process
        // form.
        emphasisAmount = settings.emphasisAmount;
        emphasisHz = settings.emphasisHz;
        updateCoefficients();
    }

    void DetectorPrefilter::updateCoefficients() noexcept
    {
        // Called from both prepare and configure, since these coefficients depend on the rate as
        // well as on the settings.
        highPassCoef = frequencyCoefficient (highPassHz, sampleRate);
        softnessRoot = std::sqrt (softness);
        emphasisCoef = frequencyCoefficient (emphasisHz, sampleRate);
    }

    DetectorLevels DetectorPrefilter::process (double x) noexcept
    {
        if (emphasisAmount > 0.0)
        {
            // emphasisState is a one-pole low-pass of x, so x - emphasisState is the part above
            // emphasisHz; adding amount times it boosts that part.
            emphasisState = (1.0 - emphasisCoef) * x + emphasisCoef * emphasisState;
            x += emphasisAmount * (x - emphasisState);
        }

        // h is taken against the low-pass state from before this sample's update, making it x
        // minus a one-pole low-pass, which is a high-pass. Swapping these two lines would change
        // the filter.
        const double h = x - highPassState;
        highPassState = (1.0 - highPassCoef) * x + highPassCoef * highPassState;

        // The idle half-wave is exactly 0 (sqrt (0 + eps) is softnessRoot to the bit), so only the
        // active one needs its square root.
        const double up = std::max (h, 0.0);
        // sqrt (h^2 + eps) - sqrt (eps) is close to |h| for large h and rounds smoothly near 0.
        // For example, with softness 1e-4 (root 0.01) and h = 0.01 it gives sqrt (2e-4) - 0.01,
        // about 0.0041.
        const double down = std::max (-h, 0.0);
        if (h > 0.0)
            return { std::sqrt (up * up + softness) - softnessRoot, 0.0 };
        if (h < 0.0)
            return { 0.0, std::sqrt (down * down + softness) - softnessRoot };
        return { std::sqrt (up * up + softness) - softnessRoot, // h = 0 gives 0, 0; NaN stays NaN
                 std::sqrt (down * down + softness) - softnessRoot };
    }

    void DetectorPrefilter::processBlock (const double* in, double* positive, double* negative, int n) noexcept
    {
        // Per-sample process(), for channels that cannot share the vector pair path.
        for (int i = 0; i < n; ++i)
        {
            const auto levels = process (in[i]);
            positive[i] = levels.positive;
            negative[i] = levels.negative;
        }
    }

    void DetectorPrefilter::processBlock (const double* in, double* positive, double* negative, int n,
                                          const VectorKernels& kernels) noexcept
    {
        // The two filters stay scalar because each sample needs the one before. Only the rectifier
        // runs in two lanes, the positive half-wave in one and the negative in the other. State is
        // held in locals for the loop.
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // The idle half-wave is sqrt (0 + eps) - sqrt (eps), exactly 0, as process() returns.
            const Double2 softness2 = Double2::broadcast (softness), softnessRoot2 = Double2::broadcast (softnessRoot);
            const Double2 zero;
            const bool emphasis = emphasisAmount > 0.0;
            double highPass = highPassState, emphasisLow = emphasisState;
            for (int i = 0; i < n; ++i)
            {
                double x = in[i];
                if (emphasis)
                {
                    emphasisLow = (1.0 - emphasisCoef) * x + emphasisCoef * emphasisLow;
                    x += emphasisAmount * (x - emphasisLow);
                }

                const double h = x - highPass;
                highPass = (1.0 - highPassCoef) * x + highPassCoef * highPass;

                const Double2 halfWaves = max (Double2 (h, -h), zero);
                const Double2 rectified = sqrt (halfWaves * halfWaves + softness2) - softnessRoot2;
                positive[i] = rectified.first();
                negative[i] = rectified.second();
            }
            // Writing the locals back makes the next block continue from here instead of from this
            // block's starting state.
            highPassState = highPass;
            emphasisState = emphasisLow;
        };
        runOnPath (kernels, loop);
    }

    void DetectorPrefilter::processBlockPair (DetectorPrefilter& first, DetectorPrefilter& second, const double* const* in,
                                              double* const* positive, double* const* negative, int n,
                                              const VectorKernels& kernels) noexcept
    {
        // One emphasis branch drives both lanes, so both channels must agree on whether emphasis
        // is on; otherwise each channel runs its scalar block.
        const bool emphasis = first.emphasisAmount > 0.0;
        if (emphasis != (second.emphasisAmount > 0.0))
        {
            first.processBlock (in[0], positive[0], negative[0], n);
            second.processBlock (in[1], positive[1], negative[1], n);
            return;
        }

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // Channel 0 in the first lane, channel 1 in the second. Both half-waves are rectified in every
            // lane: the idle one is sqrt (0 + eps) - sqrt (eps), exactly 0, as the scalar form returns.
            using P = DetectorPrefilter;
            const LanePair<P> pair { first, second };
            Double2 highPassState = pair.load (&P::highPassState), emphasisState = pair.load (&P::emphasisState);
            const Double2 highPassCoef = pair.load (&P::highPassCoef);
            // Lane form of the scalar (1 - coef) * x + coef * state, with the gains computed once
            // per block.
            const Double2 highPassGain = Double2::broadcast (1.0) - highPassCoef;
            const Double2 emphasisCoef = pair.load (&P::emphasisCoef);
            const Double2 emphasisGain = Double2::broadcast (1.0) - emphasisCoef;
            const Double2 emphasisAmount = pair.load (&P::emphasisAmount);
            const Double2 softness = pair.load (&P::softness), softnessRoot = pair.load (&P::softnessRoot);
            const Double2 zero;

            for (int i = 0; i < n; ++i)
            {
                // The channels run side by side, and each lane's filter state is independent.
                Double2 x (in[0][i], in[1][i]);
                if (emphasis)
                {
                    emphasisState = emphasisGain * x + emphasisCoef * emphasisState;
                    x = x + emphasisAmount * (x - emphasisState);
                }

                const Double2 h = x - highPassState;
                highPassState = highPassGain * x + highPassCoef * highPassState;

                const Double2 up = max (h, zero);
                const Double2 down = max (zero - h, zero);
                storeLanes (positive, i, sqrt (up * up + softness) - softnessRoot);
                storeLanes (negative, i, sqrt (down * down + softness) - softnessRoot);
            }

            // Both channels' filter states go back to their own objects, as the single-channel
            // block does.
            pair.store (&P::highPassState, highPassState);
            pair.store (&P::emphasisState, emphasisState);
        };
        runOnPath (kernels, loop);
    }

    //==============================================================================
    void ProgramEnvelope::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        // A fixed 3 ms time constant for gliding the medium release coefficient and the slow
        // weight toward their targets.
        glideCoef = timeCoefficient (3.0, sampleRate);
        // Recomputes every coefficient at the new rate from the stored times before reset clears
        // the followers.
        configure (times);
        reset();
    }

    void ProgramEnvelope::reset() noexcept
    {
        fast = medium = slow = average = 0.0;
        // Reset puts both glides at their targets and arms the snap, so the next configure also
        // jumps rather than glides.
        mediumReleaseCoef = mediumReleaseTarget;
        slowWeightInUse = slowWeightTarget;
        snapOnConfigure = true;
    }

    void ProgramEnvelope::configure (const EnvelopeTimes& newTimes) noexcept
    {
        times = newTimes;
        const double a = times.attackMs;
        const double r = times.releaseMs;

        fastAttackCoef = timeCoefficient (a * times.fastAttackFactor, sampleRate);
        mediumAttackCoef = timeCoefficient (a, sampleRate);
        slowAttackCoef = timeCoefficient (a * times.slowAttackFactor, sampleRate);
        fastReleaseCoef = timeCoefficient (r * times.fastReleaseFactor, sampleRate);
        mediumReleaseTarget = timeCoefficient (r, sampleRate);
        slowReleaseCoef = timeCoefficient (r * times.slowReleaseFactor, sampleRate);
        averageCoef = timeCoefficient (times.averagingMs, sampleRate);
        slowWeightTarget = times.slowWeight;

        // Only the first configure after a reset jumps. Every process form clears the flag, so
        // once audio runs, a change of release or slow weight glides at glideCoef instead of
        // stepping.
        if (snapOnConfigure)
        {
            mediumReleaseCoef = mediumReleaseTarget;
            slowWeightInUse = slowWeightTarget;
            snapOnConfigure = false;
        }
    }

    void ProgramEnvelope::setReleaseTarget (double releaseMs, double slowWeight) noexcept
    {
        // The coefficient is built directly, with a floor of 0.01 ms. For example, 100 ms at 48
        // kHz gives exp (-1 / 4800), about 0.999792. Only targets change, and a later configure
        // overwrites mediumReleaseTarget from times.releaseMs.
        mediumReleaseTarget = std::exp (-1.0 / (sampleRate * std::max (releaseMs, 0.01) * 0.001));
        slowWeightTarget = slowWeight;
    }

    double ProgramEnvelope::process (double r) noexcept
    {
        snapOnConfigure = false;
        // Once a glide has arrived, follow() returns the target to the bit: only step while moving.
        if (mediumReleaseCoef != mediumReleaseTarget)
            mediumReleaseCoef = follow (mediumReleaseCoef, mediumReleaseTarget, glideCoef);
        if (slowWeightInUse != slowWeightTarget)
            slowWeightInUse = follow (slowWeightInUse, slowWeightTarget, glideCoef);

        // The attack coefficient is used while the input is above the follower and the release
        // coefficient otherwise; the medium follower uses the gliding release.
        fast = follow (fast, r, r > fast ? fastAttackCoef : fastReleaseCoef);
        medium = follow (medium, r, r > medium ? mediumAttackCoef : mediumReleaseCoef);
        slow = follow (slow, r, r > slow ? slowAttackCoef : slowReleaseCoef);
        average = follow (average, r, averageCoef);

        // The level average moves the blend from 20/60/20 (quiet) towards
        // 0 / (1 - slowWeight) / slowWeight (loud).
        const double b = fastTanh (4.0 * average);
        // By construction the three weights always sum to 1. With b = 0 they are 0.2, 0.6 and 0.2;
        // with b = 1 they are 0, 1 - slowWeight and slowWeight.
        const double wSlow = (slowWeightInUse - 0.2) * b + 0.2;
        const double wFast = (1.0 - b) * 0.2;
        const double wMedium = 1.0 - wFast - wSlow;
        return wFast * fast + wMedium * medium + wSlow * slow;
    }

    void ProgramEnvelope::processBlock (const double* r, double* out, int n, const VectorKernels& kernels) noexcept
    {
        // The followers run scalar and record each sample's states and slow weight; envelopeBlend
        // then applies the weighting over the whole block. n must not exceed kVectorBlock, and the
        // tails are cleared so the kernel's padded reads see defined values.
        constexpr int size = kVectorBlock + kVectorPadding;
        alignas (64) double fasts[size], mediums[size], slows[size], averages[size], weights[size];
        for (double* a : { fasts, mediums, slows, averages, weights })
            clearKernelTail (a, n);

        snapOnConfigure = false;
        for (int i = 0; i < n; ++i)
        {
            if (mediumReleaseCoef != mediumReleaseTarget)
                mediumReleaseCoef = follow (mediumReleaseCoef, mediumReleaseTarget, glideCoef);
            if (slowWeightInUse != slowWeightTarget)
                slowWeightInUse = follow (slowWeightInUse, slowWeightTarget, glideCoef);

            const double x = r[i];
            fast = follow (fast, x, x > fast ? fastAttackCoef : fastReleaseCoef);
            medium = follow (medium, x, x > medium ? mediumAttackCoef : mediumReleaseCoef);
            slow = follow (slow, x, x > slow ? slowAttackCoef : slowReleaseCoef);
            average = follow (average, x, averageCoef);
            fasts[i] = fast;
            mediums[i] = medium;
            slows[i] = slow;
            averages[i] = average;
            weights[i] = slowWeightInUse;
        }
        kernels.envelopeBlend (fasts, mediums, slows, averages, weights, out, n);
    }

    template <int pairs>
    void ProgramEnvelope::processBlockLanes (ProgramEnvelope* const* e, const double* const* in, double* const* out, int n,
                                             const VectorKernels& kernels) noexcept
    {
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // Envelopes 2j and 2j + 1 share a register (lanes 0 and 1) through the followers; their values
            // are kept interleaved (sample i of the pair at 2i and 2i + 1), so one store keeps a pair's
            // value and the blend runs over the pair's 2n values in one pass.
            constexpr int size = 2 * kVectorBlock + kVectorPadding;
            // e, in and out each hold 2 * pairs entries, taken two at a time as the lanes of one
            // register.
            constexpr auto numPairs = (size_t) pairs;
            alignas (64) double fasts[numPairs][size], mediums[numPairs][size], slows[numPairs][size], averages[numPairs][size],
                weights[numPairs][size], blended[numPairs][size];
            // Tails are cleared over 2n because each array holds a pair's values interleaved.
            for (size_t j = 0; j < numPairs; ++j)
                for (double* a : { fasts[j], mediums[j], slows[j], averages[j], weights[j] })
                    clearKernelTail (a, 2 * n);

            // Each lane does exactly the scalar follower's operations; the attack / release choice is a compare
            // and a select. The medium release and slow weight glides step every sample: once arrived, a step
            // returns the target to the bit, as the scalar form's skipped step does.
            using E = ProgramEnvelope;
            const auto lanes = [&] (int j) { return LanePair<E> { *e[2 * j], *e[2 * j + 1] }; };

            Double2 fastAttack[numPairs], fastRelease[numPairs], mediumAttack[numPairs], slowAttack[numPairs],
                slowRelease[numPairs];
            Double2 averageCoef[numPairs], glide[numPairs], releaseTarget[numPairs], weightTarget[numPairs];
            Double2 fast[numPairs], medium[numPairs], slow[numPairs], average[numPairs], release[numPairs], weight[numPairs];
            for (int j = 0; j < pairs; ++j)
            {
                const auto pair = lanes (j);
                fastAttack[j] = pair.load (&E::fastAttackCoef);
                fastRelease[j] = pair.load (&E::fastReleaseCoef);
                mediumAttack[j] = pair.load (&E::mediumAttackCoef);
                slowAttack[j] = pair.load (&E::slowAttackCoef);
                slowRelease[j] = pair.load (&E::slowReleaseCoef);
                averageCoef[j] = pair.load (&E::averageCoef);
                glide[j] = pair.load (&E::glideCoef);
                releaseTarget[j] = pair.load (&E::mediumReleaseTarget);
                weightTarget[j] = pair.load (&E::slowWeightTarget);
                fast[j] = pair.load (&E::fast);
                medium[j] = pair.load (&E::medium);
                slow[j] = pair.load (&E::slow);
                average[j] = pair.load (&E::average);
                release[j] = pair.load (&E::mediumReleaseCoef);
                weight[j] = pair.load (&E::slowWeightInUse);
            }

            for (int i = 0; i < n; ++i)
            {
                for (int j = 0; j < pairs; ++j)
                {
                    // Steps every sample without the scalar compare. This gives the same result
                    // because follow returns the target exactly once a glide has arrived.
                    release[j] = follow (release[j], releaseTarget[j], glide[j]);
                    weight[j] = follow (weight[j], weightTarget[j], glide[j]);

                    const Double2 x (in[2 * j][i], in[2 * j + 1][i]);
                    fast[j] = follow (fast[j], x, selectGreater (x, fast[j], fastAttack[j], fastRelease[j]));
                    medium[j] = follow (medium[j], x, selectGreater (x, medium[j], mediumAttack[j], release[j]));
                    slow[j] = follow (slow[j], x, selectGreater (x, slow[j], slowAttack[j], slowRelease[j]));
                    average[j] = follow (average[j], x, averageCoef[j]);

                    // Storing at 2i writes both lanes, keeping the pair interleaved for the single
                    // blend pass.
                    fast[j].store (fasts[j] + 2 * i);
                    medium[j].store (mediums[j] + 2 * i);
                    slow[j].store (slows[j] + 2 * i);
                    average[j].store (averages[j] + 2 * i);
                    weight[j].store (weights[j] + 2 * i);
                }
            }

            for (int j = 0; j < pairs; ++j)
            {
                const auto pair = lanes (j);
                pair.store (&E::fast, fast[j]);
                pair.store (&E::medium, medium[j]);
                pair.store (&E::slow, slow[j]);
                pair.store (&E::average, average[j]);
                pair.store (&E::mediumReleaseCoef, release[j]);
                pair.store (&E::slowWeightInUse, weight[j]);
                // The snap flags are cleared, as the scalar process does.
                e[2 * j]->snapOnConfigure = e[2 * j + 1]->snapOnConfigure = false;

                // Blends the pair's 2n interleaved values in one call, then splits even indices to
                // the first envelope's output and odd indices to the second's.
                kernels.envelopeBlend (fasts[j], mediums[j], slows[j], averages[j], weights[j], blended[j], 2 * n);
                for (int i = 0; i < n; ++i)
                {
                    out[2 * j][i] = blended[j][2 * i];
                    out[2 * j + 1][i] = blended[j][2 * i + 1];
                }
            }
        };
        runOnPath (kernels, loop);
    }

    //==============================================================================
    void ChannelDetector::prepare (double rate) noexcept
    {
        // One prefilter feeds the two half-wave envelopes, and configure gives both envelopes the
        // same times.
        prefilter.prepare (rate);
        positive.prepare (rate);
        negative.prepare (rate);
    }

    void ChannelDetector::reset() noexcept
    {
        prefilter.reset();
        positive.reset();
        negative.reset();
    }

    void ChannelDetector::configure (const PrefilterSettings& prefilterSettings, const EnvelopeTimes& times) noexcept
    {
        prefilter.configure (prefilterSettings);
        positive.configure (times);
        negative.configure (times);
    }

    DetectorLevels ChannelDetector::process (double x) noexcept
    {
        const auto rectified = prefilter.process (x);
        return { positive.process (rectified.positive), negative.process (rectified.negative) };
    }

    void ChannelDetector::processBlock (const double* in, double* positiveOut, double* negativeOut, int n,
                                        const VectorKernels& kernels) noexcept
    {
        constexpr int size = kVectorBlock + kVectorPadding;
        alignas (64) double up[size], down[size]; // read by the envelopes' sample loops only
        prefilter.processBlock (in, up, down, n, kernels);
        ProgramEnvelope* envelopes[2] = { &positive, &negative };
        const double* rectified[2] = { up, down };
        double* levels[2] = { positiveOut, negativeOut };
        // The channel's positive and negative envelopes form the single lane pair.
        ProgramEnvelope::processBlockLanes<1> (envelopes, rectified, levels, n, kernels);
    }

    void ChannelDetector::processBlockPair (ChannelDetector& first, ChannelDetector& second, const double* const* in,
                                            double* const* positiveOut, double* const* negativeOut, int n,
                                            const VectorKernels& kernels) noexcept
    {
        constexpr int size = kVectorBlock + kVectorPadding;
        alignas (64) double up[2][size], down[2][size]; // read by the envelopes' sample loops only

        double* const ups[2] = { up[0], up[1] };
        double* const downs[2] = { down[0], down[1] };
        DetectorPrefilter::processBlockPair (first.prefilter, second.prefilter, in, ups, downs, n, kernels);

        // The order puts the first channel's half-waves in pair 0 and the second's in pair 1. It
        // must match rectified and levels entry for entry.
        ProgramEnvelope* envelopes[4] = { &first.positive, &first.negative, &second.positive, &second.negative };
        const double* rectified[4] = { up[0], down[0], up[1], down[1] };
        double* levels[4] = { positiveOut[0], negativeOut[0], positiveOut[1], negativeOut[1] };
        ProgramEnvelope::processBlockLanes<2> (envelopes, rectified, levels, n, kernels);
    }

    //==============================================================================
    void TransientDetector::prepare (double rate) noexcept
    {
        const double r = usableRate (rate);
        // Scaling by rate / 192000 makes a given rise per second count the same at every rate: at
        // 48 kHz a per-sample change of 0.4 counts as 0.1. slewCoef is a 1 ms one-pole.
        slewScale = r / 192000.0;
        slewCoef = std::exp (-1.0 / (0.001 * r));
        reset();
    }

    void TransientDetector::reset() noexcept
    {
        previous = 0.0;
        smoothed = 0.0;
    }

    double TransientDetector::process (double x) noexcept
    {
        // The scaled slew is smoothed, then shaped by fastTanh of ten times the smoothed value.
        const double d = std::abs (x - previous) * slewScale;
        previous = x;
        smoothed = follow (smoothed, d, slewCoef);
        return fastTanh (10.0 * smoothed);
    }

    void TransientDetector::processBlock (const double* in, double* out, int n, const VectorKernels& kernels) noexcept
    {
        // Zero-initialised so that the kernel's reads past n see defined values.
        alignas (64) double smoothedSlew[kVectorBlock + kVectorPadding] {};
        for (int i = 0; i < n; ++i)
        {
            const double d = std::abs (in[i] - previous) * slewScale;
            previous = in[i];
            smoothed = follow (smoothed, d, slewCoef);
            smoothedSlew[i] = smoothed;
        }
        kernels.scaledTanh (smoothedSlew, 10.0, out, n);
    }

    void TransientDetector::processBlockPair (TransientDetector& first, TransientDetector& second, const double* const* in,
                                              double* const* out, int n, const VectorKernels& kernels) noexcept
    {
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // Channel 0 in the first lane, channel 1 in the second: process()'s follower, lane-wise.
            using T = TransientDetector;
            const LanePair<T> pair { first, second };
            Double2 previous = pair.load (&T::previous), smoothed = pair.load (&T::smoothed);
            const Double2 slewScale = pair.load (&T::slewScale), slewCoef = pair.load (&T::slewCoef);
            alignas (64) double smoothedSlew[2][kVectorBlock + kVectorPadding] {};
            for (int i = 0; i < n; ++i)
            {
                const Double2 x (in[0][i], in[1][i]);
                const Double2 d = abs (x - previous) * slewScale;
                previous = x;
                // follow written out lane-wise.
                smoothed = (smoothed - d) * slewCoef + d;
                storeLanes (smoothedSlew, i, smoothed);
            }
            pair.store (&T::previous, previous);
            pair.store (&T::smoothed, smoothed);
            kernels.scaledTanh (smoothedSlew[0], 10.0, out[0], n);
            kernels.scaledTanh (smoothedSlew[1], 10.0, out[1], n);
        };
        runOnPath (kernels, loop);
    }

    //==============================================================================
    void AutoRelease::prepare (double rate) noexcept
    {
        sampleRate = usableRate (rate);
        peakAttackCoef = timeCoefficient (1.0, sampleRate);
        peakReleaseCoef = timeCoefficient (50.0, sampleRate);
        meanSquareCoef = timeCoefficient (30.0, sampleRate);
        fastAverageCoef = frequencyCoefficient (200.0, sampleRate);
        levelAverageCoef = timeCoefficient (120.0, sampleRate);
        grAverageCoef = timeCoefficient (400.0, sampleRate);
        // Reapplies the stored settings so updateCoef, which depends on the rate, is rebuilt
        // before reset.
        configure ({ minMs, maxMs, smoothingMs, baseWeight });
        reset();
    }

    void AutoRelease::reset() noexcept
    {
        peak = meanSquare = fastAverage = levelAverage = grAverage = grNow = 0.0;
        restartOutputs();
        restartOnConfigure = true;
    }

    void AutoRelease::restartOutputs() noexcept
    {
        // Outputs restart at the arithmetic midpoint of the release range and at the base weight.
        releaseMsSmoothed = 0.5 * (minMs + maxMs);
        weightSmoothed = baseWeight;
    }

    void AutoRelease::configure (const AutoReleaseSettings& settings) noexcept
    {
        minMs = settings.minMs;
        maxMs = settings.maxMs;
        smoothingMs = settings.smoothingMs;
        baseWeight = settings.baseWeight;
        // The bounds are floored at 1 ms before the logarithm; pickRelease interpolates the
        // release between them in the log domain.
        logMin = std::log (std::max (minMs, 1.0));
        logMax = std::log (std::max (maxMs, 1.0));
        // The control is updated once per 32 samples, so its one-pole runs at rate / 32.
        updateCoef = std::pow (timeCoefficient (smoothingMs, sampleRate), 32.0);

        if (restartOnConfigure)
        {
            restartOutputs();
            restartOnConfigure = false;
        }
    }

    void AutoRelease::process (double x, double grNowDb, ProgramEnvelope& positive, ProgramEnvelope& negative) noexcept
    {
        // Once processing starts, a later configure leaves the smoothed outputs where they are.
        restartOnConfigure = false;
        const double magnitude = std::abs (x);
        peak = follow (peak, magnitude, magnitude > peak ? peakAttackCoef : peakReleaseCoef);
        meanSquare = follow (meanSquare, x * x, meanSquareCoef);
        fastAverage = follow (fastAverage, magnitude, fastAverageCoef);
        levelAverage = follow (levelAverage, fastAverage, levelAverageCoef);
        grAverage = follow (grAverage, grNowDb, grAverageCoef);
        grNow = grNowDb;

        // Every sample updates the statistics, but the release is chosen only when the count
        // before incrementing is a multiple of 32.
        if (counter++ % 32u != 0u)
            return;

        pickRelease (positive, negative);
    }

    void AutoRelease::pickRelease (ProgramEnvelope& positive, ProgramEnvelope& negative) noexcept
    {
        // Crest is peak over RMS, mapped so that 1.5 gives 0 and 5.5 gives 1. For example, a peak
        // of 0.7 over an RMS of 0.2 is 3.5, which gives 0.5.
        const double crest = std::clamp ((peak / (std::sqrt (meanSquare + 1.0e-12) + 1.0e-9) - 1.5) * 0.25, 0.0, 1.0);
        const double level = std::clamp (4.0 * levelAverage, 0.0, 1.0);
        // The current reduction saturates at 6 dB and the 400 ms average at 4 dB.
        const double gNow = std::clamp (grNow / 6.0, 0.0, 1.0);
        const double gSlow = std::clamp (0.25 * grAverage, 0.0, 1.0);
        // More level and sustained reduction raise w, toward longer releases; high crest and
        // little current reduction lower it. Loud and compressed (level 1, gNow 1, gSlow 1, crest
        // 0) gives 1.35, clamped to 1. Silence with no crest gives 0.15.
        const double w = std::clamp (0.5 + 0.4 * level + 0.45 * gNow * gSlow - 0.55 * crest - 0.35 * (1.0 - gNow), 0.0, 1.0);

        // w = 0 gives the floored minimum, w = 1 the floored maximum, and w = 0.5 their geometric
        // mean: 50 and 800 ms give 200 ms.
        const double releaseMs = std::exp (logMin + (logMax - logMin) * w);
        const double weight = baseWeight + grWeight * gNow * gSlow;

        // Smoothed at the control rate with updateCoef, so the result moves by 32 samples' worth
        // of smoothing per update.
        releaseMsSmoothed = follow (releaseMsSmoothed, releaseMs, updateCoef);
        weightSmoothed = follow (weightSmoothed, weight, updateCoef);

        // Both half-wave envelopes get the same targets, and each glides toward them in its own
        // process.
        positive.setReleaseTarget (releaseMsSmoothed, weightSmoothed);
        negative.setReleaseTarget (releaseMsSmoothed, weightSmoothed);
    }

    void AutoRelease::processBlockPair (AutoRelease& first, AutoRelease& second, const double* const* x,
                                        const double* const* grNowDb, ProgramEnvelope* const* envelopes, int n,
                                        const VectorKernels& kernels) noexcept
    {
        // The lane form steps one shared counter, so it needs both counters equal. Otherwise each
        // channel runs its scalar process per sample, touching only its own two envelopes.
        if (first.counter != second.counter)
        {
            for (int i = 0; i < n; ++i)
            {
                first.process (x[0][i], grNowDb[0][i], *envelopes[0], *envelopes[1]);
                second.process (x[1][i], grNowDb[1][i], *envelopes[2], *envelopes[3]);
            }
            return;
        }

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // process(), lane-wise: channel 0 in the first lane, channel 1 in the second.
            using A = AutoRelease;
            const LanePair<A> pair { first, second };
            Double2 peak = pair.load (&A::peak), meanSquare = pair.load (&A::meanSquare);
            Double2 fastAverage = pair.load (&A::fastAverage), levelAverage = pair.load (&A::levelAverage);
            Double2 grAverage = pair.load (&A::grAverage);
            const Double2 peakAttack = pair.load (&A::peakAttackCoef), peakRelease = pair.load (&A::peakReleaseCoef);
            const Double2 meanSquareCoef = pair.load (&A::meanSquareCoef), fastAverageCoef = pair.load (&A::fastAverageCoef);
            const Double2 levelAverageCoef = pair.load (&A::levelAverageCoef), grAverageCoef = pair.load (&A::grAverageCoef);

            // Cleared as the scalar process does.
            first.restartOnConfigure = second.restartOnConfigure = false;
            for (int i = 0; i < n; ++i)
            {
                const Double2 value (x[0][i], x[1][i]);
                const Double2 gr (grNowDb[0][i], grNowDb[1][i]);
                const Double2 magnitude = abs (value);
                peak = follow (peak, magnitude, selectGreater (magnitude, peak, peakAttack, peakRelease));
                meanSquare = follow (meanSquare, value * value, meanSquareCoef);
                fastAverage = follow (fastAverage, magnitude, fastAverageCoef);
                levelAverage = follow (levelAverage, fastAverage, levelAverageCoef);
                grAverage = follow (grAverage, gr, grAverageCoef);

                // pickRelease reads the members, so the lane values it needs are written out
                // first. fastAverage is not written here because pickRelease does not read it.
                if (first.counter++ % 32u == 0u)
                {
                    pair.store (&A::peak, peak);
                    pair.store (&A::meanSquare, meanSquare);
                    pair.store (&A::levelAverage, levelAverage);
                    pair.store (&A::grAverage, grAverage);
                    pair.store (&A::grNow, gr);
                    first.pickRelease (*envelopes[0], *envelopes[1]);
                    second.pickRelease (*envelopes[2], *envelopes[3]);
                }
            }
            // Only the first counter was stepped in the loop, so the second is matched to it to
            // keep the pair in step.
            second.counter = first.counter;
            pair.store (&A::peak, peak);
            pair.store (&A::meanSquare, meanSquare);
            pair.store (&A::fastAverage, fastAverage);
            pair.store (&A::levelAverage, levelAverage);
            pair.store (&A::grAverage, grAverage);
            // grNow takes the last sample's reduction; with n = 0 there is no sample, and the old
            // value stays.
            if (n > 0)
                pair.store (&A::grNow, Double2 (grNowDb[0][n - 1], grNowDb[1][n - 1]));
        };
        runOnPath (kernels, loop);
    }
} // namespace dsp
