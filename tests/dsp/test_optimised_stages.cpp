// The per-sample stages in their fast forms against their straightforward forms, written out here.
//
// Tolerances: the two-lane (packed) tanh, the band saturator built on it and the detector that skips
// the idle half-wave's square root do the same IEEE operations as the scalar forms, so they are
// checked to 1e-15 (exact on x86-64; the margin covers compilers that fuse multiply-adds
// differently in the two forms). Forms that are rewritten algebraically (the effective-ratio
// reduction with one division, ln instead of log10, multiplication by 6.25 instead of division by
// 0.16) are checked to a relative 1e-12.

#include "dsp/AnalogModulation.h"
#include "dsp/ColourStages.h"
#include "dsp/CurveSample.h"
#include "dsp/Detector.h"
#include "dsp/FastMath.h"
#include "dsp/GainElements.h"
#include "dsp/TimeConstantProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace dsp;

namespace
{
    constexpr double kRate = 192000.0; // 4 x 48 kHz
    // Applied to the worst absolute per-sample difference, not to a relative one.
    constexpr double kExact = 1.0e-15;

    /** Deterministic test signal: a loud low tone, a quieter high one and noise, with bursts. */
    std::vector<double> testSignal (int n, double amplitude)
    {
        // One sample per index; n is cast to size_t, so it must not be negative.
        std::vector<double> x ((size_t) n);
        // Fixed seed, so every run and both compared forms see the same noise.
        std::uint64_t state = 0x2545F4914F6CDD1DULL;
        for (int i = 0; i < n; ++i)
        {
            const double noise = xorshift64StarNext (state);
            const double t = i / kRate;
            // Blocks of 4000 samples whose index is a multiple of 3 are 2.5 times louder: samples
            // 0-3999 and 12000-15999 are bursts, 4000-11999 are not. This gives the envelopes both
            // attacks and releases.
            const double burst = (i / 4000) % 3 == 0 ? 2.5 : 1.0;
            x[(size_t) i] = amplitude * burst
                * (0.6 * std::sin (2.0 * 3.141592653589793 * 90.0 * t) + 0.25 * std::sin (2.0 * 3.141592653589793 * 5200.0 * t)
                   + 0.15 * noise);
        }
        return x;
    }

    double relativeError (double a, double b)
    {
        // The 1e-300 floor avoids dividing by zero. With b = 0 the result is |a| / 1e-300, so any
        // nonzero a fails a 1e-12 bound.
        return std::abs (a - b) / std::max (std::abs (b), 1.0e-300);
    }

    //==============================================================================
    // Straightforward forms.

    double referenceBandSaturator (BandSaturator& s, double x)
    {
        // Below 1e-6 the input passes unchanged and the envelopes are not advanced.
        if (s.amount <= 1.0e-6)
            return x;
        // Three cumulative low-pass outputs. Differences of neighbouring ones split x into four
        // bands that sum back to x: lp0 + (lp1 - lp0) + (lp2 - lp1) + (x - lp2) = x.
        const auto lp = s.crossoverLowPasses (x);
        const double bands[4] = { lp[0], lp[1] - lp[0], lp[2] - lp[1], x - lp[2] };
        double out = 0.0;
        for (size_t i = 0; i < 4; ++i)
        {
            const auto& c = BandSaturator::kBands[i];
            const double bk = bands[i];
            const double level = std::abs (bk);
            // One-pole follower on the band's magnitude. envCoef weights the old value, so each
            // sample closes (1 - envCoef) of the gap to the level.
            s.envelopes[i] = (s.envelopes[i] - level) * s.envCoef + level;
            const double e = fastTanh (4.0 * s.envelopes[i]);
            // The drive is clamped to [0.05, 4] before the amount factor, which is 0.5 at
            // amountRoot 0 and 2 at amountRoot 1.
            const double gain = std::clamp (c.gain + c.gainEnv * e, 0.05, 4.0) * (1.5 * s.amountRoot + 0.5);
            const double b = (c.bias + c.biasEnv * e) * s.amountRoot;
            // Subtracting tanh(b * gain) makes sat exactly 0 at bk = 0, so the bias moves the
            // operating point without adding an offset at silence. Dividing by gain gives a slope
            // at bk = 0 of 1 - tanh^2(b * gain) rather than one scaled by gain.
            const double sat = (fastTanh ((bk + b) * gain) - fastTanh (b * gain)) / gain;
            const double mix = c.mix * s.amountRoot;
            // Each band is crossfaded between dry and saturated on its own, and the bands are
            // summed.
            out += bk * (1.0 - mix) + sat * mix;
        }
        return out;
    }

