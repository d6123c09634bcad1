/*
 * Exercises the helper protocol from both sides: 4-byte big-endian length-prefixed framing, a
 * streaming FrameDecoder that rebuilds frames from arbitrary chunks and skips oversized ones, and
 * a strict JSON reader and writer. Helper messages are parsed into typed HelperMessage values, and
 * anything malformed or missing a required field becomes an empty optional. The outgoing builders
 * (open, emit, load, close, resource replies) are checked by parsing their output back with the
 * same reader. Resource replies carry standard base64 and an optional content key. Further tests
 * pin down exactly which numbers and UTF-8 byte sequences the reader accepts.
 */
#include <gtest/gtest.h>

#include "webview/WebViewProtocol.h"

#include <cmath>
#include <limits>

using namespace webview;

namespace
{
    // Feeds the stream in pieces of at most chunk bytes, with the last piece possibly shorter, and
    // collects every frame the decoder hands back. chunk must be above zero, or i never advances.
    std::vector<std::string> decodeAll (protocol::FrameDecoder& decoder, const std::string& bytes, std::size_t chunk)
    {
        std::vector<std::string> frames;

        for (std::size_t i = 0; i < bytes.size(); i += chunk)
            decoder.feed (bytes.data() + i, std::min (chunk, bytes.size() - i),
                          [&] (std::string&& f) { frames.push_back (std::move (f)); });

        return frames;
    }

    // Lets the cases below pass a std::string, including ones with an embedded NUL, since the size
    // is passed explicitly rather than found by scanning.
    std::optional<protocol::HelperMessage> parse (const std::string& text)
    {
        return protocol::parseHelperMessage (text.data(), text.size());
    }
} // namespace

// Worked values: 300 is 0x12C, giving bytes 0,0,1,0x2c; 70000 is 0x11170, giving 0,1,0x11,0x70,
// which needs the third byte and so checks that no 16-bit length is assumed.
TEST (WebViewProtocol, FrameHeaderIsBigEndianByteLength)
{
    struct Case
    {
        std::size_t length;
        unsigned char expected[4];
    };

    const Case cases[] = {
        { 0, { 0, 0, 0, 0 } }, { 5, { 0, 0, 0, 5 } }, { 300, { 0, 0, 1, 0x2c } }, { 70000, { 0, 1, 0x11, 0x70 } }
    };

    for (const auto& c : cases)
    {
        const std::string body (c.length, 'x');
        const auto frame = protocol::encodeFrame (body);

        // The frame is the body unchanged behind exactly four header bytes, even for an empty
        // body.
        ASSERT_EQ (frame.size(), c.length + 4);

        // Bytes are read as unsigned char so that the comparison does not depend on whether char
        // is signed.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ (static_cast<unsigned char> (frame[(size_t) i]), c.expected[i]) << "length " << c.length << " byte " << i;

        EXPECT_EQ (frame.substr (4), body);
    }
}

TEST (WebViewProtocol, DecoderReassemblesFramesWhateverTheChunking)
{
    // The empty message checks that a zero-length frame is still delivered, and the 70000-byte one
    // spans many chunks and needs a three-byte length.
    const std::vector<std::string> messages { "{\"a\":1}", "", std::string (70000, 'q'), "{\"b\":[1,2,3]}" };
    std::string stream;

    for (const auto& m : messages)
        stream += protocol::encodeFrame (m);

    // A chunk of 1 splits every header byte by byte, 3 keeps headers straddling feeds, 4 matches
    // the header size, and the whole stream tests a single feed holding several frames.
    for (std::size_t chunk : { (std::size_t) 1, (std::size_t) 3, (std::size_t) 4, (std::size_t) 4096, stream.size() })
    {
        protocol::FrameDecoder decoder;
        EXPECT_EQ (decodeAll (decoder, stream, chunk), messages) << "chunk " << chunk;
    }
}

