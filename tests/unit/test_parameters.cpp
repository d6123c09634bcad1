/*
 * Checks the compressor processor's parameter list, how parameter values become engine settings,
 * and what it tells the host. Every test builds its own CompAudioProcessor, directly or inside a
 * ProcessorHarness, so no state carries from one test to the next. The Parameters tests compare
 * each host-visible parameter with the kRows table and probe skewed mappings, display text and
 * step snapping. The Settings tests set real values and read engine.settings after prepare or
 * pullSettings. The Processor tests cover bus layouts, latency notification, a zero block size,
 * MIDI pass-through and sidechain availability.
 */
#include "ProcessorHarness.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
    // Expected shape of one parameter. A row's index in kRows is the host index the parameter must
    // occupy, and min, max and def are in real units rather than on the 0..1 host scale.
    struct ParamRow
    {
        const char* id;
        const char* name;
        // Expected getVersionHint value: rows 0 to 15 use 1, rows 16 to 23 use 2 and rows 24 to 29
        // use 3.
        int version;
        float min, max, def;
        const char* label;
    };

    // Host order, ranges, defaults and labels of the 30 parameters.
    const ParamRow kRows[] = {
        { "inputGain", "Input", 1, -24, 24, 0, "dB" },
        { "threshold", "Threshold", 1, -60, 0, -18, "dB" },
        { "ratio", "Ratio", 1, 1, 20, 4, ":1" },
        { "attack", "Attack", 1, 0, 5, 2, "" },
        { "release", "Release", 1, 0, 5, 2, "" },
        { "outputGain", "Output", 1, -24, 24, 0, "dB" },
        { "mix", "Mix", 1, 0, 100, 100, "%" },
        { "stereoLink", "Link", 1, 0, 100, 100, "%" },
        { "drive", "Drive", 1, 0, 100, 30, "%" },
        { "bypass", "Bypass", 1, 0, 1, 0, "" },
        { "peakTame", "Peak", 1, 0, 1, 0, "" },
        { "feedback", "Feedback", 1, 0, 1, 0, "" },
        { "mode", "Mode", 1, 0, 5, 0, "" },
        { "pentode", "Pentode", 1, 0, 100, 0, "%" },
        { "triode", "Triode", 1, 0, 100, 0, "%" },
        { "air", "Air", 1, 0, 100, 0, "%" },
        { "sidechainSource", "Sidechain Source", 2, 0, 1, 0, "" },
        { "sidechainHpf", "Sidechain HPF", 2, 20, 500, 20, "Hz" },
        { "sidechainBellFreq", "Sidechain Bell Frequency", 2, 100, 10000, 1000, "Hz" },
        { "sidechainBellGain", "Sidechain Bell Gain", 2, -12, 12, 0, "dB" },
        { "sidechainBell2Freq", "Sidechain Bell 2 Frequency", 2, 100, 10000, 3000, "Hz" },
        { "sidechainBell2Gain", "Sidechain Bell 2 Gain", 2, -12, 12, 0, "dB" },
        { "sidechainLpf", "Sidechain LPF", 2, 1000, 20000, 20000, "Hz" },
        { "autoGain", "Auto Gain", 2, 0, 1, 0, "" },
        { "sidechainBell3Freq", "Sidechain Band 3 Frequency", 3, 100, 10000, 6000, "Hz" },
        { "sidechainBell3Gain", "Sidechain Band 3 Gain", 3, -12, 12, 0, "dB" },
        { "sidechainBell3Type", "Sidechain Band 3 Type", 3, 0, 2, 0, "" },
        { "sidechainBellQ", "Sidechain Bell Q", 3, 0.3f, 8, 0.8f, "" },
        { "sidechainBell2Q", "Sidechain Bell 2 Q", 3, 0.3f, 8, 0.8f, "" },
        { "sidechainBell3Q", "Sidechain Band 3 Q", 3, 0.3f, 8, 0.8f, "" },
    };
} // namespace