    /** Pre-filter computing both square roots, followed by the two envelopes. */
    struct ReferenceDetector
    {
        // Both prefilter states start at zero, so this form starts from silence, like a freshly
        // prepared detector.
        double highPassState = 0.0, emphasisState = 0.0;
        double highPassCoef, emphasisCoef, softness, softnessRoot, emphasisAmount;
        ProgramEnvelope positive, negative;

        // sqrt(softness) is computed once. process subtracts it so that a zero half-wave gives
        // exactly sqrt(0 + softness) - softnessRoot = 0.
        ReferenceDetector (const PrefilterSettings& p, const EnvelopeTimes& times) :
            highPassCoef (frequencyCoefficient (p.highPassHz, kRate)),
            emphasisCoef (frequencyCoefficient (p.emphasisHz, kRate)),
            softness (p.rectifierSoftness),
            softnessRoot (std::sqrt (p.rectifierSoftness)),
            emphasisAmount (p.emphasisAmount)
        {
            positive.prepare (kRate);
            negative.prepare (kRate);
            positive.configure (times);
            negative.configure (times);
        }

        DetectorLevels process (double x)
        {
            // Emphasis adds amount times x minus its one-pole low-pass, a high-passed copy. At
            // zero amount it is skipped and its state is not updated.
            if (emphasisAmount > 0.0)
            {
                emphasisState = (1.0 - emphasisCoef) * x + emphasisCoef * emphasisState;
                x += emphasisAmount * (x - emphasisState);
            }
            // h is taken against the previous sample's state, before the update on the next line.
            // Swapping the two lines would subtract the current low-pass instead.
            const double h = x - highPassState;
            highPassState = (1.0 - highPassCoef) * x + highPassCoef * highPassState;
            // At most one of up and down is nonzero. At least one of the two roots below is
            // therefore exactly 0, the root the fast detector skips.
            const double up = std::max (h, 0.0);
            const double down = std::max (-h, 0.0);
            // The soft rectifier is 0 at v = 0 and tends to v - sqrt(softness) for large v. With
            // softness 0.0005 and v = 0.1: sqrt(0.0105) - 0.02236 ≈ 0.1025 - 0.0224 ≈ 0.0801.
            return { positive.process (std::sqrt (up * up + softness) - softnessRoot),
                     negative.process (std::sqrt (down * down + softness) - softnessRoot) };
        }
    };
} // namespace

//==============================================================================
TEST (OptimisedStages, TwoLaneTanhMatchesTheScalarForm)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Edge arguments: both signed zeros, 4.9 and its neighbouring doubles on either side, a tiny
    // and two huge magnitudes, and both infinities.
    std::vector<double> args { 0.0,
                               -0.0,
                               4.9,
                               -4.9,
                               std::nextafter (4.9, 10.0),
                               std::nextafter (-4.9, -10.0),
                               std::nextafter (4.9, 0.0),
                               1.0e-300,
                               1.0e300,
                               -1.0e300,
                               inf,
                               -inf };
    // About 1168 more points. The 0.0137 step is accumulated, so the values carry rounding, but
    // both forms are given the same values.
    for (double x = -8.0; x <= 8.0; x += 0.0137)
        args.push_back (x);

    for (size_t i = 0; i < args.size(); ++i)
    {
        // Lane a walks the list forwards and lane b backwards, so each argument is paired with
        // another one; a mix-up between lanes would show. For example, i = 0 pairs 0.0 with the
        // last sweep value.
        const double a = args[i], b = args[args.size() - 1 - i];
        const Double2 t = fastTanh (Double2 (a, b));
        const double ta = t.first(), tb = t.second();
        // EXPECT_EQ requires bit-identical results, not close ones.
        EXPECT_EQ (ta, fastTanh (a)) << a;
        EXPECT_EQ (tb, fastTanh (b)) << b;
        // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign of zero is checked separately.
        EXPECT_EQ (std::signbit (ta), std::signbit (fastTanh (a))) << a;
    }

    // A NaN in one lane must stay NaN and must leave the other lane's result exact.
    const Double2 withNaN = fastTanh (Double2 (std::numeric_limits<double>::quiet_NaN(), 0.5));
    EXPECT_TRUE (std::isnan (withNaN.first()));
    EXPECT_EQ (withNaN.second(), fastTanh (0.5));

    // The other lane-wise helpers the band saturator uses: abs and clamp as their scalar forms.
    for (const double v : { -5.0, -0.0, 0.0, 0.03, 0.05, 2.0, 4.0, 7.5 })
    {
        const Double2 d (v, -v);
        EXPECT_EQ (abs (d).first(), std::abs (v));
        EXPECT_EQ (abs (d).second(), std::abs (-v));
        // The values fall below 0.05, between the bounds, on both bounds and above 4, so both
        // clamp edges and the interior are covered. -0.0 clamps to 0.05.
        EXPECT_EQ (clamp (d, 0.05, 4.0).first(), std::clamp (v, 0.05, 4.0));
        EXPECT_EQ (clamp (d, 0.05, 4.0).second(), std::clamp (-v, 0.05, 4.0));
    }
}

