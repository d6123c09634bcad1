/*
 * Checks the colour stages (sine-law shapers, transformer stages, band saturator, tube-style
 * colour, DC blocker and the retune functions) against closed-form expectations worked out in the
 * tests, all at the 192 kHz stage rate. Most tests either load a known state into a stage's public
 * fields and compare one step with the equations, or drive a coherent sine through `renderSine`
 * and read single harmonics with `harmonicAmplitude` or `thd`. The amount tests check bit-exact
 * bypass at zero, so the full chain in `renderChain` can be compared sample for sample against the
 * shaper pair and DC blocker alone.
 */
#include "dsp/ColourStages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <vector>

using namespace dsp;

namespace
{
    constexpr double kPi = 3.141592653589793;
    constexpr double kRate = 192000.0; // 4 x 48 kHz, the rate the stages run at

    /** Amplitude of one harmonic of a coherently sampled signal (an integer number of periods). */
    double harmonicAmplitude (const std::vector<double>& x, double cyclesPerSample, int harmonic)
    {
        // Angular frequency per sample of the requested harmonic; for example, cyclesPerSample =
        // 1/4096 and harmonic = 2 gives w = 2π·2/4096.
        const double w = 2.0 * kPi * cyclesPerSample * harmonic;
        double re = 0.0, im = 0.0;

        // This is a single DFT bin. It is exact only when x spans a whole number of fundamental
        // periods; otherwise leakage from the other components biases the result.
        for (size_t n = 0; n < x.size(); ++n)
        {
            re += x[n] * std::cos (w * static_cast<double> (n));
            im -= x[n] * std::sin (w * static_cast<double> (n));
        }

        // The 2/N factor turns the bin magnitude into peak amplitude: a sine of amplitude A over
        // whole periods sums to A·N/2, so A is returned.
        return 2.0 * std::sqrt (re * re + im * im) / static_cast<double> (x.size());
    }

    /** Runs a sine of the given frequency through stage for settle samples, then records n samples. */
    std::vector<double> renderSine (const std::function<double (double)>& stage, double frequency, double amplitude, int settle,
                                    int n)
    {
        std::vector<double> out;
        out.reserve (static_cast<size_t> (n));

        for (int i = 0; i < settle + n; ++i)
        {
            // Phase comes from the absolute index i, so the tone runs on unbroken from the settle
            // part into the recorded part, and the callable carries the stage state across both.
            const double y = stage (amplitude * std::sin (2.0 * kPi * frequency * i / kRate));

            // The settle samples are still processed, so filters and smoothers reach steady state
            // before anything is recorded.
            if (i >= settle)
                out.push_back (y);
        }

        return out;
    }

    /** Total harmonic distortion (harmonics 2..9 over the fundamental). */
    double thd (const std::vector<double>& x, double cyclesPerSample)
    {
        double sum = 0.0;

        // Every integer multiple of a coherent fundamental is coherent too, so each of these bins
        // is free of leakage.
        for (int h = 2; h <= 9; ++h)
            sum += std::pow (harmonicAmplitude (x, cyclesPerSample, h), 2.0);

        // The result is a ratio, not dB: 0.05 means the harmonics together carry 5 % of the
        // fundamental's amplitude.
        return std::sqrt (sum) / harmonicAmplitude (x, cyclesPerSample, 1);
    }

    /** A programme-like test signal: bass, mid and treble partials plus a decaying click. */
    double testSignal (int i)
    {
        const double t = i / kRate;
        // The click restarts every 9600 samples (50 ms at 192 kHz) and decays over about 200
        // samples. The peak sum of the four terms is 0.6 + 0.3 + 0.15 + 0.8 = 1.85.
        return 0.6 * std::sin (2.0 * kPi * 55.0 * t) + 0.3 * std::sin (2.0 * kPi * 880.0 * t + 0.4)
            + 0.15 * std::sin (2.0 * kPi * 9000.0 * t + 1.1) + 0.8 * std::exp (-(i % 9600) / 200.0);
    }

    // Maclaurin series of arcsine truncated after u^7. It is used to predict the level the output
    // shaper holds at 0.16·3 = 0.48.
    double arcsineSeries (double u)
    {
        return u + u * u * u / 6.0 + 3.0 * std::pow (u, 5.0) / 40.0 + 5.0 * std::pow (u, 7.0) / 112.0;
    }
} // namespace

//==============================================================================
TEST (SineShaper, InputSettlesOnTheSineLaw)
{
    struct Case
    {
        double x;
        double tolerance;
    };
    // Series branch (|0.16 x| <= 0.75) is accurate to about 1e-6 at its edge; the sine branch is exact.
    const Case cases[] = { { 1.0, 1.0e-9 }, { -1.0, 1.0e-9 }, { 2.5, 1.0e-8 },   { 4.0, 5.0e-7 },
                           { 4.6, 2.0e-6 }, { 5.0, 1.0e-12 }, { -7.0, 1.0e-12 }, { 9.0, 1.0e-12 } };

    // Each case builds a fresh shaper, so its first output always starts without history.
    for (const auto& c : cases)
    {
        SineShaper shaper;
        shaper.prepare (kRate, 0);
        // The sine law is scaled by 1/0.16 so its slope at zero is 1. For x = 1 it gives
        // sin(0.16)/0.16 ≈ 0.99574.
        const double expected = std::sin (0.16 * c.x) / 0.16;

        // The 3 % blend with the previous sample: the first output has no history yet.
        EXPECT_NEAR (shaper.process (c.x), 0.97 * expected, c.tolerance) << "x = " << c.x;
        // The previous sample now equals this one, so the blend no longer pulls the output down
        // and it matches the law within the case tolerance.
        EXPECT_NEAR (shaper.process (c.x), expected, c.tolerance) << "x = " << c.x;
    }

    SineShaper shaper;
    shaper.prepare (kRate, 0);
    double y = 0.0;

    for (int i = 0; i < 100; ++i)
        y = shaper.process (1.0);

    // One hundred samples of 1.0 settle on sin(0.16)/0.16 ≈ 0.99574, which is why 0.9957 passes at
    // 1e-4.
    EXPECT_NEAR (y, 0.9957, 1.0e-4);
}

