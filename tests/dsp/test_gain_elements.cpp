/*
 * Checks the gain elements' static curves, stateful behaviour, colouring and mode factory against
 * formulas that the test writes out itself. The helpers compute the soft-knee overshoot s and the
 * reduction s (r - 1) / r from an effective ratio r. Each test calls prepare, then drives an
 * element sample by sample through computeGainReductionDb and compares the first, stepped or
 * settled output with the formula. Opto and Vari-Mu keep state, so their tests run many samples or
 * trace single smoothing steps from a fresh or reset element. The Koren tests compare the triode
 * model with its table after buildKorenTable has been called.
 */
#include "dsp/FastMath.h"
#include "dsp/GainElements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

using namespace dsp;

namespace
{
    // Turns decibels into linear amplitude: 0 dB gives 1.0 and -20 dB gives 0.1, the form
    // computeGainReductionDb takes its level in.
    double dbToLevel (double db)
    {
        return std::pow (10.0, db / 20.0);
    }

    /** The common soft knee written from its definition. */
    double expectedOvershoot (double levelDb, double thresholdDb, double w)
    {
        // over is the distance above the threshold in dB; it is negative below the threshold.
        const double over = levelDb - thresholdDb;
        // Beyond 20 knee widths either way, the softplus is replaced by its asymptotes. For
        // example, level -60, threshold -20 and w = 1 give over / w = -40, so the result is
        // exactly 0. This also keeps std::exp away from overflow.
        if (over / w > 20.0)
            return over;
        if (over / w < -20.0)
            return 0.0;
        // The softplus w ln(1 + e^(over/w)) gives w ln 2 at the threshold and approaches over well
        // above it.
        return w * std::log (1.0 + std::exp (over / w));
    }

    // One static operating point, made of the input level and threshold in dB plus the nominal
    // ratio.
    struct StaticCase
    {
        double levelDb, thresholdDb, ratio;
    };

    // The cases span levels far below, at and far above the threshold and ratios from 1 to 20.
    // Ratios 1 and 1.5 exercise the Opto rule that lifts low ratios to 2.
    const StaticCase kStaticCases[] = {
        { -60.0, -20.0, 4.0 }, { -30.0, -20.0, 4.0 }, { -22.0, -20.0, 2.0 }, { -20.0, -20.0, 4.0 }, { -19.0, -20.0, 8.0 },
        { -14.0, -20.0, 4.0 }, { -10.0, -30.0, 3.0 }, { 0.0, -20.0, 4.0 },   { 0.0, -40.0, 20.0 },  { 6.0, -40.0, 12.0 },
        { 0.0, -30.0, 16.0 },  { -5.0, -25.0, 1.0 },  { -5.0, -25.0, 1.5 },  { 0.0, -60.0, 2.0 },   { -40.0, -60.0, 10.0 },
    };

    // Pairs an element factory with the knee width and effective-ratio rule the test expects from
    // it, so that one loop covers every memoryless element.
    struct ElementCurve
    {
        const char* name;
        std::function<std::unique_ptr<IGainElement>()> make;
        // Knee width in dB, passed to expectedOvershoot as w.
        double knee;
        // Maps overshoot s and nominal ratio to the r used in s (r - 1) / r. Every rule here maps
        // ratio 1 to 1, which gives zero reduction.
        std::function<double (double s, double ratio)> effectiveRatio;
    };

    // Glue's ratio grows from 1 towards the nominal one as tanh(s/14) rises. FET adds 24 ((r -
    // 12)/8)^2 above 12:1. Punch and Diode keep the nominal ratio and differ only in knee width.
    const ElementCurve kMemorylessCurves[] = {
        { "VCA Glue", [] { return std::make_unique<VCAGainElement> (0); }, 9.0,
          [] (double s, double r) { return (r - 1.0) * fastTanh (s / 14.0) + 1.0; } },
        { "VCA Punch", [] { return std::make_unique<VCAGainElement> (1); }, 1.0, [] (double, double r) { return r; } },
        { "FET", [] { return std::make_unique<FETGainElement>(); }, 0.7,
          [] (double, double r) { return r <= 12.0 ? r : r + 24.0 * ((r - 12.0) / 8.0) * ((r - 12.0) / 8.0); } },
        { "Diode", [] { return std::make_unique<DiodeBridgeGainElement>(); }, 5.0, [] (double, double r) { return r; } },
    };
} // namespace

