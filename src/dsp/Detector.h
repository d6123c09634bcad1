#pragma once

#include "CodePaths.h"
#include "FastMath.h"

namespace dsp
{
    struct VectorKernels;

    /** A pair of half-wave values: rectified samples or envelope levels (linear). */
    struct DetectorLevels
    {
        double positive = 0.0;
        double negative = 0.0;
    };

    /** Envelope timing after the mode factors have been applied (ms at any rate). */
    struct EnvelopeTimes
    {
        double attackMs = 1.0; // medium attack A
        double fastAttackFactor = 0.2;
        double slowAttackFactor = 3.0;
        double releaseMs = 300.0; // medium release R
        double fastReleaseFactor = 0.3;
        double slowReleaseFactor = 4.0;
        double averagingMs = 1500.0;
        double slowWeight = 0.65; // slow share at high level, mode factor applied
    };

    struct PrefilterSettings
    {
        double highPassHz = 45.0;
        double rectifierSoftness = 0.0002;
        double emphasisAmount = 0.0;
        double emphasisHz = 1500.0;
    };

    struct AutoReleaseSettings
    {
        double minMs = 60.0;
        double maxMs = 700.0;
        double smoothingMs = 100.0;
        double baseWeight = 0.65; // the envelopes' slow weight
    };

    //==============================================================================
    /** High-frequency emphasis, one-pole high-pass and two soft half-wave rectifiers:
        r = sqrt(max(+-h, 0)^2 + eps) - sqrt(eps), so a silent or DC input gives exactly 0. */
    class DetectorPrefilter
    {
    public:
        void prepare (double sampleRate) noexcept;
        void reset() noexcept;
        void configure (const PrefilterSettings& settings) noexcept;

        /** Returns the two rectified half-waves of one sample. */
        DetectorLevels process (double x) noexcept;

        /** process() over n samples. */
        void processBlock (const double* in, double* positive, double* negative, int n) noexcept;

        /** processBlock with the two half-waves side by side in the lanes of one register, both rectified
            (no branch on the sign), compiled for the kernels' path. */
        void processBlock (const double* in, double* positive, double* negative, int n, const VectorKernels& kernels) noexcept;

        /** processBlock of two channels' pre-filters, side by side in the lanes of one register. */
        static void processBlockPair (DetectorPrefilter& first, DetectorPrefilter& second, const double* const* in,
                                      double* const* positive, double* const* negative, int n,
                                      const VectorKernels& kernels) noexcept;

        double getHighPassHz() const noexcept { return highPassHz; }
        double getSoftness() const noexcept { return softness; }
        double getEmphasisAmount() const noexcept { return emphasisAmount; }
        double getEmphasisHz() const noexcept { return emphasisHz; }

    private:
        friend struct DetectorPairStep;
        void updateCoefficients() noexcept;

        double sampleRate = 48000.0;
        double highPassState = 0.0, highPassCoef = 0.0, highPassHz = 45.0;
        double softness = 0.0002, softnessRoot = 0.0;
        double emphasisAmount = 0.0, emphasisHz = 1500.0, emphasisCoef = 0.0, emphasisState = 0.0;
    };

    //==============================================================================
    /** Three attack/release followers (fast, medium, slow) blended by a level average:
        quiet material is tracked 20/60/20, loud material moves the slow share towards
        the slow weight. The medium release and the slow weight glide to new targets
        with a 3 ms time constant so that profile changes do not click. */
    class ProgramEnvelope
    {
    public:
        void prepare (double sampleRate) noexcept;

        /** Clears the four states; the medium release and slow weight jump to their targets. */
        void reset() noexcept;

        /** Recomputes the coefficients. The first call after prepare() or reset() also
            sets the gliding values straight to their targets; later calls glide. */
        void configure (const EnvelopeTimes& times) noexcept;

        /** New targets for the medium release and the slow weight (automatic release). */
        void setReleaseTarget (double releaseMs, double slowWeight) noexcept;

        /** One rectified sample in, the blended level out. */
        double process (double rectified) noexcept;

        /** process() over n <= kVectorBlock samples: the followers sample by sample, the blend as a
            vector pass. */
        void processBlock (const double* rectified, double* out, int n, const VectorKernels& kernels) noexcept;

