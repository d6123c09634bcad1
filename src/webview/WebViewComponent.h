#pragma once

#include "WebViewBackend.h"
#include "WebViewOptions.h"

#include <memory>

namespace webview
{
    /** Shows a web page in a WebKitGTK view that runs in a helper process
        (tarnwick-webview-helper, found next to the binary containing this code) and is
        embedded through XEmbed.

        The helper starts only once the component is showing on screen, so a component
        constructed without a display (or never shown) costs nothing. If the helper is
        missing or dies, the component shows one line of text instead of the page; nothing
        waits on it, and destroying the component always returns promptly.

        The page talks to native code through window.__JUCE__.backend (see
        WebViewOptions::withNativeIntegrationEnabled): emitEvent (name, payload) reaches the
        listeners given with withEventListener, and emitEventIfBrowserIsVisible reaches the
        page's addEventListener callbacks. All callbacks arrive on the message thread.
    */
    class WebViewComponent : public juce::Component, private WebViewBackend::Host
    {
    public:
        explicit WebViewComponent (const WebViewOptions& options = {});
        ~WebViewComponent() override;

        /** The URL that the resource provider answers: "juce://juce.backend/". */
        static juce::String getResourceProviderRoot();

        /** The text shown in place of a page that could not be shown. */
        static juce::String getFailureText();

        void goToURL (const juce::String& url);

        /** Sends the event to the page's listeners, if the page is on screen. The payload
            travels as JSON: non-finite numbers, methods and binary data arrive as null. */
        void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& payload);

        /** Keeps an area of this component (in its own coordinates) free of the page's
            native window, so whatever the parent draws there shows and gets the mouse: a
            native window covers every sibling drawn by JUCE, such as a corner resizer.
            The page itself still lays out for the whole component. */
        void setUncoveredArea (juce::Rectangle<int> area);

        /** Has a second page, set up like this one, loaded in the background and kept hidden,
            so that the next component set up alike (see onKeptPageShown) shows at once instead
            of loading its page. Costs the memory of one more page while it waits; does nothing
            when such a page is already kept or loading, when this component's page is not on
            screen, or when its pages cannot be kept. */
        void keepSparePage();

        /** Whether the page is on screen (for the test backend, what the test set); never
            once the page could not be shown. */
        bool isBrowserShowing() const;

        /** True once the page could not be shown and the failure text is displayed. */
        bool hasFailed() const noexcept { return failed; }

        /** Called on the message thread, once, when the page stops being shown for good (the
            helper is missing, did not start, or it or its web process died). Whatever the
            page had begun (a drag, say) will never be finished by it. */
        std::function<void()> onFailure;

        /** Called on the message thread when the page shown is one kept loaded from the last
            component closed that was set up alike (same resource provider function, scripts
            and options): a reopen then shows at once, and that page, already running, does not
            load again. Whatever the page says once on loading, it has said to that component. */
        std::function<void()> onKeptPageShown;

        /** The backend in use, for tests (see TestWebViewBackend::Scope). */
        WebViewBackend& getBackend() noexcept { return *backend; }

        /** @internal */
        void paint (juce::Graphics&) override;
        /** @internal */
        void resized() override;
        /** @internal */
        void visibilityChanged() override;
        /** @internal */
        void parentHierarchyChanged() override;

    private:
        class ScreenWatcher;

        void pageEventReceived (const juce::String& eventId, const juce::var& payload) override;
        std::optional<Resource> resourceRequested (const juce::String& path) override;
        void backendFailed() override;
        void keptPageShown() override;

        void updateScreenState();

        WebViewOptions options;
        std::unique_ptr<WebViewBackend> backend;
        std::unique_ptr<ScreenWatcher> screenWatcher;
        juce::String lastURL;
        bool started = false, failed = false, blankPageShown = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewComponent)
    };
} // namespace webview
