/*
 * Tests the processor's saved-state format and how loading treats every kind of bad input. Each
 * test builds blobs by hand through the helpers below, passes them to setStateInformation or
 * applyState, then reads the values back from the parameter tree, the engine settings or a second
 * save. A blob is a four-byte magic, a four-byte length, the XML text, and a zero byte. A blob
 * that cannot be used must leave the state byte for byte as it was. A usable one merges into the
 * current values, with clamping, rounding and defaults standing in for values that are out of
 * range, off a step or not finite.
 */
#include "ProcessorHarness.h"
#include "TestSignals.h"
#include "params/StateText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace
{
    // Returns a fresh block from getStateInformation, so two saves can be compared byte for byte
    // with EXPECT_EQ.
    juce::MemoryBlock save (CompAudioProcessor& p)
    {
        juce::MemoryBlock blob;
        p.getStateInformation (blob);
        return blob;
    }

    // Skips the eight header bytes and drops the trailing zero byte, hence size - 9: a 109-byte
    // blob yields 100 bytes of text.
    juce::String xmlTextOf (const juce::MemoryBlock& blob)
    {
        return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 9);
    }

    // Builds a blob in the same layout the processor writes. lengthOverride changes only the
    // header's length field and still writes the full text, which lets tests claim 0, -5 or 100000
    // bytes against the real body.
    juce::MemoryBlock blobFromXml (const juce::String& xml, std::optional<int> lengthOverride = {})
    {
        juce::MemoryOutputStream out;
        // MemoryOutputStream::writeInt writes little-endian, so these are the same four bytes the
        // layout test reads back as text.
        out.writeInt (0x21324356);
        const auto utf8 = xml.toUTF8();
        // The length counts UTF-8 bytes, not characters, because the header measures bytes.
        const int length = (int) strlen (utf8.getAddress());
        out.writeInt (lengthOverride.value_or (length));
        out.write (utf8.getAddress(), (size_t) length);
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    void load (CompAudioProcessor& p, const juce::MemoryBlock& blob)
    {
        p.setStateInformation (blob.getData(), (int) blob.getSize());
    }

    // Reads the tree's raw value, which is in the parameter's own units (dB, %, item index) rather
    // than the normalised 0..1.
    float rawValue (CompAudioProcessor& p, const char* id)
    {
        return p.apvts.getRawParameterValue (id)->load();
    }

    // The value is inserted unescaped, so tests can pass any text, including non-numbers.
    juce::String param (const char* id, const char* value)
    {
        return juce::String ("<PARAM id=\"") + id + "\" value=\"" + value + "\"/>";
    }
} // namespace

TEST (State, BlobLayoutHeaderXmlAndTerminator)
{
    CompAudioProcessor p;
    const auto blob = save (p);
    const auto* bytes = static_cast<const uint8_t*> (blob.getData());
    ASSERT_GT (blob.getSize(), 9u);
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) bytes, 4), "VC2!");
    // Rebuilds the length field by hand as little-endian, so the test does not depend on the
    // reader it is checking.
    const uint32_t length =
        (uint32_t) bytes[4] | ((uint32_t) bytes[5] << 8) | ((uint32_t) bytes[6] << 16) | ((uint32_t) bytes[7] << 24);
    // The length covers only the XML text: the eight header bytes and the final zero are excluded.
    EXPECT_EQ (length, blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    const auto text = juce::String::fromUTF8 ((const char*) bytes + 8, (int) length);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>"));
    // The saved text must be a single line; a saved newline fails this test.
    EXPECT_FALSE (text.containsChar ('\n'));

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumAttributes(), 0);
    // Each of the 30 parameters is saved as one PARAM child with id first and value second, and
    // the root carries no attributes.
    EXPECT_EQ (xml->getNumChildElements(), 30);
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_EQ (child->getTagName(), "PARAM");
        EXPECT_EQ (child->getAttributeName (0), "id");
        EXPECT_EQ (child->getAttributeName (1), "value");
    }
    EXPECT_EQ (xml->getChildByAttribute ("id", "threshold")->getDoubleAttribute ("value"), -18.0);
}