TEST (GainElementCurves, MemorylessElementsFollowTheirStaticCurves)
{
    // The tolerance is 1e-9 even on the first call after prepare, so these elements must land on
    // the formula at once instead of settling towards it. The trailing 0.7 argument does not enter
    // the expected value.
    for (const auto& curve : kMemorylessCurves)
    {
        auto element = curve.make();
        element->prepare (192000.0);
        for (const auto& c : kStaticCases)
        {
            SCOPED_TRACE (testing::Message()
                          << curve.name << " level " << c.levelDb << " thr " << c.thresholdDb << " ratio " << c.ratio);
            const double s = expectedOvershoot (c.levelDb, c.thresholdDb, curve.knee);
            const double r = curve.effectiveRatio (s, c.ratio);
            // The output rises by s / r, so s - s / r is removed; for example, s = 20 at 4:1
            // removes 15 dB.
            const double expected = s * (r - 1.0) / r;
            EXPECT_NEAR (element->computeGainReductionDb (dbToLevel (c.levelDb), c.thresholdDb, c.ratio, 0.7), expected, 1e-9);
        }
    }
}

TEST (GainElementCurves, HandWorkedValues)
{
    // Variant 1 is the Punch curve: a 1 dB knee at the nominal ratio.
    VCAGainElement punch (1);
    DiodeBridgeGainElement diode;
    FETGainElement fet;
    OptoGainElement opto;
    punch.prepare (192000.0);
    diode.prepare (192000.0);
    fet.prepare (192000.0);

    // 20 dB over, knee 1: s = ln(1 + e^20) = 20 + 2e-9; 4:1 -> 15 dB.
    EXPECT_NEAR (punch.computeGainReductionDb (1.0, -20.0, 4.0, 0.0), 15.0, 1e-7);
    // Knee 5: s = 5 ln(1 + e^4) = 20.090749; x 3/4.
    EXPECT_NEAR (diode.computeGainReductionDb (1.0, -20.0, 4.0, 0.0), 15.068062, 1e-5);
    // At the threshold the soft knee gives w ln 2.
    EXPECT_NEAR (diode.computeGainReductionDb (0.1, -20.0, 2.0, 0.0), 5.0 * std::log (2.0) * 0.5, 1e-12);
    // FET at 20:1 acts as 44:1: 30 dB over (far outside the 0.7 dB knee) -> 30 x 43/44.
    EXPECT_NEAR (fet.computeGainReductionDb (1.0, -30.0, 20.0, 0.0), 30.0 * 43.0 / 44.0, 1e-9);
    // FET at 12:1 is still plain 12:1, at 16:1 it is 16 + 24 x 0.25 = 22:1.
    EXPECT_NEAR (fet.computeGainReductionDb (1.0, -30.0, 12.0, 0.0), 30.0 * 11.0 / 12.0, 1e-9);
    EXPECT_NEAR (fet.computeGainReductionDb (1.0, -30.0, 16.0, 0.0), 30.0 * 21.0 / 22.0, 1e-9);
    // The free function behind the FET curve: 20 + 24 x ((20 - 12)/8)^2 = 44.
    EXPECT_NEAR (fetEffectiveRatio (20.0), 44.0, 1e-12);

    // Opto effective ratio: 1.4 at the knee, 2 well above it, for any ratio below 2.
    for (double ratio : { 1.0, 1.5, 2.0 })
    {
        EXPECT_NEAR (optoEffectiveRatio (0.0, ratio), 1.4, 1e-12);
        EXPECT_NEAR (optoEffectiveRatio (60.0, ratio), 2.0, 1e-12);
    }
    EXPECT_NEAR (optoEffectiveRatio (60.0, 8.0), 8.0, 1e-12);
    // Vari-Mu runs from 1:1 at the knee to the full nominal ratio far above it, which is the
    // tanh(s/8) blend used in variMuSteadyState.
    EXPECT_NEAR (variMuEffectiveRatio (0.0, 8.0), 1.0, 1e-12);
    EXPECT_NEAR (variMuEffectiveRatio (60.0, 8.0), 8.0, 1e-12);
}

