/*
 * Checks the sidechain EQ's five sections against analogue cookbook prototypes evaluated on a
 * warped frequency axis, measuring each steady-state response with a sine and quadrature
 * correlation. The section indices used below are 0 high-pass, 1 to 3 the bells (band 3 can also
 * be a low or high shelf) and 4 low-pass. Other tests cover bit-exact passing at the defaults,
 * parameter clamping, the limits below which a section counts as flat, change detection within
 * 1e-9, the corner limit of 0.45 of the rate, and the 10 ms coefficient slide that ends in bypass.
 * setParameters with a final true applies new values at once; with false the coefficients slide
 * towards them.
 */
#include "dsp/SidechainEQ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace dsp;

namespace
{
    constexpr double kRate = 192000.0;
    using Complex = std::complex<double>;
    using Params = SidechainEQ::Parameters;

    /** Steady-state gain of the EQ at hz, measured with a sine (quadrature correlation
        over a whole number of cycles after 0.2 s of settling). */
    double measuredGain (SidechainEQ& eq, double hz, double rate = kRate)
    {
        // 0.2 s, or 38400 samples at 192 kHz, lets the filter transients die away before
        // measuring.
        const int settle = (int) (0.2 * rate);
        // Every frequency measured in these tests is a multiple of 20 Hz, including 7200 Hz at the
        // 16 kHz rate (800 samples, 360 cycles).
        const int measure = (int) (0.05 * rate); // whole cycles for multiples of 20 Hz
        double i = 0.0, q = 0.0;
        for (int n = 0; n < settle + measure; ++n)
        {
            const double phase = 2.0 * M_PI * hz * n / rate;
            const double y = eq.processSample (std::sin (phase));
            if (n >= settle)
            {
                i += y * std::sin (phase);
                q += y * std::cos (phase);
            }
        }
        // Over whole cycles, y = g * sin gives i = g * measure / 2 and q = 0. A phase shift only
        // moves energy between i and q, so 2 * sqrt(i^2 + q^2) / measure is g.
        return 2.0 * std::sqrt (i * i + q * q) / measure;
    }

    /** Analogue prototypes of the cookbook filters, evaluated on the bilinear-warped axis
        s = j tan(w/2) / tan(w0/2); the cookbook's digital filters match them exactly. */
    Complex warpedS (double hz, double f0, double rate)
    {
        // The corner is limited to 0.45 of the rate, as the corner test expects from the EQ. At 16
        // kHz, for example, a 9 kHz corner is evaluated at 7200 Hz.
        return Complex (0.0, std::tan (M_PI * hz / rate) / std::tan (M_PI * std::min (f0, 0.45 * rate) / rate));
    }

    double highPassMagnitude (double hz, double f0, double rate = kRate)
    {
        const Complex s = warpedS (hz, f0, rate);
        // Butterworth, Q = 1/sqrt 2. At s = j the magnitude is |-1 / (j sqrt 2)| = 1/sqrt 2.
        return std::abs (s * s / (s * s + s * std::sqrt (2.0) + 1.0));
    }

    double lowPassMagnitude (double hz, double f0, double rate = kRate)
    {
        const Complex s = warpedS (hz, f0, rate);
        return std::abs (1.0 / (s * s + s * std::sqrt (2.0) + 1.0));
    }

    double peakingMagnitude (double hz, double f0, double gainDb, double q, double rate = kRate)
    {
        // With A = 10^(dB/40), the value at s = j is (jA/q) / (j/(Aq)) = A^2, the set gain.
        const double a = std::pow (10.0, gainDb / 40.0);
        const Complex s = warpedS (hz, f0, rate);
        return std::abs ((s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0));
    }

    double lowShelfMagnitude (double hz, double f0, double gainDb, double rate = kRate)
    {
        const double a = std::pow (10.0, gainDb / 40.0);
        const double k = std::sqrt (a) * std::sqrt (2.0); // S = 1
        const Complex s = warpedS (hz, f0, rate);
        // The gain is A^2 at s → 0, 1 at s → ∞ and exactly A at s = j, half the shelf gain in dB.
        return std::abs (a * (s * s + k * s + a) / (a * s * s + k * s + 1.0));
    }

