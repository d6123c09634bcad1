#include "dsp/AnalogModulation.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

using namespace dsp;

namespace
{
    constexpr double kPi = 3.141592653589793;
    constexpr double kRate = 192000.0; // 4 x 48 kHz

    /** Flush-to-zero for the scope, as the audio callback sets it. */
    struct DenormalsOff
    {
#if defined(__SSE__) || defined(_M_X64)
        unsigned int saved = _mm_getcsr();
        DenormalsOff()
        {
            _mm_setcsr (saved | 0x8040);
        } // FTZ | DAZ
        ~DenormalsOff()
        {
            _mm_setcsr (saved);
        }
#endif
    };
} // namespace

//==============================================================================
TEST (Xorshift64Star, ProducesTheExactSequenceFromKnownSeeds)
{
    // Worked out with arbitrary-precision integers, independently of the code under test. By hand for
    // seed 1: 1 ^ (1 << 13) = 0x2001; ^ (0x2001 >> 7) = 0x2041; ^ (0x2041 << 17) = 0x40822041.
    struct Step
    {
        std::uint64_t state;
        double uniform;
    };
    struct Case
    {
        std::uint64_t seed;
        Step steps[4];
    };

    const Case cases[] = {
        { 1ULL,
          { { 0x0000000040822041ULL, -0.53922088336729412 },
            { 0x100041060c011441ULL, 0.022290297734851149 },
            { 0x9b1e842f6e862629ULL, -0.014903619382609767 },
            { 0xf554f503555d8025ULL, -0.23470008146646068 } } },
        { 0x9E3779B97F4A7C15ULL,
          { { 0xdc1b77ae0bf34dadULL, 0.90636654316877341 },
            { 0x64f0eeb9026e6076ULL, -0.26999053653788396 },
            { 0x7b07ce91e5906136ULL, 0.98117926126370936 },
            { 0x305f050c368dcc74ULL, 0.66062177375079256 } } },
        { 0x0123456789ABCDEFULL,
          { { 0x3f2800d6569e01b4ULL, 0.64095940509888705 },
            { 0x606f949a3cebd0b7ULL, -0.97955028898996499 },
            { 0xc69bba40dddccad6ULL, 0.47130391949285211 },
            { 0xbdc162a6bf8906c3ULL, -0.77234177802779336 } } },
    };

    for (const auto& c : cases)
    {
        std::uint64_t state = c.seed;

        for (const auto& step : c.steps)
        {
            const double u = xorshift64StarNext (state);
            EXPECT_EQ (state, step.state) << std::hex << "seed 0x" << c.seed;
            EXPECT_DOUBLE_EQ (u, step.uniform) << std::hex << "seed 0x" << c.seed;
        }
    }
}

TEST (Xorshift64Star, SeedsComeFromTheRandomDeviceAndAreNeverZero)
{
    const auto a = drawRandomSeed (0x1234ULL);
    const auto b = drawRandomSeed (0x1234ULL);
    EXPECT_NE (a, 0ULL);
    EXPECT_NE (b, 0ULL);
    EXPECT_NE (a, b); // two 64-bit draws collide with probability 2^-64

    // A zero seed would leave xorshift at zero for ever: each generator has its own replacement.
    BiasNoise noise;
    noise.prepareWithSeed (kRate, 0);
    EXPECT_EQ (noise.rngState, 0x9E3779B97F4A7C15ULL);

    PSURipple ripple;
    ripple.prepareWithSeed (kRate, 0);
    EXPECT_EQ (ripple.rngState, 0x1b2683fd2b46fa7bULL); // 0xA0761564E7593B4D advanced once for the phase
}

TEST (Xorshift64Star, EveryPreparationDrawsFreshNoise)
{
    BiasNoise a, b;
    a.prepare (kRate);
    b.prepare (kRate);
    EXPECT_NE (a.rngState, b.rngState);

    int equal = 0;

    for (int i = 0; i < 1000; ++i)
        equal += a.process() == b.process() ? 1 : 0;

    EXPECT_LT (equal, 10);

    const auto before = a.rngState;
    a.prepare (kRate);
    EXPECT_NE (a.rngState, before);

    PSURipple r1, r2;
    r1.prepare (kRate);
    r2.prepare (kRate);
    EXPECT_NE (r1.rngState, r2.rngState);
    EXPECT_NE (r1.process(), r2.process()); // different random start phases
}

