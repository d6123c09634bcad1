/*
 * Tests the six attack and six release profile tables and makeModeConfig, which combines a mode
 * index, an attack index, a release index and a sample rate into a ModeConfig. The ModeConfig
 * holds envelope times, prefilter, slew, cell times, auto-release range and per-mode coefficients.
 * Expected numbers come from the profile tables scaled by per-mode factors, and out-of-range
 * indices are clamped to 0..5. Coefficient checks build a ProgramEnvelope with prepare then
 * configure and compare its one-pole coefficients against coefForMs at the same rate.
 */
#include "dsp/Detector.h"
#include "dsp/ModeConfig.h"
#include "dsp/TimeConstantProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace dsp;

namespace
{
    // Four times 48 kHz, so one millisecond is 192 samples in most cases below.
    constexpr double kRate4x = 192000.0;

    // Reference one-pole coefficient exp(-1 / samples in the time constant); for 1 ms at 192 kHz
    // that is exp(-1/192), about 0.99480, and longer times move it closer to 1.
    double coefForMs (double ms, double rate)
    {
        return std::exp (-1.0 / (ms * 0.001 * rate));
    }

    // The rate is given first and the config's envelope settings second, the same rate that
    // coefForMs receives in the comparisons.
    ProgramEnvelope configuredEnvelope (const ModeConfig& config, double rate)
    {
        ProgramEnvelope env;
        env.prepare (rate);
        env.configure (config.envelope);
        return env;
    }
} // namespace

TEST (TimeConstantProfiles, AttackRowsHoldTheTabulatedValues)
{
    // Column order matches the values array built from each row below, from attackMs through
    // autoReleaseSmoothingMs.
    const double expected[6][9] = {
        { 0.1, 0.15, 2.0, 80, 0.00005, 4.0, 40, 250, 50 },   { 0.5, 0.18, 2.5, 60, 0.0001, 3.2, 50, 350, 70 },
        { 1.0, 0.2, 3.0, 45, 0.0002, 2.5, 60, 700, 100 },    { 5.0, 0.22, 3.5, 35, 0.0005, 2.0, 80, 1200, 140 },
        { 15.0, 0.25, 4.0, 25, 0.001, 1.4, 120, 1800, 180 }, { 40.0, 0.3, 5.0, 18, 0.003, 1.0, 200, 2500, 220 },
    };
    const char* names[6] = { "I \u2014 Snap",  "II \u2014 Tight", "III \u2014 Glue",
                             "IV \u2014 Warm", "V \u2014 Thick",  "VI \u2014 Mastering" };

    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE (i);
        // Indexes the table directly, so this checks the stored rows themselves, not the clamping
        // accessor.
        const auto& row = kAttackProfiles[i];
        const double values[9] = { row.attackMs,           row.fastAttackFactor,  row.slowAttackFactor,
                                   row.detectorHighPassHz, row.rectifierSoftness, row.attackSlopeDbPerMs,
                                   row.autoReleaseMinMs,   row.autoReleaseMaxMs,  row.autoReleaseSmoothingMs };
        for (int k = 0; k < 9; ++k)
            EXPECT_DOUBLE_EQ (values[k], expected[i][k]) << "column " << k;
        EXPECT_STREQ (row.name, names[i]);
    }
}

TEST (TimeConstantProfiles, ReleaseRowsHoldTheTabulatedValues)
{
    const double expected[6][7] = {
        { 50, 0.4, 3.0, 300, 0.45, 1.2, 3.0 },      { 150, 0.4, 3.5, 800, 0.55, 0.7, 2.0 },
        { 300, 0.3, 4.0, 1500, 0.65, 0.4, 1.2 },    { 600, 0.3, 4.5, 3000, 0.75, 0.25, 0.8 },
        { 1200, 0.25, 5.0, 6000, 0.8, 0.15, 0.45 }, { 250, 0.3, 5.0, 2000, 0.65, 0.25, 0.7 },
    };
    const char* names[6] = { "I \u2014 Snappy", "II \u2014 Drums", "III \u2014 Standard",
                             "IV \u2014 Vocal", "V \u2014 Glue",   "VI \u2014 Auto" };

    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE (i);
        const auto& row = kReleaseProfiles[i];
        const double values[7] = { row.releaseMs,  row.fastReleaseFactor,   row.slowReleaseFactor, row.averagingMs,
                                   row.slowWeight, row.releaseSlopeDbPerMs, row.leakDbPerSecond };
        for (int k = 0; k < 7; ++k)
            EXPECT_DOUBLE_EQ (values[k], expected[i][k]) << "column " << k;
        // Only the sixth release row, VI Auto, may carry a nonzero isAuto flag.
        EXPECT_EQ (row.isAuto != 0, i == 5);
        EXPECT_STREQ (row.name, names[i]);
    }

    // The em dash is the three UTF-8 bytes E2 80 94.
    EXPECT_EQ (std::strlen (kReleaseProfiles[0].name), std::strlen ("I ") + 3 + std::strlen (" Snappy"));
}

