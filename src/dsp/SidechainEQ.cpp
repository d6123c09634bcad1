/*
 * Runs a sidechain detector EQ of biquads in series: high-pass, two bells, a third band that is a
 * bell or a shelf, and a low-pass. setParameters clamps its inputs and ignores unchanged values.
 * It designs new coefficients and either installs them at once or ramps every section towards them
 * over about 10 ms. processSample carries out the ramps and switches sections in and out of
 * bypass. processBlock and processBlockPair use faster loops only once no active section is
 * ramping, and processBlockPair runs both channels in the two lanes of Double2 registers. prepare
 * sets the rate and must come first.
 */
#include "SidechainEQ.h"

#include "CodePaths.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>

namespace dsp
{
    namespace
    {
        constexpr double kPi = 3.14159265358979323846;
        constexpr double kSqrt2 = 1.41421356237309504880;

        using Coefficients = BiquadSection::Coefficients;

        Coefficients normalised (double b0, double b1, double b2, double a0, double a1, double a2) noexcept
        {
            // Every term is divided by a0, so only five coefficients are stored and the recurrence
            // treats a0 as 1.
            return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
        }

        double omegaFor (double hz, double rate) noexcept
        {
            // The frequency is capped at 0.45 * rate so that w stays below pi. For example, 20 kHz
            // at a 44100 Hz rate is designed at 19845 Hz.
            return 2.0 * kPi * std::min (hz, 0.45 * rate) / rate;
        }

        Coefficients highPass (double hz, double rate) noexcept
        {
            const double w = omegaFor (hz, rate);
            const double cosW = std::cos (w);
            const double alpha = std::sin (w) / kSqrt2; // Q = 1/sqrt(2)
            return normalised ((1.0 + cosW) * 0.5, -(1.0 + cosW), (1.0 + cosW) * 0.5, 1.0 + alpha, -2.0 * cosW, 1.0 - alpha);
        }

        Coefficients lowPass (double hz, double rate) noexcept
        {
            const double w = omegaFor (hz, rate);
            const double cosW = std::cos (w);
            const double alpha = std::sin (w) / kSqrt2;
            return normalised ((1.0 - cosW) * 0.5, 1.0 - cosW, (1.0 - cosW) * 0.5, 1.0 + alpha, -2.0 * cosW, 1.0 - alpha);
        }

        Coefficients peaking (double hz, double gainDb, double q, double rate) noexcept
        {
            // A is 10^(gain/40), the square root of the linear gain: +12 dB gives A of about
            // 1.995.
            const double a = std::pow (10.0, gainDb / 40.0);
            const double w = omegaFor (hz, rate);
            const double cosW = std::cos (w);
            const double alpha = std::sin (w) / (2.0 * q);
            return normalised (1.0 + alpha * a, -2.0 * cosW, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cosW, 1.0 - alpha / a);
        }

        // Shelves with slope S = 1: 2 sqrt(A) alpha = sqrt(A) sqrt(2) sin w.
        Coefficients lowShelfSection (double hz, double gainDb, double rate) noexcept
        {
            const double a = std::pow (10.0, gainDb / 40.0);
            const double w = omegaFor (hz, rate);
            const double cosW = std::cos (w);
            const double k = std::sqrt (a) * kSqrt2 * std::sin (w);
            return normalised (a * ((a + 1.0) - (a - 1.0) * cosW + k), 2.0 * a * ((a - 1.0) - (a + 1.0) * cosW),
                               a * ((a + 1.0) - (a - 1.0) * cosW - k), (a + 1.0) + (a - 1.0) * cosW + k,
                               -2.0 * ((a - 1.0) + (a + 1.0) * cosW), (a + 1.0) + (a - 1.0) * cosW - k);
        }

        Coefficients highShelfSection (double hz, double gainDb, double rate) noexcept
        {
            const double a = std::pow (10.0, gainDb / 40.0);
            const double w = omegaFor (hz, rate);
            const double cosW = std::cos (w);
            const double k = std::sqrt (a) * kSqrt2 * std::sin (w);
            return normalised (a * ((a + 1.0) + (a - 1.0) * cosW + k), -2.0 * a * ((a - 1.0) + (a + 1.0) * cosW),
                               a * ((a + 1.0) + (a - 1.0) * cosW - k), (a + 1.0) - (a - 1.0) * cosW + k,
                               2.0 * ((a - 1.0) - (a + 1.0) * cosW), (a + 1.0) - (a - 1.0) * cosW - k);
        }

        // Gains within 0.001 dB of zero count as flat, so the band is designed as an off section.
        bool gainIsFlat (double gainDb) noexcept
        {
            return std::abs (gainDb) < 0.001;
        }