TEST (GainElementCurves, RatioOneAndSilence)
{
    // Modes 0 to 5 are Vari-Mu, VCA Glue, VCA Punch, Opto, FET and Diode, as the factory test at
    // the end confirms.
    std::unique_ptr<IGainElement> elements[6];
    for (int m = 0; m < 6; ++m)
    {
        elements[m] = createGainElement (m);
        elements[m]->prepare (192000.0);
    }

    for (int m = 0; m < 6; ++m)
    {
        SCOPED_TRACE (m);
        auto& e = *elements[m];
        double gr = 0.0;
        // 200000 samples, about a second at 192 kHz, let the stateful Opto and Vari-Mu settle
        // before the last value is checked.
        for (int i = 0; i < 200000; ++i)
            gr = e.computeGainReductionDb (1.0, -30.0, 1.0, 0.0);
        // Mode 3 is Opto. Because it lifts ratio 1 to 2, input 30 dB over its 8 dB knee still
        // yields more than 10 dB of reduction.
        if (m == 3)
        {
            // Opto treats ratio 1 as 2.
            const double s = expectedOvershoot (0.0, -30.0, 8.0);
            // Opto effective ratio at nominal 2: (2 - 1)(0.4 + 0.6 tanh(s/12)) + 1.
            const double r = 0.4 + 0.6 * fastTanh (s / 12.0) + 1.0;
            EXPECT_NEAR (gr, s * (r - 1.0) / r, 1e-6);
            EXPECT_GT (gr, 10.0);
        }
        else
            EXPECT_NEAR (gr, 0.0, 1e-12);

        // Silence: the level is floored at -240 dB, 180 dB or more below any threshold, which is
        // outside every knee (exactly 0) but for VCA Glue's 9 dB knee at -60 dB (d = -20: 5e-16 dB).
        e.reset();
        // After the reset, each silent call must report no reduction, checked ten times in a row.
        for (int i = 0; i < 10; ++i)
        {
            EXPECT_NEAR (e.computeGainReductionDb (0.0, -60.0, 20.0, 0.0), 0.0, 1e-12);
            EXPECT_EQ (e.computeGainReductionDb (0.0, -50.0, 20.0, 0.0), 0.0);
        }
    }
}

TEST (GainElementCurves, OptoSettlesOnItsCurveAndTreatsLowRatiosAsTwo)
{
    const double rate = 48000.0;
    // Each case gets a fresh Opto with shortened cells, running for four seconds, so that it sits
    // on its static curve.
    for (const auto& c : kStaticCases)
    {
        SCOPED_TRACE (testing::Message() << "level " << c.levelDb << " thr " << c.thresholdDb << " ratio " << c.ratio);
        OptoGainElement opto;
        opto.prepare (rate);
        // Shortens the cells from the prepared 10, 120 and 960 ms, so that four seconds is enough
        // to settle.
        opto.setCellTimes (3.0, 40.0, 320.0);
        double gr = 0.0;
        for (int i = 0; i < (int) (4.0 * rate); ++i)
            gr = opto.computeGainReductionDb (dbToLevel (c.levelDb), c.thresholdDb, c.ratio, 0.0);

        const double s = expectedOvershoot (c.levelDb, c.thresholdDb, 8.0);
        // std::max lifts ratios 1 and 1.5 to 2. The tanh term gives 40 % of the extra ratio at the
        // knee and all of it far above.
        const double r = (std::max (c.ratio, 2.0) - 1.0) * (0.4 + 0.6 * fastTanh (s / 12.0)) + 1.0;
        EXPECT_NEAR (gr, s * (r - 1.0) / r, 1e-6);
    }

    // Two fresh elements at 1.5:1 and 2:1 must agree exactly on each of 5000 samples, so the lift
    // to 2 also holds while attacking, not only once settled.
    OptoGainElement a, b;
    a.prepare (rate);
    b.prepare (rate);
    for (int i = 0; i < 5000; ++i)
        EXPECT_DOUBLE_EQ (a.computeGainReductionDb (0.5, -20.0, 1.5, 0.0), b.computeGainReductionDb (0.5, -20.0, 2.0, 0.0));
}

