#pragma once

// Helpers for tests that put JUCE windows on an X display (run them under xvfb-run).

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <dlfcn.h>

namespace testsupport
{
    inline bool haveDisplay()
    {
        const auto* display = std::getenv ("DISPLAY");
        return display != nullptr && *display != 0;
    }

    /** Xlib's default handler exits on any error. Bare Xvfb (no window manager) lacks atoms
        JUCE sets on its windows, which raises such errors, so the test process does what
        hosts and JUCE's own standalone do: it reports nothing and carries on. */
    inline void tolerateXErrors()
    {
        using Handler = int (*) (void*, void*);
        using SetHandler = Handler (*) (Handler);

        if (auto* x11 = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL))
            if (auto set = reinterpret_cast<SetHandler> (::dlsym (x11, "XSetErrorHandler")))
                set ([] (void*, void*) { return 0; });
    }

    /** Runs the message loop until the predicate holds; false if it did not within the time. */
    template <typename Predicate>
    bool pumpUntil (Predicate&& done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! done())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        return true;
    }
} // namespace testsupport