TEST (State, RoundTripRestoresEveryValueAndSavesTheSameText)
{
    CompAudioProcessor a;
    // setValueNotifyingHost takes a normalised value, so the real value is converted through the
    // parameter's range first.
    auto set = [] (CompAudioProcessor& p, const char* id, float v)
    {
        auto* param = p.apvts.getParameter (id);
        param->setValueNotifyingHost (param->convertTo0to1 (v));
    };
    set (a, "threshold", -31.5f);
    set (a, "mode", 4);
    set (a, "sidechainBell3Q", 2.5f);
    set (a, "autoGain", 1);
    const auto blob = save (a);

    CompAudioProcessor b;
    load (b, blob);
    EXPECT_FLOAT_EQ (rawValue (b, "threshold"), -31.5f);
    EXPECT_FLOAT_EQ (rawValue (b, "mode"), 4.0f);
    EXPECT_FLOAT_EQ (rawValue (b, "sidechainBell3Q"), 2.5f);
    EXPECT_FLOAT_EQ (rawValue (b, "autoGain"), 1.0f);
    // Saving the restored processor must reproduce the first blob exactly, so the written text is
    // fully determined by the parameter values.
    EXPECT_EQ (save (b), blob);
}

TEST (State, OlderRevisionMergesAndKeepsNewerParametersAsTheyAre)
{
    CompAudioProcessor p;
    // These two are set away from their starting values before loading a document that omits them,
    // so the test can tell "kept as they were" apart from "reset".
    auto* hpf = p.apvts.getParameter ("sidechainHpf");
    hpf->setValueNotifyingHost (hpf->convertTo0to1 (120.0f));
    auto* q = p.apvts.getParameter ("sidechainBell2Q");
    q->setValueNotifyingHost (q->convertTo0to1 (3.0f));

    // The first sixteen parameters only, as an early revision saved them.
    juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>";
    xml << param ("inputGain", "3") << param ("threshold", "-24") << param ("ratio", "8") << param ("attack", "1")
        << param ("release", "4") << param ("outputGain", "-2") << param ("mix", "75") << param ("stereoLink", "50")
        << param ("drive", "10") << param ("bypass", "0") << param ("peakTame", "1") << param ("feedback", "1")
        << param ("mode", "2") << param ("pentode", "20") << param ("triode", "30") << param ("air", "40") << "</PARAMS>";
    // Loading merges: only parameters named in the document change.
    load (p, blobFromXml (xml));

    EXPECT_FLOAT_EQ (rawValue (p, "threshold"), -24.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "ratio"), 8.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "mode"), 2.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "air"), 40.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "feedback"), 1.0f);
    // The tolerances allow for the trip through the normalised 0..1 value when the value was set.
    EXPECT_NEAR (rawValue (p, "sidechainHpf"), 120.0f, 0.05f);
    EXPECT_NEAR (rawValue (p, "sidechainBell2Q"), 3.0f, 0.001f);
    // autoGain is neither in the document nor set above, so it keeps the value it started with.
    EXPECT_FLOAT_EQ (rawValue (p, "autoGain"), 0.0f);
}

TEST (State, UnknownIdsOtherRootsMissingValuesDuplicatesAndBadNumbers)
{
    CompAudioProcessor p;
    // ratio is moved to 10 first, so the expectation of 4 below shows the missing value was
    // replaced, not skipped.
    auto* ratio = p.apvts.getParameter ("ratio");
    ratio->setValueNotifyingHost (ratio->convertTo0to1 (10.0f));

    // The root is deliberately not PARAMS: loading still reads its PARAM children.
    juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <SomethingElse>";
    xml << param ("madeUpId", "5") << param ("threshold", "-40") << param ("threshold", "-12") << "<PARAM id=\"ratio\"/>"
        << "<NOTPARAM id=\"mix\" value=\"10\"/>"
        << "<PARAM value=\"1\"/>" << param ("outputGain", "loud") << param ("inputGain", "99") << "</SomethingElse>";
    load (p, blobFromXml (xml));

    EXPECT_FLOAT_EQ (rawValue (p, "threshold"), -12.0f); // the later duplicate wins
    EXPECT_FLOAT_EQ (rawValue (p, "ratio"), 4.0f);       // no value: the default
    EXPECT_FLOAT_EQ (rawValue (p, "mix"), 100.0f);       // not a PARAM: ignored
    EXPECT_FLOAT_EQ (rawValue (p, "outputGain"), 0.0f);  // not a number reads as 0
    EXPECT_FLOAT_EQ (rawValue (p, "inputGain"), 24.0f);  // clamped to the range

    // The save drops the unknown id and writes the standard PARAMS root whatever root was loaded.
    const auto text = xmlTextOf (save (p));
    EXPECT_FALSE (text.contains ("madeUpId"));
    EXPECT_TRUE (text.contains ("<PARAMS>"));
}