TEST (OptimisedStages, BandSaturatorMatchesThePerBandLoop)
{
    // Amount 0 takes the bypass path; the other amounts give increasing saturation.
    for (const double amount : { 0.0, 0.05, 0.3, 1.0 })
    {
        SCOPED_TRACE (amount);
        // Two instances, because each holds its own filter and envelope state that every call
        // advances.
        BandSaturator fast, reference;
        fast.prepare (kRate);
        reference.prepare (kRate);
        fast.setAmount (amount);
        reference.setAmount (amount);
        const auto x = testSignal (20000, 0.9);
        double worst = 0.0;
        for (double v : x)
            worst = std::max (worst, std::abs (fast.process (v) - referenceBandSaturator (reference, v)));
        EXPECT_LE (worst, kExact);
    }
}

TEST (OptimisedStages, DetectorMatchesThePrefilterWithBothRoots)
{
    PrefilterSettings withEmphasis;
    withEmphasis.highPassHz = 60.0;
    withEmphasis.rectifierSoftness = 0.0005;
    withEmphasis.emphasisAmount = 0.5;
    withEmphasis.emphasisHz = 2000.0;
    EnvelopeTimes times;
    times.attackMs = 3.0;
    times.releaseMs = 120.0;

    // The default settings first, then a 60 Hz high-pass with emphasis.
    for (const auto& prefilter : { PrefilterSettings {}, withEmphasis })
    {
        ChannelDetector fast;
        fast.prepare (kRate);
        fast.configure (prefilter, times);
        ReferenceDetector reference (prefilter, times);

        auto x = testSignal (30000, 0.8);
        x.insert (x.begin() + 1000, 500, 0.0); // exact silence: both half-waves exactly 0
        double worst = 0.0;
        for (double v : x)
        {
            const auto a = fast.process (v);
            const auto b = reference.process (v);
            // The worst absolute difference over both envelopes and all samples.
            worst = std::max ({ worst, std::abs (a.positive - b.positive), std::abs (a.negative - b.negative) });
        }
        EXPECT_LE (worst, kExact);
    }
}

TEST (OptimisedStages, OneDivisionReductionMatchesTheEffectiveRatioForm)
{
    // Overshoots from 0 to 120 dB in steps of 0.037, about 3244 points, each with five ratios.
    for (double s = 0.0; s <= 120.0; s += 0.037)
    {
        for (const double ratio : { 1.0, 1.5, 4.0, 10.0, 20.0 })
        {
            // Reference path: an effective ratio from the overshoot, then converted to a
            // reduction.
            const double variMu = reductionFromOvershoot (s, variMuEffectiveRatio (s, ratio));
            const double glue = reductionFromOvershoot (s, vcaGlueEffectiveRatio (s, ratio));
            const double opto = reductionFromOvershoot (s, optoEffectiveRatio (s, ratio));
            // The one-division form takes ratio - 1, a tanh argument and a last term. The elements
            // differ in the scale of the argument (s/8, s/14, s/12). Opto also raises ratios below
            // 2 to 2 and uses 0.4 as the last term. At ratio 1 the first argument is 0, except for
            // opto, where it is 1.
            EXPECT_LE (relativeError (reductionWithTanhRatio (s, ratio - 1.0, s / 8.0, 0.0), variMu), 1.0e-12)
                << s << " " << ratio;
            EXPECT_LE (relativeError (reductionWithTanhRatio (s, ratio - 1.0, s * (1.0 / 14.0), 0.0), glue), 1.0e-12)
                << s << " " << ratio;
            EXPECT_LE (relativeError (reductionWithTanhRatio (s, std::max (ratio, 2.0) - 1.0, s * (1.0 / 12.0), 0.4), opto),
                       1.0e-12)
                << s << " " << ratio;
        }
    }
}

