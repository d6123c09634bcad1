/*
 * Gain-reduction models for a compressor, plus the per-sample dynamics of the elements that have
 * them. Every element starts from the soft-knee overshoot in dB. Vari-Mu, VCA Glue and Opto then
 * apply a level-dependent ratio through reductionWithTanhRatio. FET and Diode use a fixed curve.
 * Vari-Mu blends in a tabulated triode-pair reduction and smooths it with coefficient tables that
 * prepare converts to the sample rate. Opto runs four one-pole cells whose mix is shifted by a
 * memory. The block forms copy each element's state into locals, interleave up to four elements
 * per sample, and then write the state back.
 */
#include "GainElements.h"

#include "CodePaths.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>

namespace dsp
{
    namespace
    {
        // Koren triode model: mu 22, kp 25, kvb 12, exponent 1.3, kg1 200, plate 250 V.
        constexpr double kMu = 22.0;
        constexpr double kKp = 25.0;
        constexpr double kKg1 = 200.0;
        constexpr double kExponent = 1.3;
        constexpr double kPlateTerm = 250.02399884811058; // sqrt(250^2 + kvb)
        // The two grid biases of the mismatched pair; korenGrDbFromShift sums the plate currents
        // at both.
        constexpr double kBiasA = -1.7;
        constexpr double kBiasB = -2.3;

        // 2049 entries spaced 160 / 2048 = 0.078125 V apart.
        constexpr int kKorenIntervals = 2048;
        constexpr double kKorenMaxShift = 160.0;

        double plateCurrent (double gridVolts) noexcept
        {
            // Softplus of u keeps e1 positive and smooth. Beyond |u| = 20, ln(1 + e^u) equals u or
            // e^u to double precision, and the asymptotes avoid overflow in exp.
            const double u = (gridVolts / kPlateTerm + 1.0 / kMu) * kKp;
            double e1;
            if (u > 20.0)
                e1 = 10.0 * u;
            else if (u < -20.0)
                e1 = 10.0 * std::exp (u);
            else
                e1 = 10.0 * std::log1p (std::exp (u));
            // The guard returns 0 where the softplus underflowed to zero, rather than raising 0 to
            // the 1.3 power.
            return e1 > 0.0 ? std::pow (e1, kExponent) / kKg1 : 0.0;
        }

        using KorenTable = std::array<double, kKorenIntervals + 1>;

        KorenTable makeKorenTable();

        /** Linear interpolation in table[0..lastIndex]; position is expected in [0, lastIndex]
            (a NaN position reads entry 0 rather than outside the table). */
        inline double interpolate (const double* table, double position, int lastIndex) noexcept
        {
            position = position > 0.0 ? position : 0.0;
            // Capping i at lastIndex - 1 keeps i + 1 inside the table; position == lastIndex reads
            // the last entry with fraction 1.
            const int i = std::min ((int) position, lastIndex - 1);
            return table[i] + (position - i) * (table[i + 1] - table[i]);
        }

        /** Clamps to [low, high]; NaN maps to low so a table index is always valid. */
        inline double clampIndexable (double x, double low, double high) noexcept
        {
            return x > low ? std::min (x, high) : low;
        }
    } // namespace

    //==============================================================================
    double softKneeOvershootDb (double level, double thresholdDb, double kneeDb) noexcept
    {
        // 20 log10 (level) as (20 / ln 10) ln (level): the natural logarithm is the cheaper call and
        // the two agree to within a few units in the last place.
        constexpr double decibelsPerNeper = 8.6858896380650365530;
        // The 1e-12 floor is -240 dB, so a zero or negative level still gives a finite overshoot.
        const double over = decibelsPerNeper * std::log (std::max (level, 1.0e-12)) - thresholdDb;
        // d is the overshoot in knee widths. For example, level 1 (0 dB), threshold -6 and knee 6
        // give over 6 and d 1, so the result is 6 ln(1 + e) ≈ 7.88 dB. At the threshold itself the
        // result is knee × ln 2.
        const double d = over / kneeDb;
        if (d > 20.0)
            return over;
        if (d < -20.0)
            return 0.0;
        return kneeDb * std::log1p (std::exp (d));
    }