    double highShelfMagnitude (double hz, double f0, double gainDb, double rate = kRate)
    {
        const double a = std::pow (10.0, gainDb / 40.0);
        const double k = std::sqrt (a) * std::sqrt (2.0);
        const Complex s = warpedS (hz, f0, rate);
        // The mirror image: 1 at s → 0, A^2 at s → ∞ and A at s = j.
        return std::abs (a * (a * s * s + k * s + 1.0) / (s * s + k * s + a));
    }

    SidechainEQ preparedEQ (double rate = kRate)
    {
        SidechainEQ eq;
        eq.prepare (rate);
        return eq;
    }

    // Three sines at 0.37, 1.91 and 0.0041 radians per sample; the peak is at most 1.
    double noise (int n)
    {
        // Deterministic broadband test signal.
        return std::sin (0.37 * n) * 0.5 + std::sin (1.91 * n + 0.3) * 0.3 + std::sin (0.0041 * n) * 0.2;
    }
} // namespace

TEST (SidechainEQ, DefaultResponsePassesBitExactly)
{
    auto eq = preparedEQ();
    EXPECT_TRUE (eq.isAllBypassed());
    // Exact equality: the default sections add no rounding at all.
    for (int n = 0; n < 10000; ++n)
        ASSERT_EQ (eq.processSample (noise (n)), noise (n));

    // The explicit default call changes nothing and is recognised as unchanged.
    EXPECT_EQ (eq.setParameters (20, 1000, 0, 3000, 0, 20000, 6000, 0, 0, 0.8, 0.8, 0.8, true), 0);

    SidechainEQ zeroRate;
    // A zero rate falls back to 48 kHz.
    zeroRate.prepare (0.0);
    EXPECT_DOUBLE_EQ (zeroRate.getSampleRate(), 48000.0);
}

