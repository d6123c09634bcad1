/*
 * Implements the test backend: a Scope sets itself as the one active scope, each backend made
 * while it exists joins the scope's live list, and the scope detaches survivors when it ends.
 * Events sent to the page are stored after a JSON round trip, and injected page messages pass the
 * same parse-and-validate steps as helper frames before reaching the host.
 */
#include "TestWebViewBackend.h"
#include "WebViewProtocol.h"

namespace webview
{
    namespace
    {
        // The one scope in force, or nullptr when there is none.
        TestWebViewBackend::Scope* activeScope = nullptr;
    }

    TestWebViewBackend::Scope::Scope()
    {
        // Scopes do not nest; a second Scope made while one exists fails this assertion.
        jassert (activeScope == nullptr);
        activeScope = this;
    }

    TestWebViewBackend::Scope::~Scope()
    {
        // Backends that outlive the scope clear their pointer, so their destructors never touch
        // the destroyed scope.
        for (auto* backend : live)
            backend->scope = nullptr;

        activeScope = nullptr;
    }

    TestWebViewBackend* TestWebViewBackend::Scope::getLatest() const
    {
        // live is appended in creation order, so back() is the newest backend still alive.
        return live.empty() ? nullptr : live.back();
    }

    //==============================================================================
    TestWebViewBackend::TestWebViewBackend (Host& h, const WebViewOptions& o) : host (h), options (o), scope (activeScope)
    {
        // A backend made with no scope in force is not tracked anywhere.
        if (scope != nullptr)
        {
            scope->live.push_back (this);
            ++scope->created;
        }
    }

    TestWebViewBackend::~TestWebViewBackend()
    {
        // Only the live list shrinks; created keeps counting destroyed backends.
        if (scope != nullptr)
            scope->live.erase (std::remove (scope->live.begin(), scope->live.end(), this), scope->live.end());
    }

    TestWebViewBackend::Scope* TestWebViewBackend::getActiveScope() noexcept
    {
        return activeScope;
    }

    void TestWebViewBackend::emitEvent (const juce::String& eventId, const juce::var& payload)
    {
        // The page gets the payload as the helper would deliver it: through its JSON text.
        auto json = protocol::toJson (payload);
        // For example, payload 5 gives "[5]", which parses as an array whose element 0 is 5.
        const auto wrapped = "[" + json + "]"; // the parser takes documents, the payload may be a bare value
        const auto parsed = protocol::parseJson (wrapped.data(), wrapped.size());
        jassert (parsed.has_value());
        // If parsing fails, the payload is stored as an empty var but the JSON text is still kept.
        emitted.push_back ({ eventId, parsed.has_value() ? (*parsed)[0] : juce::var(), std::move (json) });
    }

    void TestWebViewBackend::injectPageEvent (const juce::String& eventId, const juce::var& payload)
    {
        juce::DynamicObject::Ptr message (new juce::DynamicObject());
        message->setProperty ("eventId", eventId);
        message->setProperty ("payload", payload);
        const auto text = protocol::toJson (juce::var (message.get()));
        // Routed through injectPageMessage so the event meets the same checks; its result is
        // ignored here.
        injectPageMessage (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
    }

    bool TestWebViewBackend::injectPageMessage (const juce::String& text)
    {
        // The same two checks as the real channel: the helper accepts an object with a
        // string eventId, then the component validates the frame the helper wrote.
        const auto utf8 = text.toStdString();
        const auto posted = protocol::parseJson (utf8.data(), utf8.size());

        // Text such as "[1]" or {"eventId":3} is dropped at this point.
        if (! posted.has_value() || ! posted->isObject() || ! (*posted)["eventId"].isString())
            return false;

        juce::DynamicObject::Ptr frame (new juce::DynamicObject());
        frame->setProperty ("type", "event");
        frame->setProperty ("view", 1);
        frame->setProperty ("eventId", (*posted)["eventId"]);
        frame->setProperty ("payload", (*posted)["payload"]);
        const auto frameText = protocol::toJson (juce::var (frame.get()));

        // The built frame is validated again by the helper-message parser, which may still reject
        // it.
        const auto message = protocol::parseHelperMessage (frameText.data(), frameText.size());

        if (! message.has_value())
            return false;

        host.pageEventReceived (message->eventId, message->payload);
        return true;
    }

    std::optional<Resource> TestWebViewBackend::requestResource (const juce::String& path)
    {
        return host.resourceRequested (path);
    }

    void TestWebViewBackend::simulateFailure()
    {
        host.backendFailed();
    }

    std::vector<TestWebViewBackend::EmittedEvent> TestWebViewBackend::getEmittedEvents (const juce::String& eventId) const
    {
        std::vector<EmittedEvent> matching;

        // Matches are copied in emission order.
        for (const auto& event : emitted)
            if (event.eventId == eventId)
                matching.push_back (event);

        return matching;
    }
} // namespace webview
