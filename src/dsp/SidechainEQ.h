#pragma once

#include "CodePaths.h"
#include "FastMath.h"

#include <array>
#include <cstddef>

namespace dsp
{
    struct VectorKernels;

    /** Direct Form I biquad (a0 = 1) with a linear ramp of its coefficients. */
    struct BiquadSection
    {
        struct Coefficients
        {
            double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

            /** Exactly the identity (b0 = 1, the rest 0), as designed for a flat section. */
            bool isFlat() const noexcept
            {
                const auto exactly = [] (double x, double v) { return ! (x < v) && ! (v < x); };
                return exactly (b0, 1.0) && exactly (b1, 0.0) && exactly (b2, 0.0) && exactly (a1, 0.0) && exactly (a2, 0.0);
            }
        };

        Coefficients current, target;
        int rampCountdown = 0;
        bool bypassed = true;
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

        void clearState() noexcept { x1 = x2 = y1 = y2 = 0.0; }
    };

    /** Detector-path equaliser: high-pass, bell 1, bell 2, band 3 (bell or shelf), low-pass,
        all cookbook biquads at the 4x rate. Flat sections are bypassed; parameter changes
        slide the coefficients linearly over 10 ms. */
    class SidechainEQ
    {
    public:
        enum Band3Type
        {
            bell = 0,
            lowShelf = 1,
            highShelf = 2
        };

        struct Parameters
        {
            double hpfHz = 20.0;
            double bellFreqHz = 1000.0;
            double bellGainDb = 0.0;
            double bell2FreqHz = 3000.0;
            double bell2GainDb = 0.0;
            double lpfHz = 20000.0;
            double bell3FreqHz = 6000.0;
            double bell3GainDb = 0.0;
            int bell3Type = bell;
            double bellQ = 0.8;
            double bell2Q = 0.8;
            double bell3Q = 0.8;
        };

        /** Stores the rate (48000 if not positive), clears the sections and sets the default
            response immediately. */
        void prepare (double sampleRate) noexcept;

        /** Clears the sections and sets the default response immediately. */
        void reset() noexcept;

        /** Returns 0 when nothing changed (every value within 1e-9 of the stored one),
            1 when the sections were redesigned. Never allocates. */
        int setParameters (double hpfHz, double bellFreqHz, double bellGainDb, double bell2FreqHz, double bell2GainDb,
                           double lpfHz, double bell3FreqHz, double bell3GainDb, int bell3Type, double bellQ, double bell2Q,
                           double bell3Q, bool immediate) noexcept;

        int setParameters (const Parameters& p, bool immediate) noexcept;

        /** Filters one detector sample. */
        double processSample (double x) noexcept;

        /** processSample over n samples of two channels' equalisers, in place. While no section is sliding
            its coefficients, the sections in use run in one loop over the samples, both channels side by
            side in the lanes of one register. */
        static void processBlockPair (SidechainEQ& first, SidechainEQ& second, double* const* data, int n,
                                      const VectorKernels& kernels) noexcept;

        /** processSample over n samples, in place. */
        void processBlock (double* data, int n) noexcept;

        bool isAllBypassed() const noexcept { return allBypassed; }
        double getSampleRate() const noexcept { return sampleRate; }
        const Parameters& getParameters() const noexcept { return params; }
        const BiquadSection& getSection (int index) const noexcept { return sections[(std::size_t) index]; }

        static constexpr int numSections = 5;

    private:
        friend struct SidechainEQPairStep;
        bool isSteady() const noexcept;
        void design (std::array<BiquadSection::Coefficients, numSections>& out) const noexcept;

        double sampleRate = 48000.0;
        Parameters params;
        bool hasDesign = false;
        bool allBypassed = true;
        std::array<BiquadSection, numSections> sections {};
    };

    /** Two channels' equalisers one sample at a time, for loops that cannot run them over a block (feedback
        detection): between load() and store() the sections in use hold their coefficients and states in
        registers, both channels side by side. Each section's output is one multiply-add away from its
        input, b0 x + ((b1 x1 + b2 x2) - (a1 y1 + a2 y2)), the rest being known from the samples before: the
        sample's chain through the equaliser stays short. Usable while both are steady with the same
        sections in use (canRun()). */
    struct SidechainEQPairStep
    {
        struct Section
        {
            Double2 b0, b1, b2, a1, a2, x1, x2, y1, y2;
        };

        std::array<Section, SidechainEQ::numSections> active {};
        int numActive = 0;

        static bool canRun (const SidechainEQ& first, const SidechainEQ& second) noexcept
        {
            if (first.allBypassed != second.allBypassed || ! first.isSteady() || ! second.isSteady())
                return false;
            for (size_t k = 0; k < (size_t) SidechainEQ::numSections; ++k)
                if (! first.allBypassed && first.sections[k].bypassed != second.sections[k].bypassed)
                    return false;
            return true;
        }

        TARNWICK_LOOP_BODY void load (const SidechainEQ& first, const SidechainEQ& second) noexcept
        {
            numActive = 0;
            if (first.allBypassed)
                return;
            for (size_t k = 0; k < (size_t) SidechainEQ::numSections; ++k)
            {
                const auto& a = first.sections[k];
                const auto& b = second.sections[k];
                if (a.bypassed)
                    continue;
                active[(size_t) numActive++] = { Double2 (a.current.b0, b.current.b0),
                                                 Double2 (a.current.b1, b.current.b1),
                                                 Double2 (a.current.b2, b.current.b2),
                                                 Double2 (a.current.a1, b.current.a1),
                                                 Double2 (a.current.a2, b.current.a2),
                                                 Double2 (a.x1, b.x1),
                                                 Double2 (a.x2, b.x2),
                                                 Double2 (a.y1, b.y1),
                                                 Double2 (a.y2, b.y2) };
            }
        }

        TARNWICK_LOOP_BODY void store (SidechainEQ& first, SidechainEQ& second) const noexcept
        {
            if (first.allBypassed)
                return;
            int j = 0;
            for (size_t k = 0; k < (size_t) SidechainEQ::numSections; ++k)
            {
                auto& a = first.sections[k];
                auto& b = second.sections[k];
                if (a.bypassed)
                    continue;
                const auto& s = active[(size_t) j++];
                a.x1 = s.x1.first();
                b.x1 = s.x1.second();
                a.x2 = s.x2.first();
                b.x2 = s.x2.second();
                a.y1 = s.y1.first();
                b.y1 = s.y1.second();
                a.y2 = s.y2.first();
                b.y2 = s.y2.second();
            }
        }

        TARNWICK_LOOP_BODY Double2 process (Double2 x) noexcept
        {
            for (int k = 0; k < numActive; ++k)
            {
                auto& s = active[(size_t) k];
                const Double2 y = s.b0 * x + ((s.b1 * s.x1 + s.b2 * s.x2) - (s.a1 * s.y1 + s.a2 * s.y2));
                s.x2 = s.x1;
                s.x1 = x;
                s.y2 = s.y1;
                s.y1 = y;
                x = y;
            }
            return x;
        }
    };
} // namespace dsp
