#include "WebViewProtocol.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace webview::protocol
{
    namespace
    {
        //==============================================================================
        /** Strict JSON syntax check (RFC 8259). JUCE's parser is lenient (it accepts
            trailing text, single quotes and "\a"), so text is checked here first. */
        class JsonScanner
        {
        public:
            JsonScanner (const char* text, std::size_t size) : p (text), end (text + size) {}

            bool scanDocument()
            {
                skipSpace();

                if (p >= end || (*p != '{' && *p != '['))
                    return false;

                if (! scanValue (0))
                    return false;

                skipSpace();
                return p == end;
            }

        private:
            static constexpr int kMaxDepth = 512;

            const char* p;
            const char* end;

            void skipSpace()
            {
                while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
                    ++p;
            }

            bool literal (const char* word)
            {
                const auto length = std::strlen (word);

                if (static_cast<std::size_t> (end - p) < length || std::memcmp (p, word, length) != 0)
                    return false;

                p += length;
                return true;
            }

            bool digits()
            {
                const auto* start = p;

                while (p < end && *p >= '0' && *p <= '9')
                    ++p;

                return p > start;
            }

            bool number()
            {
                if (p < end && *p == '-')
                    ++p;

                const auto* integerStart = p;
                if (p < end && *p == '0')
                    ++p;
                else if (! digits())
                    return false;

                // The framework's reader sums the integer digits in a signed 64-bit integer before it looks
                // for a fraction or an exponent: from 19 digits on that overflows.
                if (p - integerStart > 18)
                    return false;

                if (p < end && *p == '.')
                {
                    ++p;

                    if (! digits())
                        return false;
                }

                if (p < end && (*p == 'e' || *p == 'E'))
                {
                    ++p;

                    if (p < end && (*p == '+' || *p == '-'))
                        ++p;

                    while (p < end && *p == '0')
                        ++p;
                    const auto* exponentStart = p;
                    digits();
                    if (p == exponentStart && p[-1] != '0')
                        return false;

                    // The reader sums the exponent in an int: past 9 digits that overflows, and anything past
                    // 4 is far outside a double's range anyway.
                    if (p - exponentStart > 4)
                        return false;
                }

                return true;
            }

            bool string()
            {
                if (p >= end || *p != '"')
                    return false;

                for (++p; p < end; ++p)
                {
                    const auto c = static_cast<unsigned char> (*p);

                    if (c == '"')
                    {
                        ++p;
                        return true;
                    }

                    if (c < 0x20)
                        return false;

                    if (c == '\\')
                    {
                        if (++p >= end)
                            return false;

                        if (*p == 'u')
                        {
                            if (end - p < 5)
                                return false;

                            for (int i = 1; i <= 4; ++i)
                                if (! std::isxdigit (static_cast<unsigned char> (p[i])))
                                    return false;

                            p += 4;
                        }
                        else if (std::strchr ("\"\\/bfnrt", *p) == nullptr || *p == 0)
                        {
                            return false;
                        }
                    }
                }

                return false;
            }

            bool container (int depth, char close, bool isObject)
            {
                if (depth > kMaxDepth)
                    return false;

                ++p;
                skipSpace();

                if (p < end && *p == close)
                {
                    ++p;
                    return true;
                }

                for (;;)
                {
                    if (isObject)
                    {
                        if (! string())
                            return false;

                        skipSpace();

                        if (p >= end || *p != ':')
                            return false;

                        ++p;
                        skipSpace();
                    }

                    if (! scanValue (depth + 1))
                        return false;

                    skipSpace();

                    if (p < end && *p == ',')
                    {
                        ++p;
                        skipSpace();
                        continue;
                    }

                    if (p < end && *p == close)
                    {
                        ++p;
                        return true;
                    }

                    return false;
                }
            }

            bool scanValue (int depth)
            {
                if (p >= end)
                    return false;

                switch (*p)
                {
                    case '{': return container (depth, '}', true);
                    case '[': return container (depth, ']', false);
                    case '"': return string();
                    case 't': return literal ("true");
                    case 'f': return literal ("false");
                    case 'n': return literal ("null");
                    default: return number();
                }
            }
        };

        //==============================================================================
        void writeString (std::string& out, const juce::String& text)
        {
            out += '"';

            for (auto t = text.getCharPointer(); ! t.isEmpty();)
            {
                const auto start = t;
                const auto c = t.getAndAdvance();

                switch (c)
                {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    default:
                        if (c < 0x20 || c == 0x2028 || c == 0x2029)
                        {
                            char escaped[8];
                            std::snprintf (escaped, sizeof (escaped), "\\u%04x", static_cast<unsigned> (c));
                            out += escaped;
                        }
                        else
                        {
                            out.append (start.getAddress(), static_cast<std::size_t> (t.getAddress() - start.getAddress()));
                        }
                        break;
                }
            }

            out += '"';
        }

        void writeNumber (std::string& out, double value)
        {
            if (! std::isfinite (value))
            {
                out += "null";
                return;
            }

            // From 1e18 on, the shortest form can be a plain integer of 19 digits or more, which parseJson
            // refuses (the framework's reader would overflow on it): such numbers are written with an exponent.
            char buffer[32];
            const auto result = std::abs (value) >= 1.0e18
                ? std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::scientific)
                : std::to_chars (buffer, buffer + sizeof (buffer), value);
            out.append (buffer, result.ptr);
        }

        void writeValue (std::string& out, const juce::var& value, int depth)
        {
            if (depth > 256)
            {
                out += "null";
            }
            else if (value.isString())
            {
                writeString (out, value.toString());
            }
            else if (value.isBool())
            {
                out += static_cast<bool> (value) ? "true" : "false";
            }
            else if (value.isInt() || value.isInt64())
            {
                const auto integer = static_cast<juce::int64> (value);
                if (integer >= -999'999'999'999'999'999 && integer <= 999'999'999'999'999'999)
                    out += std::to_string (integer);
                else
                    writeNumber (out, static_cast<double> (integer));
            }
            else if (value.isDouble())
            {
                writeNumber (out, static_cast<double> (value));
            }
            else if (const auto* array = value.getArray())
            {
                out += '[';

                for (int i = 0; i < array->size(); ++i)
                {
                    if (i > 0)
                        out += ',';

                    writeValue (out, array->getReference (i), depth + 1);
                }

                out += ']';
            }
            else if (auto* object = value.getDynamicObject())
            {
                out += '{';
                bool first = true;

                for (const auto& property : object->getProperties())
                {
                    if (! first)
                        out += ',';

                    first = false;
                    writeString (out, property.name.toString());
                    out += ':';
                    writeValue (out, property.value, depth + 1);
                }

                out += '}';
            }
            else
            {
                out += "null";
            }
        }

        int hexDigit (char c)
        {
            return juce::CharacterFunctions::getHexDigitValue (static_cast<juce::juce_wchar> (static_cast<unsigned char> (c)));
        }

        unsigned readEscape (const char* p) // p points at the 'u' of a scanned \uXXXX
        {
            return static_cast<unsigned> ((hexDigit (p[1]) << 12) | (hexDigit (p[2]) << 8) | (hexDigit (p[3]) << 4)
                                          | hexDigit (p[4]));
        }

        void appendUtf8 (std::string& out, unsigned c)
        {
            if (c < 0x80)
                out += static_cast<char> (c);
            else if (c < 0x800)
                out += { static_cast<char> (0xc0 | (c >> 6)), static_cast<char> (0x80 | (c & 0x3f)) };
            else if (c < 0x10000)
                out += { static_cast<char> (0xe0 | (c >> 12)), static_cast<char> (0x80 | ((c >> 6) & 0x3f)),
                         static_cast<char> (0x80 | (c & 0x3f)) };
            else
                out += { static_cast<char> (0xf0 | (c >> 18)), static_cast<char> (0x80 | ((c >> 12) & 0x3f)),
                         static_cast<char> (0x80 | ((c >> 6) & 0x3f)), static_cast<char> (0x80 | (c & 0x3f)) };
        }

        /** Well-formed UTF-8 in the strict sense: no overlong forms, no surrogates, nothing past U+10FFFF.
            The framework's check lets overlong forms through and its decoder then reads, say, C0 A2 as a
            quote, which the byte-level JsonScanner did not see as one. */
        bool isStrictUtf8 (const char* data, std::size_t size)
        {
            const auto* p = reinterpret_cast<const unsigned char*> (data);
            const auto* end = p + size;

            while (p < end)
            {
                const auto lead = *p++;

                if (lead < 0x80)
                    continue;

                int extra = 0;
                unsigned char low = 0x80, high = 0xbf; // the allowed range of the first continuation byte

                if (lead >= 0xc2 && lead <= 0xdf)
                    extra = 1;
                else if (lead >= 0xe0 && lead <= 0xef)
                {
                    extra = 2;
                    low = lead == 0xe0 ? 0xa0 : 0x80;
                    high = lead == 0xed ? 0x9f : 0xbf;
                }
                else if (lead >= 0xf0 && lead <= 0xf4)
                {
                    extra = 3;
                    low = lead == 0xf0 ? 0x90 : 0x80;
                    high = lead == 0xf4 ? 0x8f : 0xbf;
                }
                else
                    return false;

                if (end - p < extra || *p < low || *p > high)
                    return false;

                for (int k = 0; k < extra; ++k, ++p)
                    if ((*p & 0xc0) != 0x80)
                        return false;
            }

            return true;
        }

        /** JUCE's parser turns each \uXXXX into its own character, which splits a UTF-16
            surrogate pair into two invalid code points. Text already checked by JsonScanner
            gets its surrogate escapes written out as UTF-8 here; a lone surrogate becomes
            U+FFFD, as a browser's TextDecoder would make it. */
        std::string joinSurrogateEscapes (const char* data, std::size_t size)
        {
            std::string out;
            out.reserve (size);
            const auto* end = data + size;

            for (const auto* p = data; p < end; ++p)
            {
                if (*p != '\\')
                {
                    out += *p;
                    continue;
                }

                if (p[1] != 'u')
                {
                    out.append (p, 2);
                    ++p;
                    continue;
                }

                const auto unit = readEscape (p + 1);

                if (unit < 0xd800 || unit >= 0xe000)
                {
                    out.append (p, 6);
                    p += 5;
                    continue;
                }

                if (unit < 0xdc00 && end - p >= 12 && p[6] == '\\' && p[7] == 'u')
                {
                    const auto low = readEscape (p + 7);

                    if (low >= 0xdc00 && low < 0xe000)
                    {
                        appendUtf8 (out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                        p += 11;
                        continue;
                    }
                }

                appendUtf8 (out, 0xfffd);
                p += 5;
            }

            return out;
        }

        juce::DynamicObject::Ptr makeObject (const char* type)
        {
            juce::DynamicObject::Ptr object (new juce::DynamicObject());
            object->setProperty ("type", type);
            return object;
        }

        std::string toJson (const juce::DynamicObject::Ptr& object)
        {
            return protocol::toJson (juce::var (object.get()));
        }

        /** A non-negative integer that a double holds exactly (the helper writes plain digits). */
        std::optional<std::int64_t> wholeNumber (const juce::var& value)
        {
            if (value.isInt() || value.isInt64())
            {
                const auto n = static_cast<juce::int64> (value);
                return n >= 0 ? std::optional<std::int64_t> (n) : std::nullopt;
            }

            if (value.isDouble())
            {
                const auto d = static_cast<double> (value);

                if (d >= 0.0 && d <= 9007199254740991.0 && std::floor (d) == d)
                    return static_cast<std::int64_t> (d);
            }

            return std::nullopt;
        }
    } // namespace

    //==============================================================================
    std::string encodeFrame (const std::string& json)
    {
        const auto size = static_cast<std::uint32_t> (json.size());
        std::string frame;
        frame.reserve (json.size() + 4);
        frame += static_cast<char> ((size >> 24) & 0xff);
        frame += static_cast<char> ((size >> 16) & 0xff);
        frame += static_cast<char> ((size >> 8) & 0xff);
        frame += static_cast<char> (size & 0xff);
        frame += json;
        return frame;
    }

    void FrameDecoder::feed (const char* data, std::size_t size, const std::function<void (std::string&&)>& onFrame)
    {
        while (size > 0)
        {
            if (skipRemaining > 0)
            {
                const auto skip = static_cast<std::size_t> (std::min<std::uint64_t> (skipRemaining, size));
                data += skip;
                size -= skip;
                skipRemaining -= skip;
                continue;
            }

            if (! readingBody)
            {
                header[headerBytes++] = static_cast<unsigned char> (*data++);
                --size;

                if (headerBytes < 4)
                    continue;

                headerBytes = 0;
                const auto length = (static_cast<std::uint32_t> (header[0]) << 24)
                    | (static_cast<std::uint32_t> (header[1]) << 16) | (static_cast<std::uint32_t> (header[2]) << 8)
                    | static_cast<std::uint32_t> (header[3]);

                if (length > maxBytes)
                {
                    ++oversizedFrames;
                    skipRemaining = length;
                    continue;
                }

                bodyExpected = length;
                body.clear();
                readingBody = true;
            }

            const auto take = std::min (size, bodyExpected - body.size());
            body.append (data, take);
            data += take;
            size -= take;

            if (body.size() == bodyExpected)
            {
                readingBody = false;
                onFrame (std::move (body));
                body = {};
            }
        }
    }

    //==============================================================================
    std::string toJson (const juce::var& value)
    {
        std::string out;
        writeValue (out, value, 0);
        return out;
    }

    std::optional<juce::var> parseJson (const char* data, std::size_t size)
    {
        if (size == 0 || std::memchr (data, 0, size) != nullptr || ! isStrictUtf8 (data, size))
            return std::nullopt;

        if (! JsonScanner (data, size).scanDocument())
            return std::nullopt;

        const auto text = std::string_view (data, size).find ("\\u") != std::string_view::npos ? joinSurrogateEscapes (data, size)
                                                                                               : std::string (data, size);
        juce::var result;

        if (juce::JSON::parse (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())), result).failed())
            return std::nullopt;

        return result;
    }

    std::optional<HelperMessage> parseHelperMessage (const char* data, std::size_t size)
    {
        const auto parsed = parseJson (data, size);

        if (! parsed.has_value() || ! parsed->isObject())
            return std::nullopt;

        const auto& object = *parsed;
        const auto type = object["type"];

        if (! type.isString())
            return std::nullopt;

        const auto typeName = type.toString();
        HelperMessage message;

        if (typeName == "ready")
        {
            const auto id = wholeNumber (object["windowId"]);

            if (! id.has_value() || *id == 0)
                return std::nullopt;

            message.type = HelperMessage::Type::ready;
            message.windowId = static_cast<std::uint64_t> (*id);
        }
        else if (typeName == "event")
        {
            const auto eventId = object["eventId"];

            if (! eventId.isString() || eventId.toString().isEmpty())
                return std::nullopt;

            message.type = HelperMessage::Type::event;
            message.eventId = eventId.toString();
            message.payload = object["payload"];
        }
        else if (typeName == "resourceRequest")
        {
            const auto id = wholeNumber (object["requestId"]);
            const auto path = object["path"];

            if (! id.has_value() || ! path.isString())
                return std::nullopt;

            message.type = HelperMessage::Type::resourceRequest;
            message.requestId = *id;
            message.path = path.toString();
        }
        else if (typeName == "loaded" || typeName == "loadFailed")
        {
            message.type = typeName == "loaded" ? HelperMessage::Type::loaded : HelperMessage::Type::loadFailed;
            message.url = object["url"].toString();
        }
        else if (typeName == "crashed")
        {
            message.type = HelperMessage::Type::crashed;
        }
        else if (typeName == "error")
        {
            message.type = HelperMessage::Type::error;
            message.text = object["message"].toString();
        }
        else
        {
            return std::nullopt;
        }

        return message;
    }

    //==============================================================================
    std::string makeInitMessage (bool nativeIntegration, const juce::StringArray& userScripts, juce::Colour background)
    {
        auto object = makeObject ("init");
        object->setProperty ("nativeIntegration", nativeIntegration);

        if (background.isOpaque())
            object->setProperty ("background", "#" + background.toDisplayString (false).toLowerCase());

        juce::Array<juce::var> scripts;

        for (const auto& script : userScripts)
            scripts.add (script);

        object->setProperty ("userScripts", scripts);
        return toJson (object);
    }

    std::string makeLoadMessage (const juce::String& url)
    {
        auto object = makeObject ("load");
        object->setProperty ("url", url);
        return toJson (object);
    }

    std::string makeEmitMessage (const juce::String& eventId, const juce::var& payload)
    {
        auto object = makeObject ("emit");
        object->setProperty ("eventId", eventId);
        object->setProperty ("payload", payload);
        return toJson (object);
    }

    std::string makeResourceReply (std::int64_t requestId, const std::optional<Resource>& resource)
    {
        auto object = makeObject ("resource");
        object->setProperty ("requestId", static_cast<juce::int64> (requestId));
        object->setProperty ("found", resource.has_value());

        if (resource.has_value())
        {
            object->setProperty ("mimeType", resource->mimeType);
            object->setProperty ("data", juce::Base64::toBase64 (resource->data.data(), resource->data.size()));
        }

        return toJson (object);
    }
} // namespace webview::protocol
