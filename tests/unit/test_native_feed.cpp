// The native-to-page feed: the control state (its keys, values and the rules for sending
// it again) and the meter frame (band table, spectrum levels and their smoothing, the FIFO
// from the audio thread, the gain-reduction reading).

#include "EditorBridgeTestSupport.h"
#include "params/ParameterIDs.h"

#include <gtest/gtest.h>

#include <cmath>

using testsupport::EditorBridgeTest;
using testsupport::object;

namespace
{
    constexpr double kPi = juce::MathConstants<double>::pi;

    /** Prepares a processor as a host does, stereo in and out. */
    void prepareAt (CompAudioProcessor& p, double rate, int block)
    {
        // The rate and block size are stored on the processor first, and then prepareToPlay is
        // given the same pair, so prepare reads values that agree with the ones the processor
        // reports.
        p.setRateAndBufferSizeDetails (rate, block);
        p.prepareToPlay (rate, block);
    }

    /** A sine of the given peak on FFT bin `bin` (frequency bin x rate / 2048), the same on
        every channel, continuing across calls. */
    struct BinSine
    {
        double rate;
        double bin;
        float amplitude;
        // Running sample index, carried across calls. A block that follows another keeps the sine
        // in phase without a jump, and each BinSine instance keeps its own phase.
        long position = 0;

        void fill (juce::AudioBuffer<float>& buffer)
        {
            for (int i = 0; i < buffer.getNumSamples(); ++i, ++position)
            {
                // The phase 2π·bin·n/2048 puts the tone exactly on bin `bin` of a 2048-point
                // transform whatever the rate. At 48 kHz, bin 64 is 64 × 48000 / 2048 = 1500 Hz.
                const auto v = amplitude * (float) std::sin (2.0 * kPi * bin * (double) position / 2048.0);

                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    buffer.setSample (ch, i, v);
            }
        }
    };

    std::vector<float> floats (const juce::var& array)
    {
        // A var that is not an array gives an empty vector, so the size checks fail visibly
        // instead of reading garbage.
        std::vector<float> out;

        if (const auto* list = array.getArray())
            for (const auto& v : *list)
                out.push_back ((float) static_cast<double> (v));

        return out;
    }

    /** The band whose bin range holds the given bin (the first such band). */
    int bandHolding (const CompAudioProcessor& p, int bin)
    {
        // Linear search over each band's inclusive [first, last] bin range. Adjacent bands may
        // share a bin, so the lowest band that covers it wins; -1 means no band covers the bin.
        for (int b = 0; b < CompAudioProcessor::analysisBands; ++b)
            if (p.bandFirstBin[(size_t) b] <= bin && bin <= p.bandLastBin[(size_t) b])
                return b;

        return -1;
    }
} // namespace

//==============================================================================
class NativeStateTest : public EditorBridgeTest
{
protected:
    std::vector<std::string> keysOf (const juce::var& payload) const
    {
        // Names come out in the DynamicObject's stored order, so comparing them with a vector
        // checks both the key set and the key order. A payload that is not an object gives an
        // empty list.
        std::vector<std::string> keys;

        if (auto* o = payload.getDynamicObject())
            for (const auto& property : o->getProperties())
                keys.push_back (property.name.toString().toStdString());

        return keys;
    }
};

