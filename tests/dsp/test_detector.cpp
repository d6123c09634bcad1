/*
 * Tests the detector chain stage by stage: the prefilter that high-passes, optionally emphasises
 * and soft-rectifies each sample into positive and negative levels, the program envelope that
 * blends three followers and glides between release profiles, the transient detector, and the
 * auto-release controller. Expected values come mostly in closed form from one-pole coefficients
 * built by the helpers below and are checked sample by sample. Every object is prepared at the
 * test rate before it is configured. The auto-release fixture passes its two envelopes into each
 * update and reads the new release targets back from them.
 */
#include "dsp/Detector.h"
#include "dsp/FastMath.h"
#include "dsp/ModeConfig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dsp;

namespace
{
    // All tests run at 192 kHz; the transient test also checks 96 kHz.
    constexpr double kRate4x = 192000.0;

    // One-pole coefficient for a time constant in ms, for example 1 ms at 192 kHz gives
    // exp(-1/192), about 0.9948; a step has covered 1 - coef^n of its way after n samples.
    double coefForMs (double ms, double rate)
    {
        return std::exp (-1.0 / (ms * 0.001 * rate));
    }

    // One-pole coefficient from a corner frequency; 1500 Hz at 192 kHz gives exp(-0.0491), about
    // 0.952.
    double coefForHz (double hz, double rate)
    {
        return std::exp (-2.0 * M_PI * hz / rate);
    }
} // namespace

TEST (DetectorPrefilter, SoftRectifiersOnTheFirstSample)
{
    // The high-pass state starts at 0, so the first sample reaches the rectifiers unchanged.
    DetectorPrefilter pre;
    pre.prepare (kRate4x);
    // The second value is the eps of the soft rectifier that the expectations below use.
    pre.configure ({ 45.0, 0.0002, 0.0, 1500.0 });
    const double eps = 0.0002;

    auto levels = pre.process (0.3);
    // The soft rectifier is sqrt(x^2 + eps) - sqrt(eps), which is 0 at x = 0; for 0.3 it gives
    // 0.30033 - 0.01414, about 0.2862.
    EXPECT_NEAR (levels.positive, std::sqrt (0.09 + eps) - std::sqrt (eps), 1e-15);
    // A positive sample feeds only the positive branch, and the other branch stays exactly 0.
    EXPECT_DOUBLE_EQ (levels.negative, 0.0);

    // Reset clears the high-pass state, so the negative sample again arrives unchanged and mirrors
    // the positive case.
    pre.reset();
    levels = pre.process (-0.3);
    EXPECT_DOUBLE_EQ (levels.positive, 0.0);
    EXPECT_NEAR (levels.negative, std::sqrt (0.09 + eps) - std::sqrt (eps), 1e-15);
}

TEST (DetectorPrefilter, EmphasisAddsTheHighPassedPart)
{
    // First sample: emphasis state = (1 - c) x, so x' = x + 0.8 (x - (1 - c) x) = x (1 + 0.8 c).
    DetectorPrefilter pre;
    pre.prepare (kRate4x);
    pre.configure (makeModeConfig (3, 2, 2, kRate4x).prefilter); // Opto: 0.8 at 1500 Hz
    const double c = coefForHz (1500.0, kRate4x);
    // With c about 0.952 the emphasised sample is 0.2 x 1.7617, about 0.352.
    const double xe = 0.2 * (1.0 + 0.8 * c);
    const double eps = 0.0002;
    EXPECT_NEAR (pre.process (0.2).positive, std::sqrt (xe * xe + eps) - std::sqrt (eps), 1e-14);
}

TEST (DetectorPrefilter, DcGivesNoLevelOnceTheHighPassSettles)
{
    // Six modes, each with its slowest high-pass setting.
    for (int mode = 0; mode < 6; ++mode)
    {
        SCOPED_TRACE (mode);
        const auto config = makeModeConfig (mode, 5, 2, kRate4x); // slowest high-pass: 18 Hz (150 in Punch)
        ChannelDetector detector;
        detector.prepare (kRate4x);
        detector.configure (config.prefilter, config.envelope);

        DetectorPrefilter pre;
        pre.prepare (kRate4x);
        pre.configure (config.prefilter);

        double peakLevel = 0.0;
        DetectorLevels level, rectified;
        // Eight seconds of constant DC (1,536,000 samples) gives the slowest high-pass time to
        // settle.
        for (int i = 0; i < (int) (8.0 * kRate4x); ++i)
        {
            level = detector.process (0.5);
            rectified = pre.process (0.5);
            peakLevel = std::max (peakLevel, level.positive);
        }
        EXPECT_LT (rectified.positive, 1e-12);
        EXPECT_LT (rectified.negative, 1e-12);
        // The full detector must first react to the DC step and then decay below 2 % of its peak,
        // so the envelope follows the high-passed signal back down.
        EXPECT_GT (peakLevel, 0.01);
        EXPECT_LT (level.positive, 0.02 * peakLevel);
        EXPECT_LT (level.negative, 1e-9);
    }
}