        bool same (double a, double b) noexcept
        {
            // Stored values must match within 1e-9 to count as unchanged; anything larger triggers
            // a redesign.
            return std::abs (a - b) <= 1.0e-9;
        }
    } // namespace

    void SidechainEQ::prepare (double rate) noexcept
    {
        // A zero, negative or NaN rate falls back to 48000.
        sampleRate = rate > 0.0 ? rate : 48000.0;
        reset();
    }

    void SidechainEQ::reset() noexcept
    {
        for (auto& s : sections)
            s.clearState();
        // Force the redesign even if the stored values already are the defaults, so that a
        // ramp in progress is not left running.
        hasDesign = false;
        // The defaults are applied immediately, so after reset each section is either installed or
        // bypassed, with no ramp.
        setParameters (Parameters {}, true);
    }

    int SidechainEQ::setParameters (double hpfHz, double bellFreqHz, double bellGainDb, double bell2FreqHz, double bell2GainDb,
                                    double lpfHz, double bell3FreqHz, double bell3GainDb, int bell3Type, double bellQ,
                                    double bell2Q, double bell3Q, bool immediate) noexcept
    {
        Parameters p;
        // The ranges here also decide the off states in design. A high-pass request of 10 Hz
        // clamps to 20 Hz, which design treats as off, and the low-pass maximum of 20000 lies
        // above its off threshold of 19999.
        p.hpfHz = std::clamp (hpfHz, 20.0, 500.0);
        p.bellFreqHz = std::clamp (bellFreqHz, 100.0, 10000.0);
        p.bell2FreqHz = std::clamp (bell2FreqHz, 100.0, 10000.0);
        p.bell3FreqHz = std::clamp (bell3FreqHz, 100.0, 10000.0);
        p.lpfHz = std::clamp (lpfHz, 1000.0, 20000.0);
        p.bellGainDb = std::clamp (bellGainDb, -12.0, 12.0);
        p.bell2GainDb = std::clamp (bell2GainDb, -12.0, 12.0);
        p.bell3GainDb = std::clamp (bell3GainDb, -12.0, 12.0);
        p.bell3Type = std::clamp (bell3Type, 0, 2);
        p.bellQ = std::clamp (bellQ, 0.3, 8.0);
        p.bell2Q = std::clamp (bell2Q, 0.3, 8.0);
        p.bell3Q = std::clamp (bell3Q, 0.3, 8.0);

        const auto& o = params;
        // Returns 0 when nothing changed after clamping, so an unchanged call neither redesigns
        // nor restarts a ramp; a redesign returns 1.
        if (hasDesign && same (p.hpfHz, o.hpfHz) && same (p.bellFreqHz, o.bellFreqHz) && same (p.bellGainDb, o.bellGainDb)
            && same (p.bell2FreqHz, o.bell2FreqHz) && same (p.bell2GainDb, o.bell2GainDb) && same (p.lpfHz, o.lpfHz)
            && same (p.bell3FreqHz, o.bell3FreqHz) && same (p.bell3GainDb, o.bell3GainDb) && p.bell3Type == o.bell3Type
            && same (p.bellQ, o.bellQ) && same (p.bell2Q, o.bell2Q) && same (p.bell3Q, o.bell3Q))
            return 0;

        params = p;
        hasDesign = true;

        std::array<Coefficients, numSections> designed;
        design (designed);

        if (immediate)
        {
            // In the immediate path, flat sections are bypassed and their state is cleared, so
            // they later resume from zero history.
            allBypassed = true;
            for (size_t i = 0; i < sections.size(); ++i)
            {
                auto& s = sections[i];
                s.current = s.target = designed[i];
                s.rampCountdown = 0;
                s.bypassed = designed[i].isFlat();
                if (s.bypassed)
                    s.clearState();
                allBypassed = allBypassed && s.bypassed;
            }
        }
        else
        {
            // The ramp lasts 1% of the rate in samples, 480 at 48000 Hz, and is never shorter than
            // 1. Every section leaves bypass, even one whose target is flat, so it can glide from
            // its old response to flat before processSample bypasses it.
            const int rampLength = std::max (1, (int) (0.01 * sampleRate));
            for (size_t i = 0; i < sections.size(); ++i)
            {
                auto& s = sections[i];
                s.target = designed[i];
                s.rampCountdown = rampLength;
                s.bypassed = false;
            }
            allBypassed = false;
        }

        return 1;
    }

    int SidechainEQ::setParameters (const Parameters& p, bool immediate) noexcept
    {
        return setParameters (p.hpfHz, p.bellFreqHz, p.bellGainDb, p.bell2FreqHz, p.bell2GainDb, p.lpfHz, p.bell3FreqHz,
                              p.bell3GainDb, p.bell3Type, p.bellQ, p.bell2Q, p.bell3Q, immediate);
    }