TEST_F (NativeStateTest, CarriesEveryControlInItsFixedOrder)
{
    // State keys, in the exact order the payload must carry them.
    const std::vector<std::string> expectedKeys { "token",
                                                  "input",
                                                  "threshold",
                                                  "ratio",
                                                  "attackIndex",
                                                  "releaseIndex",
                                                  "output",
                                                  "mix",
                                                  "link",
                                                  "drive",
                                                  "bypass",
                                                  "autoGain",
                                                  "tame",
                                                  "tameActive",
                                                  "canUndo",
                                                  "canRedo",
                                                  "routing",
                                                  "sidechainSource",
                                                  "externalSidechainAvailable",
                                                  "sidechainHpf",
                                                  "sidechainBellFreq",
                                                  "sidechainBellGain",
                                                  "sidechainBell2Freq",
                                                  "sidechainBell2Gain",
                                                  "sidechainLpf",
                                                  "sidechainBell3Freq",
                                                  "sidechainBell3Gain",
                                                  "sidechainBell3Type",
                                                  "sidechainBellQ",
                                                  "sidechainBell2Q",
                                                  "sidechainBell3Q",
                                                  "mode",
                                                  "pentode",
                                                  "triode",
                                                  "air",
                                                  "sidechainEqSampleRate" };

    // Raw host values keyed by parameter ID. Several IDs feed differently named state keys:
    // inputGain becomes input, outputGain becomes output, stereoLink becomes link, peakTame
    // becomes tame, and feedback becomes routing.
    const struct
    {
        const char* id;
        float value;
    } settings[] = {
        { "inputGain", 3.5f },
        { "threshold", -27.25f },
        { "ratio", 6.5f },
        { "attack", 1 },
        { "release", 5 },
        { "outputGain", -4.75f },
        { "mix", 62.5f },
        { "stereoLink", 40.0f },
        { "drive", 12.5f },
        { "bypass", 1 },
        { "autoGain", 1 },
        { "peakTame", 0 },
        { "feedback", 1 },
        { "sidechainSource", 1 },
        { "sidechainHpf", 120.0f },
        { "sidechainBellFreq", 2500.0f },
        { "sidechainBellGain", -3.5f },
        { "sidechainBell2Freq", 4000.0f },
        { "sidechainBell2Gain", 6.25f },
        { "sidechainLpf", 12000.0f },
        { "sidechainBell3Freq", 800.0f },
        { "sidechainBell3Gain", -9.0f },
        { "sidechainBell3Type", 2 },
        { "sidechainBellQ", 1.5f },
        { "sidechainBell2Q", 2.25f },
        { "sidechainBell3Q", 4.0f },
        { "mode", 2 },
        { "pentode", 10.5f },
        { "triode", 20.0f },
        { "air", 33.5f },
    };

    // Every parameter is set before prepare, so the single state read below reflects all of them
    // at once.
    for (const auto& s : settings)
        setFromHost (s.id, s.value);

    // Preparing at 44100 makes the expected sidechainEqSampleRate 4 × 44100 = 176400. The
    // sidechain flag is set on the processor directly.
    prepareAt (processor, 44100.0, 256);
    processor.externalSidechainAvailable = true;

    // Events are cleared so that statesSent counts only the one explicit send.
    page.clearEmittedEvents();
    Access::sendControlState (*editor);
    ASSERT_EQ (statesSent(), 1u);
    const auto state = latestState();

    EXPECT_EQ (keysOf (state), expectedKeys);

    EXPECT_EQ (state["token"].toString(), token());
    EXPECT_DOUBLE_EQ ((double) state["input"], 3.5);
    EXPECT_DOUBLE_EQ ((double) state["threshold"], -27.25);
    EXPECT_DOUBLE_EQ ((double) state["ratio"], 6.5);
    EXPECT_EQ ((int) state["attackIndex"], 1);
    EXPECT_EQ ((int) state["releaseIndex"], 5);
    EXPECT_DOUBLE_EQ ((double) state["output"], -4.75);
    EXPECT_DOUBLE_EQ ((double) state["mix"], 62.5);
    EXPECT_DOUBLE_EQ ((double) state["link"], 40.0);
    EXPECT_DOUBLE_EQ ((double) state["drive"], 12.5);
    // The flags must arrive as JSON booleans, not as 0/1 numbers, so the type is checked along
    // with the value.
    EXPECT_TRUE (state["bypass"].isBool() && (bool) state["bypass"]);
    EXPECT_TRUE (state["autoGain"].isBool() && (bool) state["autoGain"]);
    EXPECT_TRUE (state["tame"].isBool() && ! (bool) state["tame"]);
    EXPECT_TRUE (state["tameActive"].isBool() && ! (bool) state["tameActive"]); // (1, 5)
    EXPECT_TRUE (state["canUndo"].isBool() && ! (bool) state["canUndo"]);
    EXPECT_TRUE (state["canRedo"].isBool() && ! (bool) state["canRedo"]);
    // feedback = 1 gives the label "FB" and sidechainSource = 1 gives "EXT"; the defaults test
    // shows "FF" and "INT" for 0.
    EXPECT_EQ (state["routing"].toString(), "FB");
    EXPECT_EQ (state["sidechainSource"].toString(), "EXT");
    EXPECT_TRUE ((bool) state["externalSidechainAvailable"]);
    EXPECT_NEAR ((double) state["sidechainHpf"], 120.0, 1e-3);
    EXPECT_NEAR ((double) state["sidechainBellFreq"], 2500.0, 1e-3);
    EXPECT_DOUBLE_EQ ((double) state["sidechainBellGain"], -3.5);
    EXPECT_NEAR ((double) state["sidechainBell2Freq"], 4000.0, 1e-3);
    EXPECT_DOUBLE_EQ ((double) state["sidechainBell2Gain"], 6.25);
    EXPECT_NEAR ((double) state["sidechainLpf"], 12000.0, 1e-2);
    EXPECT_NEAR ((double) state["sidechainBell3Freq"], 800.0, 1e-3);
    EXPECT_DOUBLE_EQ ((double) state["sidechainBell3Gain"], -9.0);
    EXPECT_EQ ((int) state["sidechainBell3Type"], 2);
    EXPECT_NEAR ((double) state["sidechainBellQ"], 1.5, 1e-4);
    EXPECT_NEAR ((double) state["sidechainBell2Q"], 2.25, 1e-4);
    EXPECT_NEAR ((double) state["sidechainBell3Q"], 4.0, 1e-4);
    // mode travels as a number; the next line makes sure it is not turned into a label string.
    EXPECT_DOUBLE_EQ ((double) state["mode"], 2.0);
    EXPECT_FALSE (state["mode"].isString());
    EXPECT_DOUBLE_EQ ((double) state["pentode"], 10.5);
    EXPECT_DOUBLE_EQ ((double) state["triode"], 20.0);
    EXPECT_DOUBLE_EQ ((double) state["air"], 33.5);
    EXPECT_DOUBLE_EQ ((double) state["sidechainEqSampleRate"], 4 * 44100.0);

    // The change test's text: the same keys in the same order on one line.
    const auto& memo = Access::lastStateJson (*editor);
    // The memo is the text the change test compares. Whole-valued and short decimals print without
    // trailing zeros, for example 3.5 and -27.25.
    EXPECT_TRUE (memo.startsWith ("{\"token\":\"" + token()
                                  + "\",\"input\":3.5,\"threshold\":-27.25,\"ratio\":6.5,"
                                    "\"attackIndex\":1,\"releaseIndex\":5,"))
        << memo;
    EXPECT_TRUE (memo.contains ("\"routing\":\"FB\",\"sidechainSource\":\"EXT\",\"externalSidechainAvailable\":true,")) << memo;
    // Whole values such as triode 20 and the sample rate 176400 print with no decimal point.
    EXPECT_TRUE (memo.endsWith (",\"mode\":2,\"pentode\":10.5,\"triode\":20,\"air\":33.5,\"sidechainEqSampleRate\":176400}"))
        << memo;
    EXPECT_FALSE (memo.containsAnyOf ("\r\n"));
}