TEST (SineShaper, InputIsHeldAtTheCrestForHotSignals)
{
    // Past 0.16 x = pi / 2 a plain sine would fold back (louder in, quieter out, inverted past pi).
    SineShaper shaper;
    shaper.prepare (kRate, 0);
    double last = -1.0;

    // The sweep runs 0 to 60 in quarter steps, with four samples at each level so the blend with
    // the previous sample has settled before y is checked.
    for (double x = 0.0; x <= 60.0; x += 0.25)
    {
        double y = 0.0;

        for (int i = 0; i < 4; ++i)
            y = shaper.process (x);

        // Output must never fall as input rises, which rules out the fold-back described above.
        EXPECT_GE (y, last) << "x = " << x;
        // 6.25 = 1/0.16 is the crest of sin(0.16x)/0.16.
        EXPECT_LE (y, 6.25) << "x = " << x;
        last = y;

        // 9.82 is just above (π/2)/0.16 ≈ 9.8175, the input where the sine reaches its crest; from
        // there the output must sit exactly on 6.25.
        if (x >= 9.82)
        {
            EXPECT_DOUBLE_EQ (y, 6.25) << "x = " << x;
        }
    }

    // Reset clears the history before the negative side is checked for the mirrored crest, −6.25.
    shaper.reset();

    for (int i = 0; i < 4; ++i)
        last = shaper.process (-25.0);

    EXPECT_DOUBLE_EQ (last, -6.25);
}

TEST (SineShaper, OutputIsTheArcsineLawHeldBeyondThree)
{
    SineShaper shaper;
    // The second prepare argument selects the law: 0 gives the sine law above, 1 the arcsine law
    // tested here.
    shaper.prepare (kRate, 1);

    // Within +-2.5 the seventh-order series stays within 1e-4 of the true arcsine.
    for (double x = -2.5; x <= 2.5; x += 0.125)
        EXPECT_NEAR (shaper.process (x), std::asin (0.16 * x) / 0.16, 1.0e-4) << "x = " << x;

    // Feeding the sine-law output for x = 1 back in returns 1, so this law inverts the input one.
    EXPECT_NEAR (shaper.process (std::sin (0.16) / 0.16), 1.0, 1.0e-6);

    // 0.48 + 0.018432 + 0.001911 + 0.000262 ≈ 0.50061, and 0.50061 / 0.16 ≈ 3.1288, the held
    // level.
    const double held = arcsineSeries (0.48) / 0.16;
    EXPECT_NEAR (held, 3.13, 0.005);

    // From 3 up to 1e9, positive or negative, the output equals the held level to 1e-12, so it
    // never swings past about ±3.13.
    for (double x : { 3.0, 3.0001, 4.0, 100.0, 1.0e9 })
    {
        EXPECT_NEAR (shaper.process (x), held, 1.0e-12) << "x = " << x;
        EXPECT_NEAR (shaper.process (-x), -held, 1.0e-12) << "x = " << x;
    }
}

TEST (SineShaper, PairReturnsSteadyLevels)
{
    for (double x = -2.5; x <= 2.5; x += 0.25)
    {
        SineShaper in, out;
        in.prepare (kRate, 0);
        out.prepare (kRate, 1);
        double y = 0.0;

        // Eight samples through the sine-law stage and then the arcsine-law stage; within ±2.5 the
        // pair gives the input back to 1e-4 once the blend has settled.
        for (int i = 0; i < 8; ++i)
            y = out.process (in.process (x));

        EXPECT_NEAR (y, x, 1.0e-4) << "x = " << x;
    }
}

//==============================================================================
TEST (TransformerStage, AmountZeroPassesTheSignalUnchanged)
{
    for (int type : { TransformerStage::inputType, TransformerStage::outputType })
    {
        // ASSERT_EQ demands bit-identical output, both at 0 and at 1e-6, even though character and
        // biasMod are non-zero.
        for (double amount : { 0.0, 1.0e-6 })
        {
            TransformerStage stage;
            stage.prepare (kRate, type);
            stage.character = 0.4;
            stage.biasMod = 0.3;
            stage.setAmount (amount);

            for (int i = 0; i < 20000; ++i)
            {
                const double x = testSignal (i);
                ASSERT_EQ (stage.process (x), x) << "type " << type << ", amount " << amount << ", sample " << i;
            }
        }
    }
}

