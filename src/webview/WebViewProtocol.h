#pragma once

#include "WebViewOptions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

/** The messages exchanged with tarnwick-webview-helper. Each message is one JSON object
    preceded by its byte length as a 4-byte big-endian integer. */
namespace webview::protocol
{
    /** Anything larger is dropped unread: a real message is a page resource at most. */
    constexpr std::size_t kMaxMessageBytes = 64u * 1024u * 1024u;

    /** The largest message accepted from the helper: page events and resource requests are
        a few kB, so anything near this is a runaway page or a broken helper. */
    constexpr std::size_t kMaxHelperMessageBytes = 1024u * 1024u;

    /** Prefixes the text with its length. */
    std::string encodeFrame (const std::string& json);

    /** Cuts a byte stream into frames. Frames over the size limit are skipped without
        being stored, so a bogus length costs no memory and the stream stays in step. */
    class FrameDecoder
    {
    public:
        explicit FrameDecoder (std::size_t maxFrameBytes = kMaxMessageBytes) : maxBytes (maxFrameBytes) {}

        void feed (const char* data, std::size_t size, const std::function<void (std::string&& frame)>& onFrame);

        std::uint64_t getOversizedFrameCount() const noexcept { return oversizedFrames; }

    private:
        std::size_t maxBytes;
        unsigned char header[4] {};
        std::size_t headerBytes = 0;
        std::string body;
        std::size_t bodyExpected = 0;
        bool readingBody = false;
        std::uint64_t skipRemaining = 0;
        std::uint64_t oversizedFrames = 0;
    };

    /** Writes strict JSON: void, undefined, non-finite numbers, methods and binary data
        become null, control characters and U+2028/U+2029 are escaped. */
    std::string toJson (const juce::var& value);

    /** Parses one JSON object or array (strict RFC 8259, strict UTF-8, at most 512 levels deep,
        every number finite as a double); anything else gives nothing. */
    std::optional<juce::var> parseJson (const char* data, std::size_t size);

    /** A page shown by the helper, numbered by us from 1; 0 names none (the helper itself). */
    using ViewId = std::uint64_t;

    /** What the helper can tell us, after validation. */
    struct HelperMessage
    {
        enum class Type
        {
            ready,           // windowId
            event,           // eventId, payload
            resourceRequest, // requestId, path
            loaded,          // url
            loadFailed,      // url
            crashed,
            error // text
        };

        Type type = Type::error;
        ViewId view = 0; // every message but error names its view
        std::uint64_t windowId = 0;
        bool pageKept = false; // ready: the view shows a page kept loaded from a closed view
        juce::String eventId;
        juce::var payload;
        std::int64_t requestId = -1;
        juce::String path, url, text;
    };

    /** Validates one frame from the helper; gives nothing for malformed or unknown messages. */
    std::optional<HelperMessage> parseHelperMessage (const char* data, std::size_t size);

    /** An opaque background goes along as "background":"#rrggbb"; a transparent one is left
        out. With a reuse key, the helper may show the page of the last view closed with the
        same key instead of loading a new one (see the helper's notes). */
    std::string makeOpenMessage (ViewId view, bool nativeIntegration, const juce::StringArray& userScripts,
                                 juce::Colour background = {}, const std::string& reuseKey = {});
    /** Asks the helper to load, hidden, a page set up as an "open" with this reuse key would be,
        laid out at the given size in pixels, and to keep it for the next view opened with the
        key. The view id names it while it loads (its resource requests, then "loaded", or
        "loadFailed" or "crashed"); "loaded" comes at once when the helper already keeps a page
        for the key. */
    std::string makeSpareMessage (ViewId view, bool nativeIntegration, const juce::StringArray& userScripts,
                                  juce::Colour background, const std::string& reuseKey, const juce::String& url,
                                  juce::Point<int> size);
    std::string makeLoadMessage (ViewId view, const juce::String& url);
    std::string makeEmitMessage (ViewId view, const juce::String& eventId, const juce::var& payload);
    std::string makeCloseMessage (ViewId view);

    /** The helper keeps the resources it was sent, up to these limits, under the key the
        sender gave: a page loaded again (another editor, a reopen) crosses the socket once.
        Both ends apply the same limits in the order the replies go, so the sender knows
        what the helper holds. */
    constexpr std::size_t kMaxKeptResourceBytes = 16u * 1024u * 1024u;
    constexpr std::size_t kMaxKeptResources = 16;

    /** Names a resource by its contents and type. */
    std::string resourceKey (const Resource& resource);

    /** The answer to a resource request: the bytes as standard base64, or not found. With a
        key, the helper keeps the bytes under it; with helperHoldsIt, the bytes are left out
        and the helper answers from what it kept. */
    std::string makeResourceReply (ViewId view, std::int64_t requestId, const std::optional<Resource>& resource,
                                   const std::string& key = {}, bool helperHoldsIt = false);
} // namespace webview::protocol