TEST (SidechainEQ, MatchesCookbookMagnitudes)
{
    struct Case
    {
        const char* what;
        Params p;
        // A plain function pointer, to which the capture-free lambdas below convert.
        double (*expected) (double hz);
    };

    const Case cases[] = {
        { "high-pass 100 Hz",
          []
          {
              Params p;
              p.hpfHz = 100.0;
              return p;
          }(),
          [] (double hz) { return highPassMagnitude (hz, 100.0); } },
        { "low-pass 5 kHz",
          []
          {
              Params p;
              p.lpfHz = 5000.0;
              return p;
          }(),
          [] (double hz) { return lowPassMagnitude (hz, 5000.0); } },
        { "bell 1 +9 dB Q 2 at 1 kHz",
          []
          {
              Params p;
              p.bellGainDb = 9.0;
              p.bellQ = 2.0;
              return p;
          }(),
          [] (double hz) { return peakingMagnitude (hz, 1000.0, 9.0, 2.0); } },
        { "bell 2 -6 dB Q 0.5 at 3 kHz",
          []
          {
              Params p;
              p.bell2GainDb = -6.0;
              p.bell2Q = 0.5;
              return p;
          }(),
          [] (double hz) { return peakingMagnitude (hz, 3000.0, -6.0, 0.5); } },
        { "band 3 bell +4 dB Q 4",
          []
          {
              Params p;
              p.bell3GainDb = 4.0;
              p.bell3Q = 4.0;
              return p;
          }(),
          [] (double hz) { return peakingMagnitude (hz, 6000.0, 4.0, 4.0); } },
        { "band 3 low shelf +8 dB at 400 Hz",
          []
          {
              Params p;
              p.bell3GainDb = 8.0;
              p.bell3Type = 1;
              p.bell3FreqHz = 400.0;
              // The expected shelf has a fixed slope, so Q 5 is expected to have no effect.
              p.bell3Q = 5.0;
              return p;
          }(),
          [] (double hz) { return lowShelfMagnitude (hz, 400.0, 8.0); } },
        { "band 3 high shelf -10 dB at 4 kHz",
          []
          {
              Params p;
              p.bell3GainDb = -10.0;
              p.bell3Type = 2;
              p.bell3FreqHz = 4000.0;
              return p;
          }(),
          [] (double hz) { return highShelfMagnitude (hz, 4000.0, -10.0); } },
        { "all five",
          []
          {
              Params p;
              p.hpfHz = 60.0;
              p.bellGainDb = 6.0;
              p.bell2GainDb = -3.0;
              p.bell3GainDb = 5.0;
              p.bell3Type = 2;
              p.lpfHz = 12000.0;
              return p;
          }(),
          [] (double hz)
          {
              // Sections in series multiply their magnitudes. Unset fields keep their defaults:
              // bells at 1 kHz and 3 kHz with Q 0.8, band 3 at 6 kHz.
              return highPassMagnitude (hz, 60.0) * peakingMagnitude (hz, 1000.0, 6.0, 0.8)
                  * peakingMagnitude (hz, 3000.0, -3.0, 0.8) * highShelfMagnitude (hz, 6000.0, 5.0)
                  * lowPassMagnitude (hz, 12000.0);
          } },
    };

    for (const auto& c : cases)
    {
        for (double hz : { 40.0, 100.0, 400.0, 1000.0, 3000.0, 4000.0, 6000.0, 12000.0, 20000.0 })
        {
            SCOPED_TRACE (testing::Message() << c.what << " at " << hz << " Hz");
            // A fresh EQ for each frequency, so no state from the previous sine carries over.
            auto eq = preparedEQ();
            eq.setParameters (c.p, true);
            EXPECT_FALSE (eq.isAllBypassed());
            // 0.02% of the expected magnitude, plus 1e-6 for points deep in a stop band.
            EXPECT_NEAR (measuredGain (eq, hz), c.expected (hz), 2e-4 * c.expected (hz) + 1e-6);
        }
    }
}

TEST (SidechainEQ, KnownPointsOfTheCookbookShapes)
{
    // Bell: exactly the set gain at its centre; pass filters: -3.01 dB (Q = 1/sqrt 2) at the corner.
    auto eq = preparedEQ();
    // Fields in order: hpfHz, bellFreqHz, bellGainDb, bell2FreqHz, bell2GainDb, lpfHz,
    // bell3FreqHz, bell3GainDb, bell3Type, bellQ, bell2Q, bell3Q. The same order is used by the
    // setParameters overload with separate arguments.
    eq.setParameters (Params { 20.0, 1000.0, 12.0, 3000.0, 0.0, 20000.0, 6000.0, 0.0, 0, 0.8, 0.8, 0.8 }, true);
    // 10^(12/20) ≈ 3.98.
    EXPECT_NEAR (measuredGain (eq, 1000.0), std::pow (10.0, 12.0 / 20.0), 1e-3);

    eq = preparedEQ();
    Params p;
    p.hpfHz = 200.0;
    eq.setParameters (p, true);
    // sqrt(0.5) ≈ 0.7071, -3.01 dB.
    EXPECT_NEAR (measuredGain (eq, 200.0), std::sqrt (0.5), 1e-4);

    eq = preparedEQ();
    p = Params {};
    p.bell3GainDb = 10.0;
    p.bell3Type = 1;
    p.bell3FreqHz = 1000.0;
    eq.setParameters (p, true);
    EXPECT_NEAR (measuredGain (eq, 1000.0), std::pow (10.0, 5.0 / 20.0), 1e-3); // half the shelf gain at f0
    EXPECT_NEAR (measuredGain (eq, 20.0), lowShelfMagnitude (20.0, 1000.0, 10.0), 1e-3);
    EXPECT_GT (measuredGain (eq, 20.0), 0.99 * std::pow (10.0, 10.0 / 20.0)); // the full shelf gain far below f0
}