//==============================================================================
TEST (BiasNoise, IsTheGeneratorThroughTwoThreeHertzPoles)
{
    BiasNoise noise;
    noise.level = 0.05;
    noise.prepareWithSeed (kRate, 1);
    EXPECT_DOUBLE_EQ (noise.level, 0.05); // preparation keeps the level

    const double c = std::exp (-2.0 * kPi * 3.0 / kRate);
    const double draws[] = { -0.53922088336729412, 0.022290297734851149, -0.014903619382609767, -0.23470008146646068 };
    double y1 = 0.0, y2 = 0.0;

    for (double r : draws)
    {
        y1 = (1.0 - c) * r + c * y1;
        y2 = (1.0 - c) * y1 + c * y2;
        EXPECT_NEAR (noise.process(), 0.05 * y2 * 8.0, 1.0e-18);
    }

    // Level 0: value 0, generator and filter untouched.
    noise.level = 0.0;
    const auto state = noise.rngState;
    const double f1 = noise.y1, f2 = noise.y2;

    for (int i = 0; i < 100; ++i)
        EXPECT_EQ (noise.process(), 0.0);

    EXPECT_EQ (noise.rngState, state);
    EXPECT_EQ (noise.y1, f1);
    EXPECT_EQ (noise.y2, f2);
}

TEST (BiasNoise, WandersSlowlyWithTheExpectedDepth)
{
    BiasNoise noise;
    noise.level = 0.05;
    noise.prepareWithSeed (kRate, 0x0123456789ABCDEFULL);

    // Settle, then measure 60 s.
    for (int i = 0; i < static_cast<int> (kRate); ++i)
        noise.process();

    const int n = static_cast<int> (60.0 * kRate);
    double sumSquares = 0.0, previous = noise.process();
    int crossings = 0;

    for (int i = 0; i < n; ++i)
    {
        const double v = noise.process();
        sumSquares += v * v;
        crossings += (v > 0.0) != (previous > 0.0) ? 1 : 0;
        previous = v;
    }

    // Uniform [-1, 1) has variance 1/3; two one-poles ((1 - c) / (1 - c z^-1))^2 pass a power
    // fraction of (1 - c) (1 + c^2) / (1 + c)^3.
    const double c = std::exp (-2.0 * kPi * 3.0 / kRate);
    const double expectedRms = 0.05 * 8.0 * std::sqrt ((1.0 - c) * (1.0 + c * c) / std::pow (1.0 + c, 3.0) / 3.0);
    EXPECT_NEAR (std::sqrt (sumSquares / n), expectedRms, 0.15 * expectedRms);

    // Rice: the zero-crossing rate of noise through a double 3 Hz pole is 2 x 3 = 6 per second.
    EXPECT_GT (crossings / 60.0, 3.0);
    EXPECT_LT (crossings / 60.0, 12.0);
}

//==============================================================================
TEST (PSURipple, StartsAtARandomPhaseAndRotatesByOmega)
{
    PSURipple ripple;
    ripple.level = 0.015;
    ripple.prepareWithSeed (kRate, 1);

    const double omega = 2.0 * kPi * 120.0 / kRate;
    const double jc = std::exp (-2.0 * kPi * 6.4 / kRate);
    const double phase = (0.5 * -0.53922088336729412 + 0.5) * 2.0 * kPi;
    EXPECT_NEAR (ripple.phasorRe, std::cos (phase), 1.0e-15);
    EXPECT_NEAR (ripple.phasorIm, std::sin (phase), 1.0e-15);

    // The first sample refreshes the jitter from the second draw; it then holds for 32 samples.
    const double jitter1 = (1.0 - jc) * 0.022290297734851149;
    const double theta1 = (1.0 + 0.005 * jitter1) * omega;

    for (int n = 1; n <= 32; ++n)
        EXPECT_NEAR (ripple.process(), 0.015 * std::sin (phase + n * theta1), 1.0e-14) << "n = " << n;

    const double jitter2 = (1.0 - jc) * -0.014903619382609767 + jc * jitter1;
    const double theta2 = (1.0 + 0.005 * jitter2) * omega;

    for (int n = 1; n <= 32; ++n)
        EXPECT_NEAR (ripple.process(), 0.015 * std::sin (phase + 32 * theta1 + n * theta2), 1.0e-14) << "n = " << n;
}

