#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
    juce::MemoryBlock save (CompAudioProcessor& p)
    {
        juce::MemoryBlock blob;
        p.getStateInformation (blob);
        return blob;
    }

    juce::String xmlTextOf (const juce::MemoryBlock& blob)
    {
        return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 9);
    }

    juce::MemoryBlock blobFromXml (const juce::String& xml, std::optional<int> lengthOverride = {})
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        const auto utf8 = xml.toUTF8();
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

    float rawValue (CompAudioProcessor& p, const char* id)
    {
        return p.apvts.getRawParameterValue (id)->load();
    }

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
    const uint32_t length =
        (uint32_t) bytes[4] | ((uint32_t) bytes[5] << 8) | ((uint32_t) bytes[6] << 16) | ((uint32_t) bytes[7] << 24);
    EXPECT_EQ (length, blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    const auto text = juce::String::fromUTF8 ((const char*) bytes + 8, (int) length);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>"));
    EXPECT_FALSE (text.containsChar ('\n'));

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getNumAttributes(), 0);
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
    EXPECT_EQ (save (b), blob);
}

TEST (State, OlderRevisionMergesAndKeepsNewerParametersAsTheyAre)
{
    CompAudioProcessor p;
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
    load (p, blobFromXml (xml));

    EXPECT_FLOAT_EQ (rawValue (p, "threshold"), -24.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "ratio"), 8.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "mode"), 2.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "air"), 40.0f);
    EXPECT_FLOAT_EQ (rawValue (p, "feedback"), 1.0f);
    EXPECT_NEAR (rawValue (p, "sidechainHpf"), 120.0f, 0.05f);
    EXPECT_NEAR (rawValue (p, "sidechainBell2Q"), 3.0f, 0.001f);
    EXPECT_FLOAT_EQ (rawValue (p, "autoGain"), 0.0f);
}

TEST (State, UnknownIdsOtherRootsMissingValuesDuplicatesAndBadNumbers)
{
    CompAudioProcessor p;
    auto* ratio = p.apvts.getParameter ("ratio");
    ratio->setValueNotifyingHost (ratio->convertTo0to1 (10.0f));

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

    const auto text = xmlTextOf (save (p));
    EXPECT_FALSE (text.contains ("madeUpId"));
    EXPECT_TRUE (text.contains ("<PARAMS>"));
}

TEST (State, UnusableBlobsChangeNothing)
{
    CompAudioProcessor p;
    auto* threshold = p.apvts.getParameter ("threshold");
    threshold->setValueNotifyingHost (threshold->convertTo0to1 (-7.0f));
    const auto before = save (p);

    const juce::String good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>" + param ("threshold", "-50") + "</PARAMS>";
    auto wrongMagic = blobFromXml (good);
    static_cast<uint8_t*> (wrongMagic.getData())[0] ^= 0xff;
    auto eightBytes = blobFromXml (good);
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
    CompAudioProcessor p;
    const juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PARAMS>" + param ("threshold", "-50") + "</PARAMS>";
    load (p, blobFromXml (xml, 100000));
    EXPECT_FLOAT_EQ (rawValue (p, "threshold"), -50.0f);
}