TEST (WebViewProtocol, OversizedFramesAreSkippedAndTheStreamStaysInStep)
{
    // A 16-byte limit: the 100-byte frame is skipped unread, its neighbours arrive intact.
    const auto stream = protocol::encodeFrame ("{\"n\":1}") + protocol::encodeFrame (std::string (100, '{'))
        + protocol::encodeFrame ("{\"n\":2}");

    for (std::size_t chunk : { (std::size_t) 1, (std::size_t) 7, stream.size() })
    {
        // Each frame is 7 bytes, under the 16-byte limit, while the 100-byte middle frame is over
        // it. The decoder must drop those 100 body bytes across feeds so that the next header is
        // read at the right offset.
        protocol::FrameDecoder decoder (16);
        const auto frames = decodeAll (decoder, stream, chunk);

        EXPECT_EQ (frames, (std::vector<std::string> { "{\"n\":1}", "{\"n\":2}" })) << "chunk " << chunk;
        // One skipped frame gives a count of one, whatever the chunk size.
        EXPECT_EQ (decoder.getOversizedFrameCount(), 1u);
    }

    // The real limit is 64 MiB: a header announcing one byte more is dropped.
    protocol::FrameDecoder decoder;
    const auto limit = protocol::kMaxMessageBytes + 1;
    // The length is written big-endian by hand, most significant byte first, matching what
    // encodeFrame produces.
    const char header[4] = { (char) ((limit >> 24) & 0xff), (char) ((limit >> 16) & 0xff), (char) ((limit >> 8) & 0xff),
                             (char) (limit & 0xff) };
    int delivered = 0;
    // Only the header is fed, so the frame is counted as oversized as soon as its length is known,
    // before any body bytes arrive, and nothing is delivered.
    decoder.feed (header, 4, [&] (std::string&&) { ++delivered; });
    EXPECT_EQ (decoder.getOversizedFrameCount(), 1u);
    EXPECT_EQ (delivered, 0);
}

TEST (WebViewProtocol, ValidHelperMessagesAreRead)
{
    auto ready = parse ("{\"type\":\"ready\",\"view\":3,\"windowId\":2097166}");
    ASSERT_TRUE (ready.has_value());
    EXPECT_EQ (ready->type, protocol::HelperMessage::Type::ready);
    EXPECT_EQ (ready->view, 3u);
    EXPECT_EQ (ready->windowId, 2097166u);
    // pageKept is false when the field is absent and true only when it is sent.
    EXPECT_FALSE (ready->pageKept);
    const auto kept = parse ("{\"type\":\"ready\",\"view\":4,\"windowId\":9,\"pageKept\":true}");
    ASSERT_TRUE (kept.has_value());
    EXPECT_TRUE (kept->pageKept);

    // Leading and trailing whitespace around the object is allowed. The escapes include a
    // surrogate pair, which must combine into one four-byte UTF-8 character rather than two
    // separate code units.
    auto event =
        parse (" {\"type\":\"event\",\"view\":1,\"eventId\":\"paramChange\",\"payload\":{\"id\":\"threshold\",\"value\":-12.5,"
               "\"s\":\"\\u00e9\\ud83d\\ude00\"}} ");
    ASSERT_TRUE (event.has_value());
    EXPECT_EQ (event->type, protocol::HelperMessage::Type::event);
    EXPECT_EQ (event->eventId, "paramChange");
    EXPECT_EQ (event->payload["id"].toString(), "threshold");
    // Negative fractional numbers inside a nested payload object come back as doubles.
    EXPECT_DOUBLE_EQ ((double) event->payload["value"], -12.5);
    EXPECT_EQ (event->payload["s"].toString(), juce::String::fromUTF8 ("\xc3\xa9\xf0\x9f\x98\x80"));

    auto request = parse ("{\"type\":\"resourceRequest\",\"view\":2,\"requestId\":7,\"path\":\"/index.html\"}");
    ASSERT_TRUE (request.has_value());
    EXPECT_EQ (request->type, protocol::HelperMessage::Type::resourceRequest);
    EXPECT_EQ (request->requestId, 7);
    EXPECT_EQ (request->view, 2u);
    EXPECT_EQ (request->path, "/index.html");

    // The view is 2^53-1, the largest integer a double holds exactly, so the view id must survive
    // the reader unchanged. An event with no payload gets a void payload rather than being
    // refused.
    auto event2 = parse ("{\"type\":\"event\",\"view\":9007199254740991,\"eventId\":\"webReady\"}");
    ASSERT_TRUE (event2.has_value());
    EXPECT_TRUE (event2->payload.isVoid());
    EXPECT_EQ (event2->view, 9007199254740991u);

    // Only the helper's own error names no view: it cannot show anything at all.
    auto error = parse ("{\"type\":\"error\",\"message\":\"no X11 display\"}");
    ASSERT_TRUE (error.has_value());
    EXPECT_EQ (error->type, protocol::HelperMessage::Type::error);
    // A view of 0 stands for no view, which ready, event and resource messages are refused for.
    EXPECT_EQ (error->view, 0u);
    EXPECT_EQ (error->text, "no X11 display");
}

