#include "dsp/GainComputer.h"
#include "dsp/GainElements.h"
#include "dsp/ModeConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace dsp;

namespace
{
    constexpr double kRate4x = 192000.0;

    /** Records what the gain computer asks of an element and answers a fixed reduction. */
    class RecordingElement final : public IGainElement
    {
    public:
        explicit RecordingElement (double reductionToReturn) : reduction (reductionToReturn) {}

        void prepare (double) override {}
        void reset() override {}
        double computeGainReductionDb (double level, double thresholdDb, double ratio, double transient) override
        {
            ++calls;
            lastLevel = level;
            lastThreshold = thresholdDb;
            lastRatio = ratio;
            lastTransient = transient;
            return reduction;
        }

        double reduction;
        int calls = 0;
        double lastLevel = 0.0, lastThreshold = 0.0, lastRatio = 0.0, lastTransient = 0.0;
    };

    struct Paths
    {
        GrSlewLimiter slewA, slewB;
        PeakTamer tamer;

        Paths()
        {
            slewA.prepare (kRate4x);
            slewB.prepare (kRate4x);
            tamer.prepare (kRate4x);
            // Unlimited slopes and no leak so that the element outputs pass straight through.
            slewA.setSlopes (1000.0, 1000.0, 0.0);
            slewB.setSlopes (1000.0, 1000.0, 0.0);
        }
    };
} // namespace

TEST (ReductionDbToGain, TableOf16EntriesPerDb)
{
    buildGainTable();
    // On the grid the table holds 10^(-i/320) exactly; between, the interpolation error is below 1e-5.
    for (int i = 0; i < 1024; i += 7)
        EXPECT_NEAR (reductionDbToGain (i / 16.0), std::pow (10.0, -i / 320.0), 1e-15 * std::pow (10.0, -i / 320.0) + 1e-17) << i;
    for (double db = 0.01; db < 64.0; db += 0.613)
        EXPECT_NEAR (reductionDbToGain (db) / std::pow (10.0, -db / 20.0), 1.0, 1e-5) << db;

    EXPECT_EQ (reductionDbToGain (0.0), 1.0);
    EXPECT_EQ (reductionDbToGain (-6.0), 1.0); // never a boost
    EXPECT_EQ (reductionDbToGain (std::nan ("")), 1.0);
    EXPECT_EQ (reductionDbToGain (64.0), 0.000630957344480193);
    EXPECT_EQ (reductionDbToGain (80.0), 0.000630957344480193); // above 64 dB applied as 64
    EXPECT_EQ (reductionDbToGain (1.0e9), 0.000630957344480193);
    EXPECT_NEAR (reductionDbToGain (63.99), std::pow (10.0, -63.99 / 20.0), 1e-8);
    EXPECT_NEAR (reductionDbToGain (6.0), 0.501187233627, 1e-6);
}

TEST (GrSlewLimiter, SlopesAndLeak)
{
    // Attack III / release I at 192 kHz: up 2.5 dB/ms, down 1.2 dB/ms, leak 3 dB/s.
    const auto slopes = makeModeConfig (0, 2, 0, kRate4x).slew;
    const double up = 2.5 / 192.0, down = 1.2 / 192.0, leak = 3.0 / kRate4x;
    GrSlewLimiter slew;
    slew.prepare (kRate4x);
    slew.setSlopes (slopes);

    // Rising towards 10 dB: each sample gains up - leak.
    for (int n = 1; n <= 300; ++n)
        EXPECT_NEAR (slew.process (10.0), n * (up - leak), 1e-12) << n;

    // Held target: the state sits one leak step below it.
    for (int n = 0; n < 2000; ++n)
        slew.process (10.0);
    EXPECT_NEAR (slew.getState(), 10.0 - leak, 1e-12);

    // Falling to 0: each sample loses down + leak until the leak snaps the last bit to 0.
    const double start = slew.getState();
    for (int n = 1; n <= 100; ++n)
        EXPECT_NEAR (slew.process (0.0), start - n * (down + leak), 1e-12);
    for (int n = 0; n < 3000; ++n)
        slew.process (0.0);
    EXPECT_EQ (slew.getState(), 0.0);

    // A negative reduction is reached at the down slope and not leaked.
    for (int n = 0; n < 3000; ++n)
        slew.process (-2.0);
    EXPECT_DOUBLE_EQ (slew.getState(), -2.0);

    // A positive reduction smaller than one leak step becomes 0.
    GrSlewLimiter tiny;
    tiny.prepare (kRate4x);
    tiny.setSlopes (1.0, 1.0, 0.01);
    EXPECT_EQ (tiny.process (0.005), 0.0);
    tiny.reset();
    EXPECT_NEAR (tiny.process (0.015), 0.005, 1e-15); // above one leak step: only the step is taken

    // Opto: 200 dB/ms is effectively unlimited.
    GrSlewLimiter opto;
    opto.prepare (kRate4x);
    opto.setSlopes (makeModeConfig (3, 0, 0, kRate4x).slew);
    EXPECT_DOUBLE_EQ (opto.process (1.0), 1.0);
    EXPECT_DOUBLE_EQ (opto.process (0.0), 0.0);

    slew.reset();
    EXPECT_EQ (slew.getState(), 0.0);
}