TEST (PSURipple, StaysNear120HzWithAConstantDepth)
{
    PSURipple ripple;
    ripple.level = 0.015;
    ripple.prepareWithSeed (kRate, 0x0123456789ABCDEFULL);

    const int n = static_cast<int> (20.0 * kRate);
    double previous = ripple.process(), peak = 0.0;
    int crossings = 0;

    for (int i = 0; i < n; ++i)
    {
        const double v = ripple.process();
        crossings += (v > 0.0) != (previous > 0.0) ? 1 : 0;
        previous = v;

        if (i > n - static_cast<int> (kRate))
            peak = std::max (peak, std::abs (v));
    }

    // 240 crossings a second at 120 Hz; the jitter moves the frequency by at most 0.5 %.
    EXPECT_NEAR (crossings / 20.0, 240.0, 240.0 * 0.005 + 0.1);
    // Renormalisation holds the phasor on the unit circle after 3.8 million rotations.
    EXPECT_NEAR (std::hypot (ripple.phasorRe, ripple.phasorIm), 1.0, 1.0e-12);
    EXPECT_NEAR (peak, 0.015, 1.0e-6);
}

TEST (PSURipple, RenormalisesThePhasorAtEachRefresh)
{
    PSURipple ripple;
    ripple.level = 0.015;
    ripple.prepareWithSeed (kRate, 11);
    ripple.phasorRe = 1.01 * std::cos (0.3);
    ripple.phasorIm = 1.01 * std::sin (0.3);

    // Refresh on the first sample: |p| becomes 1.01 (1.5 - 0.5 * 1.01^2), and the rotation keeps it.
    ripple.process();
    EXPECT_NEAR (std::hypot (ripple.phasorRe, ripple.phasorIm), 1.01 * (1.5 - 0.5 * 1.0201), 1.0e-14);

    for (int i = 0; i < 31; ++i)
        ripple.process();

    EXPECT_NEAR (std::hypot (ripple.phasorRe, ripple.phasorIm), 1.01 * (1.5 - 0.5 * 1.0201), 1.0e-13);
}

TEST (PSURipple, LevelZeroAdvancesNothing)
{
    PSURipple ripple;
    ripple.prepareWithSeed (kRate, 5);
    ripple.level = 0.0;

    const auto state = ripple.rngState;
    const double re = ripple.phasorRe, im = ripple.phasorIm;
    const int counter = ripple.counter;

    for (int i = 0; i < 100; ++i)
        EXPECT_EQ (ripple.process(), 0.0);

    EXPECT_EQ (ripple.rngState, state);
    EXPECT_EQ (ripple.phasorRe, re);
    EXPECT_EQ (ripple.phasorIm, im);
    EXPECT_EQ (ripple.counter, counter);
}

//==============================================================================
namespace
{
    /** A one-pole of time constant tau driven by a 5 ms one-pole's response to a step of size target
        (rising) or by its decay from target (falling), in continuous time. */
    double twoPoleStep (double target, double tau, double t, bool rising)
    {
        constexpr double tau8 = 0.005;
        const double decay = (tau * std::exp (-t / tau) - tau8 * std::exp (-t / tau8)) / (tau - tau8);
        return rising ? target * (1.0 - decay) : target * decay;
    }
} // namespace

TEST (GainReductionHistory, RisesAndFallsWithItsOwnTimeConstants)
{
    // A steady 3 dB of reduction: targets h8 / 6 = 0.5, h8 / 8 = 0.375, h8 / 10 = 0.3 (below the cap).
    struct Case
    {
        int index;
        double target;
        double tau;
        bool rising;
    };
    const Case cases[] = {
        { 9, 0.5, 0.05, true }, { 10, 0.375, 0.2, true },  { 11, 0.3, 0.5, true },
        { 9, 0.5, 0.2, false }, { 10, 0.375, 0.4, false }, { 11, 0.3, 2.0, false },
    };

    auto value = [] (const GainReductionHistory& h, int index) { return index == 9 ? h.h9 : index == 10 ? h.h10 : h.h11; };

    for (const auto& c : cases)
    {
        GainReductionHistory history;
        history.prepare (kRate);

        if (! c.rising)
            for (int i = 0; i < static_cast<int> (40.0 * kRate); ++i)
                history.process (3.0);

        const int samples = static_cast<int> (c.tau * kRate);

        for (int i = 0; i < samples; ++i)
            history.process (c.rising ? 3.0 : 0.0);

        EXPECT_NEAR (value (history, c.index), twoPoleStep (c.target, c.tau, samples / kRate, c.rising), 2.0e-3 * c.target)
            << "H" << c.index << (c.rising ? " rising" : " falling");
    }

    // Heavy reduction caps all three at 1.
    GainReductionHistory history;
    history.prepare (kRate);

    for (int i = 0; i < static_cast<int> (20.0 * kRate); ++i)
        history.process (40.0);

    EXPECT_NEAR (history.h8, 40.0, 1.0e-9);

    for (double h : { history.h9, history.h10, history.h11 })
    {
        EXPECT_LE (h, 1.0);
        EXPECT_NEAR (h, 1.0, 1.0e-6);
    }
}

