#pragma once

#include "Detector.h"
#include "SidechainEQ.h"

#include <algorithm>
#include <array>

namespace dsp
{
    class IGainElement;
    struct SlewSettings;

    namespace detail
    {
        constexpr int gainTableSize = 1025; // 16 entries per dB over 0..64 dB
        extern const std::array<double, gainTableSize> gainTable;
    } // namespace detail

    /** Linear gain of a reduction in dB from a 1/16 dB table (0..64 dB, linear interpolation).
        A reduction <= 0 gives 1 (never a boost), one >= 64 dB gives exactly 10^-3.2. */
    inline double reductionDbToGain (double grDb) noexcept
    {
        const auto& lut = detail::gainTable;
        if (! (grDb > 0.0)) // also catches NaN
            return 1.0;
        if (grDb >= 64.0)
            return lut[detail::gainTableSize - 1];
        const double x = 16.0 * grDb;
        const int i = (int) x;
        return lut[(size_t) i] + (x - i) * (lut[(size_t) i + 1] - lut[(size_t) i]);
    }

    /** Builds the dB-to-gain table if needed; call from preparation so the audio thread never does. */
    void buildGainTable();

    //==============================================================================
    /** Limits how fast a gain reduction (dB) may rise and fall, and leaks a positive
        reduction back towards 0 at a constant rate. */
    class GrSlewLimiter
    {
    public:
        void prepare (double sampleRate) noexcept;
        void reset() noexcept { state = 0.0; }
        void setSlopes (double upDbPerSample, double downDbPerSample, double leakDbPerSample) noexcept;
        void setSlopes (const SlewSettings& slopes) noexcept;

        double process (double target) noexcept
        {
            // d > 0 ? min (up, d) : max (-down, d), with up and down >= 0: one clamp, no branch on the
            // direction the reduction takes.
            const double d = target - state;
            state += std::min (upPerSample, std::max (-downPerSample, d));

            // The leak pulls a positive reduction towards 0; a negative one is left alone.
            if (state > leakPerSample)
                state -= leakPerSample;
            else if (state > 0.0)
                state = 0.0;

            return state;
        }

        double getState() const noexcept { return state; }

        /** process() over n samples for four limiters (a channel pair's two element paths), two by two in
            the lanes of SSE2 registers: limiters 0 and 1 side by side, 2 and 3 side by side. */
        static void processBlockLanes (GrSlewLimiter* const* limiters, const double* const* in, double* const* out, int n,
                                       const VectorKernels& kernels) noexcept;

        /** process() over n samples for two limiters (one channel's two element paths) side by side in the
            lanes of one register. */
        static void processBlockLanePair (GrSlewLimiter* const* limiters, const double* const* in, double* const* out, int n,
                                          const VectorKernels& kernels) noexcept;

    private:
        template <int pairs>
        static void processLanes (GrSlewLimiter* const* limiters, const double* const* in, double* const* out, int n,
                                  const VectorKernels& kernels) noexcept;

        double sampleRate = 48000.0;
        double state = 0.0;
        double upPerSample = 0.0, downPerSample = 0.0, leakPerSample = 0.0;
    };

    //==============================================================================
    /** Transient tamer: extra reduction (0..2.5 dB) from how far the fast level of the
        1.5-10 kHz band jumps above its slow level; moves at most 10 dB/ms up, 3 dB/ms down. */
    class PeakTamer
    {
    public:
        void prepare (double sampleRate) noexcept;
        void reset() noexcept;

        /** x: the channel's drive-stage output; returns the extra reduction in dB. */
        double process (double x) noexcept;

        double getExtraDb() const noexcept { return extraDb; }

    private:
        double sampleRate = 48000.0;
        double lowState = 0.0, bandState = 0.0, fastLevel = 0.0, slowLevel = 0.0, extraDb = 0.0;
        double lowCoef = 0.0, bandCoef = 0.0;
        double fastAttackCoef = 0.0, fastReleaseCoef = 0.0, slowAttackCoef = 0.0, slowReleaseCoef = 0.0;
        double upPerSample = 0.0, downPerSample = 0.0;
    };