TEST (PeakTamer, ExtraReductionIsBoundedAndSlewLimited)
{
    PeakTamer tamer;
    tamer.prepare (kRate4x);
    const double up = 10.0 / 192.0, down = 3.0 / 192.0;

    // Quiet 3 kHz bed, then a loud 4 kHz burst of 5 ms, then quiet again.
    double previous = 0.0, largest = 0.0;
    for (int n = 0; n < (int) (0.5 * kRate4x); ++n)
    {
        const double t = n / kRate4x;
        const bool burst = t > 0.3 && t < 0.305;
        const double x = burst ? 0.9 * std::sin (2.0 * M_PI * 4000.0 * t) : 0.05 * std::sin (2.0 * M_PI * 3000.0 * t);
        const double extra = tamer.process (x);
        ASSERT_LE (extra - previous, up + 1e-12);
        ASSERT_GE (extra - previous, -down - 1e-12);
        ASSERT_LE (extra, 2.5);
        ASSERT_GE (extra, 0.0);
        largest = std::max (largest, extra);
        previous = extra;
    }
    EXPECT_GT (largest, 2.0);
    EXPECT_DOUBLE_EQ (largest, 2.5);
    EXPECT_DOUBLE_EQ (tamer.getExtraDb(), previous);

    // A band level at or below 1e-5 gives no target at all.
    PeakTamer quiet;
    quiet.prepare (kRate4x);
    for (int n = 0; n < 20000; ++n)
        ASSERT_EQ (quiet.process (1.0e-6 * ((n / 3) % 2 == 0 ? 1.0 : -1.0) * (n % 997 == 0 ? 5.0 : 1.0)), 0.0);

    tamer.reset();
    EXPECT_EQ (tamer.getExtraDb(), 0.0);
}

TEST (Topology, DetectorSourceCrossfade)
{
    EXPECT_DOUBLE_EQ (detectorSource (0.4, -0.7, 0.0, 1.0), 0.4);
    EXPECT_DOUBLE_EQ (detectorSource (0.4, -0.7, 1.0, 1.0), -0.7);
    EXPECT_DOUBLE_EQ (detectorSource (0.4, -0.7, 1.0, 0.0), 0.0); // external selected but absent: silence
    EXPECT_DOUBLE_EQ (detectorSource (0.4, -0.7, 0.25, 0.5), 0.4 * 0.75 - 0.7 * 0.25 * 0.5);
}

