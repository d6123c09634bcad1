#pragma once

#include "CodePaths.h"
#include "FastMath.h"
#include "VectorKernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace dsp
{
    /** A gain-element model: static curve plus the element's own dynamics and colour.
        Reductions are positive dB. Called per 4x sample; never allocates after prepare(). */
    class IGainElement
    {
    public:
        virtual ~IGainElement() = default;

        /** Called with the 4x rate. */
        virtual void prepare (double sampleRate) = 0;
        virtual void reset() = 0;

        /** level: linear detector level; transient: 0..1 from the transient detector. */
        virtual double computeGainReductionDb (double level, double thresholdDb, double ratio, double transient) = 0;

        virtual void setBiasModulation (double /*bias*/) {}
        virtual void setCellTimes (double /*attackMs*/, double /*releaseMs*/, double /*memoryMs*/) {}

        /** Colour of the element applied to the already gain-reduced sample. */
        virtual double colorSample (double sample, double /*grDb*/, double /*drive*/) { return sample; }
    };

    /** Soft-knee overshoot: s = w * ln(1 + e^(over / w)), exactly over or 0 beyond +-20 knee widths.
        over = 20 log10(max(level, 1e-12)) - thresholdDb. */
    double softKneeOvershootDb (double level, double thresholdDb, double kneeDb) noexcept;

    /** Reduction of the common curve: s * (r' - 1) / r'. */
    inline double reductionFromOvershoot (double overshootDb, double effectiveRatio) noexcept
    {
        return overshootDb * (effectiveRatio - 1.0) / effectiveRatio;
    }

    /** Reduction in dB of a mismatched triode pair (grid bias -1.7 V and -2.3 V, 250 V plate)
        when both grids are shifted negative by shiftVolts: -20 log10(Ip(shifted) / Ip(rest)). */
    double korenGrDbFromShift (double shiftVolts) noexcept;

    /** Tabulated korenGrDbFromShift over 0..160 V (2049 points, linear interpolation).
        The table is built when the library loads. */
    double korenLookup (double shiftVolts) noexcept;

    /** Builds the tube table if needed; call from preparation, never from the audio thread. */
    void buildKorenTable();

    //==============================================================================
    class VariMuGainElement final : public IGainElement
    {
    public:
        void prepare (double sampleRate) override;
        void reset() override;
        double computeGainReductionDb (double level, double thresholdDb, double ratio, double transient) override;
        void setBiasModulation (double bias) override { biasModulation = bias; }

        double getBiasModulation() const noexcept { return biasModulation; }

        /** computeGainReductionDb in two parts for block processing: the static curve (soft knee,
            6 + 5 transient dB wide, and the level-dependent ratio), then followStaticCurves, the tube
            blend and the element's own smoothing, sample by sample. */
        static StaticCurve getStaticCurve() noexcept { return { 6.0, 5.0, true, 1.0 / 8.0, 0.0, false }; }
        static constexpr bool followsStaticCurve = true;
        static double curveRatio (double ratio) noexcept { return ratio; }

        /** The tube blend and smoothing of count (1..4) elements over n samples each, in one loop: the
            elements' smoothing recurrences are independent chains, so they overlap in the processor
            instead of running one after the other. Per element, the arithmetic of computeGainReductionDb. */
        static void followStaticCurves (VariMuGainElement* const* elements, const double* const* staticDb,
                                        const double* const* transient, double* const* out, int count, int n,
                                        const VectorKernels& kernels) noexcept;

        /** One sample of the tube blend and smoothing for a static-curve reduction gr: what
            computeGainReductionDb does after the curve. Inline, for loops that go sample by sample. */
        TARNWICK_LOOP_BODY double followStaticCurve (double gr, double transient) noexcept
        {
            return follow (state, gr, transient, biasModulation, smoothingTable.data(), attackHoldTable.data());
        }

        /** Linear interpolation in table[0..lastIndex]; position is expected in [0, lastIndex]
            (a NaN position reads entry 0 rather than outside the table). */
        TARNWICK_LOOP_BODY static double interpolate (const double* table, double position, int lastIndex) noexcept
        {
            position = position > 0.0 ? position : 0.0;
            const int i = std::min ((int) position, lastIndex - 1);
            return table[i] + (position - i) * (table[i + 1] - table[i]);
        }

        /** One sample of an element's tube blend and smoothing; state is the element's reduction. */
        TARNWICK_LOOP_BODY static double follow (double& state, double gr, double transient, double biasModulation,
                                                 const double* smoothingTable, const double* attackHoldTable) noexcept
        {
            // Up to 30 % of the tube pair's own, more curved, reduction.
            const double tube = korenLookup (1.6 * gr * biasModulation);
            const double m = std::min (0.03 * std::abs (gr), 0.3);
            const double target = (1.0 - m) * gr + m * tube;

            // The element gets more sluggish as the reduction grows.
            const double v = std::min (std::abs (state), 16.0) * 8.0;
            const double c = interpolate (smoothingTable, v, 128);
            double out = c * state + (1.0 - c) * target;

            // A strong transient holds a rising reduction back a little longer.
            if (transient > 0.3 && out > state)
            {
                const double e = std::clamp (transient, 0.0, 1.0) * 64.0;
                const double f = interpolate (attackHoldTable, e, 64);
                out = out * (1.0 - f) + state * f;
            }

            state = out;
            return out;
        }

    private:
        template <int lanes>
        static void followLanes (VariMuGainElement* const* elements, const double* const* staticDb,
                                 const double* const* transient, double* const* out, int n) noexcept;

        double sampleRate = 192000.0;
        double state = 0.0;
        std::array<double, 129> smoothingTable {};
        std::array<double, 65> attackHoldTable {};
        double biasModulation = 1.0;
    };

    class VCAGainElement final : public IGainElement
    {

    public:
        /** variant 0: Glue (soft knee, level-dependent ratio); 1: Punch (hard knee). */
        explicit VCAGainElement (int variantToUse) noexcept : variant (variantToUse) {}

        void prepare (double newSampleRate) override { sampleRate = newSampleRate; }
        void reset() override {}
        double computeGainReductionDb (double level, double thresholdDb, double ratio, double transient) override;

        int getVariant() const noexcept { return variant; }

        /** Glue: soft knee 9 dB, level-dependent ratio; Punch: knee 1 dB, the set ratio. */
        StaticCurve getStaticCurve() const noexcept
        {
            return variant == 0 ? StaticCurve { 9.0, 0.0, true, 1.0 / 14.0, 0.0, false }
                                : StaticCurve { 1.0, 0.0, false, 0.0, 0.0, false };
        }
        static double curveRatio (double ratio) noexcept { return ratio; }
        /** No dynamics of its own: the static curve is the reduction. */
        static constexpr bool followsStaticCurve = false;

    private:
        int variant = 0;
        double sampleRate = 0.0;
    };

    /** Light-dependent cell: four first-order stages with growing times, blended by a
        memory that charges under heavy reduction (0.3 s) and discharges slowly (3 s). */
    class OptoGainElement final : public IGainElement
    {
    public:
        void prepare (double sampleRate) override;
        void reset() override;
        double computeGainReductionDb (double level, double thresholdDb, double ratio, double transient) override;
        void setCellTimes (double attackMs, double releaseMs, double memoryMs) override;

        double getMemory() const noexcept { return memory; }

        /** Soft knee 8 dB, ratio at least 2, level-dependent above a 40 % floor; then the cells. */
        static StaticCurve getStaticCurve() noexcept { return { 8.0, 0.0, true, 1.0 / 12.0, 0.4, true }; }
        static constexpr bool followsStaticCurve = true;
        static double curveRatio (double ratio) noexcept { return ratio; }

        /** The cells and memory of count (1..4) elements over n samples each, in one loop (see
            VariMuGainElement::followStaticCurves). */
        static void followStaticCurves (OptoGainElement* const* elements, const double* const* staticDb,
                                        const double* const* transient, double* const* out, int count, int n,
                                        const VectorKernels& kernels) noexcept;

        /** One sample of the cells and memory for a static-curve reduction: what computeGainReductionDb
            does after the curve. Inline, for loops that go sample by sample; the cells go two by two in the
            lanes of a register, so their attack / release choices are compares and blends. */
        TARNWICK_LOOP_BODY double followStaticCurve (double target, double /*transient*/) noexcept
        {
            const Double2 t = Double2::broadcast (target);
            const auto step = [&] (int k) TARNWICK_LOOP_BODY
            {
                const Double2 c (cell[(size_t) k], cell[(size_t) k + 1]);
                const Double2 coef = selectGreater (t, c, Double2 (cellAttackCoef[(size_t) k], cellAttackCoef[(size_t) k + 1]),
                                                    Double2 (cellReleaseCoef[(size_t) k], cellReleaseCoef[(size_t) k + 1]));
                const Double2 next = (c - t) * coef + t;
                cell[(size_t) k] = next.first();
                cell[(size_t) k + 1] = next.second();
            };
            step (0);
            step (2);

            return mixCells (cell.data(), memory, memoryChargeCoef, memoryDischargeCoef);
        }

        /** The reduction from the four cells, and the memory's step after it: every per-sample form
            ends with this. Weights sum to 1; memory shifts them towards the slow cells. */
        static inline TARNWICK_LOOP_BODY double mixCells (const double* cell, double& memory, double chargeCoef,
                                                          double dischargeCoef) noexcept
        {
            const double mem = memory;
            const double out = (0.55 - 0.4 * mem) * cell[0] + (0.3 - 0.05 * mem) * cell[1] + (0.12 + 0.23 * mem) * cell[2]
                + (0.03 + 0.22 * mem) * cell[3];

            const double g = std::clamp (out / 6.0, 0.0, 1.0);
            memory = (memory - g) * (g > memory ? chargeCoef : dischargeCoef) + g;
            return out;
        }

    private:
        template <int lanes>
        static void followLanes (OptoGainElement* const* elements, const double* const* staticDb, double* const* out,
                                 int n) noexcept;

        double sampleRate = 48000.0;
        std::array<double, 4> cell {};
        double memory = 0.0;
        std::array<double, 4> cellAttackCoef {}, cellReleaseCoef {};
        double memoryChargeCoef = 0.0, memoryDischargeCoef = 0.0;
    };

    class FETGainElement final : public IGainElement
    {
    public:
        void prepare (double newSampleRate) override { sampleRate = newSampleRate; }
        void reset() override {}
        double computeGainReductionDb (double level, double thresholdDb, double ratio, double transient) override;

        double colorSample (double x, double grDb, double drive) override
        {
            // Slightly biased tanh: asymmetric saturation growing with reduction and drive.
            const double k = 0.04 + 0.018 * std::clamp (grDb, 0.0, 24.0) + 0.12 * std::clamp (drive, 0.0, 1.0);
            const double p = 1.0 + 3.0 * k;
            const double o = 0.05 * k;
            const double y = (fastTanh ((x + o) * p) - fastTanh (o * p)) / p;
            const double mix = std::min (k, 0.85);
            return x * (1.0 - mix) + y * mix;
        }

        static StaticCurve getStaticCurve() noexcept { return { 0.7, 0.0, false, 0.0, 0.0, false }; }
        static double curveRatio (double ratio) noexcept;
        /** No dynamics of its own: the static curve is the reduction. */
        static constexpr bool followsStaticCurve = false;

    private:
        double sampleRate = 0.0;
    };

    class DiodeBridgeGainElement final : public IGainElement
    {
    public:
        void prepare (double newSampleRate) override { sampleRate = newSampleRate; }
        void reset() override {}
        double computeGainReductionDb (double level, double thresholdDb, double ratio, double transient) override;

        double colorSample (double x, double grDb, double drive) override
        {
            // Symmetric algebraic saturation u / sqrt(1 + u^2).
            const double k = 0.03 + 0.012 * std::clamp (grDb, 0.0, 24.0) + 0.08 * std::clamp (drive, 0.0, 1.0);
            const double p = 1.0 + 2.5 * k;
            const double u = p * x;
            const double y = (u / std::sqrt (1.0 + u * u)) / p;
            const double mix = std::min (k, 0.8);
            return x * (1.0 - mix) + y * mix;
        }

        static StaticCurve getStaticCurve() noexcept { return { 5.0, 0.0, false, 0.0, 0.0, false }; }
        static double curveRatio (double ratio) noexcept { return ratio; }
        /** No dynamics of its own: the static curve is the reduction. */
        static constexpr bool followsStaticCurve = false;

    private:
        double sampleRate = 0.0;
    };

    /** s (r' - 1) / r' for the effective ratio r' = k (floorShare + (1 - floorShare) fastTanh (u)) + 1,
        computed with one division (the fastTanh rational folded into the ratio). Equal to
        reductionFromOvershoot (s, r') to within a few units in the last place:
        Vari-Mu k = ratio - 1, u = s / 8, floorShare 0; VCA Glue u = s / 14; Opto k = max (ratio, 2) - 1,
        u = s / 12, floorShare 0.4. */
    double reductionWithTanhRatio (double s, double k, double u, double floorShare) noexcept;

    /** Effective ratios r'(s, ratio) of the level-dependent elements (s: soft overshoot in dB). */
    double variMuEffectiveRatio (double overshootDb, double ratio) noexcept;
    double vcaGlueEffectiveRatio (double overshootDb, double ratio) noexcept;
    double optoEffectiveRatio (double overshootDb, double ratio) noexcept;
    double fetEffectiveRatio (double ratio) noexcept;

    /** Creates the element for a mode index (0 Vari-Mu, 1 VCA Glue, 2 VCA Punch, 3 Opto,
        4 FET, 5 Diode; clamped). Allocates: call at preparation only. */
    std::unique_ptr<IGainElement> createGainElement (int mode);

    //==============================================================================
    /** The gain elements' block form in the engine's sub-block pass (see
        CompressorCore::runBlockStagesFor): over [a, b), every element path's static curve in one kernel
        pass (A on the positive half-wave's level, B on the negative one's, or A alone when both paths are
        the same), then the elements' own dynamics. grA and grB point at each channel's path reductions,
        indexed from a: an element without dynamics of its own reduces by its static curve. */
    template <int numCh, typename Element, typename Scratch>
    TARNWICK_LOOP_BODY inline void runStaticCurvesBlock (Scratch& w, const std::array<Element*, 2>& elementA,
                                                         const std::array<Element*, 2>& elementB, const StaticCurve& curve, int a,
                                                         int b, bool sharedPath, std::array<const double*, 2>& grA,
                                                         std::array<const double*, 2>& grB, const VectorKernels& k) noexcept
    {
        const int n = b - a;
        std::array<Element*, 4> paths {};
        std::array<const double*, 4> pathCurves {}, pathTransients {};
        std::array<double*, 4> pathReductions {};
        int numPaths = 0;
        const auto addPath = [&] (Element* element, const double* curveDb, const double* transients, double* reductions)
        {
            paths[(size_t) numPaths] = element;
            pathCurves[(size_t) numPaths] = curveDb;
            pathTransients[(size_t) numPaths] = transients;
            pathReductions[(size_t) numPaths] = reductions;
            ++numPaths;
        };
        // Every path's inputs side by side, so one kernel pass computes all the static curves.
        auto& curves = w.curves;
        const auto stagePath = [&] (int p, const double* level, const double* threshold, const double* transient)
        {
            std::copy (level, level + n, curves.level + p * n);
            std::copy (threshold, threshold + n, curves.threshold + p * n);
            std::copy (w.curveRatio + a, w.curveRatio + b, curves.ratio + p * n);
            std::copy (transient, transient + n, curves.transient + p * n);
        };
        for (int c = 0; c < numCh; ++c)
        {
            auto& cw = w.channel[(size_t) c];
            stagePath (numPaths, cw.positive + a, cw.thresholdA + a, cw.transient + a);
            addPath (elementA[(size_t) c], curves.reduction + numPaths * n, cw.transient + a, cw.grA);
            grA[(size_t) c] = Element::followsStaticCurve ? cw.grA : pathCurves[(size_t) numPaths - 1];
            if (! sharedPath)
            {
                stagePath (numPaths, cw.negative + a, cw.thresholdB + a, cw.transient + a);
                addPath (elementB[(size_t) c], curves.reduction + numPaths * n, cw.transient + a, cw.grB);
            }
            grB[(size_t) c] =
                sharedPath ? grA[(size_t) c] : (Element::followsStaticCurve ? cw.grB : pathCurves[(size_t) numPaths - 1]);
        }
        k.staticCurve (curve, curves.level, curves.threshold, curves.ratio, curves.transient, curves.reduction, numPaths * n);
        if constexpr (Element::followsStaticCurve)
            Element::followStaticCurves (paths.data(), pathCurves.data(), pathTransients.data(), pathReductions.data(), numPaths,
                                         n, k);
    }
} // namespace dsp