TEST (TransformerStage, SetAmountDerivesTheBandShaping)
{
    struct Case
    {
        int type;
        double amount;
        double scale, bias, highFactor, highOffset;
    };
    // Per type: scale and highFactor weight amount for the low and high bands, bias is fixed, and
    // highOffset is the base of the high-band drive.
    const Case cases[] = { { TransformerStage::inputType, 0.85, 1.0, 0.06, 0.22, 0.3 },
                           { TransformerStage::inputType, 0.3, 1.0, 0.06, 0.22, 0.3 },
                           { TransformerStage::outputType, 0.85, 0.75, 0.03, 0.18, 0.34 },
                           { TransformerStage::outputType, 0.2, 0.75, 0.03, 0.18, 0.34 } };

    for (const auto& c : cases)
    {
        TransformerStage stage;
        stage.prepare (kRate, c.type);
        stage.setAmount (c.amount);

        // Worked input case at 0.85: a = 0.85, lowGain = 1.7225, lowDrive = 0.522, clipDrive =
        // 1.4675, lowMix = min(0.6375, 0.65) = 0.6375, h = 0.187, highMix = 0.05984.
        const double a = c.amount * c.scale;
        const double h = c.amount * c.highFactor;
        EXPECT_DOUBLE_EQ (stage.bias, c.bias);
        EXPECT_NEAR (stage.lowGain, 1.0 + 0.85 * a, 1.0e-12);
        EXPECT_NEAR (stage.lowDrive, 0.42 + 0.12 * a, 1.0e-12);
        EXPECT_NEAR (stage.lowNorm, 1.0 / std::tanh (0.42 + 0.12 * a), 1.0e-6);
        EXPECT_NEAR (stage.clipDrive, 1.0 + 0.55 * a, 1.0e-12);
        EXPECT_NEAR (stage.lowMix, std::min (0.75 * a, 0.65), 1.0e-12);
        // lowDry is the complement of lowMix, so the dry and wet low band always weigh 1 in total.
        EXPECT_NEAR (stage.lowDry + stage.lowMix, 1.0, 1.0e-12);
        EXPECT_NEAR (stage.emphasisNorm, 0.35 * h / (1.0 + 0.35 * h), 1.0e-12);
        EXPECT_NEAR (stage.highGain, 1.0 + 0.25 * h, 1.0e-12);
        EXPECT_NEAR (stage.highNorm, 1.0 / std::tanh (c.highOffset + 0.15 * h), 1.0e-6);
        EXPECT_NEAR (stage.highMix, std::min (0.32 * h, 0.22), 1.0e-12);
    }

    // The rate-only coefficients: 180 Hz and 3 kHz one-poles, 12 Hz blocker, 30 ms flux average.
    TransformerStage stage;
    stage.prepare (kRate, TransformerStage::inputType);
    // One-pole coefficient exp(−2π·fc/fs). For 180 Hz at 192 kHz that is exp(−0.0058905) ≈
    // 0.994127.
    EXPECT_NEAR (stage.lowCoef, std::exp (-2.0 * kPi * 180.0 / kRate), 1.0e-15);
    EXPECT_NEAR (stage.highCoef, std::exp (-2.0 * kPi * 3000.0 / kRate), 1.0e-15);
    EXPECT_NEAR (stage.dcCoef, std::exp (-2.0 * kPi * 12.0 / kRate), 1.0e-15);
    EXPECT_NEAR (stage.fluxCoef, std::exp (-1.0 / (0.03 * kRate)), 1.0e-15);
}