TEST (SidechainEQ, ParametersAreClamped)
{
    auto eq = preparedEQ();
    // Every value lies outside its range except bell3 gain 0 and bell3Q 0.8. Type 7 becomes 2.
    eq.setParameters (5.0, 50.0, 30.0, 20000.0, -30.0, 50000.0, 1.0, 0.0, 7, 0.01, 50.0, 0.8, true);
    const auto& p = eq.getParameters();
    EXPECT_DOUBLE_EQ (p.hpfHz, 20.0);
    EXPECT_DOUBLE_EQ (p.bellFreqHz, 100.0);
    EXPECT_DOUBLE_EQ (p.bellGainDb, 12.0);
    EXPECT_DOUBLE_EQ (p.bell2FreqHz, 10000.0);
    EXPECT_DOUBLE_EQ (p.bell2GainDb, -12.0);
    EXPECT_DOUBLE_EQ (p.lpfHz, 20000.0);
    EXPECT_DOUBLE_EQ (p.bell3FreqHz, 100.0);
    EXPECT_EQ (p.bell3Type, 2);
    EXPECT_DOUBLE_EQ (p.bellQ, 0.3);
    EXPECT_DOUBLE_EQ (p.bell2Q, 8.0);
    // The response follows the clamped values: a 12 dB bell at 100 Hz with Q 0.3.
    EXPECT_NEAR (measuredGain (eq, 100.0), peakingMagnitude (100.0, 100.0, 12.0, 0.3), 1e-3);
}