TEST (OptimisedStages, SoftKneeAndElementsMatchTheDecibelForm)
{
    // Softplus knee in dB: kneeDb * ln(1 + e^(over / kneeDb)). Beyond |d| > 20 it is replaced by
    // its limits, over or 0, which differ from it by at most about kneeDb * e^-20.
    const auto straightforwardKnee = [] (double level, double thresholdDb, double kneeDb)
    {
        // The 1e-12 floor is -240 dBFS, so silence gives a finite overshoot.
        const double over = 20.0 * std::log10 (std::max (level, 1.0e-12)) - thresholdDb;
        const double d = over / kneeDb;
        if (d > 20.0)
            return over;
        if (d < -20.0)
            return 0.0;
        return kneeDb * std::log1p (std::exp (d));
    };

    // Mode 0, labelled VCA Glue in the curve test below.
    VCAGainElement glue (0);
    glue.prepare (kRate);
    // Against a -18 dB threshold the overshoot runs from -62 to +24 dB. For the 0.7 dB knee, d at
    // -80 dB is about -88, inside the lower saturation.
    for (double levelDb = -80.0; levelDb <= 6.0; levelDb += 0.173)
    {
        const double level = std::pow (10.0, levelDb / 20.0);
        for (const double kneeDb : { 0.7, 6.0, 9.0 })
        {
            const double expected = straightforwardKnee (level, -18.0, kneeDb);
            // The bound is relative when |expected| exceeds 1 and an absolute 1e-12 below that.
            EXPECT_NEAR (softKneeOvershootDb (level, -18.0, kneeDb), expected, 1.0e-12 * std::max (1.0, std::abs (expected)));
        }
        const double s = straightforwardKnee (level, -18.0, 9.0);
        // Passes only if the glue element at ratio 4 behaves as a 9 dB knee followed by the glue
        // effective ratio.
        const double expectedGr = reductionFromOvershoot (s, vcaGlueEffectiveRatio (s, 4.0));
        EXPECT_LE (std::abs (glue.computeGainReductionDb (level, -18.0, 4.0, 0.0) - expectedGr),
                   1.0e-12 * std::max (1.0, expectedGr));
    }
}