TEST (TransformerStage, OneStepFollowsTheBandEquations)
{
    // One sample from a given state, worked through the band equations with std::tanh
    // (fastTanh differs by far less than the tolerance at these arguments).
    struct State
    {
        // These are copied into the stage so the single step starts from a known, mostly non-zero
        // history instead of silence.
        double low1, low2, flux, highLow, highOut, lastSat, dcState, lastHigh;
    };
    struct Case
    {
        int type;
        double amount, character, biasMod, x0;
        State st;
    };
    const Case cases[] = {
        { TransformerStage::inputType, 0.85, 0.4, 0.2, 0.9, { 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 } },
        { TransformerStage::inputType, 0.85, 0.4, 0.2, 0.3, { 0.75, 0.7, 0.5, -0.1, 0.05, 0.2, 0.1, 0.04 } },
        { TransformerStage::inputType, 0.5, 0.1, -0.3, -0.6, { -0.4, -0.5, -0.45, 0.2, -0.02, -0.3, 0.05, -0.1 } },
        { TransformerStage::outputType, 0.7, 0.0, 0.0, 0.75, { 0.6, 0.55, 0.5, 0.05, 0.01, 0.25, -0.02, 0.03 } },
    };

    for (const auto& c : cases)
    {
        TransformerStage stage;
        stage.prepare (kRate, c.type);
        stage.character = c.character;
        stage.setAmount (c.amount);
        stage.biasMod = c.biasMod;
        stage.low1 = c.st.low1;
        stage.low2 = c.st.low2;
        stage.flux = c.st.flux;
        stage.highLow = c.st.highLow;
        stage.highOut = c.st.highOut;
        stage.lastSat = c.st.lastSat;
        stage.dcState = c.st.dcState;
        stage.lastHigh = c.st.lastHigh;

        // The coefficients and amount scalings repeat those pinned down by the previous test.
        const bool input = c.type == TransformerStage::inputType;
        const double cl = std::exp (-2.0 * kPi * 180.0 / kRate);
        const double ch = std::exp (-2.0 * kPi * 3000.0 / kRate);
        const double cd = std::exp (-2.0 * kPi * 12.0 / kRate);
        const double cf = std::exp (-1.0 / (0.03 * kRate));
        const double a = c.amount * (input ? 1.0 : 0.75);
        const double h = c.amount * (input ? 0.22 : 0.18);

        // 180 Hz two-pole split, 30 ms flux, 3 kHz high-band low-pass.
        const double low1 = c.st.low1 * cl + c.x0 * (1.0 - cl);
        // This is the second pole of the 180 Hz split. hi = x0 − lo, so the two bands always sum
        // back to the input.
        const double lo = c.st.low2 * cl + low1 * (1.0 - cl);
        const double hi = c.x0 - lo;
        // Flux is a one-pole average of the low band with a 30 ms time constant. It feeds the bias
        // through character.
        const double flux = (c.st.flux - lo) * cf + lo;
        const double highLow = c.st.highLow * ch + hi * (1.0 - ch);

        // Biased low-band saturation, 12 Hz blocker, algebraic clip.
        const double b = flux * c.character * 0.7 + (input ? 0.06 : 0.03) + c.biasMod * 0.6;
        const double lowDrive = 0.42 + 0.12 * a;
        // Subtracting tanh(b·drive) keeps zero input at zero output despite the bias. Dividing by
        // tanh(drive) normalises the curve's scale.
        const double sat = (std::tanh (((1.0 + 0.85 * a) * lo + b) * lowDrive) - std::tanh (b * lowDrive)) / std::tanh (lowDrive);
        // The 12 Hz blocker acts on the change in the saturated low band since the last sample, so
        // the bias offset does not reach the output.
        const double d = c.st.dcState * cd + (sat - c.st.lastSat);
        const double clip = 1.0 + 0.55 * a;
        const double lowMix = std::min (0.75 * a, 0.65);
        // The algebraic clip d·c/√(1 + c²d²) stays below 1 in magnitude for any d and is blended
        // with the dry low band by lowMix.
        const double lowOut = lo * (1.0 - lowMix) + lowMix * d * clip / std::sqrt (1.0 + clip * clip * d * d);

        // Pre-emphasised high-band clip, 6 % smoothing, de-emphasis.
        const double emphasis = 0.35 * h;
        const double highGain = 1.0 + 0.25 * h;
        const double highDrive = (input ? 0.3 : 0.34) + 0.15 * h;
        // Pre-emphasis adds the part of the high band above the 3 kHz low-pass, scaled by 0.35·h.
        const double e = hi + emphasis * (hi - highLow);
        const double t = highDrive * e * highGain / std::sqrt (1.0 + highGain * highGain * e * e);
        const double hs = std::tanh (t) / std::tanh (highDrive);
        // Blends 94 % of the new shaped value with 6 % of the previous one, which the stage keeps
        // in lastHigh.
        const double smoothed = 0.94 * hs + 0.06 * c.st.lastHigh;
        const double highOut = c.st.highOut * ch + smoothed * (1.0 - ch);
        // De-emphasis takes back the boost from the smoothed signal, using the same emphasis
        // factor normalised by 1 + emphasis.
        const double deEmphasised = smoothed - (smoothed - highOut) * emphasis / (1.0 + emphasis);
        const double highMix = std::min (0.32 * h, 0.22);

        // The output is the low band plus dry and wet high band. The 1e-6 tolerance absorbs
        // fastTanh against std::tanh.
        EXPECT_NEAR (stage.process (c.x0), lowOut + hi * (1.0 - highMix) + deEmphasised * highMix, 1.0e-6)
            << "type " << c.type << ", x0 " << c.x0;
        // Besides the output, the stage must leave its stored flux, saturation and high-band state
        // where the equations put them.
        EXPECT_NEAR (stage.flux, flux, 1.0e-15);
        EXPECT_NEAR (stage.lastSat, sat, 1.0e-6);
        EXPECT_NEAR (stage.lastHigh, hs, 1.0e-6);
    }
}

TEST (TransformerStage, DrivenBassGainsEvenHarmonicsAndKeepsItsLevel)
{
    // Four 4096-sample periods settle and four are recorded, so every harmonic bin is coherent.
    const double f = kRate / 4096.0; // 46.875 Hz, coherent over 4096-sample periods
    const double cycles = f / kRate;

    for (int type : { TransformerStage::inputType, TransformerStage::outputType })
    {
        TransformerStage stage;
        stage.prepare (kRate, type);
        stage.character = type == TransformerStage::inputType ? 0.4 : 0.0;
        stage.setAmount (0.85);

        const auto out = renderSine ([&] (double x) { return stage.process (x); }, f, 0.8, 4 * 4096, 4 * 4096);
        const double h1 = harmonicAmplitude (out, cycles, 1);
        const double h2 = harmonicAmplitude (out, cycles, 2);

        // The fundamental must stay within ±3 dB of the 0.8 input.
        EXPECT_GT (h1, 0.8 / std::sqrt (2.0)) << "type " << type;
        EXPECT_LT (h1, 0.8 * std::sqrt (2.0)) << "type " << type;
        EXPECT_GT (h2 / h1, 1.0e-3) << "type " << type; // the bias makes the low-band curve asymmetric
    }
}

TEST (TransformerStage, FluxBiasFollowsTheLowBand)
{
    // A bass tone riding on an offset: the 30 ms flux average moves the bias only when the stage has
    // a flux character.
    auto render = [] (double character)
    {
        TransformerStage stage;
        stage.prepare (kRate, TransformerStage::inputType);
        stage.character = character;
        stage.setAmount (0.85);
        std::vector<double> out;

        // The 0.5 offset gives the low band a steady level for the 30 ms flux average to track.
        // 40000 samples is about 0.21 s.
        for (int i = 0; i < 40000; ++i)
            out.push_back (stage.process (0.5 + 0.4 * std::sin (2.0 * kPi * 40.0 * i / kRate)));

        return out;
    };

    const auto plain = render (0.0);
    const auto fluxed = render (0.4);
    double maxDiff = 0.0;

    for (size_t i = 0; i < plain.size(); ++i)
        maxDiff = std::max (maxDiff, std::abs (plain[i] - fluxed[i]));

    // Only character differs between the two renders, so any difference comes from the flux path.
    EXPECT_GT (maxDiff, 1.0e-3);
}