    //==============================================================================
    /** Detector input: own * (1 - source) + external * source * present. */
    inline double detectorSource (double own, double external, double source, double present) noexcept
    {
        return own * (1.0 - source) + external * source * present;
    }
    /** The detector's input over [from, to) of a sub-block in the engine's sub-block pass: the drive
        stages' output w.channel[c].x blended with the external sidechain (from the 4x sidechain at pos,
        or the held sample when there is none), then the detector EQ, two channels as a pair. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runDetectorInputBlock (Channels& channels, Scratch& w,
                                                          const std::array<const float*, 2>& sidechain4x, int pos, int from,
                                                          int to, const VectorKernels& k) noexcept
    {
        for (int c = 0; c < numCh; ++c)
        {
            auto& cw = w.channel[(size_t) c];
            const float* external = sidechain4x[(size_t) c] != nullptr ? sidechain4x[(size_t) c] + pos : nullptr;
            const double hold = channels[(size_t) c].sidechainHold;
            for (int i = from; i < to; ++i)
            {
                const double ext = external != nullptr ? (double) external[i] : hold;
                cw.detectorInput[i] = detectorSource (cw.x[i], ext, w.source[i], w.present[i]);
            }
        }
        if constexpr (numCh == 2)
        {
            double* const in[2] = { w.channel[0].detectorInput + from, w.channel[1].detectorInput + from };
            SidechainEQ::processBlockPair (channels[0].sidechainEQ, channels[1].sidechainEQ, in, to - from, k);
        }
        else
        {
            channels[0].sidechainEQ.processBlock (w.channel[0].detectorInput + from, to - from);
        }
    }

    /** Bleed (3 % x crossBleed, two channels only), stereo link (0..1, towards the louder
        channel, per half-wave) and, in symmetric modes, one level for both half-waves. */
    void coupleChannels (std::array<DetectorLevels, 2>& levels, int numChannels, double crossBleed, double link,
                         bool symmetricDetect) noexcept;

    /** coupleChannels of two channels whose levels are in the two lanes (the first channel's in the first):
        each lane's arithmetic is the scalar form's, the louder channel's level taken as the first lane's max. */
    TARNWICK_LOOP_BODY inline void coupleChannelLanes (Double2& positive, Double2& negative, double crossBleed, double link,
                                                       bool symmetricDetect) noexcept
    {
        const Double2 bleed = Double2::broadcast (0.03 * crossBleed);
        const Double2 one = Double2::broadcast (1.0);
        positive = positive + (positive.swapped() - positive) * bleed;
        negative = negative + (negative.swapped() - negative) * bleed;

        const Double2 l = Double2::broadcast (std::clamp (link, 0.0, 1.0));
        const Double2 maxPositive = max (positive, positive.swapped()).firstTwice();
        const Double2 maxNegative = max (negative, negative.swapped()).firstTwice();
        positive = positive * (one - l) + maxPositive * l;
        negative = negative * (one - l) + maxNegative * l;

        if (symmetricDetect)
            positive = negative = max (positive, negative);
    }

    /** Blend of the two element paths by the polarity of the sample being compressed:
        w = clamp(0.5 x + 0.5, 0, 1); a * w + b * (1 - w). */
    inline double pushPullCombine (double positivePathDb, double negativePathDb, double x) noexcept
    {
        const double w = std::clamp (0.5 * x + 0.5, 0.0, 1.0);
        return positivePathDb * w + negativePathDb * (1.0 - w);
    }

    struct ChannelGainInput
    {
        DetectorLevels levels;    // after coupleChannels
        double x = 0.0;           // the drive-stage output being compressed
        double thresholdDb = 0.0; // smoothed threshold + noise + ripple
        double ratio = 1.0;       // smoothed ratio
        double transient = 0.0;   // TransientDetector output
    };

    struct ChannelGainResult
    {
        double grDb = 0.0;        // reduction after push-pull and peak tame (what the meter and statistics see)
        double slewedMaxDb = 0.0; // max of the two slew-limited paths: the AutoRelease's grNow
        double gain = 1.0;        // reductionDbToGain (grDb)
    };

    /** As computeChannelGain, for any element type: with the concrete (final) element class the
        element calls are direct, not virtual. */
    template <typename Element>
    ChannelGainResult computeChannelGainWith (Element& elementA, Element& elementB, GrSlewLimiter& slewA, GrSlewLimiter& slewB,
                                              PeakTamer& peakTamer, const ChannelGainInput& in, double pushPullOffset,
                                              bool symmetricDetect, bool peakTameActive) noexcept
    {
        const double offset = 0.6 * pushPullOffset;
        const double grA = elementA.computeGainReductionDb (in.levels.positive, in.thresholdDb + offset, in.ratio, in.transient);
        const bool noOffset = ! (offset < 0.0) && ! (offset > 0.0);
        const double grB = (symmetricDetect && noOffset)
            ? grA
            : elementB.computeGainReductionDb (in.levels.negative, in.thresholdDb - offset, in.ratio, in.transient);

        const double a = slewA.process (grA);
        const double b = slewB.process (grB);

        ChannelGainResult result;
        result.slewedMaxDb = std::max (a, b);
        result.grDb = pushPullCombine (a, b, in.x);

        if (peakTameActive)
            result.grDb += peakTamer.process (in.x);

        result.gain = reductionDbToGain (result.grDb);
        return result;
    }

