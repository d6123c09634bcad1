#pragma once

namespace dsp
{
    /** Instruction sets the engine's vector kernels are built for. Every x86-64 processor runs the
        baseline (SSE2, one double per step); the others are picked at preparation when the processor
        and the operating system support them. */
    enum class VectorPath
    {
        baseline = 0,
        avx2 = 1,   // AVX2 + FMA, four doubles per step
        avx512 = 2, // AVX-512 F/VL/DQ/BW, eight doubles per step
    };

    const char* vectorPathName (VectorPath path) noexcept;

    /** The widest path this processor and operating system can run. */
    VectorPath bestSupportedVectorPath() noexcept;

    /** The longest block the kernels are given. */
    constexpr int kVectorBlock = 32;

    /** A kernel works in whole vectors (up to 8 doubles), so it may read and write up to 7 elements
        past n: an array handed to a kernel at offset o holds o + kVectorBlock + kVectorPadding doubles
        at most as many as it is long, with finite values in its tail. */
    constexpr int kVectorPadding = 8;

    /** Clears what a kernel reads of an input array past its n values, up to the next whole vector: a
        working array then need not be cleared as a whole before every call (which costs more than the
        call when n is small). */
    inline void clearKernelTail (double* data, int n) noexcept
    {
        const int end = (n + kVectorPadding - 1) / kVectorPadding * kVectorPadding;
        for (int i = n; i < end; ++i)
            data[i] = 0.0;
    }

    /** The static curve of a gain element, without its dynamics: soft-knee overshoot
        s = w ln (1 + e^(over / w)) (over, or 0, beyond +-20 knee widths), over = 20 log10 (max (level,
        1e-12)) - threshold, w = knee + kneePerTransient * transient; then
        tanhRatio: the reduction for r' = k (floorShare + (1 - floorShare) tanh (uScale s)) + 1 with
                   k = (atLeastTwo ? max (ratio, 2) : ratio) - 1 (the one-division form);
        otherwise: s (r - 1) / r with r = ratio. */
    struct StaticCurve
    {
        double knee = 1.0;
        double kneePerTransient = 0.0;
        bool tanhRatio = false;
        double uScale = 0.0;
        double floorShare = 0.0;
        bool atLeastTwo = false;
    };

    /** The band saturator's shaping of one channel: bands and envelopes are [4][kVectorBlock]. */
    struct BandShape
    {
        double amountRoot = 0.0;
    };

    /** The transformer's two saturations, given the band split and the flux average. */
    struct TransformerShape
    {
        double character, bias, biasMod, lowNorm, lowGain, lowDrive;
        double emphasis, highGain, highDrive, highNorm;
    };

    /** The transformer's output sum: lo lowDry + lowMix clip (d) + hi highDry + deEmphasised highMix. */
    struct TransformerMix
    {
        double lowDry, lowMix, clipDrive, highDry, highMix;
    };

    /** The harmonic stage's saturations of its low band: pentode (when on)
        lo = lo (1 - pentodeMix) + pentodeMix (fastTanh ((lo + pentodeBias) pentodeK) - pentodeRest) pentodeInvK,
        then triode (when on) lo = lo (1 - triodeMix) + triodeMix fastTanh (lo triodeK) triodeInvK; out = hi + lo. */
    struct HarmonicShape
    {
        bool pentodeOn, triodeOn;
        double pentodeBias, pentodeK, pentodeRest, pentodeInvK, pentodeMix;
        double triodeK, triodeInvK, triodeMix;
    };

    /** One instruction set's kernels. Arrays hold kVectorBlock doubles and n <= kVectorBlock, except for
        staticCurve, which takes up to four paths' blocks one after the other (n <= 4 kVectorBlock). */
    struct VectorKernels
    {
        VectorPath path;

        void (*staticCurve) (const StaticCurve& curve, const double* level, const double* threshold, const double* ratio,
                             const double* transient, double* reductionDb, int n);

        void (*bandShape) (const BandShape& shape, const double* bands, const double* envelopes, double* out, int n);

        /** sat = lowNorm (tanh ((lowGain lo + b) lowDrive) - tanh (b lowDrive)), b = 0.7 character flux + bias
            + 0.6 biasMod; shapedHigh = highNorm tanh (highDrive e highGain / sqrt (1 + (highGain e)^2)),
            e = hi + emphasis (hi - highLow). */
        void (*transformerShape) (const TransformerShape& shape, const double* lo, const double* hi, const double* flux,
                                  const double* highLow, double* sat, double* shapedHigh, int n);

        void (*transformerMix) (const TransformerMix& mix, const double* lo, const double* hi, const double* dcBlocked,
                                const double* deEmphasised, double* out, int n);

        /** out = fastTanh (scale in). */
        void (*scaledTanh) (const double* in, double scale, double* out, int n);

        /** The program envelope's blend: b = fastTanh (4 average), wSlow = (slowWeight - 0.2) b + 0.2,
            wFast = (1 - b) 0.2, wMedium = 1 - wFast - wSlow; out = wFast fast + wMedium medium + wSlow slow. */
        void (*envelopeBlend) (const double* fast, const double* medium, const double* slow, const double* average,
                               const double* slowWeight, double* out, int n);

        void (*harmonicShape) (const HarmonicShape& shape, const double* lo, const double* hi, double* out, int n);
    };

    /** The kernels of a path, or of the widest supported one at most as wide as asked (and as the
        process-wide limit below). */
    const VectorKernels& vectorKernelsFor (VectorPath widest) noexcept;

    /** A process-wide limit on the paths engines pick at their next preparation (tests and
        measurements use it to run the baseline on a processor that has more). */
    void setProcessVectorPathLimit (VectorPath widest) noexcept;
    VectorPath getProcessVectorPathLimit() noexcept;
} // namespace dsp