TEST (GainReductionHistory, SilenceReturnsTheModulationToIdle)
{
    const DenormalsOff denormalsOff; // as on the audio thread: long decays end in subnormals

    GainReductionHistory history;
    BandBalanceAnalyser balance;
    history.prepare (kRate);
    balance.prepare (kRate);

    // Heavy, bass-rich compression...
    for (int i = 0; i < static_cast<int> (5.0 * kRate); ++i)
    {
        history.process (15.0);
        balance.process (0.8 * std::sin (2.0 * kPi * 50.0 * i / kRate));
    }

    struct Mode
    {
        const char* name;
        double noiseAmount, rippleAmount;
    };
    const Mode modes[] = { { "Vari-Mu", 1.0, 1.0 }, { "Opto", 0.35, 0.4 }, { "FET", 0.2, 0.2 }, { "Diode", 0.2, 0.25 } };

    for (const auto& mode : modes)
    {
        BiasNoise noise;
        PSURipple ripple;
        noise.prepareWithSeed (kRate, 7);
        ripple.prepareWithSeed (kRate, 9);

        const double bias = updateAnalogModulation (noise, ripple, history, balance, mode.noiseAmount, mode.rippleAmount);
        EXPECT_GT (noise.level, 0.05 * mode.noiseAmount * 2.0) << mode.name;
        EXPECT_GT (ripple.level, 0.015 * mode.rippleAmount * 2.0) << mode.name;
        EXPECT_GT (bias, 1.1) << mode.name;
    }

    // ...then a long silence.
    for (int i = 0; i < static_cast<int> (40.0 * kRate); ++i)
    {
        history.process (0.0);
        balance.process (0.0);
    }

    EXPECT_LT (history.h9, 1.0e-6);
    EXPECT_LT (history.h10, 1.0e-6);
    EXPECT_LT (history.h11, 1.0e-6);

    for (const auto& mode : modes)
    {
        BiasNoise noise;
        PSURipple ripple;
        noise.prepareWithSeed (kRate, 7);
        ripple.prepareWithSeed (kRate, 9);

        updateAnalogModulation (noise, ripple, history, balance, mode.noiseAmount, mode.rippleAmount);
        EXPECT_NEAR (noise.level, 0.05 * mode.noiseAmount, 1.0e-9) << mode.name;
        EXPECT_NEAR (ripple.level, 0.015 * mode.rippleAmount, 1.0e-9) << mode.name;
    }
}

//==============================================================================
TEST (BandBalanceAnalyser, MeasuresTheLowBandShare)
{
    BandBalanceAnalyser fresh;
    fresh.prepare (kRate);
    EXPECT_DOUBLE_EQ (fresh.lowShare, 0.333);

    const double a = std::exp (-2.0 * kPi * 200.0 / kRate);
    const double b = std::exp (-2.0 * kPi * 2000.0 / kRate);

    // Steady state for a sine: every band is a sine, and each level follower settles on 2 / pi of
    // its band's amplitude, so the share is the ratio of the bands' gains.
    auto expectedShare = [a, b] (double frequency)
    {
        const std::complex<double> z1 = std::polar (1.0, -2.0 * kPi * frequency / kRate);
        const auto low = (1.0 - a) / (1.0 - a * z1);
        const auto mid = (1.0 - b) / (1.0 - b * z1) * (1.0 - low);
        const auto high = 1.0 - low - mid;
        return std::abs (low) / (std::abs (low) + std::abs (mid) + std::abs (high));
    };

    for (double frequency : { 46.875, 375.0, 1500.0, 12000.0 })
    {
        BandBalanceAnalyser balance;
        balance.prepare (kRate);

        for (int i = 0; i < static_cast<int> (2.0 * kRate); ++i)
            balance.process (0.5 * std::sin (2.0 * kPi * frequency * i / kRate));

        EXPECT_NEAR (balance.lowShare, expectedShare (frequency), 0.01) << frequency << " Hz";
    }

    // The share itself is smoothed over 80 ms: one time constant after preparation (0.333) a treble
    // tone has moved it 1 - 1/e of the way.
    {
        BandBalanceAnalyser balance;
        balance.prepare (kRate);

        for (int i = 0; i < static_cast<int> (0.08 * kRate); ++i)
            balance.process (0.5 * std::sin (2.0 * kPi * 12000.0 * i / kRate));

        const double settled = expectedShare (12000.0);
        EXPECT_NEAR (balance.lowShare, settled + (0.333 - settled) * std::exp (-1.0), 0.01);
    }

    EXPECT_GT (expectedShare (46.875), 0.7);
    EXPECT_LT (expectedShare (12000.0), 0.05);

    BandBalanceAnalyser balance;
    balance.prepare (kRate);

    for (int i = 0; i < 1000; ++i)
        balance.process (std::sin (i * 0.001));

    balance.reset();
    EXPECT_DOUBLE_EQ (balance.lowShare, 0.333);
    EXPECT_EQ (balance.low, 0.0);
    EXPECT_EQ (balance.lowLevel, 0.0);
}