TEST (OptoGainElement, FirstSampleBlendsTheFourCells)
{
    // From reset with memory 0: cell k = T (1 - attackCoef_k), weights 0.55, 0.3, 0.12, 0.03.
    const double rate = 48000.0;
    OptoGainElement opto;
    opto.prepare (rate); // cell times 10, 120, 960 ms
    // The target is the overshoot of 0 dB input over a -20 dB threshold with Opto's 8 dB knee; t
    // is the static reduction at 4:1.
    const double target = expectedOvershoot (0.0, -20.0, 8.0);
    const double r = 3.0 * (0.4 + 0.6 * fastTanh (target / 12.0)) + 1.0;
    const double t = target * (r - 1.0) / r;
    // The attack times are the 10 ms base scaled by 1, 1.5, 2.5 and 4, the same multipliers named
    // for the floored case below.
    const double attackMs[4] = { 10.0, 15.0, 25.0, 40.0 };
    const double weights[4] = { 0.55, 0.3, 0.12, 0.03 };
    double expected = 0.0;
    for (int k = 0; k < 4; ++k)
        expected += weights[k] * t * (1.0 - std::exp (-1.0 / (attackMs[k] * 0.001 * rate)));
    EXPECT_NEAR (opto.computeGainReductionDb (1.0, -20.0, 4.0, 0.0), expected, 1e-12);

    // Cell times are floored at 0.01 ms: with a = 0 all four attack times (a, 1.5a, 2.5a, 4a) are 0.01 ms.
    OptoGainElement fast;
    fast.prepare (rate);
    fast.setCellTimes (0.0, 120.0, 960.0);
    const double c0 = std::exp (-1.0 / (0.01 * 0.001 * rate));
    // The weights sum to 1, so four equal cells reduce to one step. A time of 0.01 ms is 0.48
    // samples at 48 kHz, so c0 = e^(-1/0.48), about 0.125.
    const double fastExpected = t * (1.0 - c0);
    EXPECT_NEAR (fast.computeGainReductionDb (1.0, -20.0, 4.0, 0.0), fastExpected, 1e-12);
}

TEST (OptoGainElement, MemoryChargesUnderHeavyReductionAndSlowsTheRelease)
{
    const double rate = 48000.0;
    OptoGainElement longHeavy, shortHeavy;
    longHeavy.prepare (rate);
    shortHeavy.prepare (rate);

    // 20 dB over at 4:1 is far more than 6 dB of reduction: memory charges with 0.3 s.
    for (int i = 0; i < (int) (2.0 * rate); ++i)
        longHeavy.computeGainReductionDb (1.0, -20.0, 4.0, 0.0);
    // Two seconds is over six of the 0.3 s charge time constants, so the memory has passed 0.99
    // while staying bounded by 1.
    EXPECT_GT (longHeavy.getMemory(), 0.99);
    EXPECT_LE (longHeavy.getMemory(), 1.0);

    for (int i = 0; i < (int) (0.05 * rate); ++i)
        shortHeavy.computeGainReductionDb (1.0, -20.0, 4.0, 0.0);
    // 50 ms is a sixth of the charge time constant, giving at most about 1 - e^(-1/6), roughly
    // 0.15.
    EXPECT_LT (shortHeavy.getMemory(), 0.2);

    // Release: 300 ms after the signal stops the long-loaded cell holds more reduction.
    double grLong = 0.0, grShort = 0.0;
    for (int i = 0; i < (int) (0.3 * rate); ++i)
    {
        grLong = longHeavy.computeGainReductionDb (0.0, -20.0, 4.0, 0.0);
        grShort = shortHeavy.computeGainReductionDb (0.0, -20.0, 4.0, 0.0);
    }
    // Input 0 is silence, so both elements release. After 300 ms the charged memory must hold the
    // long element's reduction at least 30 % above the short one's.
    EXPECT_GT (grLong, 1.3 * grShort);

    longHeavy.reset();
    // reset must clear the memory to exactly 0.
    EXPECT_EQ (longHeavy.getMemory(), 0.0);
}