// Walks kRows by index against getParameters(), so a reordering, a rename or a range change in the
// processor fails here with the parameter's ID in the trace.
TEST (Parameters, ThirtyInHostOrderWithRangesDefaultsLabelsAndVersions)
{
    CompAudioProcessor processor;
    const auto& params = processor.getParameters();
    // ASSERT rather than EXPECT: with fewer than 30 parameters the loop below would index past the
    // end of params.
    ASSERT_EQ (params.size(), 30);

    for (int i = 0; i < 30; ++i)
    {
        const auto& row = kRows[i];
        SCOPED_TRACE (row.id);
        // Every parameter must be a RangedAudioParameter for the ID, range and conversion calls
        // below. ASSERT_NE ends the test at the first one that is not, before it is dereferenced.
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), row.id);
        // 100 is the maximum length passed to getName, long enough that the longest expected name,
        // "Sidechain Bell 2 Frequency", comes back whole.
        EXPECT_EQ (p->getName (100), row.name);
        EXPECT_EQ (p->getVersionHint(), row.version);
        EXPECT_EQ (p->getLabel(), row.label);
        EXPECT_FLOAT_EQ (p->getNormalisableRange().start, row.min);
        EXPECT_FLOAT_EQ (p->getNormalisableRange().end, row.max);
        // getDefaultValue is on the 0..1 scale, so it is mapped back to real units; threshold's
        // default, for example, must come back as -18 within the -60..0 range.
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (p->getDefaultValue()), row.def);
        // The live value held by the state tree must also start at the real default, not merely
        // the declared one.
        EXPECT_FLOAT_EQ (processor.apvts.getRawParameterValue (row.id)->load(), row.def);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
    }
    // The host's bypass parameter must be the same object as the tree's "bypass" parameter rather
    // than a separate one.
    EXPECT_EQ (processor.getBypassParameter(), processor.apvts.getParameter ("bypass"));
}

