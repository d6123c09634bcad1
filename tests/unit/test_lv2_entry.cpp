// The LV2 entry points as a host drives them: descriptors, control ports, the enabled and latency
// ports, the state interface and the UI.
#include "Lv2TestHost.h"
#include "ProcessorHarness.h"
#include "TestSignals.h"

#include "lv2/Lv2Ui.h"
#include "support/XDisplayTestSupport.h"

#include <gtest/gtest.h>

#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <cmath>

extern "C" const LV2UI_Descriptor* lv2ui_descriptor (uint32_t index);

namespace
{
    constexpr double rate = 48000.0;

    /** The processor as the other formats run it: same layout, prepared, the same values set. */
    ProcessorHarness referenceFor (int channels, int blockSize)
    {
        ProcessorHarness h;
        EXPECT_TRUE (h.setLayout (channels, channels));
        h.prepare (rate, blockSize);
        return h;
    }

    /** The value a saved blob holds for a parameter, or NaN. */
    float valueInBlob (const juce::MemoryBlock& blob, const char* id)
    {
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize()))
            for (auto* param : xml->getChildIterator())
                if (param->getStringAttribute ("id") == id)
                    return (float) param->getDoubleAttribute ("value");
        return std::numeric_limits<float>::quiet_NaN();
    }

    float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from = 0)
    {
        float worst = 0.0f;
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = from; i < a.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
        return worst;
    }

    /** A deterministic compressed setting: a VCA mode has no analogue drift. */
    const std::pair<const char*, float> compressed[] = { { "mode", 2.0f }, { "threshold", -40.0f }, { "ratio", 10.0f } };
} // namespace

TEST (Lv2Entry, ExportsTheStereoAndTheMonoPluginAndNeedsAUridMap)
{
    ASSERT_NE (lv2_descriptor (0), nullptr);
    ASSERT_NE (lv2_descriptor (1), nullptr);
    EXPECT_STREQ (lv2_descriptor (0)->URI, lv2::stereoUri);
    EXPECT_STREQ (lv2_descriptor (1)->URI, lv2::monoUri);
    EXPECT_EQ (lv2_descriptor (2), nullptr);

    Lv2TestHost withoutMap (lv2::stereoUri, rate, 256, false);
    EXPECT_EQ (withoutMap.handle, nullptr) << "the state needs URIDs";
    Lv2TestHost host (lv2::stereoUri, rate, 256);
    EXPECT_NE (host.handle, nullptr);
}

TEST (Lv2Entry, PortValuesReachTheEngineInTheCycleTheyArriveIn)
{
    // The same signal through the LV2 and through the processor directly, the values changed before
    // the same block: the outputs are the same samples. Cycles longer than the host's largest block
    // are processed in parts of that block, as the processor processes them.
    struct Case
    {
        const char* uri;
        int channels;
        int maxBlock, cycle;
    };
    const Case cases[] = { { lv2::stereoUri, 2, 256, 256 }, { lv2::monoUri, 1, 256, 256 }, { lv2::stereoUri, 2, 64, 200 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.uri) + ", block " + juce::String (c.cycle));
        Lv2TestHost host (c.uri, rate, c.maxBlock);
        ASSERT_NE (host.handle, nullptr);
        auto reference = referenceFor (c.channels, c.maxBlock);

        const int cycles = 60, changeAt = 20;
        juce::AudioBuffer<float> lv2Out (c.channels, cycles * c.cycle), directOut (c.channels, cycles * c.cycle);
        for (int k = 0; k < cycles; ++k)
        {
            if (k == 0 || k == changeAt)
                for (const auto& [id, value] : compressed)
                {
                    const float v = k == 0 && std::string (id) != "mode" ? host.control (id) : value;
                    host.control (id) = v;
                    reference.set (id, v);
                }
            juce::AudioBuffer<float> block (2 * c.channels, c.cycle);
            block.clear();
            juce::AudioBuffer<float> main (block.getArrayOfWritePointers(), c.channels, c.cycle);
            testsignals::fill (main, (long) k * c.cycle, testsignals::sine (220.0, rate, 0.7f));
            auto direct = block;

            host.run (block);
            reference.processInBlocks (direct, c.maxBlock);
            for (int ch = 0; ch < c.channels; ++ch)
            {
                lv2Out.copyFrom (ch, k * c.cycle, block, ch, 0, c.cycle);
                directOut.copyFrom (ch, k * c.cycle, direct, ch, 0, c.cycle);
            }
        }
        EXPECT_EQ (largestDifference (lv2Out, directOut), 0.0f);
        // The change did something: the engine compresses far harder after it.
        juce::AudioBuffer<float> before (lv2Out.getArrayOfWritePointers(), c.channels, changeAt * c.cycle);
        juce::AudioBuffer<float> after (lv2Out.getArrayOfWritePointers(), c.channels, (changeAt + 20) * c.cycle, 20 * c.cycle);
        EXPECT_LT (testsignals::maxAbs (after), 0.6f * testsignals::maxAbs (before, changeAt * c.cycle / 2));
        EXPECT_EQ (host.latency(), (float) reference.latency());
        EXPECT_GT (host.latency(), 0.0f);
    }
}