TEST_F (NativeStateTest, DefaultsBeforeAnyPrepare)
{
    Access::sendControlState (*editor);
    const auto state = latestState();

    // Before any prepare or host change, attack and release both sit at index 2, routing is
    // feed-forward and the sidechain is internal and unavailable.
    EXPECT_EQ ((int) state["attackIndex"], 2);
    EXPECT_EQ ((int) state["releaseIndex"], 2);
    EXPECT_FALSE ((bool) state["bypass"]);
    EXPECT_EQ (state["routing"].toString(), "FF");
    EXPECT_EQ (state["sidechainSource"].toString(), "INT");
    EXPECT_FALSE ((bool) state["externalSidechainAvailable"]);
    EXPECT_DOUBLE_EQ ((double) state["mode"], 0.0);
    EXPECT_DOUBLE_EQ ((double) state["sidechainEqSampleRate"], 192000.0);
}

TEST_F (NativeStateTest, TameIsAvailableForFivePairsOfPositionsWhateverTheSwitch)
{
    // The five pairs follow one rule: release equals attack or is one below it, and release is at
    // least 3.
    const std::set<std::pair<int, int>> allowed { { 3, 3 }, { 4, 3 }, { 4, 4 }, { 5, 4 }, { 5, 5 } };

    // The full 6 × 6 grid of index pairs is checked, so any pair outside the set must report
    // false.
    for (int attack = 0; attack <= 5; ++attack)
        for (int release = 0; release <= 5; ++release)
            EXPECT_EQ (editorSupport::tameAllowedFor (attack, release), allowed.count ({ attack, release }) == 1)
                << attack << "," << release;

    const struct
    {
        float attack, release, tameSwitch;
        bool tameActive;
    } cases[] = { { 4, 3, 0, true }, { 4, 3, 1, true }, { 3, 4, 1, false }, { 5, 5, 0, true }, { 0, 0, 1, false } };

    for (const auto& c : cases)
    {
        // Attack and release are set as raw floats, which the state turns into indices with the
        // rounding checked below.
        setFromHost (ParameterIDs::attack, c.attack);
        setFromHost (ParameterIDs::release, c.release);
        setFromHost (ParameterIDs::peakTame, c.tameSwitch);
        Access::sendControlState (*editor);
        EXPECT_EQ ((bool) latestState()["tameActive"], c.tameActive) << c.attack << "," << c.release;
        EXPECT_EQ ((bool) latestState()["tame"], c.tameSwitch > 0.5f);
    }
}