// A skewed range maps a normalised x to start + (end - start) * x^(1/skew). The expectations apply
// that at x = 0.5 with skews 0.4, 0.35 and 0.3, while threshold and mix are linear and sit at
// their midpoints.
TEST (Parameters, SkewedRangesAtMidTravel)
{
    CompAudioProcessor processor;
    struct Case
    {
        const char* id;
        double expected, tolerance;
    };
    const Case cases[] = {
        { "ratio", 1.0 + 19.0 * std::pow (0.5, 1.0 / 0.4), 0.01 },
        { "sidechainHpf", 20.0 + 480.0 * std::pow (0.5, 1.0 / 0.35), 0.1 },
        { "sidechainBellFreq", 100.0 + 9900.0 * std::pow (0.5, 1.0 / 0.3), 0.1 },
        { "sidechainLpf", 1000.0 + 19000.0 * std::pow (0.5, 1.0 / 0.3), 0.1 },
        { "sidechainBellQ", 0.3 + 7.7 * std::pow (0.5, 1.0 / 0.3), 0.001 },
        { "threshold", -30.0, 0.005 },
        { "mix", 50.0, 0.05 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        auto* p = processor.apvts.getParameter (c.id);
        EXPECT_NEAR (p->convertFrom0to1 (0.5f), c.expected, c.tolerance);
    }
    // Worked ratio value: 1 + 19 * 0.5^2.5 = 1 + 19 * 0.1768 ≈ 4.36, so half travel lies above the
    // default of 4, which the next check confirms from the other direction.
    EXPECT_NEAR (processor.apvts.getParameter ("ratio")->convertFrom0to1 (0.5f), 4.36, 0.01);
    EXPECT_LT (processor.apvts.getParameter ("ratio")->convertTo0to1 (4.0f), 0.5f);
}

// The helper maps a real value to the 0..1 scale and asks the parameter for its display text with
// a length argument of 0, so each expectation shows how one real value is printed.
TEST (Parameters, TextShowsTheStepsDecimalsAndChoiceAndSwitchTexts)
{
    CompAudioProcessor processor;
    auto text = [&] (const char* id, float real)
    {
        auto* p = processor.apvts.getParameter (id);
        return p->getText (p->convertTo0to1 (real), 0);
    };
    // Continuous parameters print a fixed number of decimals after rounding: threshold two
    // (-12.347 becomes -12.35), mix one and Q three. Indexed parameters such as attack, release,
    // mode and band-3 type print a name for each index.
    EXPECT_EQ (text ("threshold", -12.347f), "-12.35");
    EXPECT_EQ (text ("mix", 33.33f), "33.3");
    EXPECT_EQ (text ("sidechainBellQ", 1.23456f), "1.235");
    EXPECT_EQ (text ("attack", 0), "I Snap");
    EXPECT_EQ (text ("release", 5), "VI Auto");
    EXPECT_EQ (text ("mode", 5), "Diode");
    EXPECT_EQ (text ("sidechainBell3Type", 2), "High Shelf");
    EXPECT_EQ (text ("bypass", 1), "On");
    EXPECT_EQ (text ("bypass", 0), "Off");

    auto* bypass = processor.apvts.getParameter ("bypass");
    // Text parsing for the switch accepts the uppercase word "YES" and the lowercase "false" as
    // well as numbers, with 7 counting as on just like 1.
    EXPECT_EQ (bypass->getValueForText ("YES"), 1.0f);
    EXPECT_EQ (bypass->getValueForText ("false"), 0.0f);
    EXPECT_EQ (bypass->getValueForText ("7"), 1.0f);
    EXPECT_EQ (bypass->getValueForText ("0"), 0.0f);

    // Step counts follow the integer ranges: mode 0..5 gives 6, band-3 type 0..2 gives 3, and the
    // two-state parameters give 2.
    EXPECT_EQ (processor.apvts.getParameter ("mode")->getNumSteps(), 6);
    EXPECT_EQ (processor.apvts.getParameter ("sidechainBell3Type")->getNumSteps(), 3);
    EXPECT_EQ (processor.apvts.getParameter ("sidechainSource")->getNumSteps(), 2);
    EXPECT_EQ (processor.apvts.getParameter ("bypass")->getNumSteps(), 2);
}

// A normalised host value that falls off the grid must be stored as a grid value: threshold on
// 0.01 dB steps, so v * 100 is whole, and the Q on 0.001 steps counted from its 0.3 minimum.
TEST (Parameters, HostValuesSnapToTheStepGrid)
{
    CompAudioProcessor processor;
    auto* threshold = processor.apvts.getParameter ("threshold");
    threshold->setValueNotifyingHost (0.123456f);
    const float v = processor.apvts.getRawParameterValue ("threshold")->load();
    EXPECT_NEAR (v * 100.0f, std::round (v * 100.0f), 1.0e-3f);

    auto* q = processor.apvts.getParameter ("sidechainBell2Q");
    q->setValueNotifyingHost (0.777777f);
    const float qv = processor.apvts.getRawParameterValue ("sidechainBell2Q")->load();
    // The wider tolerance allows for float rounding in (qv - 0.3) * 1000, which magnifies any
    // error in qv a thousandfold.
    EXPECT_NEAR ((qv - 0.3f) * 1000.0f, std::round ((qv - 0.3f) * 1000.0f), 2.0e-2f);
}

// After prepare, engine.settings must hold the table's defaults converted to engine units.
// Percentages become fractions (mix at 100 % gives 1.0), while indices and frequencies carry over
// unchanged.
TEST (Settings, DefaultsGiveTheInitialRecord)
{
    ProcessorHarness h;
    h.prepare (48000, 256);
    const dsp::CompressorSettings expected;
    const auto& s = h.processor->engine.settings;
    EXPECT_EQ (s.mode, expected.mode);
    EXPECT_EQ (s.attackIndex, 2);
    EXPECT_EQ (s.releaseIndex, 2);
    EXPECT_EQ (s.thresholdDb, -18.0);
    EXPECT_EQ (s.ratio, 4.0);
    EXPECT_EQ (s.mix, 1.0);
    EXPECT_EQ (s.stereoLink, 1.0);
    // Drive is multiplied as floats before widening, so the expected value repeats the float
    // product 30.0f * 0.01f rather than using the double 0.3.
    EXPECT_EQ (s.drive, (double) (30.0f * 0.01f));
    EXPECT_EQ (s.scHpfHz, 20.0);
    EXPECT_EQ (s.scLpfHz, 20000.0);
    EXPECT_EQ (s.scBellQ, (double) 0.8f);
    // Each two-state default of 0 must come through as false, including the external-sidechain
    // selection.
    EXPECT_FALSE (s.bypass || s.autoGain || s.peakTame || s.feedback || s.externalSidechain);
}

TEST (Settings, ConversionsFromRawValues)
{
    ProcessorHarness h;
    h.prepare (48000, 256);
    h.set ("mix", 30.0f);
    h.set ("stereoLink", 50.0f);
    h.set ("drive", 0.0f);
    h.set ("attack", 4.0f);
    h.set ("release", 5.0f);
    h.set ("sidechainSource", 1.0f);
    h.set ("sidechainBell3Type", 2.0f);
    h.set ("mode", 3.0f);
    h.set ("threshold", -33.25f);
    h.set ("peakTame", 1.0f);
    // pullSettings converts the raw values just set into engine.settings; the checks below read
    // that record.
    h.processor->pullSettings();

    const auto& s = h.processor->engine.settings;
    // Single-precision 0.01: 30 % is the float product, one float step below the float nearest 0.3.
    EXPECT_EQ (s.mix, (double) (30.0f * 0.01f));
    EXPECT_EQ ((float) s.mix, std::nextafter (0.3f, 0.0f));
    // Unlike mix, 50 % lands exactly on 0.5 after the same float scaling.
    EXPECT_EQ (s.stereoLink, 0.5);
    EXPECT_EQ (s.drive, 0.0);
    EXPECT_EQ (s.attackIndex, 4);
    EXPECT_EQ (s.releaseIndex, 5);
    // sidechainSource 1 selects the external key, and peakTame 1 becomes true.
    EXPECT_TRUE (s.externalSidechain);
    EXPECT_TRUE (s.peakTame);
    EXPECT_EQ (s.scBell3Type, 2);
    EXPECT_EQ (s.mode, 3);
    EXPECT_EQ (s.thresholdDb, (double) -33.25f);

    // Two writes before one pull: only the last value, 0 %, must reach the settings, and it
    // converts to exactly 0.
    h.set ("mix", 100.0f);
    h.set ("mix", 0.0f);
    h.processor->pullSettings();
    EXPECT_EQ (h.processor->engine.settings.mix, 0.0);
}

// Fixed answers to host queries: a 4-second tail, no MIDI in or out, one program with an empty
// name, an editor, and a sidechain EQ base rate of 48 kHz before any prepare. The second input bus
// is the sidechain, and it starts disabled.
TEST (Processor, AnswersTheHostsQuestions)
{
    CompAudioProcessor p;
    EXPECT_EQ (p.getName(), "Rode Tarnwick");
    EXPECT_EQ (p.getTailLengthSeconds(), 4.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.sidechainEqBaseRate.load(), 48000.0);
    EXPECT_EQ (p.getBusCount (true), 2);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (true, 1)->getName(), "Sidechain");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_FALSE (p.getBus (true, 1)->isEnabled());
}