TEST (Lv2Entry, EnabledPortBypassesClickFreeAndLeavesTheBypassParameterAlone)
{
    // 1 kHz at 0.5 moves at most 2 pi 1000 / 48000 x 0.5 = 0.065 per sample; switched hard between
    // the compressed and the dry signal it would step by far more.
    constexpr int block = 256, cycles = 188, switchAt = 94;
    const float sineStep = (float) (2.0 * juce::MathConstants<double>::pi * 1000.0 / rate * 0.5);
    for (bool enabledFirst : { true, false })
    {
        Lv2TestHost host (lv2::stereoUri, rate, block);
        for (const auto& [id, value] : compressed)
            host.control (id) = value;
        juce::AudioBuffer<float> out (2, cycles * block);
        const auto sine = testsignals::sine (1000.0, rate, 0.5f);
        for (int k = 0; k < cycles; ++k)
        {
            host.enabled() = (k < switchAt) == enabledFirst ? 1.0f : 0.0f;
            juce::AudioBuffer<float> buffer (4, block);
            buffer.clear();
            juce::AudioBuffer<float> main (buffer.getArrayOfWritePointers(), 2, block);
            testsignals::fill (main, (long) k * block, sine);
            host.run (buffer);
            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, k * block, buffer, ch, 0, block);
        }

        float step = 0.0f, fromDry = 0.0f;
        const int latency = (int) host.latency();
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = switchAt * block - 2400; i < cycles * block; ++i)
                step = std::max (step, std::abs (out.getSample (ch, i) - out.getSample (ch, i - 1)));
            for (int i = switchAt * block + 960; i < cycles * block; ++i)
                fromDry = std::max (fromDry, std::abs (out.getSample (ch, i) - sine (i - latency, ch)));
        }
        EXPECT_LT (step, sineStep * 1.2f) << "switching " << (enabledFirst ? "off" : "on");
        if (enabledFirst)
            EXPECT_LT (fromDry, 1.0e-6f) << "bypassed: the input, delayed by the reported latency";
        else
            EXPECT_GT (fromDry, 0.1f) << "enabled: compressed";
        EXPECT_EQ (valueInBlob (Lv2TestHost::blobOf (host.save()), "bypass"), 0.0f) << "the host's switch is not the parameter";
    }
}