    /** One channel's gain for one 4x sample: elements A (+offset) and B (-offset, skipped when
        symmetric without offset), slew limiting, push-pull, optional peak tame, dB to gain.
        pushPullOffset is the mode coefficient (the offset used is 0.6 x it, in dB).
        peakTameActive = the peakTame setting and the mode config's peakTameAllowed. */
    ChannelGainResult computeChannelGain (IGainElement& elementA, IGainElement& elementB, GrSlewLimiter& slewA,
                                          GrSlewLimiter& slewB, PeakTamer& peakTamer, const ChannelGainInput& input,
                                          double pushPullOffset, bool symmetricDetect, bool peakTameActive) noexcept;

    //==============================================================================
    /** One-pole (1 s) average of the reduction, advanced by one chunk:
        m = meanReductionSum / numSamples4x (0 if none); avg = (avg - m) e^(-n / rate) + m. */
    double updateAverageReductionDb (double avgGrDb, double meanReductionSum, int numSamples4x, int numSamplesBase,
                                     double sampleRate) noexcept;

    /** Make-up target: 10^(0.05 avgGrDb) in single precision when auto gain is on, else 1. */
    float makeupTargetGain (double avgGrDb, bool autoGain) noexcept;

    //==============================================================================
    // The gain computer's block forms in the engine's sub-block pass (see CompressorCore::runBlockStagesFor).

    /** The channel coupling over [a, b) of the half-wave levels in w.channel[c].positive and negative, in
        place: two channels in the lanes of one register, one channel only the symmetric modes' one level. */
    template <int numCh, typename Scratch>
    TARNWICK_LOOP_BODY inline void runCouplingBlock (Scratch& w, int a, int b, double crossBleed, bool symmetricDetect) noexcept
    {
        if constexpr (numCh == 2)
        {
            auto& c0 = w.channel[0];
            auto& c1 = w.channel[1];
            for (int i = a; i < b; ++i)
            {
                Double2 positive (c0.positive[i], c1.positive[i]);
                Double2 negative (c0.negative[i], c1.negative[i]);
                coupleChannelLanes (positive, negative, crossBleed, w.link[i], symmetricDetect);
                c0.positive[i] = positive.first();
                c1.positive[i] = positive.second();
                c0.negative[i] = negative.first();
                c1.negative[i] = negative.second();
            }
        }
        else
        {
            // coupleChannels of one channel: no bleed or link, only the symmetric modes' one level.
            if (symmetricDetect)
                for (int i = a; i < b; ++i)
                    w.channel[0].positive[i] = w.channel[0].negative[i] =
                        std::max (w.channel[0].positive[i], w.channel[0].negative[i]);
        }
    }

    /** The slew limiters of every element path over [a, b) (targets grA and grB, indexed from a), then
        push-pull and the peak tamers with the channels side by side: the reduction, its gain and the
        larger slewed path into w.channel[c].grDb, gain and slewedMax. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runGainComputerBlock (Channels& channels, Scratch& w, const std::array<const double*, 2>& grA,
                                                         const std::array<const double*, 2>& grB, int a, int b,
                                                         bool peakTameActive, const VectorKernels& k) noexcept
    {
        const int n = b - a;
        std::array<std::array<double, kVectorBlock>, 2> slewedA, slewedB;
        if constexpr (numCh == 2)
        {
            GrSlewLimiter* const limiters[4] = { &channels[0].slewA, &channels[1].slewA, &channels[0].slewB, &channels[1].slewB };
            const double* const targets[4] = { grA[0], grA[1], grB[0], grB[1] };
            double* const slewed[4] = { slewedA[0].data(), slewedA[1].data(), slewedB[0].data(), slewedB[1].data() };
            GrSlewLimiter::processBlockLanes (limiters, targets, slewed, n, k);
        }
        else
        {
            GrSlewLimiter* const limiters[2] = { &channels[0].slewA, &channels[0].slewB };
            const double* const targets[2] = { grA[0], grB[0] };
            double* const slewed[2] = { slewedA[0].data(), slewedB[0].data() };
            GrSlewLimiter::processBlockLanePair (limiters, targets, slewed, n, k);
        }

        std::array<PeakTamer, (size_t) numCh> tamers;
        for (int c = 0; c < numCh; ++c)
            tamers[(size_t) c] = channels[(size_t) c].peakTamer;
        for (int j = 0; j < n; ++j)
        {
            const int i = a + j;
#pragma GCC unroll 2
            for (int c = 0; c < numCh; ++c)
            {
                auto& cw = w.channel[(size_t) c];
                const double pathA = slewedA[(size_t) c][(size_t) j];
                const double pathB = slewedB[(size_t) c][(size_t) j];
                cw.slewedMax[i] = std::max (pathA, pathB);
                double grDb = pushPullCombine (pathA, pathB, cw.x[i]);
                if (peakTameActive)
                    grDb += tamers[(size_t) c].process (cw.x[i]);
                cw.grDb[i] = grDb;
                cw.gain[i] = reductionDbToGain (grDb);
            }
        }
        for (int c = 0; c < numCh; ++c)
            channels[(size_t) c].peakTamer = tamers[(size_t) c];
    }
} // namespace dsp