TEST (NativeStateValues, IndicesRoundHalfAwayFromZeroAndClamp)
{
    const struct
    {
        float raw;
        int maxIndex, index;
    } cases[] = {
        { 0.0f, 5, 0 },  { 0.49f, 5, 0 }, { 0.5f, 5, 1 }, { 2.5f, 5, 3 },   { 3.4999f, 5, 3 },
        { 4.5f, 5, 5 },  { 5.49f, 5, 5 }, { 7.0f, 5, 5 }, { -0.49f, 5, 0 }, { -0.5f, 5, 0 },
        { -3.0f, 5, 0 }, { 1.5f, 2, 2 },  { 2.6f, 2, 2 }, { 0.5f, 2, 1 },   { -1.0f, 2, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (editorSupport::roundedIndex (c.raw, c.maxIndex), c.index) << c.raw << " max " << c.maxIndex;
}

TEST (NativeStateValues, ChangeTestTextIsOneLineWithAtMostSixDecimals)
{
    // Short wrapper so that nested objects can be built inline in the case table.
    const auto obj = [] (std::initializer_list<std::pair<const char*, juce::var>> properties) { return object (properties); };

    const struct
    {
        juce::var value;
        const char* json;
    } cases[] = {
        { juce::var (2.0), "2" },
        { juce::var (-18.0), "-18" },
        { juce::var (0.1234567), "0.123457" },
        { juce::var (-0.0000004), "0" },
        { juce::var (4.0000004), "4" },
        { juce::var (192000.0), "192000" },
        { juce::var (62.5), "62.5" },
        { juce::var ((double) -27.3f), "-27.299999" },
        { juce::var (3), "3" },
        { juce::var (true), "true" },
        { juce::var ("F\"B"), "\"F\\\"B\"" },
        { obj ({ { "b", 1.5 }, { "a", false }, { "n", obj ({ { "x", "y" } }) } }),
          "{\"b\":1.5,\"a\":false,\"n\":{\"x\":\"y\"}}" },
        { juce::var (juce::Array<juce::var> { 0.25, -84.0 }), "[0.25,-84]" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (editorSupport::toCompactJson (c.value), c.json);
}

TEST_F (NativeStateTest, RepeatedUntilAcknowledgedThenOnlyWhenChanged)
{
    page.clearEmittedEvents();

    // Unacknowledged: every call sends, even unchanged.
    Access::sendControlState (*editor);
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 2u);

    // The ack must carry the editor's token. After it, identical state is held back.
    page.injectPageEvent ("nativeStateAck", object ({ { "token", token() } }));
    for (int i = 0; i < 3; ++i)
        Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 2u);

    // A change goes out, and again on every call until it too is acknowledged.
    setFromHost (ParameterIDs::ratio, 8.0f);
    Access::sendControlState (*editor);
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 4u);
    EXPECT_NEAR ((double) latestState()["ratio"], 8.0, 1e-4);

    page.injectPageEvent ("nativeStateAck", object ({ { "token", token() } }));
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 4u);

    // A change of the undo availability alone is a change.
    change ("mix", 50.0);
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 5u);
    EXPECT_TRUE ((bool) latestState()["canUndo"]);

    // So is the sidechain becoming available.
    page.injectPageEvent ("nativeStateAck", object ({ { "token", token() } }));
    processor.externalSidechainAvailable = true;
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 6u);
}