//==============================================================================
TEST (BandSaturator, AmountZeroPassesUnchangedAndLeavesStateAlone)
{
    // A negative amount must bypass like zero.
    for (double amount : { 0.0, 1.0e-6, -0.5 })
    {
        BandSaturator sat;
        sat.prepare (kRate);
        sat.setAmount (amount);

        for (int i = 0; i < 20000; ++i)
        {
            const double x = testSignal (i);
            ASSERT_EQ (sat.process (x), x) << "amount " << amount << ", sample " << i;
        }

        // After a bypassed run the filter integrator states are still zero, so the sections did
        // not run on the signal.
        for (const auto& s : sat.sections)
        {
            EXPECT_EQ (s.ic1, 0.0);
            EXPECT_EQ (s.ic2, 0.0);
        }
    }
}

TEST (BandSaturator, CrossoversAreMinusSixDecibelsAtTheirCorners)
{
    // Two prewarped Butterworth sections: each is exactly -3 dB at the corner, so the cascade is 0.5.
    for (double corner : BandSaturator::kCrossovers)
    {
        // Two identical sections in cascade, as the title's −6 dB assumes.
        TrapezoidalLowPass a, b;
        a.setup (corner, kRate);
        b.setup (corner, kRate);

        // Rounding the period to whole samples gives a frequency with an exact number of samples
        // per cycle.
        const int period = static_cast<int> (std::lround (kRate / corner));
        const double f = kRate / period; // nearest coherent frequency, within 0.5 % of the corner
        const auto out = renderSine ([&] (double x) { return b.process (a.process (x)); }, f, 1.0, 200 * period, 20 * period);

        const auto wc = std::tan (kPi * corner / kRate);
        const auto wf = std::tan (kPi * f / kRate);
        // At f = corner, wf = wc and expected is exactly 0.5; the small frequency offset from
        // rounding is what the 0.01 allowance covers.
        const double expected = 1.0 / (1.0 + std::pow (wf / wc, 4.0)); // two sections of 1 / sqrt (1 + (w / wc)^4)
        EXPECT_NEAR (harmonicAmplitude (out, f / kRate, 1), expected, 1.0e-3) << "corner " << corner;
        EXPECT_NEAR (expected, 0.5, 0.01);

        TrapezoidalLowPass dc;
        dc.setup (corner, kRate);
        double y = 0.0;

        for (int i = 0; i < 100000; ++i)
            y = dc.process (1.0);

        // After 100000 samples of constant 1.0 each section passes DC at unity.
        EXPECT_NEAR (y, 1.0, 1.0e-9);
    }
}

TEST (BandSaturator, SteadyLevelsFollowTheLowBandCurve)
{
    // At DC everything sits in band 1 (L120 = x, the other bands settle to 0), so the output is the
    // band-1 curve: env = |x|, e = tanh (4 env), gain = (0.9 + 1.6 e) (1.5 r + 0.5),
    // bias = (0.08 + 0.1 e) r, mix = r, with r = sqrt (amount). (fastTanh is within 1.2e-4 of tanh.)
    for (double amount : { 1.0, 0.25 })
    {
        for (double x : { -0.8, -0.3, -0.05, 0.05, 0.3, 0.8 })
        {
            BandSaturator sat;
            sat.prepare (kRate);
            sat.setAmount (amount);
            double y = 0.0;

            // One second of constant input lets the crossovers and the envelope settle.
            for (int i = 0; i < static_cast<int> (kRate); ++i)
                y = sat.process (x);

            const double r = std::sqrt (amount);
            const double e = std::tanh (4.0 * std::abs (x));
            // Worked case, amount 0.25 and x = 0.3: r = 0.5, e = tanh(1.2) ≈ 0.834, gain ≈ 2.234 ×
            // 1.25 ≈ 2.79, bias ≈ 0.0817.
            const double gain = std::clamp (0.9 + 1.6 * e, 0.05, 4.0) * (1.5 * r + 0.5);
            const double bias = (0.08 + 0.1 * e) * r;
            const double curve = (std::tanh ((x + bias) * gain) - std::tanh (bias * gain)) / gain;
            EXPECT_NEAR (y, x * (1.0 - r) + curve * r, 5.0e-4) << "amount " << amount << ", x " << x;
        }
    }
}

TEST (BandSaturator, LoudLowsAreDrivenHarderThanLoudHighs)
{
    BandSaturator sat;
    sat.prepare (kRate);
    sat.setAmount (1.0);
    // amountRoot is the square root of amount, here 1.
    EXPECT_DOUBLE_EQ (sat.amountRoot, 1.0);

    const double low = kRate / 4096.0; // 46.875 Hz, band 1
    const double high = kRate / 16.0;  // 12 kHz, band 4
    const auto lowOut = renderSine ([&] (double x) { return sat.process (x); }, low, 0.7, 8 * 4096, 4 * 4096);
    // Reset between the renders so the high tone does not inherit envelope or filter state from
    // the bass.
    sat.reset();
    const auto highOut = renderSine ([&] (double x) { return sat.process (x); }, high, 0.7, 8 * 4096, 4096);

    EXPECT_GT (thd (lowOut, low / kRate), 0.05);
    EXPECT_LT (thd (highOut, high / kRate), 0.01);
    // Band 1 is biased: its saturation is asymmetric.
    EXPECT_GT (harmonicAmplitude (lowOut, low / kRate, 2) / harmonicAmplitude (lowOut, low / kRate, 1), 1.0e-3);

    // Amounts above 1 are stored as 1.
    sat.setAmount (3.0);
    EXPECT_DOUBLE_EQ (sat.amount, 1.0);
}