TEST (ProgramEnvelope, ConstantInputFollowsTheBlendOfThreeFollowers)
{
    // For a constant r rising from 0 each follower is r (1 - k^n); the blend weights come
    // from b = tanh(4 r (1 - ka^n)): wSlow = (sw - 0.2) b + 0.2, wFast = 0.2 (1 - b).
    const auto config = makeModeConfig (0, 2, 2, kRate4x);
    ProgramEnvelope env;
    env.prepare (kRate4x);
    env.configure (config.envelope);

    // The fast attack is 0.2 of the 1 ms medium attack, the slow attack is 3 ms, and the blend
    // follower uses 1500 ms.
    const double kf = coefForMs (1.0 * 0.2, kRate4x);
    const double km = coefForMs (1.0, kRate4x);
    const double ks = coefForMs (3.0, kRate4x);
    const double ka = coefForMs (1500.0, kRate4x);
    const double sw = 0.65;
    const double r = 0.25;

    double level = 0.0;
    for (int n = 1; n <= 2000; ++n)
    {
        level = env.process (r);
        // At n = 1, 1 - ka is about 3.5e-6, so b is near 0 and both wFast and wSlow are about 0.2;
        // by n = 2000 (about 10 ms) the followers sit at very different stages.
        if (n == 1 || n == 50 || n == 2000)
        {
            const double fast = r * (1.0 - std::pow (kf, n));
            const double medium = r * (1.0 - std::pow (km, n));
            const double slow = r * (1.0 - std::pow (ks, n));
            const double b = fastTanh (4.0 * r * (1.0 - std::pow (ka, n)));
            const double wSlow = (sw - 0.2) * b + 0.2;
            const double wFast = 0.2 * (1.0 - b);
            EXPECT_NEAR (level, wFast * fast + (1.0 - wFast - wSlow) * medium + wSlow * slow, 1e-12) << n;
        }
    }

    // Release from r: each follower decays with its release coefficient.
    const double fastR = coefForMs (300.0 * 0.3, kRate4x);
    const double medR = coefForMs (300.0, kRate4x);
    const double slowR = coefForMs (1200.0, kRate4x);
    // The release coefficients must be ordered fast < medium < slow.
    EXPECT_LT (fastR, medR);
    EXPECT_LT (medR, slowR);
    const double before = level;
    const double after = env.process (0.0);
    EXPECT_LT (after, before);
    // The blend cannot fall faster than its fastest follower in one sample, so after stays above
    // before x fastR, with a small tolerance.
    EXPECT_GT (after, before * fastR * 0.999);
}

TEST (ProgramEnvelope, ProfileChangeGlidesWithThreeMilliseconds)
{
    ProgramEnvelope env;
    env.prepare (kRate4x);
    env.configure (makeModeConfig (0, 2, 0, kRate4x).envelope); // R = 50 ms, snapped after prepare
    const double start = coefForMs (50.0, kRate4x);
    EXPECT_DOUBLE_EQ (env.getMediumReleaseCoef(), start);
    EXPECT_DOUBLE_EQ (env.getSlowWeightInUse(), 0.45);

    // A second configure only moves the targets; the values in use glide towards them while
    // processing.
    env.configure (makeModeConfig (0, 2, 4, kRate4x).envelope); // R = 1200 ms, slow weight 0.8
    const double target = coefForMs (1200.0, kRate4x);
    EXPECT_DOUBLE_EQ (env.getMediumReleaseCoef(), start); // not yet moved
    EXPECT_DOUBLE_EQ (env.getMediumReleaseTarget(), target);

    const double glide = coefForMs (3.0, kRate4x);
    // 576 samples equal one 3 ms time constant, so both values should have moved about 63 % of the
    // way.
    const int n = (int) (0.003 * kRate4x); // one time constant
    for (int i = 0; i < n; ++i)
        env.process (0.1);
    EXPECT_NEAR (env.getMediumReleaseCoef(), target + (start - target) * std::pow (glide, n), 1e-12);
    EXPECT_NEAR (env.getSlowWeightInUse(), 0.8 + (0.45 - 0.8) * std::pow (glide, n), 1e-12);
    EXPECT_NEAR ((env.getSlowWeightInUse() - 0.8) / (0.45 - 0.8), std::exp (-1.0), 1e-4);
}

