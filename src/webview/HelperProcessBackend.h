#pragma once

#include "WebViewBackend.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace webview
{
    namespace protocol
    {
        struct HelperMessage;
    }

    /** Runs the page in tarnwick-webview-helper and embeds the helper's GtkPlug.

        One helper serves every component of this library in the process: the first
        component on screen starts it (posix_spawn: a fresh program, never a copy of the
        host) on one end of a socketpair, and each component is a view on it, named by a
        view id in every frame. Its views share one WebKit web context, so one web process
        and one network process serve them all. After the last view closes the helper
        stays for a while (getIdleLifetime), so the next editor starts no process; then,
        or when this library is unloaded or the host exits, its socket closes and it leaves.

        A reader thread blocks on the socket and hands each validated message to the
        message thread through a bounded inbox drained by one pending callback; a writer
        thread sends with MSG_NOSIGNAL, so neither a slow, a flooding nor a dead helper can
        stall or signal the host. Unsent events are kept per view and per event name, the
        latest only, so a helper that stops reading costs a bounded amount of memory.
        Closing never waits on the helper. If the helper dies, every one of its views shows
        the failure text; the next view starts a fresh helper. */
    class HelperProcessBackend : public WebViewBackend
    {
    public:
        HelperProcessBackend (juce::Component& owner, Host& host, const WebViewOptions& options);
        ~HelperProcessBackend() override;

        /** The helper next to the binary holding this code (a plug-in's shared object or an
            executable), or next to the running executable. */
        static juce::File findHelperExecutable();

        /** How long a helper with no views stays: 20 s unless set otherwise. */
        static std::chrono::milliseconds getIdleLifetime();
        static void setIdleLifetime (std::chrono::milliseconds);

        bool needsScreen() const override { return true; }
        void start() override;
        void goToURL (const juce::String& url) override;
        void emitEvent (const juce::String& eventId, const juce::var& payload) override;
        bool isShowing (bool ownerIsShowing) const override { return ownerIsShowing; }
        void boundsChanged() override;
        void uncoveredAreaChanged (juce::Rectangle<int> area) override;
        void keepSparePage() override;

        /** The helper's process id while this view is on it, else 0 (for tests). */
        pid_t getHelperProcessId() const noexcept;

        /** Bytes of this view's events waiting to be sent to the helper (for tests). */
        std::size_t getUnsentEventBytes() const;

        /** Whether a spare page asked for by a view of this helper is still loading (for tests). */
        bool isSparePageLoading() const noexcept;

        /** This view's id on its helper, else 0 (for tests). */
        std::uint64_t getViewId() const noexcept { return viewId; }

        /** @internal The socket to one helper, its two threads and its views. */
        struct Connection;
        /** @internal Lets messages posted by the reader find this backend while it lives. */
        struct Receiver;

    private:
        friend struct Connection;

        void send (const std::string& json, const juce::String& coalescedEvent = {});
        void handleMessage (const protocol::HelperMessage&);
        void fail();
        void checkViewReady();
        void applyUncoveredArea();
        juce::Point<int> physicalSize() const; // of the owner, in the embedding window's pixels
        void closeView();

        juce::Component& owner;
        Host& host;
        WebViewOptions options;

        std::shared_ptr<Connection> connection;
        std::shared_ptr<Receiver> receiver;
        std::uint64_t viewId = 0;
        juce::String currentURL;
        std::unique_ptr<juce::Component> embedded;
        juce::Rectangle<int> uncoveredArea;
        bool failed = false;

        JUCE_DECLARE_NON_COPYABLE (HelperProcessBackend)
    };
} // namespace webview