        /** processBlock of 2 * pairs envelopes (each channel's positive and negative half-waves) in one
            loop, their followers side by side in the lanes of SSE2 registers: the attack / release choice
            becomes a compare and a blend instead of a branch per follower, and the envelopes' recurrences
            overlap instead of running one after the other. */
        template <int pairs>
        static void processBlockLanes (ProgramEnvelope* const* envelopes, const double* const* in, double* const* out, int n,
                                       const VectorKernels& kernels) noexcept;

        double getSampleRate() const noexcept { return sampleRate; }
        double getFastAttackCoef() const noexcept { return fastAttackCoef; }
        double getMediumAttackCoef() const noexcept { return mediumAttackCoef; }
        double getSlowAttackCoef() const noexcept { return slowAttackCoef; }
        double getFastReleaseCoef() const noexcept { return fastReleaseCoef; }
        double getMediumReleaseCoef() const noexcept { return mediumReleaseCoef; }
        double getMediumReleaseTarget() const noexcept { return mediumReleaseTarget; }
        double getSlowReleaseCoef() const noexcept { return slowReleaseCoef; }
        double getAverageCoef() const noexcept { return averageCoef; }
        double getSlowWeightInUse() const noexcept { return slowWeightInUse; }
        double getSlowWeightTarget() const noexcept { return slowWeightTarget; }

    private:
        friend struct DetectorPairStep;
        double sampleRate = 48000.0;
        EnvelopeTimes times;
        double fast = 0.0, medium = 0.0, slow = 0.0, average = 0.0;
        double fastAttackCoef = 0.0, mediumAttackCoef = 0.0, slowAttackCoef = 0.0;
        double fastReleaseCoef = 0.0, mediumReleaseCoef = 0.0, slowReleaseCoef = 0.0;
        double averageCoef = 0.0, glideCoef = 0.0;
        double slowWeightInUse = 0.0;
        double mediumReleaseTarget = 0.0, slowWeightTarget = 0.0;
        bool snapOnConfigure = true;
    };

    //==============================================================================
    /** Pre-filter plus the positive and negative envelopes of one channel. */
    struct ChannelDetector
    {
        DetectorPrefilter prefilter;
        ProgramEnvelope positive, negative;

        void prepare (double sampleRate) noexcept;
        void reset() noexcept;
        void configure (const PrefilterSettings& prefilterSettings, const EnvelopeTimes& times) noexcept;

        /** Sidechain-EQ output in, the two half-wave levels out. */
        DetectorLevels process (double x) noexcept;

        /** process() over n <= kVectorBlock samples. */
        void processBlock (const double* in, double* positive, double* negative, int n, const VectorKernels& kernels) noexcept;

        /** processBlock of two channels' detectors in one pass. */
        static void processBlockPair (ChannelDetector& first, ChannelDetector& second, const double* const* in,
                                      double* const* positive, double* const* negative, int n,
                                      const VectorKernels& kernels) noexcept;
    };

    //==============================================================================
    /** Two channels' detectors one sample at a time, for loops that cannot run them over a block (feedback
        detection): between load() and store() the states live in registers, the two channels' pre-filters
        side by side and the four envelopes' followers in two registers (the positive half-waves of both
        channels in one, the negative in the other), so the attack / release choices are compares and
        blends. Each lane does exactly the arithmetic of ChannelDetector::process(). Both channels must have
        the emphasis on or both off (sameEmphasis()). */
    struct DetectorPairStep
    {
        struct Envelopes
        {
            Double2 fastAttack, fastRelease, mediumAttack, slowAttack, slowRelease, averageCoef, glide;
            Double2 releaseTarget, weightTarget;
            Double2 fast, medium, slow, average, release, weight;
        };

        Double2 highPassState, highPassCoef, softness, softnessRoot, emphasisAmount, emphasisCoef, emphasisState;
        bool emphasis = false;
        Envelopes positive, negative;

        static bool sameEmphasis (const ChannelDetector& first, const ChannelDetector& second) noexcept
        {
            return (first.prefilter.emphasisAmount > 0.0) == (second.prefilter.emphasisAmount > 0.0);
        }