TEST (State, UnusableBlobsChangeNothing)
{
    CompAudioProcessor p;
    auto* threshold = p.apvts.getParameter ("threshold");
    threshold->setValueNotifyingHost (threshold->convertTo0to1 (-7.0f));
    // Every failing case below is loaded into the same processor and compared against this one
    // snapshot, so any case that changed a value would also break the later ones.
    const auto before = save (p);

    const juce::String good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>" + param ("threshold", "-50") + "</PARAMS>";
    auto wrongMagic = blobFromXml (good);
    // Flipping every bit of the first byte breaks the magic while leaving the length and text
    // valid.
    static_cast<uint8_t*> (wrongMagic.getData())[0] ^= 0xff;
    auto eightBytes = blobFromXml (good);
    // Keeps just the eight-byte header: a valid magic and length with no text behind them.
    eightBytes.setSize (8);

    const std::vector<std::pair<const char*, juce::MemoryBlock>> cases = {
        { "empty", juce::MemoryBlock() },
        { "eight bytes", eightBytes },
        { "wrong magic", wrongMagic },
        { "zero length", blobFromXml (good, 0) },
        { "negative length", blobFromXml (good, -5) },
        { "malformed xml", blobFromXml ("<PARAMS><PARAM id=\"threshold\" value=\"-50\"") },
        { "not xml", blobFromXml ("hello") },
    };
    for (const auto& [name, blob] : cases)
    {
        SCOPED_TRACE (name);
        load (p, blob);
        EXPECT_EQ (save (p), before);
    }
}

TEST (State, LengthFieldLongerThanTheBlobIsCutToTheBytesPresent)
{
    // The header claims 100000 bytes, far more than the blob holds; the reader uses the bytes
    // present, and the document still applies.
    CompAudioProcessor p;
    const juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>" + param ("threshold", "-50") + "</PARAMS>";
    load (p, blobFromXml (xml, 100000));
    EXPECT_FLOAT_EQ (rawValue (p, "threshold"), -50.0f);
}

namespace
{
    // getDefaultValue is normalised, so it is converted back into the parameter's own units to
    // compare with rawValue.
    float defaultOf (CompAudioProcessor& p, const char* id)
    {
        auto* parameter = p.apvts.getParameter (id);
        return parameter->convertFrom0to1 (parameter->getDefaultValue());
    }

    juce::String paramsDocument (const juce::String& children)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>" + children + "</PARAMS>";
    }
} // namespace