TEST (OptoGainElement, MemoryChargesWithPoint3AndDischargesWithThreeSeconds)
{
    // With 0.01 ms cells the output follows the curve at once, so the memory sees g = 1 while
    // the reduction is 6 dB or more, and g = 0 in silence.
    const double rate = 48000.0;
    OptoGainElement opto;
    opto.prepare (rate);
    // Zero cell times are floored at 0.01 ms, so the output tracks the static curve within a
    // sample.
    opto.setCellTimes (0.0, 0.0, 0.0);

    for (int i = 0; i < (int) (0.3 * rate); ++i)
        opto.computeGainReductionDb (1.0, -30.0, 4.0, 0.0);
    // 0.3 s of charge is one time constant: 1 - e^-1, about 0.632.
    EXPECT_NEAR (opto.getMemory(), 1.0 - std::exp (-1.0), 1e-3);

    for (int i = 0; i < (int) (2.7 * rate); ++i)
        opto.computeGainReductionDb (1.0, -30.0, 4.0, 0.0);
    const double charged = opto.getMemory();
    // After 3 s in total, ten time constants have passed, giving 1 - e^-10.
    EXPECT_NEAR (charged, 1.0 - std::exp (-10.0), 1e-3);

    for (int i = 0; i < (int) (1.0 * rate); ++i)
        opto.computeGainReductionDb (0.0, -30.0, 4.0, 0.0);
    // One second of silence discharges with a 3 s time constant, leaving e^(-1/3), about 0.717, of
    // the charge.
    EXPECT_NEAR (opto.getMemory() / charged, std::exp (-1.0 / 3.0), 1e-3);
}

TEST (Koren, ValuesOfTheTriodePair)
{
    struct Case
    {
        double volts, db, tolerance;
    };
    // Expected triode-pair reduction in dB for given shifts in volts. The looser tolerances allow
    // for rounded reference values, and both the model and the lookup must meet them.
    const Case cases[] = { { 0.0, 0.0, 1e-12 },   { 1.0, 0.65, 0.005 },   { 5.0, 3.43, 0.005 },
                           { 10.0, 7.33, 0.005 }, { 20.0, 16.39, 0.005 }, { 160.0, 172.7, 0.05 } };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (korenGrDbFromShift (c.volts), c.db, c.tolerance) << c.volts;
        EXPECT_NEAR (korenLookup (c.volts), c.db, c.tolerance) << c.volts;
    }
}

TEST (Koren, TableMatchesTheModelAndClamps)
{
    // The table spans 0 to 160 V in 2048 steps of 0.078125 V. Every 37th grid point must match the
    // model to 1e-12.
    buildKorenTable();
    for (int i = 0; i <= 2048; i += 37)
    {
        const double v = i * 160.0 / 2048.0;
        EXPECT_NEAR (korenLookup (v), korenGrDbFromShift (v), 1e-12) << v;
    }
    // Between grid points the interpolation stays close to the model.
    for (double v = 0.013; v < 160.0; v += 3.77)
        EXPECT_NEAR (korenLookup (v), korenGrDbFromShift (v), 2e-3) << v;

    // Inputs are clamped to 0..160 V: negative or over-range shifts return the end values, and NaN
    // reads as 0.
    EXPECT_EQ (korenLookup (-4.0), korenLookup (0.0));
    EXPECT_EQ (korenLookup (500.0), korenLookup (160.0));
    EXPECT_EQ (korenLookup (std::nan ("")), korenLookup (0.0));
}

namespace
{
    /** Vari-Mu steady state: (1 - m) gr + m tube(1.6 gr bias). */
    double variMuSteadyState (double levelDb, double thresholdDb, double ratio, double bias)
    {
        // Vari-Mu uses a 6 dB knee with effective ratio (ratio - 1) tanh(s/8) + 1.
        const double s = expectedOvershoot (levelDb, thresholdDb, 6.0);
        const double r = (ratio - 1.0) * fastTanh (s / 8.0) + 1.0;
        const double gr = s * (r - 1.0) / r;
        // The tube share m rises 3 % per dB of curve reduction and caps at 30 % from 10 dB
        // upwards.
        const double m = std::min (0.03 * gr, 0.3);
        // The Koren model receives 1.6 V of shift per dB, scaled by the bias and clamped to its
        // 0..160 V range.
        const double shift = std::clamp (1.6 * gr * bias, 0.0, 160.0);
        return (1.0 - m) * gr + m * korenGrDbFromShift (shift);
    }
} // namespace