//==============================================================================
TEST (HG2Color, ControlsMapToTheirDepthsAndZeroPassesUnchanged)
{
    HG2Color colour;
    colour.prepare (kRate);

    // The expectations fit pentode = 0.3·p and triode = 0.45·t with inputs limited to 0..1, and
    // air limited to 0..1.
    colour.setControls (2.0, -1.0, 0.5);
    EXPECT_DOUBLE_EQ (colour.pentode, 0.3);
    EXPECT_DOUBLE_EQ (colour.triode, 0.0);
    EXPECT_DOUBLE_EQ (colour.air, 0.5);

    colour.setControls (0.5, 1.0, 7.0);
    EXPECT_DOUBLE_EQ (colour.pentode, 0.15);
    EXPECT_DOUBLE_EQ (colour.triode, 0.45);
    EXPECT_DOUBLE_EQ (colour.air, 1.0);

    // With all three controls at zero the output must be bit-identical to the input.
    colour.setControls (0.0, 0.0, 0.0);

    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ (colour.process (testSignal (i)), testSignal (i));
}

TEST (HG2Color, PentodeAddsEvenHarmonicsTriodeOnlyOdd)
{
    const double f = kRate / 1024.0; // 187.5 Hz, well inside the band below 2.2 kHz
    const double cycles = f / kRate;

    struct Case
    {
        double pentode, triode;
        bool expectEven;
    };
    const Case cases[] = { { 1.0, 0.0, true }, { 0.5, 0.0, true }, { 0.0, 1.0, false }, { 0.0, 0.5, false } };

    for (const auto& c : cases)
    {
        HG2Color colour;
        colour.prepare (kRate);
        colour.setControls (c.pentode, c.triode, 0.0);

        const auto out = renderSine ([&] (double x) { return colour.process (x); }, f, 0.8, 16 * 1024, 8 * 1024);
        const double h1 = harmonicAmplitude (out, cycles, 1);
        const double h2 = harmonicAmplitude (out, cycles, 2) / h1;
        const double h3 = harmonicAmplitude (out, cycles, 3) / h1;
        const double h4 = harmonicAmplitude (out, cycles, 4) / h1;

        // Pentode cases need real second and fourth harmonics; triode cases need second and fourth
        // below 1e-9 but a clear third, i.e. an odd-symmetric curve.
        if (c.expectEven)
        {
            EXPECT_GT (h2, 5.0e-4) << "pentode " << c.pentode;
            EXPECT_GT (h4, 1.0e-6) << "pentode " << c.pentode;
        }
        else
        {
            EXPECT_LT (h2, 1.0e-9) << "triode " << c.triode;
            EXPECT_LT (h4, 1.0e-9) << "triode " << c.triode;
            EXPECT_GT (h3, 2.0e-3) << "triode " << c.triode;
        }
    }
}

TEST (HG2Color, AirLiftsTheTopAndLeavesTheBassAlone)
{
    // Pole of the 10 kHz one-pole: exp(−2π·10000/192000) ≈ 0.721.
    const double a = std::exp (-2.0 * kPi * 10000.0 / kRate);

    // y + air * (y - lowpass (y)) with a one-pole low-pass at 10 kHz.
    auto expectedGain = [a] (double air, double frequency)
    {
        const std::complex<double> z1 = std::polar (1.0, -2.0 * kPi * frequency / kRate);
        const std::complex<double> lowPass = (1.0 - a) / (1.0 - a * z1);
        // At DC the low-pass is 1, so gain is 1; towards the top the low-pass falls and the gain
        // rises towards 1 + air.
        return std::abs (1.0 + air * (1.0 - lowPass));
    };

    struct Case
    {
        double air;
        double frequency;
        int period;
    };
    // Periods hold whole cycles: 64 samples is 5 cycles of 15 kHz and 1 cycle of 3 kHz, and 2048
    // samples is 1 cycle of 93.75 Hz.
    const Case cases[] = { { 1.0, 15000.0, 64 }, { 0.5, 15000.0, 64 }, { 1.0, 93.75, 2048 }, { 1.0, 3000.0, 64 } };

    for (const auto& c : cases)
    {
        HG2Color colour;
        colour.prepare (kRate);
        colour.setControls (0.0, 0.0, c.air);

        const auto out =
            renderSine ([&] (double x) { return colour.process (x); }, c.frequency, 0.1, 40 * c.period, 16 * c.period);
        // Gain is measured against the 0.1 input amplitude.
        const double gain = harmonicAmplitude (out, c.frequency / kRate, 1) / 0.1;
        EXPECT_NEAR (gain, expectedGain (c.air, c.frequency), 1.0e-3) << "air " << c.air << " at " << c.frequency;

        if (c.frequency == 15000.0 && c.air == 1.0)
        {
            EXPECT_GT (gain, 1.2);
            EXPECT_LT (gain, 2.0);
        }

        if (c.frequency < 100.0)
        {
            EXPECT_NEAR (gain, 1.0, 0.01);
        }
    }
}