TEST (State, NonFiniteValuesCountAsAbsentAndAreNeverSavedBack)
{
    // The tree reads the text as a float: each of these would become NaN or an infinity.
    const char* const texts[] = { "nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e39", "-1e39" };
    // The ids cover continuous parameters, choices and a toggle.
    const char* const ids[] = { "mix", "drive", "threshold", "ratio", "mode", "attack", "sidechainBell3Type", "bypass" };
    for (const char* text : texts)
    {
        SCOPED_TRACE (text);
        // A fresh harness for each text, so a previous load cannot decide this one's result.
        ProcessorHarness h;
        auto& p = *h.processor;
        // Every parameter away from its default first, so "took the default" cannot be "kept the old value".
        h.set ("mix", 40.0f);
        h.set ("drive", 80.0f);
        h.set ("threshold", -40.0f);
        h.set ("ratio", 12.0f);
        h.set ("mode", 4.0f);
        h.set ("attack", 5.0f);
        h.set ("sidechainBell3Type", 2.0f);
        h.set ("bypass", 1.0f);

        juce::String children;
        for (const char* id : ids)
            children << param (id, text);
        // 1e39 and -1e39 are beyond float's largest finite value (about 3.4e38), so they read as
        // infinities like the named texts.
        load (p, blobFromXml (paramsDocument (children)));

        for (const char* id : ids)
        {
            SCOPED_TRACE (id);
            // Exact equality: a non-finite text must give exactly the default, not something near
            // it.
            EXPECT_EQ (rawValue (p, id), defaultOf (p, id));
        }
        // Lower-cased so that "NaN", "Inf" and similar spellings are all caught by the two checks.
        const auto saved = xmlTextOf (save (p)).toLowerCase();
        EXPECT_FALSE (saved.contains ("nan"));
        EXPECT_FALSE (saved.contains ("inf"));

        // And the audio stays audio.
        h.setLayout (2, 0);
        // Processing after the load checks that no non-finite value reached the engine through
        // some other path and turned the output into NaN or an infinity.
        h.prepare (48000.0, 256);
        juce::AudioBuffer<float> block (2, 256);
        for (int b = 0; b < 8; ++b)
        {
            testsignals::fill (block, b * 256, testsignals::sine (300.0, 48000.0, 0.5f));
            h.processor->processBlock (block, h.midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    ASSERT_TRUE (std::isfinite (block.getSample (ch, i))) << "block " << b << " sample " << i;
        }
    }
}

TEST (State, ChoiceValuesLandOnAnItemOrTheDefault)
{
    struct Case
    {
        const char* id;
        const char* text;
        // Item index in the parameter's own units; the engine field read below must hold the same
        // integer.
        float expected;
    };
    // Choices are ranges 0 .. items - 1 with a step of 1: the tree clamps and rounds to the nearest item.
    const Case cases[] = {
        { "mode", "3", 3.0f },
        { "mode", "5", 5.0f },
        { "mode", "6", 5.0f },
        { "mode", "99", 5.0f },
        { "mode", "-2", 0.0f },
        { "mode", "2.4", 2.0f },
        { "mode", "2.6", 3.0f },
        { "mode", "nan", 0.0f },
        { "attack", "inf", 2.0f },
        { "release", "-inf", 2.0f },
        { "release", "1e30", 5.0f },
        { "sidechainBell3Type", "7", 2.0f },
        { "sidechainBell3Type", "nan", 0.0f },
        { "sidechainSource", "1", 1.0f },
        { "sidechainSource", "3", 1.0f },
    };
    // mode is set to 1, attack to 4, release to 0 and sidechainBell3Type to 1, all values that
    // differ from what the non-finite cases expect. A default of 0 or 2 therefore cannot be
    // mistaken for a kept value. For example, "nan" on mode must give 0, not the 1 set here.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " = " + c.text);
        ProcessorHarness h;
        h.set ("mode", 1.0f);
        h.set ("attack", 4.0f);
        h.set ("release", 0.0f);
        h.set ("sidechainBell3Type", 1.0f);
        // Only one PARAM is loaded each time, so the other parameters keep the values set above.
        load (*h.processor, blobFromXml (paramsDocument (param (c.id, c.text))));
        const float value = rawValue (*h.processor, c.id);
        EXPECT_EQ (value, c.expected);

        // What the engine makes of it is the same item.
        h.processor->pullSettings();
        const auto& s = h.processor->engine.settings;
        const juce::String id (c.id);
        // sidechainSource has no index field; its item 1 corresponds to externalSidechain being
        // true.
        const int engineIndex = id == "mode" ? s.mode
            : id == "attack"                 ? s.attackIndex
            : id == "release"                ? s.releaseIndex
            : id == "sidechainBell3Type"     ? s.scBell3Type
                                             : (s.externalSidechain ? 1 : 0);
        EXPECT_EQ (engineIndex, (int) c.expected);
    }
}