//==============================================================================
TEST (AnalogModulationUpdate, LevelsAndBiasFollowTheFormulas)
{
    struct Case
    {
        double lowShare, h9, h10, noiseAmount, rippleAmount, noise, ripple, bias;
    };
    const Case cases[] = {
        { 0.333, 0.0, 0.0, 1.0, 1.0, 0.05, 0.015, 1.0009 },                                       // Vari-Mu idle
        { 1.0, 1.0, 1.0, 1.0, 1.0, 0.1625, 0.039, 1.301 },                                        // Vari-Mu heavy, bass-rich
        { 0.0, 0.0, 0.0, 1.0, 1.0, 0.05, 0.015, 0.901 },                                          // lowest tube bias
        { 0.5, 0.5, 0.4, 0.35, 0.4, 0.35 * 0.05 * (1.25 * 0.6 + 1.0), 0.4 * 0.015 * 1.8, 1.091 }, // Opto
        { 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.301 },                                             // VCA amounts: silent
        { 0.5, 0.0, 0.0, 1.0e-11, 1.0e-11, 0.0, 0.0, 1.051 },                                     // below 1e-12 becomes 0
    };

    for (const auto& c : cases)
    {
        EXPECT_NEAR (analogNoiseLevel (c.lowShare, c.h10, c.noiseAmount), c.noise, 1.0e-12);
        EXPECT_NEAR (analogRippleLevel (c.h9, c.rippleAmount), c.ripple, 1.0e-12);
        EXPECT_NEAR (analogElementBias (c.lowShare, c.h10), c.bias, 1.0e-12);
    }

    EXPECT_EQ (analogNoiseLevel (0.5, 0.0, 1.0e-11), 0.0);
    EXPECT_EQ (analogRippleLevel (0.0, 1.0e-11), 0.0);
}

TEST (AnalogModulationUpdate, ZeroLevelsSilenceTheGeneratorsExactly)
{
    GainReductionHistory history;
    BandBalanceAnalyser balance;
    history.prepare (kRate);
    balance.prepare (kRate);

    BiasNoise noise;
    PSURipple ripple;
    noise.prepareWithSeed (kRate, 3);
    ripple.prepareWithSeed (kRate, 4);

    for (int i = 0; i < 1000; ++i)
    {
        noise.process();
        ripple.process();
    }

    // A live update keeps the noise filter running.
    updateAnalogModulation (noise, ripple, history, balance, 1.0, 1.0);
    EXPECT_NE (noise.y2, 0.0);

    // Amounts of 0: levels 0, noise filter cleared, both sources exactly 0.
    const double bias = updateAnalogModulation (noise, ripple, history, balance, 0.0, 0.0);
    EXPECT_NEAR (bias, (0.333 - 0.33) * 0.3 + 1.0, 1.0e-12);
    EXPECT_EQ (noise.level, 0.0);
    EXPECT_EQ (noise.y1, 0.0);
    EXPECT_EQ (noise.y2, 0.0);
    EXPECT_EQ (ripple.level, 0.0);

    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ (noise.process(), 0.0);
        ASSERT_EQ (ripple.process(), 0.0);
    }

    // The switch to a mode without the analog model does the same directly.
    updateAnalogModulation (noise, ripple, history, balance, 1.0, 1.0);

    for (int i = 0; i < 100; ++i)
        noise.process();

    silenceAnalogModulation (noise, ripple);
    EXPECT_EQ (noise.level, 0.0);
    EXPECT_EQ (noise.y1, 0.0);
    EXPECT_EQ (noise.y2, 0.0);
    EXPECT_EQ (ripple.level, 0.0);
    EXPECT_EQ (noise.process(), 0.0);
    EXPECT_EQ (ripple.process(), 0.0);
}