TEST (VariMuGainElement, SettlesOnTheBlendOfCurveAndTube)
{
    // Each rate gets 4000 samples, about 21 ms at 192 kHz and about 10 ms at 384 kHz, to settle.
    for (double rate : { 176400.0, 192000.0, 384000.0 })
    {
        for (const auto& c : kStaticCases)
        {
            SCOPED_TRACE (testing::Message()
                          << rate << " level " << c.levelDb << " thr " << c.thresholdDb << " ratio " << c.ratio);
            VariMuGainElement e;
            e.prepare (rate);
            double gr = 0.0;
            for (int i = 0; i < 4000; ++i)
                gr = e.computeGainReductionDb (dbToLevel (c.levelDb), c.thresholdDb, c.ratio, 0.0);
            EXPECT_NEAR (gr, variMuSteadyState (c.levelDb, c.thresholdDb, c.ratio, 1.0), 1e-4);
        }
    }

    // Bias modulation scales the tube's shift and survives a reset.
    VariMuGainElement e;
    e.prepare (192000.0);
    e.setBiasModulation (1.3);
    e.reset();
    // A bias set before reset must still be there after it. The settled reduction must then differ
    // from the unbiased one by more than 0.01 dB.
    EXPECT_DOUBLE_EQ (e.getBiasModulation(), 1.3);
    double gr = 0.0;
    for (int i = 0; i < 4000; ++i)
        gr = e.computeGainReductionDb (1.0, -30.0, 8.0, 0.0);
    EXPECT_NEAR (gr, variMuSteadyState (0.0, -30.0, 8.0, 1.3), 1e-4);
    EXPECT_GT (std::abs (gr - variMuSteadyState (0.0, -30.0, 8.0, 1.0)), 0.01);
}

TEST (VariMuGainElement, SmoothingGrowsWithReduction)
{
    // At 192 kHz the smoothing coefficient is c = 0.04 |state| (up to 0.5 at 12.5 dB and more).
    VariMuGainElement e;
    e.prepare (192000.0);

    // A fresh element's state is 0, so c = 0 and the first output equals the target.
    double state = e.computeGainReductionDb (dbToLevel (-14.0), -20.0, 4.0, 0.0); // c = 0: jumps to the target
    EXPECT_NEAR (state, variMuSteadyState (-14.0, -20.0, 4.0, 1.0), 1e-4);

    const double levels[] = { 0.0, -6.0, 6.0, 12.0, -30.0 };
    for (double levelDb : levels)
    {
        const double target = variMuSteadyState (levelDb, -20.0, 4.0, 1.0);
        // c comes from the previous output: for example, 5 dB of state gives c = 0.2, and any
        // state from 12.5 dB up gives 0.5.
        const double c = std::min (0.04 * std::abs (state), 0.5);
        const double out = e.computeGainReductionDb (dbToLevel (levelDb), -20.0, 4.0, 0.0);
        // One one-pole step from the previous output towards the new target.
        EXPECT_NEAR (out, c * state + (1.0 - c) * target, 2e-4) << levelDb;
        state = out;
    }

    // A larger reduction is approached more slowly: samples to get within 1 % starting from 2 dB.
    auto samplesToSettle = [] (double levelDb)
    {
        VariMuGainElement v;
        v.prepare (192000.0);
        for (int i = 0; i < 100; ++i)
            v.computeGainReductionDb (dbToLevel (-20.0), -20.0, 4.0, 0.0);
        const double target = variMuSteadyState (levelDb, -20.0, 4.0, 1.0);
        for (int i = 1; i < 100000; ++i)
            if (std::abs (v.computeGainReductionDb (dbToLevel (levelDb), -20.0, 4.0, 0.0) - target) < 0.01 * target)
                return i;
        return 100000;
    };
    // 10 dB above the threshold gives more reduction, so c is larger and the output must take
    // longer to settle than at -10 dB.
    EXPECT_GT (samplesToSettle (10.0), samplesToSettle (-10.0));
}