// Pointer equality shows the accessors hand back references into the tables, with indices below 0
// going to row 0 and above 5 going to row 5.
TEST (TimeConstantProfiles, OutOfRangeIndicesAreClamped)
{
    EXPECT_EQ (&attackProfile (-4), &kAttackProfiles[0]);
    EXPECT_EQ (&attackProfile (9), &kAttackProfiles[5]);
    EXPECT_EQ (&releaseProfile (-1), &kReleaseProfiles[0]);
    EXPECT_EQ (&releaseProfile (6), &kReleaseProfiles[5]);

    // Mode 9 clamps to 5, attack -2 to 0 and release 17 to 5, the same clamping as the accessors.
    const auto config = makeModeConfig (9, -2, 17, kRate4x);
    EXPECT_EQ (config.mode, 5);
    EXPECT_EQ (config.attackIndex, 0);
    EXPECT_EQ (config.releaseIndex, 5);
}

TEST (ModeConfig, FetAttackOneGivesFloorLimitedTimes)
{
    // A = 0.45 x 0.1 ms = 0.045 ms; fast 0.045 x 0.15 = 0.00675 ms floors at 0.01 ms; slow 0.09 ms.
    const auto config = makeModeConfig (4, 0, 2, kRate4x);
    // The stored attack time is the scaled 0.045 ms; the 0.01 ms floor shows only in the fast
    // coefficient.
    EXPECT_NEAR (config.envelope.attackMs, 0.045, 1e-12);

    const auto env = configuredEnvelope (config, kRate4x);
    // The medium coefficients use the scaled times, while fast and slow multiply them by the
    // profile's factors.
    EXPECT_NEAR (env.getMediumAttackCoef(), coefForMs (0.045, kRate4x), 1e-12);
    EXPECT_NEAR (env.getFastAttackCoef(), coefForMs (0.01, kRate4x), 1e-12);
    EXPECT_NEAR (env.getSlowAttackCoef(), coefForMs (0.09, kRate4x), 1e-12);

    // Release III scaled by 0.55: R = 165 ms, fast 49.5 ms, slow 660 ms.
    EXPECT_NEAR (env.getMediumReleaseCoef(), coefForMs (165.0, kRate4x), 1e-12);
    EXPECT_NEAR (env.getFastReleaseCoef(), coefForMs (49.5, kRate4x), 1e-12);
    EXPECT_NEAR (env.getSlowReleaseCoef(), coefForMs (660.0, kRate4x), 1e-12);
    // Averaging uses release III's averagingMs of 1500 without the mode's 0.55 release factor.
    EXPECT_NEAR (env.getAverageCoef(), coefForMs (1500.0, kRate4x), 1e-12);
}

