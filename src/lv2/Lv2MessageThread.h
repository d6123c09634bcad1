#pragma once

#include <memory>

namespace lv2
{
    /** Called before the plug-in or its UI first sets up JUCE in this process: when JUCE's message
        loop already runs here (a program of ours that links the plug-in's code, such as the tests),
        that loop stays the message thread; otherwise the plug-in brings JUCE's own. */
    void decideMessageThread();

    /** Keeps JUCE's plug-in message thread running while it lives (one thread per process, shared):
        the parameter tree's and the editor's timers need one in hosts that run none of their own. */
    class MessageThreadUse
    {
    public:
        MessageThreadUse();
        ~MessageThreadUse();

    private:
        struct Holder;
        std::unique_ptr<Holder> holder;
    };

    /** While it lives, the thread that made it is JUCE's message thread, driven by the host through
        processPendingEvents() (an LV2 UI's idle calls); the plug-in's own message thread waits. Where
        JUCE's loop was already running, processPendingEvents() dispatches what is pending on it. */
    class HostDrivenEvents
    {
    public:
        HostDrivenEvents();
        ~HostDrivenEvents();

        void processPendingEvents();

    private:
        struct Holder;
        std::unique_ptr<Holder> holder;
    };
} // namespace lv2