TEST_F (NativeStateTest, HiddenPageGetsNothingAndTheMemoSurvives)
{
    Access::sendControlState (*editor);
    const auto memo = Access::lastStateJson (*editor);
    ASSERT_TRUE (memo.isNotEmpty());
    page.clearEmittedEvents();

    // While hidden, the state send, the meter send and the webReady-triggered send all emit
    // nothing.
    page.setShowing (false);
    setFromHost (ParameterIDs::drive, 80.0f);
    Access::sendControlState (*editor);
    Access::sendMeters (*editor);
    page.injectPageEvent ("webReady", object ({}));

    EXPECT_TRUE (page.getEmittedEvents().empty());
    EXPECT_TRUE (Access::lastStateJson (*editor).isEmpty()) << "the forced send empties the memo";

    // The first send after the page shows again goes out in full.
    page.setShowing (true);
    Access::sendControlState (*editor);
    EXPECT_EQ (statesSent(), 1u);
    EXPECT_NEAR ((double) latestState()["drive"], 80.0, 1e-4);

    // Without a forced send, a hidden page leaves the memo as it was.
    const auto shownMemo = Access::lastStateJson (*editor);
    page.setShowing (false);
    setFromHost (ParameterIDs::drive, 20.0f);
    Access::sendControlState (*editor);
    EXPECT_EQ (Access::lastStateJson (*editor), shownMemo);
}

TEST_F (NativeStateTest, ShowingThePageAgainForcesAFullStateEvenWhenAcknowledged)
{
    // State is sent and acknowledged, so only the hide/show transition can cause the next send.
    page.injectPageEvent ("webReady", object ({}));
    Access::sendControlState (*editor);
    page.injectPageEvent ("nativeStateAck", object ({ { "token", token() } }));
    page.setShowing (false);
    Access::tick (*editor);
    page.clearEmittedEvents();

    // On showing, the tick's first event is a full nativeState, and the editor waits for an ack
    // again.
    page.setShowing (true);
    Access::tick (*editor);
    ASSERT_GE (statesSent(), 1u);
    EXPECT_EQ (page.getEmittedEvents()[0].eventId, "nativeState");
    EXPECT_TRUE (Access::stateAwaitingAck (*editor));
}

TEST_F (NativeStateTest, TimerSendsNothingBeforeThePageIsReadyThenStateEverySecondTickAndChangedMeters)
{
    page.clearEmittedEvents();

    // Ticks before webReady emit nothing, neither state nor meters.
    for (int i = 0; i < 6; ++i)
        Access::tick (*editor);

    EXPECT_TRUE (page.getEmittedEvents().empty()) << "the page has not said it is ready";

    // Ready: the whole state at once, then the timer's sends.
    page.injectPageEvent ("webReady", object ({}));
    EXPECT_EQ (statesSent(), 1u);
    page.clearEmittedEvents();

    for (int i = 0; i < 6; ++i)
    {
        // A distinct gain-reduction value each tick keeps every meter frame different, so none is
        // deduplicated and all six ticks send meters.
        processor.engine.grMeterDb.store (1.0f + (float) i);
        Access::tick (*editor);
    }

    // Unacknowledged, so each of ticks 0, 2, 4 sends; every tick's reading differs.
    EXPECT_EQ (statesSent(), 3u);
    EXPECT_EQ (page.getEmittedEvents ("nativeMeters").size(), 6u);
}