// Each mode multiplies the profile's attack and release times by its own pair of factors, while
// the fast and slow factors stay as tabulated.
TEST (ModeConfig, ModeFactorsScaleTheProfileTimes)
{
    struct Case
    {
        int mode;
        double attackMs, releaseMs; // with attack IV (5 ms) and release IV (600 ms)
    };
    // Attack factors 1, 1.3, 0.9, -, 0.45, 1 and release factors 1, 1.15, 0.6, -, 0.55, 1 for
    // modes 0 to 5; mode 3 (Opto) has fixed times of 1 ms and 30 ms instead.
    const Case cases[] = {
        { 0, 5.0, 600.0 }, { 1, 6.5, 690.0 }, { 2, 4.5, 360.0 }, { 3, 1.0, 30.0 }, { 4, 2.25, 330.0 }, { 5, 5.0, 600.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        const auto config = makeModeConfig (c.mode, 3, 3, kRate4x);
        EXPECT_NEAR (config.envelope.attackMs, c.attackMs, 1e-12);
        EXPECT_NEAR (config.envelope.releaseMs, c.releaseMs, 1e-12);
        // Both factors are row IV values and stay the same in every mode, including mode 3.
        EXPECT_DOUBLE_EQ (config.envelope.fastAttackFactor, 0.22);
        EXPECT_DOUBLE_EQ (config.envelope.slowReleaseFactor, 4.5);
    }
}

TEST (ModeConfig, OptoIgnoresProfileTimesAndAutoRelease)
{
    // All 36 profile pairs give the same Opto envelope and slew, so the profile indices have no
    // effect on them.
    for (int a = 0; a < 6; ++a)
    {
        for (int r = 0; r < 6; ++r)
        {
            const auto config = makeModeConfig (3, a, r, kRate4x);
            EXPECT_DOUBLE_EQ (config.envelope.attackMs, 1.0);
            EXPECT_DOUBLE_EQ (config.envelope.releaseMs, 30.0);
            EXPECT_DOUBLE_EQ (config.envelope.slowWeight, 0.0);
            EXPECT_FALSE (config.autoReleaseEnabled);
            // 200 dB/ms spread over the samples in one millisecond, about 1.042 dB per sample at
            // 192 kHz, with no leak.
            EXPECT_DOUBLE_EQ (config.slew.upPerSample, 200.0 * 1000.0 / kRate4x);
            EXPECT_DOUBLE_EQ (config.slew.downPerSample, 200.0 * 1000.0 / kRate4x);
            EXPECT_DOUBLE_EQ (config.slew.leakPerSample, 0.0);
        }
    }

    // The cell gets the profile's own columns, clamped: attack 3..40 ms, release 40..400 ms, memory 8 x release.
    struct Case
    {
        int attack, release;
        double cellAttack, cellRelease;
    };
    // Attack I's 0.1 ms rises to the 3 ms floor, and release V's 1200 ms falls to the 400 ms cap;
    // the other values lie inside the ranges.
    const Case cases[] = { { 0, 0, 3.0, 50.0 }, { 3, 2, 5.0, 300.0 }, { 5, 4, 40.0, 400.0 }, { 4, 5, 15.0, 250.0 } };
    for (const auto& c : cases)
    {
        const auto config = makeModeConfig (3, c.attack, c.release, kRate4x);
        EXPECT_DOUBLE_EQ (config.cellTimes.attackMs, c.cellAttack);
        EXPECT_DOUBLE_EQ (config.cellTimes.releaseMs, c.cellRelease);
        EXPECT_DOUBLE_EQ (config.cellTimes.memoryMs, 8.0 * c.cellRelease);
    }

    // Outside Opto, this case shows fixed cell times of 10 ms, 120 ms and 900 ms rather than the
    // profile's columns.
    const auto other = makeModeConfig (0, 5, 4, kRate4x);
    EXPECT_DOUBLE_EQ (other.cellTimes.attackMs, 10.0);
    EXPECT_DOUBLE_EQ (other.cellTimes.releaseMs, 120.0);
    EXPECT_DOUBLE_EQ (other.cellTimes.memoryMs, 900.0);
}

TEST (ModeConfig, AutomaticReleaseRanges)
{
    struct Case
    {
        int mode, attack;
        double minMs, maxMs, smoothingMs;
    };
    // Modes 2 and 4 cap the maximum at 250 ms and the smoothing at 50 ms; the other modes scale
    // the attack row's min and max by the release factor and keep its smoothing.
    const Case cases[] = {
        { 0, 5, 200.0, 2500.0, 220.0 },                                 // relMul 1
        { 5, 5, 200.0, 2500.0, 220.0 }, { 1, 5, 230.0, 2875.0, 220.0 }, // relMul 1.15
        { 2, 5, 120.0, 250.0, 50.0 },                                   // 0.6 x (200, 2500), max capped at 250
        { 4, 5, 110.0, 250.0, 50.0 },                                   // 0.55 x (200, 2500), capped
        { 2, 0, 24.0, 150.0, 50.0 },                                    // 0.6 x (40, 250): below the cap
        { 0, 2, 60.0, 700.0, 100.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "mode " << c.mode << " attack " << c.attack);
        // Release index 5, the Auto row, is used for every case, since only that row enables
        // automatic release.
        const auto config = makeModeConfig (c.mode, c.attack, 5, kRate4x);
        EXPECT_TRUE (config.autoReleaseEnabled);
        EXPECT_NEAR (config.autoRelease.minMs, c.minMs, 1e-9);
        EXPECT_NEAR (config.autoRelease.maxMs, c.maxMs, 1e-9);
        EXPECT_NEAR (config.autoRelease.smoothingMs, c.smoothingMs, 1e-9);
        // The auto-release base weight is the envelope's mode-scaled slow weight.
        EXPECT_DOUBLE_EQ (config.autoRelease.baseWeight, config.envelope.slowWeight);
    }

    for (int r = 0; r < 5; ++r)
        EXPECT_FALSE (makeModeConfig (0, 2, r, kRate4x).autoReleaseEnabled);
}

TEST (ModeConfig, SlowWeightPerMode)
{
    // The slow weight is this per-mode factor times the release row's slowWeight, so Opto's factor
    // of 0 removes the slow path.
    const double modeWeight[6] = { 1.0, 0.55, 0.2, 0.0, 0.2, 0.8 };
    for (int mode = 0; mode < 6; ++mode)
        for (int r = 0; r < 6; ++r)
            EXPECT_NEAR (makeModeConfig (mode, 2, r, kRate4x).envelope.slowWeight,
                         modeWeight[mode] * kReleaseProfiles[r].slowWeight, 1e-12)
                << "mode " << mode << " release " << r;
}

TEST (ModeConfig, PrefilterPerMode)
{
    struct Case
    {
        int mode, attack;
        double highPassHz, softness, emphasisAmount, emphasisHz;
    };
    // Mode 2 raises the detector high-pass to at least 150 Hz and adds emphasis at 2500 Hz; other
    // modes keep the attack row's high-pass and softness, and with no emphasis the frequency stays
    // 1500 Hz.
    const Case cases[] = {
        { 0, 0, 80.0, 0.00005, 0.0, 1500.0 },   { 1, 4, 25.0, 0.001, 0.0, 1500.0 },
        { 2, 0, 150.0, 0.00005, 0.25, 2500.0 }, // Punch: high-pass at least 150 Hz
        { 2, 5, 150.0, 0.003, 0.25, 2500.0 },   { 3, 2, 45.0, 0.0002, 0.8, 1500.0 },
        { 4, 3, 35.0, 0.0005, 0.6, 3000.0 },    { 5, 5, 18.0, 0.003, 0.0, 1500.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "mode " << c.mode << " attack " << c.attack);
        const auto pre = makeModeConfig (c.mode, c.attack, 2, kRate4x).prefilter;
        EXPECT_DOUBLE_EQ (pre.highPassHz, c.highPassHz);
        EXPECT_DOUBLE_EQ (pre.rectifierSoftness, c.softness);
        EXPECT_DOUBLE_EQ (pre.emphasisAmount, c.emphasisAmount);
        EXPECT_DOUBLE_EQ (pre.emphasisHz, c.emphasisHz);
    }
}

TEST (ModeConfig, SlewSlopesAndLeakPerSample)
{
    // Per-sample slopes are dB/ms divided by samples per millisecond, and the leak is dB/s divided
    // by the rate, checked at three rates for every pair.
    for (double rate : { 176400.0, 192000.0, 384000.0 })
    {
        for (int a = 0; a < 6; ++a)
        {
            for (int r = 0; r < 6; ++r)
            {
                const auto slew = makeModeConfig (0, a, r, rate).slew;
                EXPECT_NEAR (slew.upPerSample, kAttackProfiles[a].attackSlopeDbPerMs / (rate / 1000.0), 1e-15);
                EXPECT_NEAR (slew.downPerSample, kReleaseProfiles[r].releaseSlopeDbPerMs / (rate / 1000.0), 1e-15);
                EXPECT_NEAR (slew.leakPerSample, kReleaseProfiles[r].leakDbPerSecond / rate, 1e-15);
            }
        }
    }

    // Attack III: 2.5 dB/ms; at 192 kHz that is 2.5 / 192 dB per sample.
    EXPECT_NEAR (makeModeConfig (1, 2, 2, 192000.0).slew.upPerSample, 2.5 / 192.0, 1e-15);
    // A non-positive rate is read as 48000.
    EXPECT_NEAR (makeModeConfig (1, 2, 2, 0.0).slew.upPerSample, 2.5 / 48.0, 1e-15);
}

TEST (ModeConfig, PeakTameOnlyOnItsPairs)
{
    for (int a = 0; a < 6; ++a)
    {
        for (int r = 0; r < 6; ++r)
        {
            // Peak taming is allowed in mode 2 only for these five attack and release pairs, all
            // from attack IV upward.
            const bool allowed =
                (a == 3 && r == 3) || (a == 4 && r == 3) || (a == 4 && r == 4) || (a == 5 && r == 4) || (a == 5 && r == 5);
            EXPECT_EQ (makeModeConfig (2, a, r, kRate4x).peakTameAllowed, allowed) << a << "," << r;
        }
    }
}

TEST (ModeConfig, ModeCoefficientRows)
{
    // Bleed between the channels is 0.03 x crossBleed: 3 % Vari-Mu, 0.9 % VCA and FET, 1.5 % Opto, 1.2 % Diode.
    const double bleed[6] = { 0.03, 0.009, 0.009, 0.015, 0.009, 0.012 };
    const bool symmetric[6] = { false, true, true, false, true, true };
    const bool analog[6] = { true, false, false, true, true, true };
    const double modeDrive[6] = { 1.0, 0.4, 0.7, 1.0, 0.55, 0.85 };
    const double character[6] = { 0.4, 0.1, 0.2, 0.4, 0.2, 0.3 };
    const double noise[6] = { 1.0, 0.0, 0.0, 0.35, 0.2, 0.2 };
    const double ripple[6] = { 1.0, 0.0, 0.0, 0.4, 0.2, 0.25 };
    const double bias[6] = { 1.0, 0.0, 0.0, 0.35, 0.3, 0.6 };
    const double flux[6] = { 1.0, 0.0, 0.0, 0.4, 0.3, 0.5 };
    const double outGr[6] = { 1.0, 0.0, 0.0, 0.5, 0.3, 0.4 };

    for (int m = 0; m < 6; ++m)
    {
        SCOPED_TRACE (m);
        // Attack and release indices are both 2 here; the coefficient row depends on the mode
        // alone.
        const auto& c = makeModeConfig (m, 2, 2, kRate4x).coefficients;
        // crossBleed is stored as a multiple of 0.03, so the check compares the product against
        // the percentages above.
        EXPECT_NEAR (0.03 * c.crossBleed, bleed[m], 1e-15);
        EXPECT_EQ (c.symmetricDetect, symmetric[m]);
        EXPECT_EQ (c.analogModel, analog[m]);
        EXPECT_DOUBLE_EQ (c.modeDrive, modeDrive[m]);
        EXPECT_DOUBLE_EQ (c.transformerCharacter, character[m]);
        EXPECT_DOUBLE_EQ (c.noiseAmount, noise[m]);
        EXPECT_DOUBLE_EQ (c.rippleAmount, ripple[m]);
        EXPECT_DOUBLE_EQ (c.transformerBiasAmount, bias[m]);
        EXPECT_DOUBLE_EQ (c.driveFluxAmount, flux[m]);
        EXPECT_DOUBLE_EQ (c.outputTransformerGrAmount, outGr[m]);
        EXPECT_DOUBLE_EQ (c.pushPullOffset, m == 0 ? 1.0 : 0.0);
        // makeModeConfig's coefficients come from the same table row that modeCoefficients returns
        // by reference.
        EXPECT_EQ (&modeCoefficients (m), &kModeCoefficients[m]);
    }
}