TEST (Topology, BleedLinkAndSymmetricDetection)
{
    struct Case
    {
        const char* what;
        int channels;
        double bleed, link;
        bool symmetric;
        std::array<DetectorLevels, 2> in, expected;
    };
    const Case cases[] = {
        { "independent", 2, 0.0, 0.0, false, { { { 1.0, 0.5 }, { 0.0, 0.2 } } }, { { { 1.0, 0.5 }, { 0.0, 0.2 } } } },
        // Vari-Mu bleed: 3 % of the difference, computed from the values before the update.
        { "bleed 3 %",
          2,
          1.0,
          0.0,
          false,
          { { { 1.0, 0.5 }, { 0.0, 0.2 } } },
          { { { 0.97, 0.5 - 0.3 * 0.03 }, { 0.03, 0.2 + 0.3 * 0.03 } } } },
        { "full link", 2, 0.0, 1.0, false, { { { 1.0, 0.1 }, { 0.2, 0.6 } } }, { { { 1.0, 0.6 }, { 1.0, 0.6 } } } },
        { "half link", 2, 0.0, 0.5, false, { { { 1.0, 0.1 }, { 0.2, 0.6 } } }, { { { 1.0, 0.35 }, { 0.6, 0.6 } } } },
        { "link clamped", 2, 0.0, 3.0, false, { { { 1.0, 0.1 }, { 0.2, 0.6 } } }, { { { 1.0, 0.6 }, { 1.0, 0.6 } } } },
        { "symmetric", 2, 0.0, 0.0, true, { { { 1.0, 0.1 }, { 0.2, 0.6 } } }, { { { 1.0, 1.0 }, { 0.6, 0.6 } } } },
        { "bleed then link", 2, 0.5, 1.0, false, { { { 1.0, 0.0 }, { 0.0, 0.0 } } }, { { { 0.985, 0.0 }, { 0.985, 0.0 } } } },
        { "mono: no bleed or link", 1, 1.0, 1.0, true, { { { 0.3, 0.7 }, { 9.0, 9.0 } } }, { { { 0.7, 0.7 }, { 9.0, 9.0 } } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto levels = c.in;
        coupleChannels (levels, c.channels, c.bleed, c.link, c.symmetric);
        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_NEAR (levels[(size_t) ch].positive, c.expected[(size_t) ch].positive, 1e-15) << ch;
            EXPECT_NEAR (levels[(size_t) ch].negative, c.expected[(size_t) ch].negative, 1e-15) << ch;
        }
    }
}

TEST (Topology, PushPullFollowsThePolarity)
{
    EXPECT_DOUBLE_EQ (pushPullCombine (6.0, 2.0, 1.0), 6.0);
    EXPECT_DOUBLE_EQ (pushPullCombine (6.0, 2.0, 3.0), 6.0);
    EXPECT_DOUBLE_EQ (pushPullCombine (6.0, 2.0, -1.0), 2.0);
    EXPECT_DOUBLE_EQ (pushPullCombine (6.0, 2.0, 0.0), 4.0);
    EXPECT_DOUBLE_EQ (pushPullCombine (6.0, 2.0, 0.5), 5.0);
}

TEST (ChannelGain, ElementPairThresholdsAndSkipping)
{
    struct Case
    {
        const char* what;
        double offset;
        bool symmetric;
        bool bCalled;
        double thresholdA, thresholdB;
    };
    const Case cases[] = {
        { "Vari-Mu push-pull", 1.0, false, true, -19.4, -20.6 }, // thresholds 1.2 dB apart
        { "Opto: B without offset", 0.0, false, true, -20.0, -20.0 },
        { "symmetric: B skipped", 0.0, true, false, -20.0, -20.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RecordingElement a (6.0), b (2.0);
        Paths paths;
        ChannelGainInput in;
        in.levels = { 0.8, 0.3 };
        in.x = 1.0;
        in.thresholdDb = -20.0;
        in.ratio = 4.0;
        in.transient = 0.4;

        const auto result = computeChannelGain (a, b, paths.slewA, paths.slewB, paths.tamer, in, c.offset, c.symmetric, false);
        EXPECT_EQ (a.calls, 1);
        EXPECT_EQ (b.calls, c.bCalled ? 1 : 0);
        EXPECT_DOUBLE_EQ (a.lastLevel, 0.8);
        EXPECT_NEAR (a.lastThreshold, c.thresholdA, 1e-12);
        EXPECT_DOUBLE_EQ (a.lastRatio, 4.0);
        EXPECT_DOUBLE_EQ (a.lastTransient, 0.4);
        if (c.bCalled)
        {
            EXPECT_DOUBLE_EQ (b.lastLevel, 0.3);
            EXPECT_NEAR (b.lastThreshold, c.thresholdB, 1e-12);
        }

        // x = 1: the positive path alone; B's path holds B's reduction, or A's when skipped.
        EXPECT_DOUBLE_EQ (result.grDb, 6.0);
        EXPECT_DOUBLE_EQ (result.slewedMaxDb, 6.0);
        EXPECT_DOUBLE_EQ (paths.slewB.getState(), c.bCalled ? 2.0 : 6.0);
        EXPECT_DOUBLE_EQ (result.gain, reductionDbToGain (6.0));
    }
}

TEST (ChannelGain, PushPullSlewAndPeakTame)
{
    RecordingElement a (6.0), b (2.0);
    Paths paths;
    ChannelGainInput in;
    in.thresholdDb = -20.0;
    in.ratio = 4.0;

    in.x = -0.5; // w = 0.25
    auto r = computeChannelGain (a, b, paths.slewA, paths.slewB, paths.tamer, in, 1.0, false, false);
    EXPECT_DOUBLE_EQ (r.grDb, 6.0 * 0.25 + 2.0 * 0.75);
    EXPECT_DOUBLE_EQ (r.slewedMaxDb, 6.0);

    // Slew-limited paths: the combination uses the limited values.
    Paths slow;
    slow.slewA.setSlopes (0.5, 0.5, 0.0);
    slow.slewB.setSlopes (0.25, 0.25, 0.0);
    in.x = 0.0;
    r = computeChannelGain (a, b, slow.slewA, slow.slewB, slow.tamer, in, 1.0, false, false);
    EXPECT_DOUBLE_EQ (r.grDb, 0.5 * 0.5 + 0.25 * 0.5);
    EXPECT_DOUBLE_EQ (r.slewedMaxDb, 0.5);

    // Peak tame off: the tamer is not run and adds nothing.
    Paths tameOff, tameOn;
    double extraSeen = 0.0;
    for (int n = 0; n < (int) (0.3 * kRate4x); ++n)
    {
        const double t = n / kRate4x;
        in.x = (t > 0.2 && t < 0.205 ? 0.9 : 0.05) * std::sin (2.0 * M_PI * 4000.0 * t);
        const auto off = computeChannelGain (a, b, tameOff.slewA, tameOff.slewB, tameOff.tamer, in, 0.0, true, false);
        const auto on = computeChannelGain (a, b, tameOn.slewA, tameOn.slewB, tameOn.tamer, in, 0.0, true, true);
        ASSERT_DOUBLE_EQ (off.grDb, 6.0);
        ASSERT_NEAR (on.grDb, 6.0 + tameOn.tamer.getExtraDb(), 1e-12);
        ASSERT_DOUBLE_EQ (on.gain, reductionDbToGain (on.grDb));
        extraSeen = std::max (extraSeen, tameOn.tamer.getExtraDb());
    }
    EXPECT_EQ (tameOff.tamer.getExtraDb(), 0.0);
    EXPECT_GT (extraSeen, 1.0);
}

TEST (AutoMakeup, SettlesToTheMeanReductionWithOneSecond)
{
    // A steady 6 dB mean reduction, chunks of 480 base samples at 48 kHz (1920 4x samples each).
    const double rate = 48000.0;
    const int n = 480, n4 = 4 * n;
    double avg = 0.0;
    for (int chunk = 0; chunk < 100; ++chunk) // exactly 1 s
        avg = updateAverageReductionDb (avg, 6.0 * n4, n4, n, rate);
    EXPECT_NEAR (avg, 6.0 * (1.0 - std::exp (-1.0)), 1e-9);

    for (int chunk = 0; chunk < 1000; ++chunk) // 10 more seconds
        avg = updateAverageReductionDb (avg, 6.0 * n4, n4, n, rate);
    EXPECT_NEAR (avg, 6.0, 1e-3);
    EXPECT_NEAR (makeupTargetGain (avg, true), std::pow (10.0, 0.3), 1e-3); // about +6 dB
    EXPECT_EQ (makeupTargetGain (avg, false), 1.0f);

    // Silence decays the average with the same time constant; an empty chunk counts as no reduction.
    const double before = avg;
    avg = updateAverageReductionDb (avg, 0.0, 0, 48000, rate);
    EXPECT_NEAR (avg, before * std::exp (-1.0), 1e-12);
}