//==============================================================================
TEST (AnalysisBandTable, SpansTwentyHertzToTheTopInEqualRatios)
{
    const struct
    {
        double rate;
        int band, first, last;
    } cases[] = {
        { 48000, 0, 1, 1 },      { 48000, 32, 26, 31 },    { 48000, 63, 766, 854 },
        { 44100, 63, 833, 929 }, { 22050, 63, 909, 1004 }, // top 0.98 x 11025 = 10804.5 Hz
        { 96000, 63, 383, 427 },                           // top 20 kHz: 20000 / 48000 x 1024 = 426.7
    };

    // A fresh processor per case, so one rate's band table cannot carry over to the next.
    for (const auto& c : cases)
    {
        CompAudioProcessor p;
        prepareAt (p, c.rate, 512);
        EXPECT_EQ (p.bandFirstBin[(size_t) c.band], c.first) << c.rate << " band " << c.band;
        EXPECT_EQ (p.bandLastBin[(size_t) c.band], c.last) << c.rate << " band " << c.band;
    }

    // Every band spans at least one bin, all inside 1 ... 1024, and they move upward.
    for (const auto rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 8000.0 })
    {
        CompAudioProcessor p;
        prepareAt (p, rate, 64);

        for (size_t b = 0; b < 64; ++b)
        {
            EXPECT_GE (p.bandFirstBin[b], 1) << rate;
            EXPECT_LE (p.bandLastBin[b], 1024) << rate;
            EXPECT_LE (p.bandFirstBin[b], p.bandLastBin[b]) << rate << " band " << b;

            if (b > 0)
                EXPECT_GE (p.bandFirstBin[b], p.bandFirstBin[b - 1]) << rate << " band " << b;
        }
    }
}

class MeterFrameTest : public EditorBridgeTest
{
protected:
    static constexpr double rate = 48000.0;
    static constexpr int block = 512;

    void SetUp() override
    {
        EditorBridgeTest::SetUp();
        prepareAt (processor, rate, block);
        // Analysis must be on right after prepare; otherwise the meter tests would read empty
        // spectra.
        ASSERT_TRUE (processor.analysisActive.load());
    }

    void play (BinSine& source, int samples)
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;

        for (int done = 0; done < samples; done += block)
        {
            // The final block is shortened to the samples left; the flags keep the allocation and
            // skip clearing, since fill overwrites every sample. For example, 1000 samples play as
            // 512 + 488.
            buffer.setSize (2, std::min (block, samples - done), false, false, true);
            source.fill (buffer);
            processor.processBlock (buffer, midi);
        }
    }

    void playSilence (int samples)
    {
        // A zero-amplitude source plays silence through the same block splitting as a tone.
        BinSine silence { rate, 1.0, 0.0f };
        play (silence, samples);
    }

    /** One meter frame, sent even when it equals the last one (these tests read the analysis). */
    juce::var frame()
    {
        page.clearEmittedEvents();
        // Clearing the stored meter text makes sendMeters emit even an unchanged frame. Each
        // frame() call therefore advances the spectrum smoothing exactly once.
        Access::lastMetersJson (*editor).clear();
        Access::sendMeters (*editor);
        const auto meters = page.getEmittedEvents ("nativeMeters");
        EXPECT_EQ (meters.size(), 1u);
        // With no event, a void var is returned, so later indexing yields empties rather than
        // crashing.
        return meters.empty() ? juce::var() : meters.back().payload;
    }
};

TEST_F (MeterFrameTest, PayloadHoldsTheMeterAndSixtyFourBandsPerSignal)
{
    const auto meters = frame();
    ASSERT_TRUE (meters.isObject());

    std::vector<std::string> keys;
    for (const auto& p : meters.getDynamicObject()->getProperties())
        keys.push_back (p.name.toString().toStdString());
    // Top-level keys in this order: the gain-reduction reading, then the spectrum object.
    EXPECT_EQ (keys, (std::vector<std::string> { "gr", "spectrum" }));

    const auto spectrum = meters["spectrum"];
    keys.clear();
    for (const auto& p : spectrum.getDynamicObject()->getProperties())
        keys.push_back (p.name.toString().toStdString());
    EXPECT_EQ (keys, (std::vector<std::string> { "pre", "post", "red", "floor" }));

    EXPECT_EQ (floats (spectrum["pre"]).size(), 64u);
    EXPECT_EQ (floats (spectrum["post"]).size(), 64u);
    EXPECT_EQ (floats (spectrum["red"]).size(), 64u);
    // -84 dB is the floor value, and the floor every band rests on before any audio.
    EXPECT_DOUBLE_EQ ((double) spectrum["floor"], -84.0);

    // Nothing played since prepare: every band sits on the floor.
    for (auto v : floats (spectrum["pre"]))
        EXPECT_FLOAT_EQ (v, -84.0f);
}