TEST (State, NestingBeyondTheBoundIsRefusedBeforeParsing)
{
    // 3 levels of nesting inside PARAM (5 in all) load; a blob nesting deeper changes nothing.
    auto nested = [] (int levels)
    {
        juce::String open, close;
        for (int i = 0; i < levels - 2; ++i)
        {
            open << "<n>";
            close = "</n>" + close;
        }
        return paramsDocument ("<PARAM id=\"threshold\" value=\"-50\">" + open + close + "</PARAM>");
    };

    {
        CompAudioProcessor p;
        // Exactly at the bound the blob must still load, so the limit is inclusive.
        const auto blob = blobFromXml (nested (StateText::maxDepth));
        EXPECT_TRUE (p.applyState (blob.getData(), (int) blob.getSize()));
        EXPECT_EQ (rawValue (p, "threshold"), -50.0f);
    }

    const auto deep = [] (int levels)
    {
        juce::String text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS><PARAM id=\"threshold\" value=\"-50\"/>";
        // Each level adds "<a>" and "</a>", 7 bytes in all, so 8 per level plus room for the rest
        // avoids repeated regrowth at 50000 levels.
        text.preallocateBytes ((size_t) levels * 8 + 200);
        for (int i = 0; i < levels; ++i)
            text << "<a>";
        for (int i = 0; i < levels; ++i)
            text << "</a>";
        return text + "</PARAMS>";
    };

    const std::pair<const char*, juce::String> cases[] = {
        { "one level over", nested (StateText::maxDepth + 1) },
        { "6000 levels", deep (6000) },
        { "50000 levels, unclosed", deep (50000).upToFirstOccurrenceOf ("</a>", false, false) },
        // An entity can splice elements in where no scan of the text sees them.
        { "entity",
          "<?xml version=\"1.0\"?><!DOCTYPE PARAMS [<!ENTITY e \"<PARAM id='threshold' value='-50'/>\">]>"
          "<PARAMS>&e;</PARAMS>" },
        // Text that looks like tags inside an attribute hides nothing: the nesting after it still counts.
        { "closing marks in an attribute",
          "<PARAMS x=\"/></a></a>\"><PARAM id=\"threshold\" value=\"-50\"><a><a><a><a><a><a><a></a></a></a></a></a></a></a>"
          "</PARAM></PARAMS>" },
    };

    for (const auto& [name, xml] : cases)
    {
        SCOPED_TRACE (name);
        CompAudioProcessor p;
        auto* threshold = p.apvts.getParameter ("threshold");
        threshold->setValueNotifyingHost (threshold->convertTo0to1 (-7.0f));
        const auto before = save (p);

        // Hosts often load state on threads with small stacks; the refusal must not need a deep one.
        const auto blob = blobFromXml (xml);
        // Starts as true, so a job that never ran fails the EXPECT_FALSE below instead of passing.
        bool applied = true;
        struct SmallStackLoader : juce::Thread
        {
            std::function<void()> job;
            // A 256 KiB stack: refusing the deep cases has to fit within it.
            SmallStackLoader() : juce::Thread ("state loader", 256 * 1024) {}
            void run() override { job(); }
        } loader;
        loader.job = [&] { applied = p.applyState (blob.getData(), (int) blob.getSize()); };
        loader.startThread();
        // Waits up to 20 seconds; a load that hangs fails here instead of stalling the suite. The
        // thread has exited before the loader leaves scope.
        ASSERT_TRUE (loader.waitForThreadToExit (20000));

        EXPECT_FALSE (applied);
        EXPECT_EQ (save (p), before);
    }
}

TEST (State, NestingScanFollowsTheReadersGrammar)
{
    struct Case
    {
        const char* text;
        // The number of element levels allowed, counting the document element as level 1:
        // "<a><b/></a>" needs 2.
        int maxLevels;
        bool accepted;
    };
    const Case cases[] = {
        { "<a/>", 1, true },
        { "<a></a>", 1, true },
        { "<a><b/></a>", 1, false },
        { "<a><b/></a>", 2, true },
        { "<?xml version=\"1.0\"?> <!-- <x><x><x> --> <a><b c='1' d = \"2\"/></a>", 2, true },
        { "<a><![CDATA[<x><x><x>]]><b/></a>", 2, true },
        { "<a t=\"<x><x>\"><b/></a>", 2, true },
        { "<a t='&lt;&amp;&#60;&#x3c;'><b/></a>", 2, true },
        { "<a>&lt;b&gt;</a>", 1, true },
        { "<a x=\"/>\"><b><c/></b></a>", 2, false }, // the quoted "/>" closes nothing
        { "<a x=\"/>\"><b><c/></b></a>", 3, true },
        { "<a><b></b><b><c/></b></a>", 2, false },
        { "<a></a><b><c><d/></c></b>", 1, true }, // the reader stops after the document element
        { "<a><b>", 5, false },                   // unterminated
        { "<a x=\"1></a>", 5, false },            // unterminated quote
        { "<a x=1/>", 5, false },                 // unquoted attribute: not followed, refused
        { "<a>&custom;</a>", 5, false },          // an entity only a document type could define
        { "<a t=\"&custom;\"/>", 5, false },
        { "<!DOCTYPE a><a/>", 5, false },
        { "<a><!-- unterminated </a>", 5, false },
        { "< a/>", 5, false },
        { "", 5, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.text) + " within " + juce::String (c.maxLevels));
        EXPECT_EQ (StateText::nestsWithin (juce::String (c.text), c.maxLevels), c.accepted);
    }
}