TEST (SidechainEQ, FlatRules)
{
    struct Case
    {
        const char* what;
        Params p;
        int section;
        bool flat;
    };
    // Applies a single change to default parameters, so each case differs from the defaults only
    // where its lambda sets fields.
    const auto with = [] (auto change)
    {
        Params p;
        change (p);
        return p;
    };
    // The cases pin down the flat limits: a high-pass at 20.001 Hz is flat and at 20.01 Hz is not,
    // a low-pass at 19999 Hz is flat and at 19998 Hz is not, a bell at 0.0005 or -0.0009 dB is
    // flat and at ±0.001 dB is not, and a shelf at 0 dB is flat at any frequency.
    const Case cases[] = {
        { "high-pass 20 Hz", with ([] (Params& p) { p.hpfHz = 20.0; }), 0, true },
        { "high-pass 20.001 Hz", with ([] (Params& p) { p.hpfHz = 20.001; }), 0, true },
        { "high-pass 20.01 Hz", with ([] (Params& p) { p.hpfHz = 20.01; }), 0, false },
        { "low-pass 19999 Hz", with ([] (Params& p) { p.lpfHz = 19999.0; }), 4, true },
        { "low-pass 19998 Hz", with ([] (Params& p) { p.lpfHz = 19998.0; }), 4, false },
        { "bell 1 0.0005 dB", with ([] (Params& p) { p.bellGainDb = 0.0005; }), 1, true },
        { "bell 1 -0.0009 dB", with ([] (Params& p) { p.bellGainDb = -0.0009; }), 1, true },
        { "bell 1 0.001 dB", with ([] (Params& p) { p.bellGainDb = 0.001; }), 1, false },
        { "bell 2 -0.001 dB", with ([] (Params& p) { p.bell2GainDb = -0.001; }), 2, false },
        { "band 3 shelf 0 dB",
          with (
              [] (Params& p)
              {
                  p.bell3Type = 2;
                  p.bell3FreqHz = 200.0;
              }),
          3, true },
        { "band 3 shelf 0.002 dB",
          with (
              [] (Params& p)
              {
                  p.bell3Type = 1;
                  p.bell3GainDb = 0.002;
              }),
          3, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto eq = preparedEQ();
        eq.setParameters (c.p, true);
        // Only one section differs from the defaults, so its flag must equal the flag for the
        // whole EQ.
        EXPECT_EQ (eq.getSection (c.section).bypassed, c.flat);
        EXPECT_EQ (eq.isAllBypassed(), c.flat);
        if (c.flat)
            for (int n = 0; n < 1000; ++n)
                ASSERT_EQ (eq.processSample (noise (n)), noise (n));
        else
        {
            double diff = 0.0;
            for (int n = 0; n < 1000; ++n)
                diff = std::max (diff, std::abs (eq.processSample (noise (n)) - noise (n)));
            // Any nonzero deviation shows that the section is actually filtering.
            EXPECT_GT (diff, 0.0);
        }
    }
}

TEST (SidechainEQ, NoChangeWithinOneNanoUnit)
{
    auto eq = preparedEQ();
    Params p;
    p.bellGainDb = 3.0;
    // setParameters returns 1 when anything changed and 0 otherwise.
    EXPECT_EQ (eq.setParameters (p, false), 1);
    Params same = p;
    // Shifts of 5e-10 and 9e-10 stay under 1e-9 and count as no change; 2e-9 on a Q is a change.
    same.bellGainDb += 5e-10;
    same.hpfHz += 9e-10;
    EXPECT_EQ (eq.setParameters (same, false), 0);
    Params moved = p;
    moved.bell2Q += 2e-9;
    EXPECT_EQ (eq.setParameters (moved, false), 1);
    Params type = moved;
    type.bell3Type = 1;
    // A type change alone counts as a change, even with band 3 at 0 dB.
    EXPECT_EQ (eq.setParameters (type, false), 1);
}

TEST (SidechainEQ, CornerLimitedToPoint45OfTheRate)
{
    // At a 16 kHz rate the limit is 7200 Hz: bells at 7200, 9000 and 10000 Hz are one filter.
    const double rate = 16000.0;
    // Returns the bell's coefficients right after an immediate set.
    auto at = [rate] (double hz)
    {
        auto eq = preparedEQ (rate);
        Params p;
        p.bellGainDb = 6.0;
        p.bellFreqHz = hz;
        eq.setParameters (p, true);
        return eq.getSection (1).current;
    };
    const auto limit = at (7200.0);
    for (double hz : { 9000.0, 10000.0 })
    {
        const auto c = at (hz);
        // Exact equality: the frequency is limited before the coefficients are computed.
        EXPECT_EQ (c.b0, limit.b0);
        EXPECT_EQ (c.b1, limit.b1);
        EXPECT_EQ (c.b2, limit.b2);
        EXPECT_EQ (c.a1, limit.a1);
        EXPECT_EQ (c.a2, limit.a2);
    }
    // 7000 Hz is under the limit, so its coefficients differ.
    EXPECT_NE (at (7000.0).b1, limit.b1);

    // And the response peaks at 7200 Hz with the full gain.
    auto eq = preparedEQ (rate);
    Params p;
    p.bellGainDb = 6.0;
    p.bellFreqHz = 9500.0;
    eq.setParameters (p, true);
    // A bell set to 9500 Hz sits at the 7200 Hz limit, so its full 6 dB, 10^(6/20) ≈ 1.995, is
    // measured there.
    EXPECT_NEAR (measuredGain (eq, 7200.0, rate), std::pow (10.0, 6.0 / 20.0), 1e-3);
}

TEST (SidechainEQ, RampThenBypass)
{
    auto eq = preparedEQ();
    Params on;
    on.bellGainDb = 6.0;
    eq.setParameters (on, true);
    // Full-gain coefficients, where the slide starts.
    const auto start = eq.getSection (1).current;
    ASSERT_FALSE (eq.getSection (1).bypassed);

    // Back to 0 dB: 10 ms = 1920 samples of linear coefficient slide, then bypass.
    eq.setParameters (Params {}, false);
    const int ramp = (int) (0.01 * kRate);
    EXPECT_EQ (eq.getSection (1).rampCountdown, ramp);
    EXPECT_FALSE (eq.isAllBypassed());

    // ramp - 1 samples, leaving the last step of the slide outstanding.
    for (int n = 0; n < ramp - 1; ++n)
    {
        eq.processSample (noise (n));
        // At n = 959, 960 samples have been processed, so fraction = 960 / 1920 = 0.5.
        if (n == ramp / 2 - 1)
        {
            const double fraction = (double) (ramp / 2) / ramp;
            // The flat coefficients are b0 = 1 and a1 = 0, so the linear slide gives start + (flat
            // - start) * fraction.
            EXPECT_NEAR (eq.getSection (1).current.b0, start.b0 + (1.0 - start.b0) * fraction, 1e-12);
            EXPECT_NEAR (eq.getSection (1).current.a1, start.a1 * (1.0 - fraction), 1e-12);
        }
    }
    EXPECT_FALSE (eq.getSection (1).bypassed);
    EXPECT_FALSE (eq.isAllBypassed());

    // The 1920th sample ends the slide and sets bypass.
    eq.processSample (noise (ramp - 1));
    EXPECT_TRUE (eq.getSection (1).bypassed);
    EXPECT_TRUE (eq.isAllBypassed());
    for (int n = 0; n < 1000; ++n)
        ASSERT_EQ (eq.processSample (noise (n)), noise (n));
}

TEST (SidechainEQ, SwitchingOnSlidesFromFlat)
{
    auto eq = preparedEQ();
    Params on;
    on.bell2GainDb = -9.0;
    eq.setParameters (on, false);
    const int ramp = (int) (0.01 * kRate);

    // First sample: the coefficients have moved 1/1920 of the way.
    eq.processSample (0.0);
    const auto& s = eq.getSection (2);
    EXPECT_NEAR (s.current.b0, 1.0 + (s.target.b0 - 1.0) / ramp, 1e-15);
    EXPECT_NEAR (s.current.a2, s.target.a2 / ramp, 1e-15);

    // No click: the output moves smoothly away from the input.
    auto eq2 = preparedEQ();
    eq2.setParameters (on, false);
    // The sine's largest step is 2 sin(πf / fs) ≈ 0.098 at 3 kHz. A cut only shrinks the sine, so
    // a click would show as a larger jump.
    double maxStep = 0.0, previous = 0.0;
    for (int n = 0; n < 4 * ramp; ++n)
    {
        const double y = eq2.processSample (std::sin (2.0 * M_PI * 3000.0 * n / kRate));
        if (n > 0)
            maxStep = std::max (maxStep, std::abs (y - previous));
        previous = y;
    }
    EXPECT_LT (maxStep, 2.0 * std::sin (M_PI * 3000.0 / kRate) + 1e-3);
    // After four slide lengths and measuredGain's own settling: -9 dB ≈ 0.355.
    EXPECT_NEAR (measuredGain (eq2, 3000.0), std::pow (10.0, -9.0 / 20.0), 1e-3);
}

TEST (SidechainEQ, Band3TypeChangeAtZeroGainStaysTransparent)
{
    auto eq = preparedEQ();
    Params p;
    p.bell3Type = 1;
    // The type switch counts as a change, yet at 0 dB the output is bit-exact from the first
    // sample on.
    EXPECT_EQ (eq.setParameters (p, false), 1);
    for (int n = 0; n < 3000; ++n)
        ASSERT_EQ (eq.processSample (noise (n)), noise (n));
    EXPECT_TRUE (eq.isAllBypassed());
}

TEST (SidechainEQ, ResetDuringARampReturnsToTheDefaultAtOnce)
{
    auto eq = preparedEQ();
    Params on;
    on.bellGainDb = 6.0;
    on.hpfHz = 80.0;
    eq.setParameters (on, true);
    eq.setParameters (Params {}, false); // ramp towards the defaults in progress
    for (int n = 0; n < 100; ++n)
        eq.processSample (noise (n));

    // reset drops the slide in progress: every section is bypassed at once and the output is
    // bit-exact straight away.
    eq.reset();
    EXPECT_TRUE (eq.isAllBypassed());
    for (int n = 0; n < 1000; ++n)
        ASSERT_EQ (eq.processSample (noise (n)), noise (n));
}