TEST (Lv2Entry, StateIsTheSameBlobAsTheOtherFormatsAndRestoresInAFreshInstance)
{
    Lv2TestHost host (lv2::stereoUri, rate, 256);
    const std::pair<const char*, float> settings[] = {
        { "threshold", -30.0f }, { "mode", 2.0f }, { "mix", 80.0f }, { "autoGain", 1.0f }
    };
    for (const auto& [id, value] : settings)
        host.control (id) = value;
    juce::AudioBuffer<float> silence (4, 256);
    silence.clear();
    host.run (silence);

    const auto stored = host.save();
    ASSERT_EQ (stored.size(), 1u);
    EXPECT_EQ (stored[0].key, host.urid (lv2::stateUri));
    EXPECT_EQ (stored[0].type, host.urid (LV2_ATOM__String));
    EXPECT_EQ (stored[0].flags, (uint32_t) (LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE));

    // Byte for byte what getStateInformation gives with the same values: the VST3's state.
    auto reference = referenceFor (2, 256);
    for (const auto& [id, value] : settings)
        reference.set (id, value);
    juce::MemoryBlock expected;
    reference.processor->getStateInformation (expected);
    EXPECT_EQ (Lv2TestHost::blobOf (stored), expected);

    Lv2TestHost fresh (lv2::stereoUri, rate, 256);
    EXPECT_EQ (fresh.restore (stored), LV2_STATE_SUCCESS);
    EXPECT_EQ (Lv2TestHost::blobOf (fresh.save()), expected);

    // Nothing under the key, or something else under it, changes nothing.
    Lv2TestHost other (lv2::monoUri, rate, 256);
    EXPECT_EQ (other.restore ({}), LV2_STATE_ERR_NO_PROPERTY);
    auto wrongType = stored;
    wrongType[0].type = other.urid (LV2_ATOM__Int);
    EXPECT_EQ (other.restore (wrongType), LV2_STATE_ERR_BAD_TYPE);
    EXPECT_EQ (valueInBlob (Lv2TestHost::blobOf (other.save()), "threshold"), -18.0f);
}

TEST (Lv2Entry, StateSavedByJuceWrapperLoadsAndPortsThatStayPutDoNotOverrideIt)
{
    // The state Ardour stored for a session made with JUCE's wrapper: VCA Punch, -30 dB, 6:1, 80 %.
    const auto ttl = juce::File (TARNWICK_LV2_STATE_FIXTURE).loadFileAsString();
    const auto text = ttl.fromFirstOccurrenceOf ("StateString> \"", false, false).upToFirstOccurrenceOf ("\"", false, false);
    ASSERT_TRUE (text.isNotEmpty());

    Lv2TestHost host (lv2::stereoUri, rate, 256);
    Lv2TestHost::Stored stored { host.urid (lv2::stateUri), host.urid (LV2_ATOM__String), text.toStdString(), 0 };
    ASSERT_EQ (host.restore ({ stored }), LV2_STATE_SUCCESS);

    // The ports still hold their defaults, as a host that had no ports of this name leaves them.
    juce::AudioBuffer<float> silence (4, 256);
    silence.clear();
    for (int i = 0; i < 4; ++i)
        host.run (silence);
    auto blob = Lv2TestHost::blobOf (host.save());
    const std::pair<const char*, float> saved[] = {
        { "threshold", -30.0f }, { "ratio", 6.0f }, { "mode", 2.0f }, { "mix", 80.0f }
    };
    for (const auto& [id, value] : saved)
        EXPECT_EQ (valueInBlob (blob, id), value) << id;

    // A port the host moves takes over from the state.
    host.control ("threshold") = -20.0f;
    host.run (silence);
    blob = Lv2TestHost::blobOf (host.save());
    EXPECT_EQ (valueInBlob (blob, "threshold"), -20.0f);
    EXPECT_EQ (valueInBlob (blob, "ratio"), 6.0f);
}

