/*
 * Turns messages into the length-prefixed JSON frames exchanged with the helper process, and back.
 * Outgoing, each make...Message builds a DynamicObject carrying type and view; toJson writes it
 * through writeValue, and encodeFrame prefixes a four-byte big-endian length. Incoming,
 * FrameDecoder splits a byte stream into frame bodies and parseJson screens each body and builds a
 * juce::var through VarBuilder. parseHelperMessage then checks the fields each message type needs
 * and refuses the whole message if any is wrong. FrameDecoder keeps its partial header and body
 * between feed calls, so bytes may arrive split anywhere.
 */
#include "WebViewProtocol.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace webview::protocol
{
    namespace
    {
        //==============================================================================
        /** Builds a juce::var from the parser's events in one pass over the text. The parser
            is strict RFC 8259 and checks the text's UTF-8 (no overlong forms, no surrogates,
            nothing past U+10FFFF); this builder adds our own limits: nesting depth, and numbers
            that a double holds (anything that overflows to infinity is refused). */
        class VarBuilder : public nlohmann::json_sax<nlohmann::json>
        {
        public:
            // open refuses the container that would be the 513th level deep, and that refusal
            // aborts the whole parse.
            static constexpr std::size_t kMaxDepth = 512;

            // Set only when a value is added with no container open, which is the top-level value.
            juce::var result;

            bool null() override { return add (juce::var()); }
            bool boolean (bool value) override { return add (value); }

            bool number_integer (number_integer_t value) override
            {
                // Values that fit an int are stored as int and larger ones as int64; for example,
                // 3000000000 becomes an int64.
                if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
                    return add (static_cast<int> (value));

                return add (static_cast<juce::int64> (value));
            }

            bool number_unsigned (number_unsigned_t value) override
            {
                if (value <= static_cast<number_unsigned_t> (std::numeric_limits<int>::max()))
                    return add (static_cast<int> (value));

                if (value <= static_cast<number_unsigned_t> (std::numeric_limits<juce::int64>::max()))
                    return add (static_cast<juce::int64> (value));

                // Only values above the int64 maximum get here, and they keep just the precision a
                // double has.
                return add (static_cast<double> (value));
            }

            // A literal such as 1e400 reads as infinity; returning false aborts the whole parse
            // rather than storing it.
            bool number_float (number_float_t value, const string_t&) override { return std::isfinite (value) && add (value); }

            bool string (string_t& value) override
            {
                return add (juce::String::fromUTF8 (value.data(), static_cast<int> (value.size())));
            }
            // Binary values come only from binary formats, and are refused outright.
            bool binary (binary_t&) override { return false; }

            bool start_object (std::size_t) override { return open (juce::var (new juce::DynamicObject())); }
            bool key (string_t& name) override
            {
                // Held until the next value is added under it. A repeated key overwrites, so
                // {"a":1,"a":2} gives a = 2.
                pendingKey = juce::String::fromUTF8 (name.data(), static_cast<int> (name.size()));
                return true;
            }
            bool end_object() override { return close(); }

            bool start_array (std::size_t) override { return open (juce::var (juce::Array<juce::var>())); }
            bool end_array() override { return close(); }

            // Any parser error stops the parse, and sax_parse then returns false.
            bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

        private:
            // A stack of the containers being filled; the innermost is at the back.
            std::vector<juce::var> openContainers;
            juce::String pendingKey;

            // An object takes the value under the last key read, and an array appends it.
            bool add (juce::var value)
            {
                if (openContainers.empty())
                {
                    result = std::move (value);
                    return true;
                }

                auto& container = openContainers.back();

                if (auto* object = container.getDynamicObject())
                    object->setProperty (pendingKey, std::move (value));
                else
                    container.append (std::move (value));

                return true;
            }

            bool open (juce::var container)
            {
                // The depth check comes before anything is added, so a refused container never
                // appears in the result.
                if (openContainers.size() >= kMaxDepth)
                    return false;

                // A container is a reference type in a var: the copy added to the parent is filled in place.
                if (! add (container))
                    return false;

                openContainers.push_back (std::move (container));
                return true;
            }

            bool close()
            {
                // The parser only calls this after a matching start, so the stack is never empty
                // here.
                openContainers.pop_back();
                return true;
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
                            // Copies the bytes of the one character that lies between start and
                            // the advanced pointer.
                            out.append (start.getAddress(), static_cast<std::size_t> (t.getAddress() - start.getAddress()));
                        }
                        break;
                }
            }

            out += '"';
        }

        void writeNumber (std::string& out, double value)
        {
            // NaN and infinities have no JSON form, so they become null.
            if (! std::isfinite (value))
            {
                out += "null";
                return;
            }

            // The shortest text that reads back as the same double.
            char buffer[32];
            // to_chars with no format picks the shortest text that reads back as the same double;
            // 32 bytes hold any double written this way.
            const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value);
            out.append (buffer, result.ptr);
        }

        void writeValue (std::string& out, const juce::var& value, int depth)
        {
            // Anything nested deeper than 256 levels is written as null, which bounds the
            // recursion.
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
                // Both int and int64 are written as plain digits through int64.
                out += std::to_string (static_cast<juce::int64> (value));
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

                // Properties are written in the order the DynamicObject keeps them.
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
                // Anything else, such as void, methods or binary data, is written as null.
                out += "null";
            }
        }

        // The two fields every outgoing message starts with.
        juce::DynamicObject::Ptr makeObject (const char* type, ViewId view)
        {
            juce::DynamicObject::Ptr object (new juce::DynamicObject());
            object->setProperty ("type", type);
            object->setProperty ("view", static_cast<juce::int64> (view));
            return object;
        }

        std::string toJson (const juce::DynamicObject::Ptr& object)
        {
            return protocol::toJson (juce::var (object.get()));
        }

        /** A non-negative integer that a double holds exactly (the helper writes plain digits). */
        std::optional<std::int64_t> wholeNumber (const juce::var& value)
        {
            // Negative integers are refused. A double passes only if it is whole and at most 2^53
            // − 1, so 3.0 gives 3, while 3.5 and -1.0 give nothing.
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
        // The length goes out as four big-endian bytes; a 300-byte body gets the prefix 00 00 01
        // 2C.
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
            // Drops the body of an oversized frame, even when it spans several feed calls.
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
                // Header bytes are collected one at a time, so a header split across calls is
                // still read whole.
                header[headerBytes++] = static_cast<unsigned char> (*data++);
                --size;

                if (headerBytes < 4)
                    continue;

                headerBytes = 0;
                const auto length = (static_cast<std::uint32_t> (header[0]) << 24)
                    | (static_cast<std::uint32_t> (header[1]) << 16) | (static_cast<std::uint32_t> (header[2]) << 8)
                    | static_cast<std::uint32_t> (header[3]);

                // An oversized frame is counted and its body skipped, never delivered. The decoder
                // then stays in step for the frame after it.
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

            // Takes what is available, up to the rest of the body. A zero-length frame takes
            // nothing and is delivered at once, empty.
            const auto take = std::min (size, bodyExpected - body.size());
            body.append (data, take);
            data += take;
            size -= take;

            if (body.size() == bodyExpected)
            {
                readingBody = false;
                onFrame (std::move (body));
                // The moved-from body is reset so the next frame starts from a known empty string.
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
        // The parser takes a NUL byte for the end of the input, and would let through whatever follows one.
        if (std::memchr (data, 0, size) != nullptr)
            return std::nullopt;

        // Only documents that are an object or an array: a frame always carries an object.
        const auto* p = data;
        const auto* end = data + size;

        // Leading whitespace is skipped only for this check; the parser still receives the whole
        // input.
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;

        if (p == end || (*p != '{' && *p != '['))
            return std::nullopt;

        VarBuilder builder;

        // The final true makes the parser refuse anything but whitespace after the value.
        if (! nlohmann::json::sax_parse (data, end, &builder, nlohmann::json::input_format_t::json, true))
            return std::nullopt;

        return std::move (builder.result);
    }

    std::optional<HelperMessage> parseHelperMessage (const char* data, std::size_t size)
    {
        const auto parsed = parseJson (data, size);

        if (! parsed.has_value() || ! parsed->isObject())
            return std::nullopt;

        const auto& object = *parsed;
        // A missing property reads as a void var, which fails the isString check.
        const auto type = object["type"];

        if (! type.isString())
            return std::nullopt;

        const auto typeName = type.toString();
        HelperMessage message;

        // Every type but "error" must carry a nonzero view id.
        if (typeName != "error")
        {
            const auto view = wholeNumber (object["view"]);

            if (! view.has_value() || *view == 0)
                return std::nullopt;

            message.view = static_cast<ViewId> (*view);
        }

        if (typeName == "ready")
        {
            const auto id = wholeNumber (object["windowId"]);

            if (! id.has_value() || *id == 0)
                return std::nullopt;

            message.type = HelperMessage::Type::ready;
            message.windowId = static_cast<std::uint64_t> (*id);
            // pageKept counts only when it is the boolean true; a missing or non-boolean value
            // means false.
            message.pageKept = object["pageKept"].isBool() && static_cast<bool> (object["pageKept"]);
        }
        else if (typeName == "event")
        {
            const auto eventId = object["eventId"];

            // An empty event name is refused, as is a missing one.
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

            // Unlike view and windowId, a requestId of zero is accepted; it only has to be a
            // non-negative whole number.
            if (! id.has_value() || ! path.isString())
                return std::nullopt;

            message.type = HelperMessage::Type::resourceRequest;
            message.requestId = *id;
            message.path = path.toString();
        }
        else if (typeName == "loaded" || typeName == "loadFailed")
        {
            message.type = typeName == "loaded" ? HelperMessage::Type::loaded : HelperMessage::Type::loadFailed;
            // A missing url reads as an empty string.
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
            // Unknown types are refused rather than passed on.
            return std::nullopt;
        }

        return message;
    }

    //==============================================================================
    namespace
    {
        juce::DynamicObject::Ptr makeViewObject (const char* type, ViewId view, bool nativeIntegration,
                                                 const juce::StringArray& userScripts, juce::Colour background,
                                                 const std::string& reuseKey)
        {
            auto object = makeObject (type, view);
            object->setProperty ("nativeIntegration", nativeIntegration);

            // Sent only when opaque, as lower-case #rrggbb with no alpha; for example, colour
            // 0xff1A2B3C becomes "#1a2b3c".
            if (background.isOpaque())
                object->setProperty ("background", "#" + background.toDisplayString (false).toLowerCase());

            // An empty reuse key is left out entirely.
            if (! reuseKey.empty())
                object->setProperty ("reuseKey", juce::String (reuseKey));

            juce::Array<juce::var> scripts;

            for (const auto& script : userScripts)
                scripts.add (script);

            object->setProperty ("userScripts", scripts);
            return object;
        }
    } // namespace

    std::string makeSpareMessage (ViewId view, bool nativeIntegration, const juce::StringArray& userScripts,
                                  juce::Colour background, const std::string& reuseKey, const juce::String& url,
                                  juce::Point<int> size)
    {
        // A spare also carries the URL to preload and the size to lay it out at, because no
        // component shows it yet.
        auto object = makeViewObject ("spare", view, nativeIntegration, userScripts, background, reuseKey);
        object->setProperty ("url", url);
        object->setProperty ("width", size.x);
        object->setProperty ("height", size.y);
        return toJson (object);
    }

    std::string makeOpenMessage (ViewId view, bool nativeIntegration, const juce::StringArray& userScripts,
                                 juce::Colour background, const std::string& reuseKey)
    {
        return toJson (makeViewObject ("open", view, nativeIntegration, userScripts, background, reuseKey));
    }

    std::string makeLoadMessage (ViewId view, const juce::String& url)
    {
        auto object = makeObject ("load", view);
        object->setProperty ("url", url);
        return toJson (object);
    }

    std::string makeEmitMessage (ViewId view, const juce::String& eventId, const juce::var& payload)
    {
        auto object = makeObject ("emit", view);
        object->setProperty ("eventId", eventId);
        object->setProperty ("payload", payload);
        return toJson (object);
    }

    std::string makeCloseMessage (ViewId view)
    {
        return toJson (makeObject ("close", view));
    }

    std::string resourceKey (const Resource& resource)
    {
        // The key joins a hash of the bytes, a hash of the MIME type and the byte count. The
        // widest result, 16 + 1 + 16 + 1 + 20 characters, fits in 64.
        const std::string_view bytes (reinterpret_cast<const char*> (resource.data.data()), resource.data.size());
        const auto mime = resource.mimeType.toStdString();
        char text[64];
        std::snprintf (text, sizeof (text), "%016zx-%016zx-%zu", std::hash<std::string_view> {}(bytes),
                       std::hash<std::string> {}(mime), bytes.size());
        return text;
    }

    std::string makeResourceReply (ViewId view, std::int64_t requestId, const std::optional<Resource>& resource,
                                   const std::string& key, bool helperHoldsIt)
    {
        auto object = makeObject ("resource", view);
        object->setProperty ("requestId", static_cast<juce::int64> (requestId));
        // "found" is false when the provider returned nothing, and then no other resource field is
        // sent.
        object->setProperty ("found", resource.has_value());

        if (resource.has_value())
        {
            object->setProperty ("mimeType", resource->mimeType);

            if (! key.empty())
                object->setProperty ("key", juce::String (key));

            // The bytes travel as Base64 unless a key is given and the helper already holds that
            // resource, in which case only the key is sent.
            if (key.empty() || ! helperHoldsIt)
                object->setProperty ("data", juce::Base64::toBase64 (resource->data.data(), resource->data.size()));
        }

        return toJson (object);
    }
} // namespace webview::protocol