TEST (WebViewProtocol, MalformedOrUnexpectedMessagesAreDropped)
{
    // The first group breaks JSON syntax and the second breaks the message schema. In the schema
    // group, windowId and view must be positive integers given as numbers, and eventId must be a
    // non-empty string. requestId must be a non-negative integer number and path must be present.
    const std::string cases[] = {
        "",
        "not json",
        "{\"type\":\"ready\",\"view\":1,\"windowId\":5",                           // unterminated
        "{\"type\":\"ready\",\"view\":1,\"windowId\":5} trailing",                 // text after the object
        "{\"type\":\"ready\",\"view\":1,\"windowId\":5}{}",                        // two documents
        "{'type':'ready','view':1,'windowId':5}",                                  // single quotes
        "{\"type\":\"event\",\"view\":1,\"eventId\":\"a\\a\"}",                    // not a JSON escape
        "{\"type\":\"event\",\"view\":1,\"eventId\":\"a\",\"payload\":undefined}", // not a JSON value
        "{\"type\":\"event\",\"view\":1,\"eventId\":\"a\",\"payload\":01}",        // leading zero
        "{\"type\":\"event\",\"view\":1,\"eventId\":\"a\",}",                      // trailing comma
        "[{\"type\":\"ready\",\"view\":1,\"windowId\":5}]",                        // not an object
        "\"ready\"",
        "{\"view\":1,\"windowId\":5}",   // no type
        "{\"type\":\"launchMissiles\"}", // unknown type
        "{\"type\":7}",
        "{\"type\":\"ready\"}",
        "{\"type\":\"ready\",\"view\":1,\"windowId\":0}",
        "{\"type\":\"ready\",\"view\":1,\"windowId\":-3}",
        "{\"type\":\"ready\",\"view\":1,\"windowId\":1.5}",
        "{\"type\":\"ready\",\"view\":1,\"windowId\":\"12\"}",
        "{\"type\":\"event\",\"view\":1,\"payload\":{}}", // no eventId
        "{\"type\":\"event\",\"view\":1,\"eventId\":\"\"}",
        "{\"type\":\"event\",\"view\":1,\"eventId\":12}",
        "{\"type\":\"resourceRequest\",\"view\":1,\"requestId\":1}", // no path
        "{\"type\":\"resourceRequest\",\"view\":1,\"requestId\":-1,\"path\":\"/\"}",
        "{\"type\":\"resourceRequest\",\"view\":1,\"requestId\":\"1\",\"path\":\"/\"}",
        std::string ("{\"type\":\"event\",\"view\":1,\"eventId\":\"a\xff\"}"),              // invalid UTF-8
        std::string ("{\"type\":\"event\",\"view\":1,\"eventId\":\"a\"}\0", 40),            // embedded NUL
        "{\"type\":\"event\",\"view\":1,\"eventId\":\"a\",\"payload\":\"x\\ud800y\"}",      // a lone surrogate escape
        "{\"type\":\"event\",\"view\":1,\"eventId\":\"a\",\"payload\":\"\\udc00\\ud800\"}", // a pair in the wrong order
        "{\"type\":\"ready\",\"windowId\":5}",                                              // no view
        "{\"type\":\"ready\",\"view\":0,\"windowId\":5}",
        "{\"type\":\"event\",\"view\":-1,\"eventId\":\"a\"}",
        "{\"type\":\"event\",\"view\":\"1\",\"eventId\":\"a\"}",
        "{\"type\":\"crashed\"}",
    };

    // The text is streamed after the assertion so that a failing case names itself.
    for (const auto& text : cases)
        EXPECT_FALSE (parse (text).has_value()) << text;

    // Depth is bounded, so hostile nesting is refused rather than recursed into.
    const std::string deep =
        "{\"type\":\"event\",\"eventId\":\"a\",\"payload\":" + std::string (5000, '[') + std::string (5000, ']') + "}";
    EXPECT_FALSE (parse (deep).has_value());

    // Builds levels opening brackets followed by as many closing ones, so the length is twice the
    // depth: 1024 bytes for 512 and 1026 for 513.
    const auto nested = [] (int levels)
    { return std::string ((std::size_t) levels, '[') + std::string ((std::size_t) levels, ']'); };
    // The depth limit is inclusive: 512 levels of nesting parse, and one more is refused.
    EXPECT_TRUE (protocol::parseJson (nested (512).data(), 1024).has_value());
    EXPECT_FALSE (protocol::parseJson (nested (513).data(), 1026).has_value());
}