    double korenGrDbFromShift (double x) noexcept
    {
        // The resting current of both triodes; a shift of 0 therefore gives 0 dB, and a more
        // negative grid lowers the current and gives a positive reduction.
        const double ipqSum = plateCurrent (kBiasA) + plateCurrent (kBiasB);
        const double ip = plateCurrent (kBiasA - x) + plateCurrent (kBiasB - x);
        // Flooring the current ratio at 1e-9 caps the result at 180 dB instead of taking the log
        // of zero.
        return -20.0 * std::log10 (std::max (ip / std::max (ipqSum, 1.0e-12), 1.0e-9));
    }

    namespace
    {
        KorenTable makeKorenTable()
        {
            KorenTable t {};
            // Entry i holds the reduction at shift i × 160 / 2048 V, from 0 to 160 V inclusive.
            for (int i = 0; i <= kKorenIntervals; ++i)
                t[(size_t) i] = korenGrDbFromShift (i * kKorenMaxShift / kKorenIntervals);
            return t;
        }

        // Filled when the library loads: a lookup is a plain load, with no guard test per call.
        const KorenTable korenTable = makeKorenTable();
    } // namespace

    double korenLookup (double shift) noexcept
    {
        const auto& table = korenTable;
        // Shifts are clamped to 0..160 V and scaled at 12.8 entries per volt, so a shift of 10 V
        // reads position 128.
        const double r = clampIndexable (shift, 0.0, kKorenMaxShift) * (kKorenIntervals / kKorenMaxShift);
        return interpolate (table.data(), r, kKorenIntervals);
    }

    void buildKorenTable()
    {
        // The table is built at load time; kept so preparation code states what it relies on.
    }

    // The result equals s (r' - 1) / r'. Beyond |u| > 4.9, tanh is taken as exactly ±1 and the
    // plain formula is used. For example, with k 3, floorShare 0 and large positive u, r' = 4 and
    // the reduction is 0.75 s.
    double reductionWithTanhRatio (double s, double k, double u, double floorShare) noexcept
    {
        // r' = k (f + (1 - f) tanh u) + 1, so (r' - 1) / r' = kT / (kT + 1) with T = f + (1 - f) tanh u.
        // With tanh u = P / Q (the fastTanh rational) that is k (fQ + (1 - f) P) / (k (fQ + (1 - f) P) + Q):
        // one division where the ratio form needs three (u, tanh, and the ratio).
        if (u < -4.9 || u > 4.9)
            return reductionFromOvershoot (s, k * (floorShare + (1.0 - floorShare) * (u > 0.0 ? 1.0 : -1.0)) + 1.0);

        const double u2 = u * u;
        const double u4 = u2 * u2;
        const double u6 = u4 * u2;
        const double p = u * (u6 + 378.0 * u4 + 17325.0 * u2 + 135135.0);
        // Every coefficient of q is positive and u appears only in even powers, so q > 0 for any
        // u.
        const double q = 28.0 * u6 + 3150.0 * u4 + 62370.0 * u2 + 135135.0;
        const double kt = k * (floorShare * q + (1.0 - floorShare) * p);
        // kt / q is r' - 1, so s × kt / (kt + q) is s (r' - 1) / r' with a single division.
        return s * kt / (kt + q);
    }

    double variMuEffectiveRatio (double s, double ratio) noexcept
    {
        return (ratio - 1.0) * fastTanh (s / 8.0) + 1.0;
    }

    double vcaGlueEffectiveRatio (double s, double ratio) noexcept
    {
        return (ratio - 1.0) * fastTanh (s / 14.0) + 1.0;
    }

    double optoEffectiveRatio (double s, double ratio) noexcept
    {
        // The ratio is floored at 2. For s ≥ 0, which softKneeOvershootDb returns, the tanh weight
        // starts at the 0.4 floor.
        return (std::max (ratio, 2.0) - 1.0) * (0.4 + 0.6 * fastTanh (s / 12.0)) + 1.0;
    }

