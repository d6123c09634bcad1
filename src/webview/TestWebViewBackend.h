#pragma once

#include "WebViewBackend.h"

#include <string>
#include <vector>

namespace webview
{
    /** An in-process stand-in for the helper, for tests without a display. It records
        what native code sends to the page, lets a test play the page's part, and reports
        whatever showing state the test sets. Payloads cross a JSON round trip in both
        directions, as they would through the helper.

        @code
        webview::TestWebViewBackend::Scope scope;   // components made now use this backend
        MyEditor editor;                            // creates a WebViewComponent
        auto& page = *scope.getLatest();
        page.injectPageEvent ("webReady", juce::var (new juce::DynamicObject()));
        EXPECT_EQ (page.getEmittedEvents ("nativeState").size(), 1u);
        @endcode
    */
    class TestWebViewBackend : public WebViewBackend
    {
    public:
        /** While a Scope exists, every WebViewComponent created uses a TestWebViewBackend.
            Message thread only; scopes do not nest. */
        class Scope
        {
        public:
            Scope();
            ~Scope();

            /** The most recently created backend that still exists, or nullptr. */
            TestWebViewBackend* getLatest() const;

            /** Backends created in this scope that still exist, oldest first. */
            const std::vector<TestWebViewBackend*>& getLiveBackends() const noexcept { return live; }

            int getNumCreated() const noexcept { return created; }

        private:
            friend class TestWebViewBackend;
            std::vector<TestWebViewBackend*> live;
            int created = 0;

            JUCE_DECLARE_NON_COPYABLE (Scope)
        };

        struct EmittedEvent
        {
            juce::String eventId;
            juce::var payload; // as the page would receive it, after JSON
            std::string json;  // the payload's JSON text
        };

        TestWebViewBackend (Host& host, const WebViewOptions& options);
        ~TestWebViewBackend() override;

        /** The scope in force, for WebViewComponent's constructor. */
        static Scope* getActiveScope() noexcept;

        //==============================================================================
        /** Plays the page calling window.__JUCE__.backend.emitEvent (eventId, payload). */
        void injectPageEvent (const juce::String& eventId, const juce::var& payload);

        /** Plays the page posting raw message text (normally the JSON of {eventId, payload});
            returns false when the text is dropped as the real channel would drop it. */
        bool injectPageMessage (const juce::String& text);

        /** Plays the page requesting a path under the resource-provider root. */
        std::optional<Resource> requestResource (const juce::String& path);

        /** Plays the helper failing (it was missing, or died). */
        void simulateFailure();

        void setShowing (bool shouldBeShowing) noexcept { showing = shouldBeShowing; }

        //==============================================================================
        const std::vector<EmittedEvent>& getEmittedEvents() const noexcept { return emitted; }
        std::vector<EmittedEvent> getEmittedEvents (const juce::String& eventId) const;
        void clearEmittedEvents() { emitted.clear(); }

        const juce::StringArray& getVisitedURLs() const noexcept { return visited; }
        juce::String getCurrentURL() const { return visited.isEmpty() ? juce::String() : visited[visited.size() - 1]; }
        bool hasStarted() const noexcept { return started; }
        const WebViewOptions& getOptions() const noexcept { return options; }

        //==============================================================================
        bool needsScreen() const override { return false; }
        void start() override { started = true; }
        void goToURL (const juce::String& url) override { visited.add (url); }
        void emitEvent (const juce::String& eventId, const juce::var& payload) override;
        bool isShowing (bool) const override { return showing; }
        void uncoveredAreaChanged (juce::Rectangle<int> area) override { uncovered = area; }

        /** The area the component last asked to keep free of the page's window. */
        juce::Rectangle<int> getUncoveredArea() const noexcept { return uncovered; }

    private:
        Host& host;
        WebViewOptions options;
        Scope* scope = nullptr;
        std::vector<EmittedEvent> emitted;
        juce::StringArray visited;
        juce::Rectangle<int> uncovered;
        bool showing = true, started = false;

        JUCE_DECLARE_NON_COPYABLE (TestWebViewBackend)
    };
} // namespace webview