    void SidechainEQ::design (std::array<Coefficients, numSections>& out) const noexcept
    {
        const auto& p = params;
        const double rate = sampleRate;

        // A default-constructed Coefficients marks an off section, the value that isFlat tests for
        // both at install time and when a ramp ends.
        out[0] = p.hpfHz <= 20.001 ? Coefficients {} : highPass (p.hpfHz, rate);
        out[1] = gainIsFlat (p.bellGainDb) ? Coefficients {} : peaking (p.bellFreqHz, p.bellGainDb, p.bellQ, rate);
        out[2] = gainIsFlat (p.bell2GainDb) ? Coefficients {} : peaking (p.bell2FreqHz, p.bell2GainDb, p.bell2Q, rate);

        if (gainIsFlat (p.bell3GainDb))
            out[3] = Coefficients {};
        else if (p.bell3Type == lowShelf)
            out[3] = lowShelfSection (p.bell3FreqHz, p.bell3GainDb, rate);
        else if (p.bell3Type == highShelf)
            out[3] = highShelfSection (p.bell3FreqHz, p.bell3GainDb, rate);
        else
            out[3] = peaking (p.bell3FreqHz, p.bell3GainDb, p.bell3Q, rate);

        // The low-pass counts as off from 19999 Hz up, so only requests below that are designed.
        out[4] = p.lpfHz >= 19999.0 ? Coefficients {} : lowPass (p.lpfHz, rate);
    }

    double SidechainEQ::processSample (double x) noexcept
    {
        if (allBypassed)
            return x;

        bool everyBypassed = true;
        for (auto& s : sections)
        {
            if (! s.bypassed)
            {
                bool bypassNow = false;
                if (s.rampCountdown > 0)
                {
                    // Each step moves the coefficients by 1/remaining of the gap left, which makes
                    // the ramp linear. With a countdown of 4 and a gap of 1.0, every step moves
                    // 0.25.
                    const double steps = (double) s.rampCountdown;
                    s.current.b0 += (s.target.b0 - s.current.b0) / steps;
                    s.current.b1 += (s.target.b1 - s.current.b1) / steps;
                    s.current.b2 += (s.target.b2 - s.current.b2) / steps;
                    s.current.a1 += (s.target.a1 - s.current.a1) / steps;
                    s.current.a2 += (s.target.a2 - s.current.a2) / steps;
                    --s.rampCountdown;

                    if (s.rampCountdown == 0)
                        s.current = s.target; // land exactly, free of rounding

                    // When a ramp ends on a flat target, the section is bypassed and its state
                    // cleared. bypassNow also passes this sample through untouched instead of
                    // filtering it with the flat coefficients.
                    if (s.rampCountdown == 0 && s.target.isFlat())
                    {
                        s.bypassed = true;
                        s.clearState();
                        bypassNow = true;
                    }
                }

                if (! bypassNow)
                {
                    const auto& c = s.current;
                    const double y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
                    s.x2 = s.x1;
                    s.x1 = x;
                    s.y2 = s.y1;
                    s.y1 = y;
                    x = y;
                }
            }

            everyBypassed = everyBypassed && s.bypassed;
        }

        // allBypassed is rebuilt on every call, so the early return above starts working once the
        // last ramp has settled all sections flat.
        allBypassed = everyBypassed;
        return x;
    }

    bool SidechainEQ::isSteady() const noexcept
    {
        // A bypassed section never counts as ramping, even if its countdown was left non-zero.
        for (const auto& section : sections)
            if (! section.bypassed && section.rampCountdown > 0)
                return false;
        return true;
    }

    namespace
    {
        /** The biquad's recurrence on local copies of its coefficients and state: Value is double for one
            channel's section, Double2 for two channels' sections side by side in the lanes of one register. */
        template <typename Value>
        struct BiquadRun
        {
            Value b0, b1, b2, a1, a2, x1, x2, y1, y2;

            Value process (Value x) noexcept
            {
                const Value y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                return y;
            }
        };

        // Copies the coefficients and state into locals for a tight loop. storeRun writes back
        // only the state, because the coefficients stay fixed in steady processing.
        BiquadRun<double> loadRun (const BiquadSection& s) noexcept
        {
            return { s.current.b0, s.current.b1, s.current.b2, s.current.a1, s.current.a2, s.x1, s.x2, s.y1, s.y2 };
        }

        void storeRun (const BiquadRun<double>& run, BiquadSection& s) noexcept
        {
            s.x1 = run.x1;
            s.x2 = run.x2;
            s.y1 = run.y1;
            s.y2 = run.y2;
        }