    double fetEffectiveRatio (double ratio) noexcept
    {
        // Ratios up to 12 pass through unchanged; above that the ratio grows quadratically. Ratio
        // 16 gives 16 + 24 × 0.25 = 22, and ratio 20 gives 44.
        if (ratio <= 12.0)
            return ratio;
        const double above = (ratio - 12.0) / 8.0;
        return ratio + 24.0 * above * above;
    }

    //==============================================================================
    void VariMuGainElement::prepare (double newSampleRate)
    {
        // A non-positive rate falls back to 192 kHz, where p = 1 and the coefficients equal their
        // bases.
        sampleRate = newSampleRate > 0.0 ? newSampleRate : 192000.0;
        buildKorenTable();

        // Per-sample smoothing coefficients defined at 192 kHz, converted as c^(192000 / rate).
        const double p = 192000.0 / sampleRate;
        for (int i = 0; i < 128; ++i)
        {
            // The base rises 0.005 per entry and caps at 0.5 from entry 100. follow indexes with 8
            // × |state|, so the smoothing reaches its maximum at 12.5 dB of reduction. A state of
            // 2 dB reads entry 16, whose base is 0.08.
            const double base = std::min (0.005 * i, 0.5);
            // A zero base stays 0, meaning no smoothing at zero reduction.
            smoothingTable[(size_t) i] = base > 0.0 ? std::pow (base, p) : 0.0;
        }
        // Entry 128 equals 0.5^p, matching the capped entries, so the top interpolation segment is
        // flat.
        smoothingTable[128] = std::pow (2.0, -p);

        for (int i = 0; i < 64; ++i)
        {
            // The base is zero up to entry 19 (i / 64 ≤ 0.3) and reaches the 0.35 cap from entry
            // 62. follow reads this table only for transient > 0.3, which is position 19.2 and up.
            const double base = std::clamp ((i / 64.0 - 0.3) * 1.5, 0.0, 1.0) * 0.35;
            attackHoldTable[(size_t) i] = base > 0.0 ? std::pow (base, p) : 0.0;
        }
        attackHoldTable[64] = std::pow (0.35, p);

        state = 0.0;
    }

    void VariMuGainElement::reset()
    {
        state = 0.0;
    }

    double VariMuGainElement::computeGainReductionDb (double level, double thresholdDb, double ratio, double transient)
    {
        // The knee widens from 6 dB to 11 dB as the transient goes from 0 to 1.
        const double s = softKneeOvershootDb (level, thresholdDb, 6.0 + 5.0 * transient);
        // This equals reductionFromOvershoot (s, variMuEffectiveRatio (s, ratio)), computed with
        // one division.
        const double gr = reductionWithTanhRatio (s, ratio - 1.0, s / 8.0, 0.0); // variMuEffectiveRatio
        return follow (state, gr, transient, biasModulation, smoothingTable.data(), attackHoldTable.data());
    }

    template <int lanes>
    TARNWICK_LOOP_BODY inline void VariMuGainElement::followLanes (VariMuGainElement* const* elements,
                                                                   const double* const* staticDb, const double* const* transient,
                                                                   double* const* out, int n) noexcept
    {
        // The states live in locals for the loop, so the chains run in registers.
        double state[(size_t) lanes], bias[(size_t) lanes];
        const double* smoothing[(size_t) lanes];
        const double* hold[(size_t) lanes];
        for (int l = 0; l < lanes; ++l)
        {
            state[l] = elements[l]->state;
            bias[l] = elements[l]->biasModulation;
            smoothing[l] = elements[l]->smoothingTable.data();
            hold[l] = elements[l]->attackHoldTable.data();
        }
        for (int i = 0; i < n; ++i)
        {
#pragma GCC unroll 4
            for (int l = 0; l < lanes; ++l)
                out[l][i] = follow (state[l], staticDb[l][i], transient[l][i], bias[l], smoothing[l], hold[l]);
        }
        // Writing the locals back is what carries each element's smoothing into the next block.
        // The bias and tables are only read.
        for (int l = 0; l < lanes; ++l)
            elements[l]->state = state[l];
    }

