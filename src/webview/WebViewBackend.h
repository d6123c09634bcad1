#pragma once

#include "WebViewOptions.h"

namespace webview
{
    /** What actually shows the page for a WebViewComponent: the helper process, or an
        in-process stand-in for tests. Everything here runs on the message thread. */
    class WebViewBackend
    {
    public:
        /** The component side, told what the page did. */
        struct Host
        {
            virtual ~Host() = default;
            virtual void pageEventReceived (const juce::String& eventId, const juce::var& payload) = 0;
            virtual std::optional<Resource> resourceRequested (const juce::String& path) = 0;
            /** The page cannot be shown (the helper is missing, did not start or died). */
            virtual void backendFailed() = 0;
            /** The page shown is one kept from a component served alike, already loaded: it will
                not load (nor announce itself) again. */
            virtual void keptPageShown() {}
        };

        virtual ~WebViewBackend() = default;

        /** Whether start() must wait until the component is on screen with a peer. */
        virtual bool needsScreen() const = 0;

        /** Called once: creates whatever shows the page. */
        virtual void start() = 0;

        virtual void goToURL (const juce::String& url) = 0;
        virtual void emitEvent (const juce::String& eventId, const juce::var& payload) = 0;

        /** Whether the page is on screen, given that the owning component is or is not. */
        virtual bool isShowing (bool ownerIsShowing) const = 0;

        /** The owning component changed its size. */
        virtual void boundsChanged() {}

        /** The part of the owning component (in its coordinates) that the page's native
            window must leave uncovered; empty for none. */
        virtual void uncoveredAreaChanged (juce::Rectangle<int>) {}

        /** Asks for one more page served like this one to be loaded in the background, hidden,
            for the next component set up alike to show at once. Nothing where pages are not
            kept. */
        virtual void keepSparePage() {}
    };
} // namespace webview