TEST (VariMuGainElement, StrongTransientHoldsTheRise)
{
    for (double rate : { 192000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        // p is the rate ratio: at 96 kHz each 192 kHz factor is raised to the power 2, one sample
        // standing for two.
        const double p = 192000.0 / rate;
        // Transient 0.5 reads the hold table on a grid point: (0.5 - 0.3) x 1.5 x 0.35 = 0.105, to the power p.
        const double f = std::pow (0.105, p);

        VariMuGainElement held;
        held.prepare (rate);
        // From a fresh element, so start equals its target.
        const double start = held.computeGainReductionDb (dbToLevel (-16.0), -20.0, 4.0, 0.0);
        const double rising = held.computeGainReductionDb (dbToLevel (0.0), -20.0, 4.0, 0.5);

        // The transient widens the knee by 5 dB per unit, so 0.5 gives an 8.5 dB knee.
        const double s = expectedOvershoot (0.0, -20.0, 6.0 + 5.0 * 0.5);
        const double r = 3.0 * fastTanh (s / 8.0) + 1.0;
        const double gr = s * (r - 1.0) / r;
        const double m = std::min (0.03 * gr, 0.3);
        const double target = (1.0 - m) * gr + m * korenGrDbFromShift (1.6 * gr);
        const double c = std::pow (std::min (0.04 * start, 0.5), p);
        const double unheld = c * start + (1.0 - c) * target;
        // While the reduction rises with a transient above 0.3, a fraction f of the previous value
        // is kept, which puts the output between start and the unheld step.
        EXPECT_NEAR (rising, unheld * (1.0 - f) + start * f, 1e-3);
        EXPECT_LT (rising, unheld);

        // No hold at or below a transient of 0.3, nor when the reduction falls.
        VariMuGainElement low;
        low.prepare (rate);
        low.computeGainReductionDb (dbToLevel (-16.0), -20.0, 4.0, 0.0);
        // Transient 0.3 widens the knee by 1.5 dB but holds nothing, so the plain smoothed step is
        // expected.
        const double s3 = expectedOvershoot (0.0, -20.0, 6.0 + 1.5);
        const double r3 = 3.0 * fastTanh (s3 / 8.0) + 1.0;
        const double gr3 = s3 * (r3 - 1.0) / r3;
        const double m3 = std::min (0.03 * gr3, 0.3);
        const double target3 = (1.0 - m3) * gr3 + m3 * korenGrDbFromShift (1.6 * gr3);
        EXPECT_NEAR (low.computeGainReductionDb (dbToLevel (0.0), -20.0, 4.0, 0.3), c * start + (1.0 - c) * target3, 1e-3);
    }
}

TEST (VariMuGainElement, HoldFractionAcrossTheTransientRange)
{
    // At 192 kHz the hold fraction is clamp((t - 0.3) x 1.5, 0, 1) x 0.35, linear between grid points.
    struct Case
    {
        double transient, hold;
    };
    // For example, 0.9 gives 0.6 x 1.5 x 0.35 = 0.315. From about 0.967 the clamp reaches 1, so
    // 0.97 and 1.0 both hold 0.35.
    const Case cases[] = { { 0.35, 0.05 * 1.5 * 0.35 }, { 0.9, 0.315 }, { 0.97, 0.35 }, { 1.0, 0.35 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.transient);
        VariMuGainElement e;
        e.prepare (192000.0);
        const double start = e.computeGainReductionDb (dbToLevel (-16.0), -20.0, 4.0, 0.0);
        const double rising = e.computeGainReductionDb (1.0, -20.0, 4.0, c.transient);

        const double s = expectedOvershoot (0.0, -20.0, 6.0 + 5.0 * c.transient);
        const double r = 3.0 * fastTanh (s / 8.0) + 1.0;
        const double gr = s * (r - 1.0) / r;
        const double m = std::min (0.03 * gr, 0.3);
        const double target = (1.0 - m) * gr + m * korenGrDbFromShift (1.6 * gr);
        // The uncapped 0.04 x start is used because start lies well below 12.5 dB.
        const double cs = 0.04 * start;
        const double unheld = cs * start + (1.0 - cs) * target;
        EXPECT_NEAR (rising, unheld * (1.0 - c.hold) + start * c.hold, 1e-3);
    }
}

TEST (GainElementColour, OnlyFetAndDiodeColour)
{
    // Modes 0 to 3 (Vari-Mu, both VCAs and Opto) must return the input unchanged at any reduction
    // and drive.
    for (int m : { 0, 1, 2, 3 })
    {
        auto e = createGainElement (m);
        e->prepare (192000.0);
        for (double x : { -0.9, -0.1, 0.0, 0.37, 1.2 })
            EXPECT_EQ (e->colorSample (x, 12.0, 1.0), x) << m;
    }
}

TEST (GainElementColour, FetIsABiasedTanhBlend)
{
    FETGainElement fet;
    fet.prepare (192000.0);
    struct Case
    {
        double x, gr, drive;
    };
    const Case cases[] = { { 0.5, 10.0, 0.5 }, { -0.5, 10.0, 0.5 }, { 0.9, 0.0, 0.0 }, { -0.2, 30.0, 2.0 }, { 0.0, 6.0, 0.3 } };
    for (const auto& c : cases)
    {
        // k grows with reduction up to 24 dB and drive up to 1. p is the pre-gain and o a bias
        // offset, and subtracting tanh(o p) maps input 0 to 0.
        const double k = 0.04 + 0.018 * std::clamp (c.gr, 0.0, 24.0) + 0.12 * std::clamp (c.drive, 0.0, 1.0);
        const double p = 1.0 + 3.0 * k;
        const double o = 0.05 * k;
        const double y = (fastTanh ((c.x + o) * p) - fastTanh (o * p)) / p;
        const double mix = std::min (k, 0.85);
        EXPECT_NEAR (fet.colorSample (c.x, c.gr, c.drive), c.x * (1.0 - mix) + y * mix, 1e-15);
    }
    // Worked example: x 0.5, 10 dB, drive 0.5 -> k 0.28, p 1.84, o 0.014.
    const double y = (fastTanh (0.514 * 1.84) - fastTanh (0.014 * 1.84)) / 1.84;
    EXPECT_NEAR (fet.colorSample (0.5, 10.0, 0.5), 0.5 * 0.72 + y * 0.28, 1e-12);

    // The bias makes it asymmetric; silence stays silent.
    EXPECT_GT (std::abs (fet.colorSample (0.5, 10.0, 0.5) + fet.colorSample (-0.5, 10.0, 0.5)), 1e-4);
    EXPECT_EQ (fet.colorSample (0.0, 10.0, 0.5), 0.0);
}

TEST (GainElementColour, DiodeIsASymmetricAlgebraicBlend)
{
    DiodeBridgeGainElement diode;
    diode.prepare (192000.0);
    for (double x : { 0.05, 0.5, 0.99, 1.7 })
    {
        for (double gr : { 0.0, 8.0, 40.0 })
        {
            for (double drive : { 0.0, 0.6, 3.0 })
            {
                // For example, 40 dB and drive 3 give k = 0.03 + 0.288 + 0.08 = 0.398. The term p
                // x / sqrt(1 + p^2 x^2) is odd, so the blend must be exactly antisymmetric.
                const double k = 0.03 + 0.012 * std::min (gr, 24.0) + 0.08 * std::min (drive, 1.0);
                const double p = 1.0 + 2.5 * k;
                const double y = (p * x / std::sqrt (1.0 + p * p * x * x)) / p;
                const double mix = std::min (k, 0.8);
                EXPECT_NEAR (diode.colorSample (x, gr, drive), x * (1.0 - mix) + y * mix, 1e-15);
                EXPECT_DOUBLE_EQ (diode.colorSample (-x, gr, drive), -diode.colorSample (x, gr, drive));
            }
        }
    }
}

TEST (GainElementFactory, ModeToElementMap)
{
    // Mode 0 must be Vari-Mu; modes 1 and 2 VCA variants 0 and 1; mode 3 Opto, 4 FET and 5 Diode.
    EXPECT_NE (dynamic_cast<VariMuGainElement*> (createGainElement (0).get()), nullptr);
    auto glue = createGainElement (1);
    auto punch = createGainElement (2);
    ASSERT_NE (dynamic_cast<VCAGainElement*> (glue.get()), nullptr);
    ASSERT_NE (dynamic_cast<VCAGainElement*> (punch.get()), nullptr);
    EXPECT_EQ (dynamic_cast<VCAGainElement*> (glue.get())->getVariant(), 0);
    EXPECT_EQ (dynamic_cast<VCAGainElement*> (punch.get())->getVariant(), 1);
    EXPECT_NE (dynamic_cast<OptoGainElement*> (createGainElement (3).get()), nullptr);
    EXPECT_NE (dynamic_cast<FETGainElement*> (createGainElement (4).get()), nullptr);
    EXPECT_NE (dynamic_cast<DiodeBridgeGainElement*> (createGainElement (5).get()), nullptr);
}