//==============================================================================
TEST (DcBlocker, StepDecaysWithAFiveHertzTimeConstant)
{
    DcBlocker blocker;
    blocker.prepare (kRate);
    const double coef = std::exp (-2.0 * kPi * 5.0 / kRate);
    // ≈ exp(−2π·5/192000) ≈ 0.999836.
    EXPECT_NEAR (blocker.coef, coef, 1.0e-15);

    // Step input: y[n] = coef^n.
    for (int n = 0; n <= 192000; ++n)
    {
        const double y = blocker.process (1.0);

        // n = 6111 is about one time constant (192000 / (2π·5) ≈ 6111.5), where y is close to 1/e.
        if (n == 0 || n == 1 || n == 6111 || n == 192000)
        {
            EXPECT_NEAR (y, std::pow (coef, n), 1.0e-9) << "n = " << n;
        }
    }

    // A sine well above the corner passes almost untouched: |H| = |1 - z^-1| / |1 - c z^-1|.
    blocker.reset();
    const double f = kRate / 1024.0;
    // 200000 settle samples span many time constants, so the start-up transient has gone.
    const auto out = renderSine ([&] (double x) { return blocker.process (x); }, f, 1.0, 200000, 8 * 1024);
    const std::complex<double> z1 = std::polar (1.0, -2.0 * kPi * f / kRate);
    // The measured gain must match the blocker's exact transfer magnitude at this frequency, to
    // 1e-6.
    EXPECT_NEAR (harmonicAmplitude (out, f / kRate, 1), std::abs ((1.0 - z1) / (1.0 - coef * z1)), 1.0e-6);
}

//==============================================================================
TEST (ColourRetuning, AmountsFollowDriveModeAndHistory)
{
    struct InputCase
    {
        double drive, modeDrive, flux, h11, expected;
    };
    // The cases fit 0.85·√(min(1, drive·modeDrive·(1 + 0.35·flux·h11))); for instance 0.3 × 1.35 =
    // 0.405.
    const InputCase inputCases[] = {
        { 0.3, 1.0, 1.0, 1.0, 0.85 * std::sqrt (1.35 * 0.3) },
        { 0.3, 1.0, 1.0, 0.0, 0.85 * std::sqrt (0.3) },
        { 0.5, 0.4, 0.0, 0.9, 0.85 * std::sqrt (0.2) },
        { 1.0, 1.0, 1.0, 1.0, 0.85 }, // clamped at 1 before the root
        { 0.0, 1.0, 1.0, 1.0, 0.0 },
    };

    for (const auto& c : inputCases)
        EXPECT_NEAR (inputTransformerAmount (c.drive, c.modeDrive, c.flux, c.h11), c.expected, 1.0e-12);

    struct SaturatorCase
    {
        double drive, modeDrive, h11, expected;
    };
    // The cases fit min(1, drive·modeDrive·(0.8 + 0.16·h11)); for instance 0.3 × 0.96 = 0.288, and
    // h11 = 10 clamps to 1.
    const SaturatorCase saturatorCases[] = {
        { 0.3, 1.0, 1.0, 0.288 }, { 1.0, 1.0, 0.5, 0.88 }, { 0.5, 0.85, 0.0, 0.34 },
        { 1.0, 1.0, 10.0, 1.0 },  { 0.0, 1.0, 1.0, 0.0 },
    };

    for (const auto& c : saturatorCases)
        EXPECT_NEAR (bandSaturatorAmount (c.drive, c.modeDrive, c.h11), c.expected, 1.0e-12);

    struct OutputCase
    {
        double drive, modeDrive, grAmount, h9, lowShare, expected;
    };
    // The cases fit 0.85·√(0.7·drive·modeDrive·(1 − 0.3·o)), with o as marked: 1 − 0.3 × 1.4 =
    // 0.58.
    const OutputCase outputCases[] = {
        { 0.3, 1.0, 1.0, 1.0, 1.0, 0.85 * std::sqrt (0.58 * 0.7 * 0.3) }, // o = 1.4
        { 0.3, 0.4, 0.0, 1.0, 1.0, 0.85 * std::sqrt (0.7 * 0.4 * 0.3) },
        { 1.0, 1.0, 0.5, 0.5, 0.0, 0.85 * std::sqrt (0.925 * 0.7) }, // o = 0.25
        { 0.0, 1.0, 1.0, 1.0, 1.0, 0.0 },
    };

    for (const auto& c : outputCases)
        EXPECT_NEAR (outputTransformerAmount (c.drive, c.modeDrive, c.grAmount, c.h9, c.lowShare), c.expected, 1.0e-12);

    // Both cases fit 0.05·a·b + 0.15·c: 0.05 + 0.015 = 0.065.
    EXPECT_NEAR (inputTransformerBiasModulation (1.0, 1.0, 0.1), 0.065, 1.0e-15);
    EXPECT_NEAR (inputTransformerBiasModulation (0.5, 0.6, -0.2), 0.015 - 0.03, 1.0e-15);
}