TEST (Lv2Entry, PortValuesAreHeldAsTheParametersHoldThem)
{
    // Clamped to the range and put on the step grid; a non-finite value is ignored.
    Lv2TestHost host (lv2::stereoUri, rate, 256);
    juce::AudioBuffer<float> silence (4, 256);
    silence.clear();
    struct Case
    {
        const char* id;
        float port, held;
    };
    const Case cases[] = {
        { "threshold", -75.0f, -60.0f },    { "ratio", 4.004f, 4.0f }, { "mode", 4.4f, 4.0f },
        { "mix", 33.33f, 33.3f },           { "bypass", 0.7f, 1.0f },  { "sidechainBellQ", 100.0f, 8.0f },
        { "drive", std::nanf (""), 30.0f },
    };
    for (const auto& c : cases)
        host.control (c.id) = c.port;
    host.run (silence);
    const auto blob = Lv2TestHost::blobOf (host.save());
    for (const auto& c : cases)
        EXPECT_NEAR (valueInBlob (blob, c.id), c.held, 1.0e-4f) << c.id;
}

TEST (Lv2Entry, SidechainCountsAsPresentOnceItHasCarriedSignal)
{
    // Hosts connect an unrouted sidechain port to silence (Ardour to a shared silent buffer, JACK
    // clears the port), so only a signal tells a routed sidechain from an absent one.
    Lv2TestHost host (lv2::stereoUri, rate, 256);
    auto& processor = static_cast<lv2::Plugin*> (host.handle)->getProcessor();
    host.control ("sidechainSource") = 1.0f;
    juce::AudioBuffer<float> block (4, 256);
    auto cycle = [&] (float sidechainLevel)
    {
        block.clear();
        juce::AudioBuffer<float> main (block.getArrayOfWritePointers(), 2, 256);
        testsignals::fill (main, 0, testsignals::sine (1000.0, rate, 0.5f));
        block.setSample (3, 128, sidechainLevel);
        host.run (block);
        return processor.externalSidechainAvailable.load();
    };
    EXPECT_FALSE (cycle (0.0f)) << "silent from the start";
    EXPECT_FALSE (cycle (0.0f));
    EXPECT_TRUE (cycle (1.0e-6f)) << "one quiet sample on one channel is a signal";
    EXPECT_TRUE (cycle (0.0f)) << "a routed key with gaps of digital silence stays present";
    host.descriptor->deactivate (host.handle);
    host.descriptor->activate (host.handle);
    EXPECT_FALSE (cycle (0.0f)) << "activated again, it starts from absent";

    // Other formats go by the bus alone: an enabled bus counts as present, silent or not.
    ProcessorHarness vst3;
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_VST3;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_VST3);
    vst3.processor = std::make_unique<CompAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
    ASSERT_TRUE (vst3.setLayout (2, 2));
    vst3.prepare (rate, 256);
    block.clear();
    vst3.processor->processBlock (block, vst3.midi);
    EXPECT_TRUE (vst3.processor->externalSidechainAvailable.load());
}

namespace
{
    /** What a UI sends its host. */
    struct UiHostRecord
    {
        std::vector<std::pair<uint32_t, float>> writes;
        std::vector<std::pair<uint32_t, bool>> touches;
    };

    /** The host window a UI embeds into. */
    struct ParentWindow : juce::Component
    {
        ParentWindow()
        {
            setSize (1500, 1000);
            addToDesktop (0);
            setVisible (true);
        }
        ~ParentWindow() override { removeFromDesktop(); }
    };

    juce::Label* findLabel (juce::Component& root)
    {
        if (auto* label = dynamic_cast<juce::Label*> (&root))
            return label;
        for (auto* child : root.getChildren())
            if (auto* found = findLabel (*child))
                return found;
        return nullptr;
    }
} // namespace