TEST (WebViewProtocol, JsonWriterIsStrict)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    // NaN and infinity have no JSON form, so the writer must emit null for them rather than an
    // unreadable token.
    object->setProperty ("nan", std::numeric_limits<double>::quiet_NaN());
    object->setProperty ("inf", std::numeric_limits<double>::infinity());
    object->setProperty ("half", 0.5);
    object->setProperty ("big", (juce::int64) 1 << 40);
    // Covers each kind of string escape: a quote, a backslash, a newline, a control byte, the line
    // separator U+2028 and a closing script tag.
    object->setProperty ("text",
                         juce::String::fromUTF8 ("a\"b\\c\nd\x07"
                                                 "e\xe2\x80\xa8"
                                                 "f</script>"));
    object->setProperty ("nothing", juce::var());
    object->setProperty ("undef", juce::var::undefined());
    object->setProperty ("list", juce::Array<juce::var> { 1, true, "x" });

    const auto json = protocol::toJson (juce::var (object.get()));

    EXPECT_EQ (json,
               "{\"nan\":null,\"inf\":null,\"half\":0.5,\"big\":1099511627776,"
               "\"text\":\"a\\\"b\\\\c\\nd\\u0007e\\u2028f</script>\",\"nothing\":null,\"undef\":null,"
               "\"list\":[1,true,\"x\"]}");

    // The reader must take back the writer's own escapes, giving the same string and the exact
    // 64-bit integer.
    const auto back = protocol::parseJson (json.data(), json.size());
    ASSERT_TRUE (back.has_value());
    EXPECT_EQ ((*back)["text"].toString(), object->getProperty ("text").toString());
    EXPECT_EQ ((juce::int64) (*back)["big"], (juce::int64) 1 << 40);
}

TEST (WebViewProtocol, OutgoingMessagesCarryTheirFields)
{
    // The arguments are the view, the native-integration flag and the user scripts, and the
    // background colour is left out. The second script contains a quote and a closing script tag,
    // which must come back byte for byte.
    const auto init = protocol::makeOpenMessage (4, true, { "window.a = 1;", "window.b = \"</script>\";" });
    const auto initVar = protocol::parseJson (init.data(), init.size());
    ASSERT_TRUE (initVar.has_value());
    EXPECT_EQ ((*initVar)["type"].toString(), "open");
    EXPECT_EQ ((int) (*initVar)["view"], 4);
    EXPECT_TRUE ((bool) (*initVar)["nativeIntegration"]);
    ASSERT_EQ ((*initVar)["userScripts"].size(), 2);
    EXPECT_EQ ((*initVar)["userScripts"][1].toString(), "window.b = \"</script>\";");
    // A missing property reads back as an empty string, so the see-through case below expects
    // juce::String() when no background is sent.
    EXPECT_FALSE (initVar->hasProperty ("background")) << "no ground asked for, none sent";

    // The page's ground reaches the helper as a CSS colour; a see-through one is not sent.
    for (const auto& [colour, expected] : { std::pair { juce::Colour (0xfff3efe3), juce::String ("#f3efe3") },
                                            std::pair { juce::Colour (0xff000000), juce::String ("#000000") },
                                            std::pair { juce::Colour (0x80f3efe3), juce::String() } })
    {
        const auto withGround = protocol::makeOpenMessage (1, true, {}, colour);
        const auto parsed = protocol::parseJson (withGround.data(), withGround.size());
        ASSERT_TRUE (parsed.has_value());
        EXPECT_EQ ((*parsed)["background"].toString(), expected) << withGround;
    }

    const auto emit = protocol::makeEmitMessage (2, "nativeMeters", juce::Array<juce::var> { 1.5, -2 });
    // Fields come out in a fixed order, and the payload array keeps 1.5 fractional and -2 as an
    // integer.
    EXPECT_EQ (emit, "{\"type\":\"emit\",\"view\":2,\"eventId\":\"nativeMeters\",\"payload\":[1.5,-2]}");

    EXPECT_EQ (protocol::makeLoadMessage (1, "juce://juce.backend/"),
               "{\"type\":\"load\",\"view\":1,\"url\":\"juce://juce.backend/\"}");
    EXPECT_EQ (protocol::makeCloseMessage (12), "{\"type\":\"close\",\"view\":12}");
}