// The table spells out which layouts are accepted. Main buses are mono or stereo, and the output
// never has more channels than the input. The sidechain is disabled, mono or stereo. LCR,
// quadraphonic and all-disabled layouts are refused.
TEST (Processor, AcceptedAndRefusedLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, sidechain, out;
        bool accepted;
    };
    const Case cases[] = {
        { Set::mono(), Set::disabled(), Set::mono(), true },
        { Set::stereo(), Set::disabled(), Set::stereo(), true },
        { Set::mono(), Set::mono(), Set::mono(), true },
        { Set::mono(), Set::stereo(), Set::mono(), true },
        { Set::stereo(), Set::mono(), Set::stereo(), true },
        { Set::stereo(), Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::disabled(), Set::stereo(), false },
        { Set::stereo(), Set::disabled(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), Set::mono(), true },
        { Set::stereo(), Set::quadraphonic(), Set::mono(), false },
        { Set::mono(), Set::mono(), Set::stereo(), false },
        { Set::createLCR(), Set::disabled(), Set::createLCR(), false },
        { Set::quadraphonic(), Set::disabled(), Set::quadraphonic(), false },
        { Set::stereo(), Set::quadraphonic(), Set::stereo(), false },
        { Set::disabled(), Set::disabled(), Set::disabled(), false },
    };
    CompAudioProcessor p;
    for (const auto& c : cases)
    {
        // Input bus 0 carries the main signal and input bus 1 the sidechain, matching the bus
        // indices checked in the previous test.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.inputBuses.add (c.sidechain);
        layout.outputBuses.add (c.out);
        SCOPED_TRACE (c.in.getDescription() + " / " + c.sidechain.getDescription() + " / " + c.out.getDescription());
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.accepted);
    }
}