        TARNWICK_LOOP_BODY void load (const ChannelDetector& first, const ChannelDetector& second) noexcept
        {
            const auto pre = [&] (double DetectorPrefilter::*m) { return Double2 (first.prefilter.*m, second.prefilter.*m); };
            highPassState = pre (&DetectorPrefilter::highPassState);
            highPassCoef = pre (&DetectorPrefilter::highPassCoef);
            softness = pre (&DetectorPrefilter::softness);
            softnessRoot = pre (&DetectorPrefilter::softnessRoot);
            emphasisAmount = pre (&DetectorPrefilter::emphasisAmount);
            emphasisCoef = pre (&DetectorPrefilter::emphasisCoef);
            emphasisState = pre (&DetectorPrefilter::emphasisState);
            emphasis = first.prefilter.emphasisAmount > 0.0;
            loadEnvelopes (positive, first.positive, second.positive);
            loadEnvelopes (negative, first.negative, second.negative);
        }

        TARNWICK_LOOP_BODY void store (ChannelDetector& first, ChannelDetector& second) const noexcept
        {
            first.prefilter.highPassState = highPassState.first();
            second.prefilter.highPassState = highPassState.second();
            first.prefilter.emphasisState = emphasisState.first();
            second.prefilter.emphasisState = emphasisState.second();
            storeEnvelopes (positive, first.positive, second.positive);
            storeEnvelopes (negative, first.negative, second.negative);
        }

        /** The envelopes' release and weight targets again (after the automatic release set new ones). */
        TARNWICK_LOOP_BODY void reloadTargets (const ChannelDetector& first, const ChannelDetector& second) noexcept
        {
            positive.releaseTarget = Double2 (first.positive.mediumReleaseTarget, second.positive.mediumReleaseTarget);
            positive.weightTarget = Double2 (first.positive.slowWeightTarget, second.positive.slowWeightTarget);
            negative.releaseTarget = Double2 (first.negative.mediumReleaseTarget, second.negative.mediumReleaseTarget);
            negative.weightTarget = Double2 (first.negative.slowWeightTarget, second.negative.slowWeightTarget);
        }

        /** The EQ output of both channels in, the half-wave levels of both out. */
        TARNWICK_LOOP_BODY void process (Double2 x, Double2& positiveLevel, Double2& negativeLevel) noexcept
        {
            const Double2 one = Double2::broadcast (1.0);
            if (emphasis)
            {
                emphasisState = (one - emphasisCoef) * x + emphasisCoef * emphasisState;
                x = x + emphasisAmount * (x - emphasisState);
            }
            const Double2 h = x - highPassState;
            highPassState = (one - highPassCoef) * x + highPassCoef * highPassState;

            // Both half-waves rectified: the idle one gives sqrt (0 + eps) - sqrt (eps), exactly 0.
            const Double2 zero;
            const Double2 up = max (h, zero);
            const Double2 down = max (zero - h, zero);
            positiveLevel = follow (positive, sqrt (up * up + softness) - softnessRoot);
            negativeLevel = follow (negative, sqrt (down * down + softness) - softnessRoot);
        }

    private:
        static TARNWICK_LOOP_BODY Double2 step (Double2 state, Double2 input, Double2 coef) noexcept
        {
            return (state - input) * coef + input;
        }

        static TARNWICK_LOOP_BODY Double2 follow (Envelopes& e, Double2 x) noexcept
        {
            // Once a glide has arrived, a step returns the target to the bit, as the skipped step of process().
            e.release = step (e.release, e.releaseTarget, e.glide);
            e.weight = step (e.weight, e.weightTarget, e.glide);
            e.fast = step (e.fast, x, selectGreater (x, e.fast, e.fastAttack, e.fastRelease));
            e.medium = step (e.medium, x, selectGreater (x, e.medium, e.mediumAttack, e.release));
            e.slow = step (e.slow, x, selectGreater (x, e.slow, e.slowAttack, e.slowRelease));
            e.average = step (e.average, x, e.averageCoef);

            const Double2 fifth = Double2::broadcast (0.2);
            const Double2 one = Double2::broadcast (1.0);
            const Double2 b = fastTanh (Double2::broadcast (4.0) * e.average);
            const Double2 wSlow = (e.weight - fifth) * b + fifth;
            const Double2 wFast = (one - b) * fifth;
            const Double2 wMedium = one - wFast - wSlow;
            return wFast * e.fast + wMedium * e.medium + wSlow * e.slow;
        }