TEST (Lv2Ui, WithoutInstanceAccessTheWindowSaysSo)
{
    if (! testsupport::haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    testsupport::tolerateXErrors();
    ParentWindow parent;
    LV2_Feature parentFeature { LV2_UI__parent, parent.getWindowHandle() };
    const LV2_Feature* features[] = { &parentFeature, nullptr };
    const auto* ui = lv2ui_descriptor (0);
    ASSERT_NE (ui, nullptr);
    EXPECT_STREQ (ui->URI, lv2::uiUri);
    LV2UI_Widget widget = nullptr;
    auto handle = ui->instantiate (ui, lv2::stereoUri, "", nullptr, nullptr, &widget, features);
    ASSERT_NE (handle, nullptr);
    EXPECT_NE (widget, nullptr);

    juce::Label* message = nullptr;
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents() && message == nullptr; ++i)
        if (auto* c = juce::Desktop::getInstance().getComponent (i); c != &parent)
            message = findLabel (*c);
    ASSERT_NE (message, nullptr);
    EXPECT_EQ (message->getText(), lv2::Ui::noInstanceAccessText());
    EXPECT_TRUE (message->getText().contains ("instance-access"));
    ui->cleanup (handle);
}

TEST (Lv2Ui, EditorEditsBecomeTouchedPortWritesAndHostChangesReachTheParameters)
{
    if (! testsupport::haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    testsupport::tolerateXErrors();
    Lv2TestHost host (lv2::stereoUri, rate, 256);
    ParentWindow parent;
    UiHostRecord record;
    LV2UI_Touch touch { &record, [] (LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
                           static_cast<UiHostRecord*> (h)->touches.emplace_back (port, grabbed);
                       } };
    LV2_Feature parentFeature { LV2_UI__parent, parent.getWindowHandle() };
    LV2_Feature instanceFeature { LV2_INSTANCE_ACCESS_URI, host.handle };
    LV2_Feature touchFeature { LV2_UI__touch, &touch };
    const LV2_Feature* features[] = { &parentFeature, &instanceFeature, &touchFeature, nullptr };
    const auto* ui = lv2ui_descriptor (0);
    LV2UI_Widget widget = nullptr;
    auto handle = ui->instantiate (
        ui, lv2::stereoUri, "",
        [] (LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)
        {
            ASSERT_EQ (size, sizeof (float));
            ASSERT_EQ (protocol, 0u);
            static_cast<UiHostRecord*> (c)->writes.emplace_back (port, *static_cast<const float*> (buffer));
        },
        &record, &widget, features);
    ASSERT_NE (handle, nullptr);
    const auto* idle = static_cast<const LV2UI_Idle_Interface*> (ui->extension_data (LV2_UI__idleInterface));
    ASSERT_NE (idle, nullptr);
    idle->idle (handle);

    // An edit as the editor makes one (a gesture around a host-notifying change), on the message thread.
    const auto thresholdPort = (uint32_t) host.ports.control (Lv2TestHost::parameterIndex ("threshold"));
    auto* instance = static_cast<lv2::Plugin*> (host.handle);
    auto* threshold = instance->getProcessor().apvts.getParameter ("threshold");
    threshold->beginChangeGesture();
    threshold->setValueNotifyingHost (threshold->convertTo0to1 (-25.0f));
    threshold->setValueNotifyingHost (threshold->convertTo0to1 (-26.0f));
    threshold->endChangeGesture();
    const std::vector<std::pair<uint32_t, float>> expectedWrites { { thresholdPort, -25.0f }, { thresholdPort, -26.0f } };
    const std::vector<std::pair<uint32_t, bool>> expectedTouches { { thresholdPort, true }, { thresholdPort, false } };
    EXPECT_EQ (record.writes, expectedWrites);
    EXPECT_EQ (record.touches, expectedTouches);

    // The host moves a port: the parameter (and so the page) follows at the UI's next idle call,
    // and nothing goes back to the host.
    record.writes.clear();
    host.control ("ratio") = 8.0f;
    juce::AudioBuffer<float> silence (4, 256);
    silence.clear();
    host.run (silence);
    idle->idle (handle);
    EXPECT_FLOAT_EQ (instance->getProcessor().apvts.getRawParameterValue ("ratio")->load(), 8.0f);
    EXPECT_TRUE (record.writes.empty());

    ui->cleanup (handle);
}