TEST (OptimisedStages, ShortStaticCurveMatchesTheDecibelFormInEveryMode)
{
    // The feedback loop's and the baseline kernel's curve (table logarithm, fitted softplus, divisions
    // taken apart) against the straightforward one: 20 log10, log1p (exp), the effective ratio.
    const auto straightforward = [] (const StaticCurve& curve, double level, double thresholdDb, double ratio, double transient)
    {
        // The knee widens linearly with the transient amount.
        const double knee = curve.knee + curve.kneePerTransient * transient;
        const double over = 20.0 * std::log10 (std::max (level, 1.0e-12)) - thresholdDb;
        const double d = over / knee;
        const double s = d > 20.0 ? over : (d < -20.0 ? 0.0 : knee * std::log1p (std::exp (d)));
        if (! curve.tanhRatio)
            return reductionFromOvershoot (s, ratio);
        // With atLeastTwo set, ratios below 2 are raised to 2 before k = ratio - 1 is taken.
        const double k = (curve.atLeastTwo ? std::max (ratio, 2.0) : ratio) - 1.0;
        const double tanh = fastTanh (s * curve.uScale);
        // The effective ratio moves from 1 + k * floorShare towards 1 + k as the tanh goes from 0
        // to 1.
        return reductionFromOvershoot (s, k * (curve.floorShare + (1.0 - curve.floorShare) * tanh) + 1.0);
    };

    const struct
    {
        const char* mode;
        StaticCurve curve;
        double ratio;
    } cases[] = {
        { "Vari-Mu", VariMuGainElement::getStaticCurve(), 4.0 },
        { "VCA Glue", VCAGainElement (0).getStaticCurve(), 10.0 },
        { "VCA Punch", VCAGainElement (1).getStaticCurve(), 4.0 },
        { "Opto", OptoGainElement::getStaticCurve(), 1.5 },
        { "FET", FETGainElement::getStaticCurve(), FETGainElement::curveRatio (20.0) },
        { "Diode", DiodeBridgeGainElement::getStaticCurve(), 2.0 },
    };
    for (const auto& c : cases)
    {
        double worst = 0.0;
        // Levels from below the 1e-12 floor to +20 dBFS in steps that fall on every softplus interval and
        // both saturations (|over / knee| > 20), and on every interval of the logarithm's table.
        for (double levelDb = -260.0; levelDb <= 20.0; levelDb += 0.0731)
        {
            const double level = std::pow (10.0, levelDb / 20.0);
            for (const double thresholdDb : { -40.0, -18.0, -3.0 })
                for (const double transient : { 0.0, 0.45, 1.0 })
                {
                    const double expected = straightforward (c.curve, level, thresholdDb, c.ratio, transient);
                    // pathTerms prepares the terms that depend on threshold, ratio and transient;
                    // reduction then evaluates one level against them.
                    const double actual = curvesample::reduction (
                        c.curve, curvesample::pathTerms (c.curve, thresholdDb, c.ratio, transient), level);
                    // The error is relative above |expected| = 1 and absolute below; the bound is
                    // a strict 1e-13.
                    worst = std::max (worst, std::abs (actual - expected) / std::max (1.0, std::abs (expected)));
                }
        }
        EXPECT_LT (worst, 1.0e-13) << c.mode;
    }

    // Silence reads the floor, not outside the table.
    const auto curve = VariMuGainElement::getStaticCurve();
    // Exactly 0.0 is required, not just a small value.
    EXPECT_EQ (curvesample::reduction (curve, curvesample::pathTerms (curve, -20.0, 4.0, 0.0), 0.0), 0.0);
}

TEST (OptimisedStages, SineShaperPairMatchesTheDividedForm)
{
    // Index 0 is the input shaper and index 1 the output shaper, as the expected forms below show.
    SineShaper input, output;
    input.prepare (kRate, 0);
    output.prepare (kRate, 1);
    double previous = 0.0;
    for (double x = -4.0; x <= 4.0; x += 0.0031)
    {
        const double v = 0.16 * x;
        const double v2 = v * v;
        // Odd Taylor polynomial of sin up to the v^7 term, in Horner form, at v = 0.16x. For
        // example, x = 4 gives v = 0.64 and y ≈ 0.5972 / 0.16 ≈ 3.73.
        const double y = v * (1.0 - v2 * (1.0 / 6.0 - v2 * (1.0 / 120.0 - v2 * (1.0 / 5040.0)))) / 0.16;
        // The input shaper outputs 0.97 of the current shaped value plus 0.03 of the previous one.
        // previous is carried from one iteration to the next and starts at 0.
        const double expectedIn = 0.97 * y + 0.03 * previous;
        previous = y;
        // Each shaper is called exactly once per x, in order, because the input shaper keeps the
        // previous value.
        EXPECT_LE (std::abs (input.process (x) - expectedIn), 1.0e-12 * std::max (1.0, std::abs (expectedIn))) << x;

        // The argument is limited to ±3 before scaling, so u lies in [-0.48, 0.48]. The polynomial
        // is the arcsin series up to u^7.
        const double u = x > 3.0 ? 0.48 : std::max (x, -3.0) * 0.16;
        const double u2 = u * u;
        // For example, x = 3 gives u = 0.48 and 0.5006 / 0.16 ≈ 3.13.
        const double expectedOut = u * (1.0 + u2 * (1.0 / 6.0 + u2 * (3.0 / 40.0 + u2 * (5.0 / 112.0)))) / 0.16;
        EXPECT_LE (std::abs (output.process (x) - expectedOut), 1.0e-12 * std::max (1.0, std::abs (expectedOut))) << x;
    }
}