        static TARNWICK_LOOP_BODY void loadEnvelopes (Envelopes& e, const ProgramEnvelope& a, const ProgramEnvelope& b) noexcept
        {
            const auto pair = [&] (double ProgramEnvelope::*m) { return Double2 (a.*m, b.*m); };
            e.fastAttack = pair (&ProgramEnvelope::fastAttackCoef);
            e.fastRelease = pair (&ProgramEnvelope::fastReleaseCoef);
            e.mediumAttack = pair (&ProgramEnvelope::mediumAttackCoef);
            e.slowAttack = pair (&ProgramEnvelope::slowAttackCoef);
            e.slowRelease = pair (&ProgramEnvelope::slowReleaseCoef);
            e.averageCoef = pair (&ProgramEnvelope::averageCoef);
            e.glide = pair (&ProgramEnvelope::glideCoef);
            e.releaseTarget = pair (&ProgramEnvelope::mediumReleaseTarget);
            e.weightTarget = pair (&ProgramEnvelope::slowWeightTarget);
            e.fast = pair (&ProgramEnvelope::fast);
            e.medium = pair (&ProgramEnvelope::medium);
            e.slow = pair (&ProgramEnvelope::slow);
            e.average = pair (&ProgramEnvelope::average);
            e.release = pair (&ProgramEnvelope::mediumReleaseCoef);
            e.weight = pair (&ProgramEnvelope::slowWeightInUse);
        }

        static TARNWICK_LOOP_BODY void storeEnvelopes (const Envelopes& e, ProgramEnvelope& a, ProgramEnvelope& b) noexcept
        {
            a.fast = e.fast.first();
            b.fast = e.fast.second();
            a.medium = e.medium.first();
            b.medium = e.medium.second();
            a.slow = e.slow.first();
            b.slow = e.slow.second();
            a.average = e.average.first();
            b.average = e.average.second();
            a.mediumReleaseCoef = e.release.first();
            b.mediumReleaseCoef = e.release.second();
            a.slowWeightInUse = e.weight.first();
            b.slowWeightInUse = e.weight.second();
            a.snapOnConfigure = b.snapOnConfigure = false;
        }
    };

    //==============================================================================
    /** Slew-based transient measure in [0, 1]: tanh(10 * smoothed |dx|), with |dx| scaled
        to its size at 192 kHz and smoothed over 1 ms. */
    class TransientDetector
    {
    public:
        void prepare (double sampleRate) noexcept;
        void reset() noexcept;
        double process (double x) noexcept;

        /** process() over n <= kVectorBlock samples (the tanh as a vector pass). */
        void processBlock (const double* in, double* out, int n, const VectorKernels& kernels) noexcept;

        /** processBlock of two channels' detectors with their followers in one loop. */
        static void processBlockPair (TransientDetector& first, TransientDetector& second, const double* const* in,
                                      double* const* out, int n, const VectorKernels& kernels) noexcept;

    private:
        double slewScale = 1.0, slewCoef = 0.0;
        double previous = 0.0, smoothed = 0.0;
    };

    //==============================================================================
    /** Automatic release: every 32 of its own samples it picks a release time between
        minMs and maxMs (geometrically) from crest factor, level and gain reduction, and a
        slow-envelope weight, and hands both, smoothed, to the channel's envelopes. */
    class AutoRelease
    {
    public:
        void prepare (double sampleRate) noexcept;

        /** Clears the analyser states and restarts the outputs from the middle of the range.
            The 32-sample counter is deliberately kept. */
        void reset() noexcept;

        /** The first call after prepare() or reset() also restarts the outputs. */
        void configure (const AutoReleaseSettings& settings) noexcept;

        /** x: the channel's drive-stage output; grNow: the larger slew-limited reduction (dB). */
        void process (double x, double grNow, ProgramEnvelope& positive, ProgramEnvelope& negative) noexcept;

        /** process() over n samples of two channels, their analysers side by side in the lanes of one
            register; each channel's release goes to its own envelopes. */
        static void processBlockPair (AutoRelease& first, AutoRelease& second, const double* const* x,
                                      const double* const* grNowDb, ProgramEnvelope* const* envelopes, int n,
                                      const VectorKernels& kernels) noexcept;