TEST_F (MeterFrameTest, AFrameEqualToTheLastOneSentIsNotSentAgain)
{
    // Unlike frame(), this send keeps the memo, so it shows the deduplication at work.
    const auto count = [this]
    {
        page.clearEmittedEvents();
        Access::sendMeters (*editor);
        return page.getEmittedEvents ("nativeMeters").size();
    };

    processor.engine.grMeterDb.store (3.0f);
    EXPECT_EQ (count(), 1u);
    EXPECT_EQ (count(), 0u) << "the same reading and spectrum again";
    EXPECT_EQ (count(), 0u);

    processor.engine.grMeterDb.store (3.5f);
    EXPECT_EQ (count(), 1u) << "a new reading";

    // 4096 samples of a tone change the spectrum, so the next frame differs.
    BinSine sine { rate, 1000.0, 0.5f };
    play (sine, 4096);
    EXPECT_EQ (count(), 1u) << "a new spectrum";

    // A page that (re)announces itself gets the current frame even though it was sent before.
    // Once the bands have settled on the last spectrum, frames repeat and stop going out.
    int settle = 0;
    // Frames keep going out while the smoothed bands still move. The loop stops at the first
    // repeat, capped at 2000 tries.
    while (count() != 0 && settle < 2000)
        ++settle;
    ASSERT_LT (settle, 2000);
    // After the bands settle, a webReady forces the unchanged frame out once more.
    page.injectPageEvent ("webReady", object ({}));
    EXPECT_EQ (count(), 1u);
}

TEST_F (MeterFrameTest, GainReductionIsReadAsPositiveDecibels)
{
    const struct
    {
        float stored, sent;
    } cases[] = { { 0.0f, 0.0f }, { 5.5f, 5.5f }, { -3.0f, 0.0f }, { 24.25f, 24.25f } };

    for (const auto& c : cases)
    {
        processor.engine.grMeterDb.store (c.stored);
        EXPECT_DOUBLE_EQ ((double) frame()["gr"], (double) c.sent) << c.stored;
    }
}

TEST_F (MeterFrameTest, ABinCentredSineReadsItsPeakInDecibels)
{
    // Expected peaks: 0.5 reads 20·log10(0.5) ≈ -6.02 dB, 1.0 reads 0 dB, and 0.1 reads -20 dB.
    for (const auto& [bin, amplitude] : { std::pair (64.0, 0.5f), std::pair (200.0, 1.0f), std::pair (12.0, 0.1f) })
    {
        BinSine sine { rate, bin, amplitude };
        play (sine, 8192);

        std::vector<float> pre;
        for (int i = 0; i < 40; ++i) // the same 2048 samples each time: the level settles
            pre = floats (frame()["spectrum"]["pre"]);

        const auto band = bandHolding (processor, (int) bin);
        ASSERT_GE (band, 0);
        EXPECT_NEAR (pre[(size_t) band], 20.0 * std::log10 (amplitude), 0.05) << "bin " << bin;

        // Far from the tone only window leakage remains.
        for (size_t b = 0; b < 64; ++b)
            if (processor.bandLastBin[b] < bin / 2 || processor.bandFirstBin[b] > bin * 2)
                EXPECT_LT (pre[b], 20.0 * std::log10 (amplitude) - 60.0) << "bin " << bin << " band " << b;
    }
}