TEST (State, EngineNeverSeesANonFiniteRawValue)
{
    // Whatever path wrote it (a host, a state, a page), a NaN or an infinity in the tree's raw values
    // becomes the parameter's default in the settings record.
    const float poisons[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity() };
    for (const float poison : poisons)
    {
        SCOPED_TRACE (poison);
        ProcessorHarness h;
        ASSERT_TRUE (h.setLayout (2, 2));
        h.prepare (48000.0, 128);
        // The raw atomics are written directly, bypassing the parameters' range clamping, so every
        // parameter in turn carries the bad value into pullSettings.
        for (auto* base : h.processor->getParameters())
        {
            auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (base);
            ASSERT_NE (parameter, nullptr);
            h.processor->apvts.getRawParameterValue (parameter->getParameterID())->store (poison);
        }
        h.processor->pullSettings();

        const auto& s = h.processor->engine.settings;
        // A default-constructed settings record is the reference, so each parameter's default has
        // to equal the record's default field.
        const dsp::CompressorSettings defaults;
        EXPECT_EQ (s.mode, defaults.mode);
        EXPECT_EQ (s.attackIndex, defaults.attackIndex);
        EXPECT_EQ (s.releaseIndex, defaults.releaseIndex);
        EXPECT_EQ (s.scBell3Type, defaults.scBell3Type);
        EXPECT_EQ (s.bypass, defaults.bypass);
        EXPECT_EQ (s.autoGain, defaults.autoGain);
        EXPECT_EQ (s.peakTame, defaults.peakTame);
        EXPECT_EQ (s.feedback, defaults.feedback);
        EXPECT_EQ (s.externalSidechain, defaults.externalSidechain);
        const std::pair<double, double> reals[] = {
            { s.inputGainDb, defaults.inputGainDb },
            { s.outputGainDb, defaults.outputGainDb },
            { s.thresholdDb, defaults.thresholdDb },
            { s.ratio, defaults.ratio },
            { s.mix, defaults.mix },
            { s.stereoLink, defaults.stereoLink },
            { s.drive, defaults.drive },
            { s.pentode, defaults.pentode },
            { s.triode, defaults.triode },
            { s.air, defaults.air },
            { s.scHpfHz, defaults.scHpfHz },
            { s.scBellFreqHz, defaults.scBellFreqHz },
            { s.scBellGainDb, defaults.scBellGainDb },
            { s.scBell2FreqHz, defaults.scBell2FreqHz },
            { s.scBell2GainDb, defaults.scBell2GainDb },
            { s.scLpfHz, defaults.scLpfHz },
            { s.scBell3FreqHz, defaults.scBell3FreqHz },
            { s.scBell3GainDb, defaults.scBell3GainDb },
            { s.scBellQ, defaults.scBellQ },
            { s.scBell2Q, defaults.scBell2Q },
            { s.scBell3Q, defaults.scBell3Q },
        };
        for (size_t i = 0; i < std::size (reals); ++i)
            EXPECT_NEAR (reals[i].first, reals[i].second, 1.0e-6) << "field " << i; // drive: float 30 % x 0.01

        // Four channels to match the two-and-two layout set above; only the first two are checked
        // for finite output.
        juce::AudioBuffer<float> block (4, 128);
        for (int b = 0; b < 4; ++b)
        {
            testsignals::fill (block, b * 128, testsignals::sine (500.0, 48000.0, 0.5f));
            h.processor->processBlock (block, h.midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 128; ++i)
                    ASSERT_TRUE (std::isfinite (block.getSample (ch, i)));
        }
    }
}

TEST (State, ValuesOutOfRangeOrOffStepAreSavedAsTheParametersHoldThem)
{
    // Loading and saving again gives the same text as setting the values the parameters ended up with.
    CompAudioProcessor loaded;
    // Each value is off its parameter's range or step: threshold 1e3 is above the range, attack
    // 2.6 sits between items, mix -20 is below zero, bypass 0.7 sits between off and on, and ratio
    // 4.004 is off its 0.01 step.
    load (loaded,
          blobFromXml (paramsDocument (param ("threshold", "1e3") + param ("attack", "2.6") + param ("mix", "-20")
                                       + param ("bypass", "0.7") + param ("ratio", "4.004"))));

    // The expected processor is given the values the loaded one should end with: clamped to the
    // range ends, rounded to the nearest item or step.
    ProcessorHarness expected;
    expected.set ("threshold", 0.0f);
    expected.set ("attack", 3.0f);
    expected.set ("mix", 0.0f);
    expected.set ("bypass", 1.0f);
    expected.set ("ratio", 4.0f); // the ratio's step is 0.01

    EXPECT_EQ (rawValue (loaded, "threshold"), 0.0f);
    EXPECT_EQ (rawValue (loaded, "attack"), 3.0f);
    EXPECT_EQ (rawValue (loaded, "bypass"), 1.0f);
    // mix is checked only through the text. Equal text means every saved value matches, including
    // the ones not read back above.
    EXPECT_EQ (xmlTextOf (save (loaded)), xmlTextOf (save (*expected.processor)));
}
