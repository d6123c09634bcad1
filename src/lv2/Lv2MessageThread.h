#pragma once

#include <memory>

namespace lv2
{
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
        processPendingEvents() (an LV2 UI's idle calls); the plug-in's own message thread waits. */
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