        /** How many process() calls come before the one that picks a new release (0: the next one does). */
        int samplesToNextUpdate() const noexcept { return (int) ((32u - counter % 32u) % 32u); }

        double getReleaseMsSmoothed() const noexcept { return releaseMsSmoothed; }
        double getWeightSmoothed() const noexcept { return weightSmoothed; }
        double getMinMs() const noexcept { return minMs; }
        double getMaxMs() const noexcept { return maxMs; }

    private:
        void restartOutputs() noexcept;
        void pickRelease (ProgramEnvelope& positive, ProgramEnvelope& negative) noexcept;

        double sampleRate = 48000.0;
        double minMs = 60.0, maxMs = 700.0, smoothingMs = 100.0;
        double baseWeight = 0.65;
        static constexpr double grWeight = 0.3;
        double peak = 0.0, meanSquare = 0.0, fastAverage = 0.0, levelAverage = 0.0, grAverage = 0.0, grNow = 0.0;
        double peakAttackCoef = 0.0, peakReleaseCoef = 0.0, meanSquareCoef = 0.0, fastAverageCoef = 0.0;
        double levelAverageCoef = 0.0, grAverageCoef = 0.0, updateCoef = 0.0;
        double logMin = 0.0, logMax = 0.0;
        double releaseMsSmoothed = 380.0, weightSmoothed = 0.65;
        unsigned int counter = 0;
        bool restartOnConfigure = true;
    };

    //==============================================================================
    /** The transient detector's block form in the engine's sub-block pass: the transient measure of the
        drive stages' output w.channel[c].x into w.channel[c].transient, two channels as a pair. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runTransientBlock (Channels& channels, Scratch& w, int m, const VectorKernels& k) noexcept
    {
        if constexpr (numCh == 2)
        {
            const double* const xs[2] = { w.channel[0].x, w.channel[1].x };
            double* const transients[2] = { w.channel[0].transient, w.channel[1].transient };
            TransientDetector::processBlockPair (channels[0].transient, channels[1].transient, xs, transients, m, k);
        }
        else
        {
            channels[0].transient.processBlock (w.channel[0].x, w.channel[0].transient, m, k);
        }
    }

    /** The channel detectors' block form in the engine's sub-block pass: the detector input
        w.channel[c].detectorInput over [a, b) into the positive and negative half-wave levels, two
        channels as a pair. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runDetectorBlock (Channels& channels, Scratch& w, int a, int b,
                                                     const VectorKernels& k) noexcept
    {
        if constexpr (numCh == 2)
        {
            const double* const in[2] = { w.channel[0].detectorInput + a, w.channel[1].detectorInput + a };
            double* const positive[2] = { w.channel[0].positive + a, w.channel[1].positive + a };
            double* const negative[2] = { w.channel[0].negative + a, w.channel[1].negative + a };
            ChannelDetector::processBlockPair (channels[0].detector, channels[1].detector, in, positive, negative, b - a, k);
        }
        else
        {
            auto& cw = w.channel[0];
            channels[0].detector.processBlock (cw.detectorInput + a, cw.positive + a, cw.negative + a, b - a, k);
        }
    }

    /** The automatic release's block form over [a, b): it follows the drive stages' output and the larger
        slewed reduction, and hands new release targets to the channel's detector envelopes. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runAutoReleaseBlock (Channels& channels, Scratch& w, int a, int b,
                                                        const VectorKernels& k) noexcept
    {
        if constexpr (numCh == 2)
        {
            const double* const xs[2] = { w.channel[0].x + a, w.channel[1].x + a };
            const double* const reductions[2] = { w.channel[0].slewedMax + a, w.channel[1].slewedMax + a };
            ProgramEnvelope* const envelopes[4] = { &channels[0].detector.positive, &channels[0].detector.negative,
                                                    &channels[1].detector.positive, &channels[1].detector.negative };
            AutoRelease::processBlockPair (channels[0].autoRelease, channels[1].autoRelease, xs, reductions, envelopes, b - a, k);
        }
        else
        {
            auto& detector = channels[0].detector;
            for (int i = a; i < b; ++i)
                channels[0].autoRelease.process (w.channel[0].x[i], w.channel[0].slewedMax[i], detector.positive,
                                                 detector.negative);
        }
    }
} // namespace dsp