TEST (ProgramEnvelope, ResetSnapsAndClears)
{
    ProgramEnvelope env;
    env.prepare (kRate4x);
    env.configure (makeModeConfig (0, 2, 0, kRate4x).envelope);
    for (int i = 0; i < 1000; ++i)
        env.process (0.5);
    env.configure (makeModeConfig (0, 2, 4, kRate4x).envelope);
    // Reset snaps the pending glide to its target and clears the followers, so silence gives
    // exactly 0.
    env.reset();
    EXPECT_DOUBLE_EQ (env.getMediumReleaseCoef(), env.getMediumReleaseTarget());
    EXPECT_DOUBLE_EQ (env.process (0.0), 0.0);
}

TEST (TransientDetector, SlewScaledTo192kAndSmoothedOverOneMillisecond)
{
    // Two rates check that the slew is scaled by rate / 192000 while the smoothing stays 1 ms.
    for (double rate : { 192000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        TransientDetector td;
        td.prepare (rate);
        const double scale = rate / 192000.0;
        const double c = std::exp (-1.0 / (0.001 * rate));

        // A step of 0.05: one slew of 0.05 x scale, then a decay with the 1 ms coefficient.
        const double first = td.process (0.05);
        // At 96 kHz the scale is 0.5, so the 0.05 step enters as 0.025 before the 1 ms smoothing,
        // and the output is fastTanh(10 x smoothed).
        const double smoothed = (1.0 - c) * 0.05 * scale;
        EXPECT_NEAR (first, fastTanh (10.0 * smoothed), 1e-15);

        double value = first;
        // A held input has zero slew, so the smoothed value only decays by c each sample.
        for (int i = 0; i < 100; ++i)
            value = td.process (0.05);
        EXPECT_NEAR (value, fastTanh (10.0 * smoothed * std::pow (c, 100)), 1e-15);

        // A steady full-scale 20 kHz sine is a strong transient, a 50 Hz one is not.
        td.reset();
        double hf = 0.0, lf = 0.0;
        for (int i = 0; i < (int) (0.05 * rate); ++i)
            hf = td.process (std::sin (2.0 * M_PI * 20000.0 * i / rate));
        td.reset();
        for (int i = 0; i < (int) (0.05 * rate); ++i)
            lf = td.process (std::sin (2.0 * M_PI * 50.0 * i / rate));
        // At 192 kHz the 20 kHz sine changes by up to 0.65 per sample, which saturates the tanh;
        // the 50 Hz sine changes by only about 0.0016.
        EXPECT_GT (hf, 0.9);
        EXPECT_LT (lf, 0.1);
        EXPECT_GE (lf, 0.0);
    }
}

namespace
{
    // AutoRelease writes its release into the two envelopes passed to each process call, so the
    // tests read the results back from them.
    struct AutoReleaseFixture
    {
        AutoRelease autoRelease;
        ProgramEnvelope positive, negative;

        explicit AutoReleaseFixture (const ModeConfig& config)
        {
            autoRelease.prepare (kRate4x);
            positive.prepare (kRate4x);
            negative.prepare (kRate4x);
            autoRelease.configure (config.autoRelease);
            positive.configure (config.envelope);
            negative.configure (config.envelope);
        }

        // grNow stays constant for the whole run.
        void run (int samples, double (*signal) (int), double grNow)
        {
            for (int i = 0; i < samples; ++i)
                autoRelease.process (signal (i), grNow, positive, negative);
        }
    };

    double silence (int)
    {
        return 0.0;
    }
    double denseSquare (int i)
    {
        return (i / 48) % 2 == 0 ? 0.5 : -0.5;
    } // 2 kHz square: crest 1
    // One unit spike every 48 samples, 4000 per second at 192 kHz.
    double spikeTrain (int i)
    {
        return i % 48 == 0 ? 1.0 : 0.0;
    } // crest about 3.5 after the 1 ms peak follower
} // namespace

TEST (AutoRelease, UpdatesOnItsOwnCounterEvery32Samples)
{
    const auto config = makeModeConfig (0, 5, 5, kRate4x); // 200 .. 2500 ms, 220 ms smoothing
    AutoReleaseFixture f (config);
    // The smoothed release starts at 1350 ms, the midpoint of 200 and 2500, and the weight starts
    // at its base 0.65.
    EXPECT_DOUBLE_EQ (f.autoRelease.getReleaseMsSmoothed(), 1350.0);
    EXPECT_DOUBLE_EQ (f.autoRelease.getWeightSmoothed(), 0.65);

    // Silence: crest 0, level 0, gNow 0 -> w = 0.5 - 0.35 = 0.15.
    const double target = std::exp (std::log (200.0) + (std::log (2500.0) - std::log (200.0)) * 0.15);
    // Each update covers 32 samples, so the 220 ms coefficient is raised to 32; the target
    // interpolates in log, 200 x 12.5^0.15, about 292 ms.
    const double u = std::pow (coefForMs (220.0, kRate4x), 32.0);
    const double afterOne = (1350.0 - target) * u + target;

    // The first call already updates, so updates fall on calls 1, 33, 65 and so on.
    f.run (1, silence, 0.0);
    EXPECT_NEAR (f.autoRelease.getReleaseMsSmoothed(), afterOne, 1e-9);
    // Each update hands the smoothed release to both envelopes as their medium release target.
    EXPECT_NEAR (f.positive.getMediumReleaseTarget(), coefForMs (afterOne, kRate4x), 1e-15);
    EXPECT_NEAR (f.negative.getMediumReleaseTarget(), coefForMs (afterOne, kRate4x), 1e-15);

    f.run (31, silence, 0.0);
    EXPECT_NEAR (f.autoRelease.getReleaseMsSmoothed(), afterOne, 1e-9);
    f.run (1, silence, 0.0);
    EXPECT_NEAR (f.autoRelease.getReleaseMsSmoothed(), (afterOne - target) * u + target, 1e-9);

    // Reset restarts the outputs but keeps the counter: 33 calls so far, next update on call 65.
    f.autoRelease.reset();
    // Configuring after reset restores the 1350 ms starting point.
    f.autoRelease.configure (config.autoRelease);
    EXPECT_DOUBLE_EQ (f.autoRelease.getReleaseMsSmoothed(), 1350.0);
    f.run (31, silence, 0.0);
    EXPECT_DOUBLE_EQ (f.autoRelease.getReleaseMsSmoothed(), 1350.0);
    f.run (1, silence, 0.0);
    EXPECT_NEAR (f.autoRelease.getReleaseMsSmoothed(), afterOne, 1e-9);

    // Long silence settles on the w = 0.15 release.
    f.run ((int) (3.0 * kRate4x), silence, 0.0);
    EXPECT_NEAR (f.autoRelease.getReleaseMsSmoothed(), target, 1e-4 * target);
    // In silence the weight stays at its base, whereas dense material below raises it by 0.3.
    EXPECT_NEAR (f.autoRelease.getWeightSmoothed(), 0.65, 1e-9);
}

TEST (AutoRelease, RangeFollowsMaterial)
{
    struct Case
    {
        int mode;
        double minMs, maxMs, baseWeight;
    };
    // Each mode brings its own release range and base slow weight.
    const Case cases[] = { { 0, 200.0, 2500.0, 0.65 }, { 2, 120.0, 250.0, 0.13 }, { 4, 110.0, 250.0, 0.13 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        const auto config = makeModeConfig (c.mode, 5, 5, kRate4x);

        // Dense, loud, heavily compressed: crest term 0, level 1, gNow = gSlow = 1 -> w = 1 (longest).
        AutoReleaseFixture dense (config);
        // A dense square with grNow of 10 drives the weight term to 1, the longest release.
        dense.run ((int) (4.0 * kRate4x), denseSquare, 10.0);
        EXPECT_NEAR (dense.autoRelease.getReleaseMsSmoothed(), c.maxMs, 0.01 * c.maxMs);
        EXPECT_NEAR (dense.autoRelease.getWeightSmoothed(), c.baseWeight + 0.3, 1e-3);
        // The raised weight also reaches the positive envelope's slow-weight target.
        EXPECT_NEAR (dense.positive.getSlowWeightTarget(), c.baseWeight + 0.3, 1e-3);

        // Peaky material without reduction: high crest -> w = 0 (shortest).
        AutoReleaseFixture peaky (config);
        peaky.run ((int) (4.0 * kRate4x), spikeTrain, 0.0);
        EXPECT_NEAR (peaky.autoRelease.getReleaseMsSmoothed(), c.minMs, 0.01 * c.minMs);
        // The shortest release reaches the negative envelope as its medium release coefficient.
        EXPECT_NEAR (peaky.negative.getMediumReleaseTarget(), coefForMs (c.minMs, kRate4x), 1e-6);
    }
}