TEST (WebViewProtocol, ResourceRepliesUseStandardBase64)
{
    struct Case
    {
        std::string bytes, base64;
    };

    // RFC 4648 test vectors, plus bytes that differ between standard and URL-safe alphabets.
    const Case cases[] = { { "", "" },        { "f", "Zg==" },          { "fo", "Zm8=" },
                           { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" }, { "\xfb\xff\xbf", "+/+/" } };

    for (const auto& c : cases)
    {
        Resource resource;
        resource.mimeType = "text/html";

        // Each char is converted to std::byte as it stands, so the high bytes in the last case
        // keep their bit patterns.
        for (auto ch : c.bytes)
            resource.data.push_back (static_cast<std::byte> (ch));

        const auto reply = protocol::makeResourceReply (5, 42, resource);
        const auto parsed = protocol::parseJson (reply.data(), reply.size());
        ASSERT_TRUE (parsed.has_value());
        EXPECT_EQ ((*parsed)["type"].toString(), "resource");
        EXPECT_EQ ((juce::int64) (*parsed)["requestId"], 42);
        EXPECT_EQ ((int) (*parsed)["view"], 5);
        EXPECT_TRUE ((bool) (*parsed)["found"]);
        EXPECT_EQ ((*parsed)["mimeType"].toString(), "text/html");
        EXPECT_EQ ((*parsed)["data"].toString().toStdString(), c.base64);
    }

    // Without a resource the reply still has type, view and request id, but found is false and no
    // data field is sent.
    const auto missing = protocol::makeResourceReply (5, 3, std::nullopt);
    const auto parsed = protocol::parseJson (missing.data(), missing.size());
    ASSERT_TRUE (parsed.has_value());
    EXPECT_FALSE ((bool) (*parsed)["found"]);
    EXPECT_FALSE (parsed->hasProperty ("data"));

    // Keyed: the bytes go with the key the first time, the key alone after that.
    Resource page;
    page.mimeType = "text/html";
    page.data = { std::byte { 'h' }, std::byte { 'i' } };
    const auto key = protocol::resourceKey (page);
    // The last argument says whether the key was sent before. When it is false the reply carries
    // both key and data. When it is true it carries the key alone and still reports found, so the
    // receiver has to use the bytes it already holds for that key.
    const auto first = protocol::makeResourceReply (1, 8, page, key, false);
    const auto again = protocol::makeResourceReply (2, 9, page, key, true);
    const auto firstVar = protocol::parseJson (first.data(), first.size());
    const auto againVar = protocol::parseJson (again.data(), again.size());
    ASSERT_TRUE (firstVar.has_value() && againVar.has_value());
    EXPECT_EQ ((*firstVar)["key"].toString().toStdString(), key);
    EXPECT_EQ ((*firstVar)["data"].toString(), "aGk=");
    EXPECT_EQ ((*againVar)["key"].toString().toStdString(), key);
    EXPECT_FALSE (againVar->hasProperty ("data"));
    EXPECT_TRUE ((bool) (*againVar)["found"]);

    // The key follows the contents and the type.
    auto other = page;
    other.data.back() = std::byte { 'o' };
    EXPECT_NE (protocol::resourceKey (other), key);
    other = page;
    other.mimeType = "text/plain";
    EXPECT_NE (protocol::resourceKey (other), key);
}

TEST (WebViewProtocol, NumbersAreReadWhileADoubleHoldsThem)
{
    // Integers past the 64-bit range are still taken as doubles, and exponents may carry leading
    // zeros. An underflow to zero is accepted, while an overflow past a double's range is refused,
    // even when it is reached through a long zero-padded exponent. The last group breaks JSON
    // number syntax.
    const std::pair<std::string, std::optional<double>> cases[] = {
        { "[123456789012345678]", 123456789012345678.0 },
        { "[-123456789012345678]", -123456789012345678.0 },
        { "[9223372036854775807]", 9223372036854775807.0 },
        { "[18446744073709551615]", 18446744073709551615.0 },
        { "[88888888888888888888]", 88888888888888888888.0 },
        { "[-88888888888888888888.5]", -88888888888888888888.5 },
        { "[1.5e300]", 1.5e300 },
        { "[2.5e0002]", 250.0 },
        { "[1e-0000000000000000003]", 0.001 },
        { "[1e-400]", 0.0 },
        { "[1e99999]", std::nullopt }, // past a double's range
        { "[-1.8e308]", std::nullopt },
        { "[0.5e00000800000000]", std::nullopt },
        { "[1e]", std::nullopt },
        { "[1e+]", std::nullopt },
        { "[.5]", std::nullopt },
        { "[+1]", std::nullopt },
        { "[0x10]", std::nullopt },
        { "[NaN]", std::nullopt },
        { "[Infinity]", std::nullopt },
    };
    for (const auto& [json, expected] : cases)
    {
        SCOPED_TRACE (json);
        const auto parsed = protocol::parseJson (json.data(), json.size());
        ASSERT_EQ (parsed.has_value(), expected.has_value());
        if (expected.has_value())
            EXPECT_EQ ((double) (*parsed)[0], *expected);
    }

    // Integers keep every digit up to 64 bits.
    const std::string big = "[-9223372036854775808,4294967296,-7]";
    const auto parsed = protocol::parseJson (big.data(), big.size());
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ ((juce::int64) (*parsed)[0], std::numeric_limits<juce::int64>::min());
    EXPECT_EQ ((juce::int64) (*parsed)[1], (juce::int64) 1 << 32);
    EXPECT_EQ ((int) (*parsed)[2], -7);
}

TEST (WebViewProtocol, OnlyStrictUtf8IsRead)
{
    // An overlong form would decode to a quote or a bracket that the structure check never saw.
    const std::pair<std::string, bool> cases[] = {
        { "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\x9b\"]", true }, // e acute, euro sign, a U+1F39B
        { "[\"\xc0\xa2,1]", false },                            // overlong quote
        { "[\"\xe0\x80\xa2\"]", false },                        // overlong, three bytes
        { "[\"\xf0\x80\x80\xa2\"]", false },                    // overlong, four bytes
        { "[\"\xed\xa0\x80\"]", false },                        // a surrogate
        { "[\"\xf4\x90\x80\x80\"]", false },                    // past U+10FFFF
        { "[\"\xc3\"]", false },                                // cut short
    };
    for (const auto& [json, valid] : cases)
    {
        // The raw bytes are traced as hex because they would not print readably.
        SCOPED_TRACE (juce::String::toHexString (json.data(), (int) json.size()));
        EXPECT_EQ (protocol::parseJson (json.data(), json.size()).has_value(), valid);
    }
}

TEST (WebViewProtocol, WrittenNumbersAlwaysReadBack)
{
    // Whatever the writer produces, the reader takes back as the same number.
    const juce::var values[] = { 6666666666666661888.0,
                                 -1.0e18,
                                 1.0e300,
                                 999999999999999999.0,
                                 juce::var ((juce::int64) 999'999'999'999'999'999),
                                 juce::var (std::numeric_limits<juce::int64>::max()),
                                 juce::var (std::numeric_limits<juce::int64>::min()),
                                 0.1,
                                 -42 };
    for (const auto& value : values)
    {
        juce::Array<juce::var> array { value };
        const auto json = protocol::toJson (juce::var (array));
        SCOPED_TRACE (json);
        const auto parsed = protocol::parseJson (json.data(), json.size());
        ASSERT_TRUE (parsed.has_value());
        // Both sides are compared as doubles, so an int64 value only has to match after conversion
        // to double.
        EXPECT_DOUBLE_EQ ((double) (*parsed)[0], (double) value);
    }
}
