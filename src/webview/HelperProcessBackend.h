#pragma once

#include "WebViewBackend.h"

#include <memory>
#include <sys/types.h>

namespace webview
{
    namespace protocol
    {
        struct HelperMessage;
    }

    /** Runs the page in tarnwick-webview-helper and embeds the helper's GtkPlug.

        The helper is started with posix_spawn (a fresh program, never a copy of the host)
        on one end of a socketpair. A reader thread blocks on the socket and hands each
        validated message to the message thread through a bounded inbox drained by one
        pending callback; a writer thread sends with MSG_NOSIGNAL, so neither a slow, a
        flooding nor a dead helper can stall or signal the host. Closing never waits on
        the helper: its process is ended and reaped on a background thread. */
    class HelperProcessBackend : public WebViewBackend
    {
    public:
        HelperProcessBackend (juce::Component& owner, Host& host, const WebViewOptions& options);
        ~HelperProcessBackend() override;

        /** The helper next to the binary holding this code (a plug-in's shared object or an
            executable), or next to the running executable. */
        static juce::File findHelperExecutable();

        bool needsScreen() const override { return true; }
        void start() override;
        void goToURL (const juce::String& url) override;
        void emitEvent (const juce::String& eventId, const juce::var& payload) override;
        bool isShowing (bool ownerIsShowing) const override { return ownerIsShowing; }
        void boundsChanged() override;
        void uncoveredAreaChanged (juce::Rectangle<int> area) override;

        /** The helper's process id while it runs, else 0 (for tests). */
        pid_t getHelperProcessId() const noexcept { return childPid; }

        /** @internal The socket and its two threads. */
        struct Channel;
        /** @internal Lets messages posted by the reader find this backend while it lives. */
        struct Receiver;

    private:
        void send (const std::string& json);
        void drainInbox();
        void handleMessage (const protocol::HelperMessage&);
        void fail();
        void applyUncoveredArea();
        void stopChild();

        juce::Component& owner;
        Host& host;
        WebViewOptions options;

        std::shared_ptr<Channel> channel;
        std::shared_ptr<Receiver> receiver;
        std::unique_ptr<juce::Component> embedded;
        juce::Rectangle<int> uncoveredArea;
        pid_t childPid = 0;
        bool failed = false;

        JUCE_DECLARE_NON_COPYABLE (HelperProcessBackend)
    };
} // namespace webview