TEST (ColourRetuning, RetunesWriteTheStages)
{
    TransformerStage input, output;
    BandSaturator sat;
    input.prepare (kRate, TransformerStage::inputType);
    output.prepare (kRate, TransformerStage::outputType);
    sat.prepare (kRate);

    output.character = 0.5;
    // The output character is set to 0 over the earlier 0.5, and the output amount uses 0.7·drive
    // = 0.21.
    setTransformersFromDrive (input, output, 0.3, 0.4);
    EXPECT_NEAR (input.amount, 0.85 * std::sqrt (0.3), 1.0e-12);
    EXPECT_DOUBLE_EQ (input.character, 0.4);
    EXPECT_NEAR (output.amount, 0.85 * std::sqrt (0.21), 1.0e-12);
    EXPECT_DOUBLE_EQ (output.character, 0.0);

    // With drive 2 both products pass 1 and are clamped before the root.
    setTransformersFromDrive (input, output, 2.0, 0.1);
    EXPECT_NEAR (input.amount, 0.85, 1.0e-12);
    EXPECT_NEAR (output.amount, 0.85 * std::sqrt (1.0), 1.0e-12);

    // The same inputs as the first retuning cases, so the amount uses 0.405, biasMod is 0.065 and
    // the saturator gets 0.288.
    retuneInputColour (input, sat, 0.3, 1.0, 1.0, 1.0, 1.0, 0.1);
    EXPECT_NEAR (input.amount, 0.85 * std::sqrt (0.405), 1.0e-12);
    EXPECT_NEAR (input.biasMod, 0.065, 1.0e-15);
    EXPECT_DOUBLE_EQ (input.character, 0.1); // the retune leaves the mode's character alone
    EXPECT_NEAR (sat.amount, 0.288, 1.0e-12);
    EXPECT_NEAR (sat.amountRoot, std::sqrt (0.288), 1.0e-12);

    // 0.1218 = 0.58 × 0.7 × 0.3, the o = 1.4 output case.
    retuneOutputTransformer (output, 0.3, 1.0, 1.0, 1.0, 1.0);
    EXPECT_NEAR (output.amount, 0.85 * std::sqrt (0.1218), 1.0e-12);
}

//==============================================================================
namespace
{
    struct ModeColour
    {
        const char* name;
        double modeDrive, driveFlux, biasAmount, outputGrAmount, character;
    };

    // Per-mode values are passed straight into the retune calls and setTransformersFromDrive.
    const ModeColour kModeColours[] = {
        { "Vari-Mu", 1.0, 1.0, 1.0, 1.0, 0.4 }, { "VCA Glue", 0.4, 0.0, 0.0, 0.0, 0.1 }, { "VCA Punch", 0.7, 0.0, 0.0, 0.0, 0.2 },
        { "Opto", 1.0, 0.4, 0.35, 0.5, 0.4 },   { "FET", 0.55, 0.3, 0.3, 0.3, 0.2 },     { "Diode", 0.85, 0.5, 0.6, 0.4, 0.3 },
    };

    /** The per-channel colour chain around a unity-gain element, retuned every 32 samples as the
        engine does, with gain-reduction history and noise held at busy values. */
    std::vector<double> renderChain (const ModeColour& mode, double drive, int length)
    {
        // Signal order: input shaper, input transformer, band saturator, DC blocker, output
        // transformer, output shaper.
        SineShaper inShaper, outShaper;
        TransformerStage inTx, outTx;
        BandSaturator sat;
        HG2Color hg2;
        DcBlocker dc;
        inShaper.prepare (kRate, 0);
        outShaper.prepare (kRate, 1);
        inTx.prepare (kRate, TransformerStage::inputType);
        outTx.prepare (kRate, TransformerStage::outputType);
        sat.prepare (kRate);
        hg2.prepare (kRate);
        dc.prepare (kRate);
        setTransformersFromDrive (inTx, outTx, drive, mode.character);

        const double h9 = 0.7, h11 = 0.8, lowShare = 0.6, noise = 0.2;
        std::vector<double> out;

        for (int i = 0; i < length; ++i)
        {
            // Index 0 also ticks, so the retuned amounts already apply from the first sample.
            const bool tick = i % 32 == 0;

            if (tick)
                retuneInputColour (inTx, sat, drive, mode.modeDrive, mode.driveFlux, mode.biasAmount, h11, noise);

            double x = sat.process (inTx.process (inShaper.process (testSignal (i))));

            // The output transformer is retuned after the input stages have run for this sample
            // but before it processes the sample.
            if (tick)
                retuneOutputTransformer (outTx, drive, mode.modeDrive, mode.outputGrAmount, h9, lowShare);

            x = dc.process (x);
            out.push_back (outShaper.process (outTx.process (x)));
        }

        return out;
    }
} // namespace

TEST (ColourChain, DriveZeroLeavesOnlyTheShaperPairAndDcBlocker)
{
    // 48000 samples is a quarter second at 192 kHz.
    constexpr int length = 48000;
    SineShaper inShaper, outShaper;
    DcBlocker dc;
    inShaper.prepare (kRate, 0);
    outShaper.prepare (kRate, 1);
    dc.prepare (kRate);
    std::vector<double> reference;

    // The reference leaves out every drive-dependent stage and keeps the same shaper, blocker,
    // shaper order as the chain.
    for (int i = 0; i < length; ++i)
        reference.push_back (outShaper.process (dc.process (inShaper.process (testSignal (i)))));

    for (const auto& mode : kModeColours)
    {
        const auto out = renderChain (mode, 0.0, length);

        // Bit-identical match: this requires every colour stage to bypass exactly when drive is
        // zero, as the amount-zero tests check per stage.
        for (int i = 0; i < length; ++i)
            ASSERT_EQ (out[static_cast<size_t> (i)], reference[static_cast<size_t> (i)]) << mode.name << ", sample " << i;

        // With drive the same chain does colour the signal, so the null above is not vacuous.
        const auto driven = renderChain (mode, 0.3, length);
        double maxDiff = 0.0;

        for (int i = 0; i < length; ++i)
            maxDiff = std::max (maxDiff, std::abs (driven[static_cast<size_t> (i)] - reference[static_cast<size_t> (i)]));

        // The driven chain must differ from the reference by more than 1e-3 on at least one
        // sample.
        EXPECT_GT (maxDiff, 1.0e-3) << mode.name;
    }
}
