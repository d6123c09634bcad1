#pragma once

#include "CodePaths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace dsp
{
    struct VectorKernels;

    /** One step of xorshift64* (shifts 13, 7, 17; multiplier 0x2545F4914F6CDD1D): advances state and
        returns the product read as a signed 64-bit integer times 2^-63, uniform in [-1, 1). */
    inline double xorshift64StarNext (std::uint64_t& state) noexcept
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const std::uint64_t product = state * 0x2545F4914F6CDD1DULL;
        return static_cast<double> (static_cast<std::int64_t> (product)) * 0x1.0p-63;
    }

    /** 64 bits from the system's random device (/dev/urandom), first 32-bit draw as the high half;
        0 becomes zeroFallback, since xorshift would stay at 0 for ever. Not for the audio thread. */
    std::uint64_t drawRandomSeed (std::uint64_t zeroFallback);

    //==============================================================================
    /** Slow random threshold wander: uniform noise through two 3 Hz one-poles, scaled by level * 8 (dB). */
    struct BiasNoise
    {
        static constexpr std::uint64_t zeroSeedFallback = 0x9E3779B97F4A7C15ULL;

        double sampleRate = 48000.0;
        double coef = 0.0;
        double y1 = 0.0, y2 = 0.0;
        double level = 0.05;
        std::uint64_t rngState = zeroSeedFallback;

        /** Coefficients, cleared filter and a fresh seed from the random device; level is kept. */
        void prepare (double rate);

        /** As prepare, with a given seed (0 becomes zeroSeedFallback). */
        void prepareWithSeed (double rate, std::uint64_t seed) noexcept;

        void clearFilter() noexcept { y1 = y2 = 0.0; }

        /** The next noise value in dB; 0 without touching the generator while level is 0. */
        double process() noexcept
        {
            if (level == 0.0)
                return 0.0;

            const double r = xorshift64StarNext (rngState);
            y1 = (1.0 - coef) * r + coef * y1;
            y2 = (1.0 - coef) * y1 + coef * y2;
            return level * y2 * 8.0;
        }

        /** process() over n samples of two channels, their filters side by side in the lanes of one register. */
        static void processBlockPair (BiasNoise& first, BiasNoise& second, double* const* out, int n,
                                      const VectorKernels& kernels) noexcept;
    };

    //==============================================================================
    /** Power-supply ripple: a sine near 120 Hz (a complex phasor rotated per sample) whose frequency
        jitters by up to 0.5 % through a 6.4 Hz low-passed random walk, refreshed every 32 samples. */
    struct PSURipple
    {
        static constexpr std::uint64_t zeroSeedFallback = 0xA0761564E7593B4DULL;

        double sampleRate = 48000.0;
        double omega = 0.0;
        double jitterCoef = 0.0;
        double jitter = 0.0;
        double level = 0.015;
        double phasorRe = 1.0, phasorIm = 0.0;
        double stepCos = 1.0, stepSin = 0.0;
        int counter = 0;
        std::uint64_t rngState = zeroSeedFallback;

        /** Coefficients, a fresh seed and a random start phase; level is kept. */
        void prepare (double rate);

        /** As prepare, with a given seed (0 becomes zeroSeedFallback). */
        void prepareWithSeed (double rate, std::uint64_t seed) noexcept;

        /** The next ripple value in dB; 0 with nothing advanced while level is 0. */
        double process() noexcept
        {
            if (level == 0.0)
                return 0.0;

            if (counter-- < 2)
                refresh();

            const double re = phasorRe * stepCos - phasorIm * stepSin;
            const double im = phasorRe * stepSin + phasorIm * stepCos;
            phasorRe = re;
            phasorIm = im;
            return level * phasorIm;
        }

        /** process() over n samples of two channels, their phasors side by side in the lanes of one register. */
        static void processBlockPair (PSURipple& first, PSURipple& second, double* const* out, int n,
                                      const VectorKernels& kernels) noexcept;

    private:
        /** New jitter and step, and one Newton step of 1/|phasor| against rounding drift. */
        void refresh() noexcept;
    };

    //==============================================================================
    /** What the compressor has been doing: h8 follows |gr| (dB) over 5 ms; h9, h10 and h11 (0..1)
        follow h8 / 6, h8 / 8 and h8 / 10 with rising / falling times of 50 / 200 ms, 200 / 400 ms
        and 500 ms / 2 s. */
    struct GainReductionHistory
    {
        double sampleRate = 48000.0;
        double coef5ms = 0.0, coef50ms = 0.0, coef200ms = 0.0, coef400ms = 0.0, coef500ms = 0.0, coef2s = 0.0;
        double h8 = 0.0, h9 = 0.0, h10 = 0.0, h11 = 0.0;

        void prepare (double rate) noexcept;
        void reset() noexcept { h8 = h9 = h10 = h11 = 0.0; }

        void process (double absGrDb) noexcept
        {
            h8 = (h8 - absGrDb) * coef5ms + absGrDb;
            // h8 / 6, h8 / 8 and h8 / 10 as products (a division is several times the latency).
            h9 = follow (h9, std::min (h8 * (1.0 / 6.0), 1.0), coef50ms, coef200ms);
            h10 = follow (h10, std::min (h8 * 0.125, 1.0), coef200ms, coef400ms);
            h11 = follow (h11, std::min (h8 * 0.1, 1.0), coef500ms, coef2s);
        }

        /** process (|gr|) over n reductions (dB) of two channels, side by side in the lanes of one
            register; firstH9 receives each channel's h9 after the first sample. */
        static void processBlockPair (GainReductionHistory& first, GainReductionHistory& second,
                                      const double* const* reductionsDb, int n, double* firstH9,
                                      const VectorKernels& kernels) noexcept;

    private:
        static double follow (double value, double target, double risingCoef, double fallingCoef) noexcept
        {
            const double c = target > value ? risingCoef : fallingCoef;
            return (value - target) * c + target;
        }
    };

    //==============================================================================
    /** What the compressor is hearing: the share of the signal's level below about 200 Hz, from a
        one-pole three-way split (200 Hz, 2 kHz), 50 ms level followers and an 80 ms smoothing. */
    struct BandBalanceAnalyser
    {
        static constexpr double initialLowShare = 0.333;

        double sampleRate = 48000.0;
        double lowCoef = 0.0, midCoef = 0.0;
        double levelCoef = 0.0, shareCoef = 0.0;
        double low = 0.0, mid = 0.0;
        double lowLevel = 0.0, midLevel = 0.0, highLevel = 0.0;
        double lowShare = initialLowShare;

        void prepare (double rate) noexcept;
        void reset() noexcept;

        /** process() over n samples of two channels, side by side in the lanes of one register;
            firstLowShare receives each channel's lowShare after the first sample. */
        static void processBlockPair (BandBalanceAnalyser& first, BandBalanceAnalyser& second, const double* const* in, int n,
                                      double* firstLowShare, const VectorKernels& kernels) noexcept;

        void process (double x) noexcept
        {
            low = (1.0 - lowCoef) * x + lowCoef * low;
            mid = (1.0 - midCoef) * (x - low) + midCoef * mid;
            const double high = x - low - mid;

            lowLevel = (lowLevel - std::abs (low)) * levelCoef + std::abs (low);
            midLevel = (midLevel - std::abs (mid)) * levelCoef + std::abs (mid);
            highLevel = (highLevel - std::abs (high)) * levelCoef + std::abs (high);

            const double share = lowLevel / (lowLevel + midLevel + highLevel + 1.0e-12);
            lowShare = (lowShare - share) * shareCoef + share;
        }
    };

    //==============================================================================
    // The every-32-sample modulation update of one channel in the analog modes. noiseAmount and
    // rippleAmount are the current mode's coefficients.

    /** ((lowShare * 0.5 + 1) * h10 * 1.5 + 1) * 0.05 * noiseAmount, or 0 when not above 1e-12. */
    double analogNoiseLevel (double lowShare, double h10, double noiseAmount) noexcept;

    /** (h9 * 1.6 + 1) * 0.015 * rippleAmount, or 0 when not above 1e-12. */
    double analogRippleLevel (double h9, double rippleAmount) noexcept;

    /** (lowShare - 0.33) * 0.3 + 1 + 0.1 * h10: the tube bias handed to the gain elements. */
    double analogElementBias (double lowShare, double h10) noexcept;

    /** Sets the noise and ripple levels (clearing the noise filter when its level is 0) and returns
        the bias the caller passes to setBiasModulation of the channel's two active elements. */
    double updateAnalogModulation (BiasNoise& noise, PSURipple& ripple, const GainReductionHistory& history,
                                   const BandBalanceAnalyser& balance, double noiseAmount, double rippleAmount) noexcept;

    /** As above, with the band balance's low share given. */
    double updateAnalogModulation (BiasNoise& noise, PSURipple& ripple, const GainReductionHistory& history, double lowShare,
                                   double noiseAmount, double rippleAmount) noexcept;

    /** For modes without the analog model: both levels 0 and the noise filter cleared. */
    void silenceAnalogModulation (BiasNoise& noise, PSURipple& ripple) noexcept;

    //==============================================================================
    // The analogue modulation's block forms in the engine's sub-block pass (see
    // CompressorCore::runBlockStagesFor): channels holds the engine's per-channel stages, w its working
    // arrays of one sub-block; two channels run as a pair, side by side in one register.

    /** The band balance over the drive stages' output of a sub-block (with the analog model only), and
        each channel's low share after its first sample, which the tick's retunes read. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runBandBalanceBlock (Channels& channels, Scratch& w, int m, bool analog,
                                                        const VectorKernels& k) noexcept
    {
        for (int c = 0; c < numCh; ++c)
            w.channel[(size_t) c].lowShareFirst = channels[(size_t) c].bandBalance.lowShare;
        if (! analog)
            return;
        if constexpr (numCh == 2)
        {
            const double* const xs[2] = { w.channel[0].x, w.channel[1].x };
            double lowShareFirst[2] {};
            BandBalanceAnalyser::processBlockPair (channels[0].bandBalance, channels[1].bandBalance, xs, m, lowShareFirst, k);
            w.channel[0].lowShareFirst = lowShareFirst[0];
            w.channel[1].lowShareFirst = lowShareFirst[1];
        }
        else
        {
            auto& balance = channels[0].bandBalance;
            for (int i = 0; i < m; ++i)
            {
                balance.process (w.channel[0].x[i]);
                if (i == 0)
                    w.channel[0].lowShareFirst = balance.lowShare;
            }
        }
    }

    /** The bias noise and supply ripple of a sub-block's samples after the first, and the element paths'
        thresholds (threshold + noise + ripple, +- offset for the A and B paths). On a tick (with the
        analog model) the levels follow the gain-reduction history and the band balance after the first
        sample, and the elements get the new bias, so the new levels apply from the second sample on. */
    template <int numCh, typename Element, typename Channels, typename Scratch, typename Coefficients>
    TARNWICK_LOOP_BODY inline void
    runAnalogueModulationBlock (Channels& channels, Scratch& w, const std::array<Element*, 2>& elementA,
                                const std::array<Element*, 2>& elementB, int m, bool tick, bool analog, double offset,
                                const Coefficients& coefficients, const VectorKernels& k) noexcept
    {
        for (int c = 0; c < numCh; ++c)
        {
            auto& ch = channels[(size_t) c];
            auto& cw = w.channel[(size_t) c];
            if (tick && analog)
            {
                const double bias = updateAnalogModulation (ch.noise, ch.ripple, ch.grHistory, cw.lowShareFirst,
                                                            coefficients.noiseAmount, coefficients.rippleAmount);
                elementA[(size_t) c]->setBiasModulation (bias);
                elementB[(size_t) c]->setBiasModulation (bias);
            }
        }
        if (analog)
        {
            if constexpr (numCh == 2)
            {
                double* const noises[2] = { w.channel[0].noise + 1, w.channel[1].noise + 1 };
                double* const ripples[2] = { w.channel[0].ripple + 1, w.channel[1].ripple + 1 };
                BiasNoise::processBlockPair (channels[0].noise, channels[1].noise, noises, m - 1, k);
                PSURipple::processBlockPair (channels[0].ripple, channels[1].ripple, ripples, m - 1, k);
            }
            else
            {
                for (int i = 1; i < m; ++i)
                {
                    w.channel[0].noise[i] = channels[0].noise.process();
                    w.channel[0].ripple[i] = channels[0].ripple.process();
                }
            }
        }
        for (int c = 0; c < numCh; ++c)
        {
            auto& cw = w.channel[(size_t) c];
            if (! analog)
            {
                std::fill (cw.noise + 1, cw.noise + m, 0.0);
                std::fill (cw.ripple + 1, cw.ripple + m, 0.0);
            }
            for (int i = 0; i < m; ++i)
            {
                const double thresholdDb = w.threshold[i] + cw.noise[i] + cw.ripple[i];
                cw.thresholdA[i] = thresholdDb + offset;
                cw.thresholdB[i] = thresholdDb - offset;
            }
        }
    }

    /** The gain-reduction history over [a, b) of w.channel[c].grDb; at a sub-block's start, each channel's
        h9 after its first sample, which the output transformer's retune reads. */
    template <int numCh, typename Channels, typename Scratch>
    TARNWICK_LOOP_BODY inline void runGrHistoryBlock (Channels& channels, Scratch& w, int a, int b,
                                                      const VectorKernels& k) noexcept
    {
        double h9First[2] {};
        if constexpr (numCh == 2)
        {
            const double* const reductions[2] = { w.channel[0].grDb + a, w.channel[1].grDb + a };
            GainReductionHistory::processBlockPair (channels[0].grHistory, channels[1].grHistory, reductions, b - a, h9First, k);
        }
        else
        {
            for (int i = a; i < b; ++i)
            {
                channels[0].grHistory.process (std::abs (w.channel[0].grDb[i]));
                if (i == a)
                    h9First[0] = channels[0].grHistory.h9;
            }
        }
        if (a == 0)
            for (int c = 0; c < numCh; ++c)
                w.channel[(size_t) c].h9First = h9First[c];
    }
} // namespace dsp