        BiquadRun<Double2> loadRun (BiquadSection& first, BiquadSection& second) noexcept
        {
            using C = BiquadSection::Coefficients;
            // The first section's values go in one lane and the second's in the other, matching
            // the channel order of runSectionsSideBySide.
            const LanePair<C> c { first.current, second.current };
            const LanePair<BiquadSection> s { first, second };
            return { c.load (&C::b0),
                     c.load (&C::b1),
                     c.load (&C::b2),
                     c.load (&C::a1),
                     c.load (&C::a2),
                     s.load (&BiquadSection::x1),
                     s.load (&BiquadSection::x2),
                     s.load (&BiquadSection::y1),
                     s.load (&BiquadSection::y2) };
        }

        void storeRun (const BiquadRun<Double2>& run, BiquadSection& first, BiquadSection& second) noexcept
        {
            const LanePair<BiquadSection> s { first, second };
            s.store (&BiquadSection::x1, run.x1);
            s.store (&BiquadSection::x2, run.x2);
            s.store (&BiquadSection::y1, run.y1);
            s.store (&BiquadSection::y2, run.y2);
        }
    } // namespace

    void SidechainEQ::processBlock (double* data, int n) noexcept
    {
        if (allBypassed)
            return;
        // While any section is still ramping, the whole block goes through processSample so that
        // the coefficients update every sample.
        if (! isSteady())
        {
            for (int i = 0; i < n; ++i)
                data[i] = processSample (data[i]);
            return;
        }
        // When the EQ is steady, each active section filters the whole block in turn. Since the
        // coefficients are fixed, this gives the same result as running the series per sample.
        for (auto& section : sections)
        {
            if (section.bypassed)
                continue;
            auto run = loadRun (section);
            for (int i = 0; i < n; ++i)
                data[i] = run.process (data[i]);
            storeRun (run, section);
        }
    }

    namespace
    {
        /** numActive biquads of both channels in series, side by side in the lanes of one register
            (channel 0 in the first, channel 1 in the second), all in one loop over the samples: each
            section's recurrence overlaps with the others' instead of waiting for them. */
        template <int numActive>
        TARNWICK_LOOP_BODY inline void runSectionsSideBySide (BiquadSection* const* first, BiquadSection* const* second,
                                                              double* const* data, int n) noexcept
        {
            // There is one two-lane run per active section, each loaded from the same-position
            // section of both channels.
            BiquadRun<Double2> runs[(size_t) numActive];
            for (int k = 0; k < numActive; ++k)
                runs[k] = loadRun (*first[k], *second[k]);
            for (int i = 0; i < n; ++i)
            {
                // Channel 0's sample goes into the first lane and channel 1's into the second;
                // storeLanes then writes them back to the same positions.
                Double2 x (data[0][i], data[1][i]);
                for (int k = 0; k < numActive; ++k)
                    x = runs[k].process (x);
                storeLanes (data, i, x);
            }
            for (int k = 0; k < numActive; ++k)
                storeRun (runs[k], *first[k], *second[k]);
        }
    } // namespace

    void SidechainEQ::processBlockPair (SidechainEQ& first, SidechainEQ& second, double* const* data, int n,
                                        const VectorKernels& kernels) noexcept
    {
        // The paired path needs both channels steady and not fully bypassed; otherwise each
        // channel takes its own processBlock.
        if (first.allBypassed || second.allBypassed || ! first.isSteady() || ! second.isSteady())
        {
            first.processBlock (data[0], n);
            second.processBlock (data[1], n);
            return;
        }

        // The sections in use; the two channels have the same design unless they are set apart.
        BiquadSection* active[2][numSections] {};
        int numActive = 0;
        for (size_t k = 0; k < (size_t) numSections; ++k)
        {
            // If a section is active in one channel but bypassed in the other, the lanes cannot
            // share a schedule, so both channels fall back to separate processing.
            if (first.sections[k].bypassed != second.sections[k].bypassed)
            {
                first.processBlock (data[0], n);
                second.processBlock (data[1], n);
                return;
            }
            if (! first.sections[k].bypassed)
            {
                // The active sections are packed in series order, so active[0][k] and active[1][k]
                // are always the same position in both channels.
                active[0][numActive] = &first.sections[k];
                active[1][numActive] = &second.sections[k];
                ++numActive;
            }
        }

        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // numActive is turned into a compile-time count read through decltype(count)::value,
            // so each count gets its own instantiation of runSectionsSideBySide with a fixed-size
            // loop over sections.
            withCount<numSections> (numActive,
                                    [&] (auto count) TARNWICK_LOOP_BODY
                                    { runSectionsSideBySide<decltype (count)::value> (active[0], active[1], data, n); });
        };
        runOnPath (kernels, loop);
    }
} // namespace dsp