    void VariMuGainElement::followStaticCurves (VariMuGainElement* const* elements, const double* const* staticDb,
                                                const double* const* transient, double* const* out, int count, int n,
                                                const VectorKernels& kernels) noexcept
    {
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            // The lambda receives the lane count as a type whose value instantiates followLanes,
            // so the lane loops have a fixed trip count.
            withCount<4> (count,
                          [&] (auto lanes) TARNWICK_LOOP_BODY
                          { followLanes<decltype (lanes)::value> (elements, staticDb, transient, out, n); });
        };
        runOnPath (kernels, loop);
    }

    //==============================================================================
    double VCAGainElement::computeGainReductionDb (double level, double thresholdDb, double ratio, double)
    {
        if (variant == 0)
        {
            const double s = softKneeOvershootDb (level, thresholdDb, 9.0);
            // This matches vcaGlueEffectiveRatio: k = ratio - 1 and u = s / 14, with no floor.
            return reductionWithTanhRatio (s, ratio - 1.0, s * (1.0 / 14.0), 0.0); // vcaGlueEffectiveRatio
        }

        // Punch uses a 1 dB knee and the set ratio as given; ratio 4 reduces by 0.75 of the
        // overshoot.
        return reductionFromOvershoot (softKneeOvershootDb (level, thresholdDb, 1.0), ratio);
    }

    //==============================================================================
    void OptoGainElement::prepare (double newSampleRate)
    {
        sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
        // prepare restores the default times of 10, 120 and 960 ms, so any setCellTimes call must
        // follow prepare to take effect.
        setCellTimes (10.0, 120.0, 960.0);
        reset();
    }

    void OptoGainElement::reset()
    {
        cell.fill (0.0);
        memory = 0.0;
    }

    void OptoGainElement::setCellTimes (double attackMs, double releaseMs, double memoryMs)
    {
        // A one-pole coefficient with the time floored at 0.01 ms. For example, 10 ms at 48 kHz is
        // 480 samples, giving exp (-1 / 480) ≈ 0.99792.
        const auto coef = [this] (double ms) { return std::exp (-1.0 / (std::max (ms, 0.01) * 0.001 * sampleRate)); };

        const double attackTimes[4] = { attackMs, 1.5 * attackMs, 2.5 * attackMs, 4.0 * attackMs };
        // The two slow cells release at the memory time and at three times it; the attack times
        // grow from 1× to 4× the attack.
        const double releaseTimes[4] = { releaseMs, 3.0 * releaseMs, memoryMs, 3.0 * memoryMs };
        for (size_t k = 0; k < 4; ++k)
        {
            cellAttackCoef[k] = coef (attackTimes[k]);
            cellReleaseCoef[k] = coef (releaseTimes[k]);
        }

        // The memory times stay fixed at 0.3 s to charge and 3 s to discharge, whatever the
        // arguments.
        memoryChargeCoef = std::exp (-1.0 / (0.3 * sampleRate));
        memoryDischargeCoef = std::exp (-1.0 / (3.0 * sampleRate));
    }

    namespace
    {
        // A by-value copy of one element's cells and memory, with pointers to its coefficients, so
        // loops update locals and copy the results back afterwards.
        struct OptoCells
        {
            double cell[4];
            double memory;
            const double* attackCoef;
            const double* releaseCoef;
            double chargeCoef, dischargeCoef;

            double follow (double target) noexcept
            {
                for (int k = 0; k < 4; ++k)
                {
                    // A rising reduction uses the attack coefficient of that cell; a falling one
                    // uses the release coefficient.
                    const double coef = target > cell[k] ? attackCoef[k] : releaseCoef[k];
                    cell[k] = (cell[k] - target) * coef + target;
                }

                return OptoGainElement::mixCells (cell, memory, chargeCoef, dischargeCoef);
            }
        };
    } // namespace

    double OptoGainElement::computeGainReductionDb (double level, double thresholdDb, double ratio, double)
    {
        const double s = softKneeOvershootDb (level, thresholdDb, 8.0);
        const double target =
            reductionWithTanhRatio (s, std::max (ratio, 2.0) - 1.0, s * (1.0 / 12.0), 0.4); // optoEffectiveRatio
        // The state is copied in, stepped and copied back, so this path shares mixCells and the
        // cell step with the block loop.
        OptoCells cells { { cell[0], cell[1], cell[2], cell[3] },
                          memory,
                          cellAttackCoef.data(),
                          cellReleaseCoef.data(),
                          memoryChargeCoef,
                          memoryDischargeCoef };
        const double out = cells.follow (target);
        std::copy (cells.cell, cells.cell + 4, cell.begin());
        memory = cells.memory;
        return out;
    }

    template <int lanes>
    TARNWICK_LOOP_BODY inline void OptoGainElement::followLanes (OptoGainElement* const* elements, const double* const* staticDb,
                                                                 double* const* out, int n) noexcept
    {
        OptoCells cells[(size_t) lanes];
        for (int l = 0; l < lanes; ++l)
        {
            const auto& e = *elements[l];
            cells[l] = { { e.cell[0], e.cell[1], e.cell[2], e.cell[3] },
                         e.memory,
                         e.cellAttackCoef.data(),
                         e.cellReleaseCoef.data(),
                         e.memoryChargeCoef,
                         e.memoryDischargeCoef };
        }
        for (int i = 0; i < n; ++i)
        {
#pragma GCC unroll 4
            for (int l = 0; l < lanes; ++l)
                out[l][i] = cells[l].follow (staticDb[l][i]);
        }
        for (int l = 0; l < lanes; ++l)
        {
            // Without this copy-back the block's cell and memory updates would be lost.
            std::copy (cells[l].cell, cells[l].cell + 4, elements[l]->cell.begin());
            elements[l]->memory = cells[l].memory;
        }
    }

    void OptoGainElement::followStaticCurves (OptoGainElement* const* elements, const double* const* staticDb,
                                              const double* const*, double* const* out, int count, int n,
                                              const VectorKernels& kernels) noexcept
    {
        const auto loop = [&]() TARNWICK_LOOP_BODY
        {
            withCount<4> (count,
                          [&] (auto lanes) TARNWICK_LOOP_BODY
                          { followLanes<decltype (lanes)::value> (elements, staticDb, out, n); });
        };
        runOnPath (kernels, loop);
    }

    //==============================================================================
    double FETGainElement::computeGainReductionDb (double level, double thresholdDb, double ratio, double)
    {
        // A 0.7 dB knee; the ratio goes through fetEffectiveRatio first.
        return reductionFromOvershoot (softKneeOvershootDb (level, thresholdDb, 0.7), fetEffectiveRatio (ratio));
    }

    double FETGainElement::curveRatio (double ratio) noexcept
    {
        return fetEffectiveRatio (ratio);
    }

    //==============================================================================
    double DiodeBridgeGainElement::computeGainReductionDb (double level, double thresholdDb, double ratio, double)
    {
        // A 5 dB knee with the set ratio.
        return reductionFromOvershoot (softKneeOvershootDb (level, thresholdDb, 5.0), ratio);
    }

    //==============================================================================
    std::unique_ptr<IGainElement> createGainElement (int mode)
    {
        // Out-of-range modes clamp to the ends: -3 gives Vari-Mu and 9 gives Diode.
        switch (std::clamp (mode, 0, 5))
        {
            case 0: return std::make_unique<VariMuGainElement>();
            case 1: return std::make_unique<VCAGainElement> (0);
            case 2: return std::make_unique<VCAGainElement> (1);
            case 3: return std::make_unique<OptoGainElement>();
            case 4: return std::make_unique<FETGainElement>();
            default: return std::make_unique<DiodeBridgeGainElement>();
        }
    }
} // namespace dsp