// The listener counts only notifications flagged latencyChanged, so a new latency report can be
// told apart from other change notifications.
TEST (Processor, LatencyIsReportedOnlyWhenItChanges)
{
    struct LatencyCounter : juce::AudioProcessorListener
    {
        int latencyChanges = 0;
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            if (details.latencyChanged)
                ++latencyChanges;
        }
    } counter;

    ProcessorHarness h;
    h.processor->addListener (&counter);
    h.prepare (48000, 512);
    const int at48k = h.latency();
    EXPECT_GT (at48k, 1);
    EXPECT_EQ (at48k, h.processor->engine.latencySamples);
    // The first prepare reports latency exactly once.
    EXPECT_EQ (counter.latencyChanges, 1);

    // Preparing again at the same rate with other block sizes leaves latency unchanged, and it
    // must not be reported again.
    h.prepare (48000, 256);
    h.prepare (48000, 512);
    EXPECT_EQ (counter.latencyChanges, 1);

    // 96 kHz has a two-sample clipper look-ahead, so the total changes.
    h.prepare (96000, 512);
    EXPECT_EQ (h.processor->engine.getClipLookahead(), 2);
    // The total rises by exactly one sample at 96 kHz, and that change is reported once more,
    // bringing the count to 2.
    EXPECT_EQ (h.latency(), at48k + 1);
    EXPECT_EQ (counter.latencyChanges, 2);
    h.processor->removeListener (&counter);
}

// A block size of 0 must still leave the engine and the post-tap buffer able to process one sample
// at a time. A 7-sample block, longer than anything prepared, must then produce a finite last
// sample.
TEST (Processor, ZeroBlockSizePreparesForSingleSamples)
{
    ProcessorHarness h;
    h.prepare (44100, 0);
    EXPECT_EQ (h.processor->engine.getMaxChunk(), 1);
    EXPECT_EQ (h.processor->postTapBuffer.getNumSamples(), 1);
    juce::AudioBuffer<float> block (2, 7);
    testsignals::fill (block, 0, testsignals::sine (440, 44100, 0.5f));
    h.processor->processBlock (block, h.midi);
    EXPECT_TRUE (std::isfinite (block.getSample (0, 6)));
}

// Covers two layouts. With the default layout the sidechain bus is disabled, so selecting the
// external source leaves externalSidechainAvailable false. With a two-channel sidechain enabled,
// the four-channel buffer carries the main channels then the sidechain channels, and availability
// becomes true. The note-on must still be in the buffer after processing.
TEST (Processor, MidiPassesUntouchedAndSidechainNeedsAnEnabledBus)
{
    ProcessorHarness h;
    h.set ("sidechainSource", 1.0f);
    h.prepare (48000, 128);
    juce::AudioBuffer<float> block (2, 128);
    block.clear();
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 3);
    h.processor->processBlock (block, midi);
    EXPECT_EQ (midi.getNumEvents(), 1);
    EXPECT_FALSE (h.processor->externalSidechainAvailable.load());

    ProcessorHarness withSidechain;
    ASSERT_TRUE (withSidechain.setLayout (2, 2));
    withSidechain.prepare (48000, 128);
    juce::AudioBuffer<float> four (4, 128);
    four.clear();
    // The same MIDI buffer is reused here; only the availability flag is checked.
    withSidechain.processor->processBlock (four, midi);
    EXPECT_TRUE (withSidechain.processor->externalSidechainAvailable.load());
}