TEST_F (MeterFrameTest, LevelsRiseBySixtyAndFallByTwentyFivePercentPerFrame)
{
    BinSine sine { rate, 100.0, 1.0f };
    const auto band = (size_t) bandHolding (processor, 100);
    play (sine, 4096);

    // From the floor towards 0 dB: -84 + 84 x 0.6, then 60 % of the rest again.
    auto level = floats (frame()["spectrum"]["pre"])[band];
    EXPECT_NEAR (level, -33.6, 0.02);
    level = floats (frame()["spectrum"]["pre"])[band];
    EXPECT_NEAR (level, -33.6 + 33.6 * 0.6, 0.02);

    // After 30 more rising frames the gap is below 0.02 dB.
    for (int i = 0; i < 30; ++i)
        level = floats (frame()["spectrum"]["pre"])[band];
    ASSERT_NEAR (level, 0.0, 0.02);

    // Silence: a quarter of the way down to the floor per frame.
    playSilence (4096);
    level = floats (frame()["spectrum"]["pre"])[band];
    // Falling closes 25 % of the gap to -84 each frame: from 0, 0 - 84 × 0.25 = -21, then -21 - 63
    // × 0.25 = -36.75.
    EXPECT_NEAR (level, -21.0, 0.02);
    level = floats (frame()["spectrum"]["pre"])[band];
    EXPECT_NEAR (level, -21.0 - 63.0 * 0.25, 0.02);

    // 200 frames of silence bring every band to within 1e-3 of the floor.
    for (int i = 0; i < 200; ++i)
        frame();
    for (auto v : floats (frame()["spectrum"]["pre"]))
        EXPECT_NEAR (v, -84.0, 1e-3);
}

TEST_F (MeterFrameTest, ReductionIsPreMinusPostNeverBelowZero)
{
    // Bypassed, the post tap is the delayed input; +6 dB of input gain brings the post signal
    // down by the same 6.02 dB before it is compared.
    setFromHost (ParameterIDs::bypass, 1.0f);
    setFromHost (ParameterIDs::inputGain, 6.0f);
    BinSine sine { rate, 64.0, 0.5f };
    play (sine, 16384);

    juce::var spectrum;
    for (int i = 0; i < 40; ++i)
        spectrum = frame()["spectrum"];

    const auto pre = floats (spectrum["pre"]);
    const auto post = floats (spectrum["post"]);
    const auto red = floats (spectrum["red"]);

    for (size_t b = 0; b < 64; ++b)
    {
        // Every band must satisfy red = max(pre - post, 0); a negative difference is shown as 0.
        EXPECT_GE (red[b], 0.0f) << b;
        EXPECT_FLOAT_EQ (red[b], std::max (pre[b] - post[b], 0.0f)) << b;
    }

    const auto band = (size_t) bandHolding (processor, 64);
    EXPECT_NEAR (pre[band], 20.0 * std::log10 (0.5), 0.05);
    EXPECT_NEAR (red[band], 6.0, 0.1);
}

TEST_F (MeterFrameTest, AFullFifoKeepsItsOldestSamples)
{
    // More than the FIFO holds arrives before the editor reads it: a tone on bin 64 first,
    // then one on bin 400 that no longer fits.
    BinSine first { rate, 64.0, 1.0f };
    BinSine second { rate, 400.0, 1.0f };
    play (first, 32768);
    play (second, 8192);
    // 32767 samples are waiting: one fewer than the 32768 of the first tone, and none of the
    // second tone fit.
    EXPECT_EQ (processor.analysisFifo.getNumReady(), 32767);

    const auto low = (size_t) bandHolding (processor, 64);
    const auto high = (size_t) bandHolding (processor, 400);
    auto pre = floats (frame()["spectrum"]["pre"]);
    // The first read shows only the first tone, risen once from the floor (-33.6), while the
    // second tone's band stays near the floor.
    EXPECT_NEAR (pre[low], -33.6, 0.05);
    EXPECT_LT (pre[high], -80.0);
    // Reading the frame drains the FIFO completely, making room for new audio.
    EXPECT_EQ (processor.analysisFifo.getNumReady(), 0);

    // Once read, the FIFO takes new audio again.
    play (second, 4096);
    for (int i = 0; i < 30; ++i)
        pre = floats (frame()["spectrum"]["pre"]);
    EXPECT_NEAR (pre[high], 0.0, 0.05);
}

TEST_F (MeterFrameTest, NothingIsCapturedOrSentWhileThePageIsHidden)
{
    page.setShowing (false);
    // A tick with the page hidden switches analysis off, so processBlock stops feeding the FIFO
    // and sendMeters emits nothing.
    Access::tick (*editor);
    ASSERT_FALSE (processor.analysisActive.load());

    BinSine sine { rate, 64.0, 1.0f };
    play (sine, 4096);
    EXPECT_EQ (processor.analysisFifo.getNumReady(), 0);

    page.clearEmittedEvents();
    Access::sendMeters (*editor);
    EXPECT_TRUE (page.getEmittedEvents().empty());
}
