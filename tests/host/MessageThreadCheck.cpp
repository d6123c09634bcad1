// The message thread a plug-in runs for itself while no editor is open (JUCE's MessageThread, as
// the plug-in's wrappers build it from our patched copy): timers keep their rate, async updates
// posted from other threads arrive, the thread stops and starts again as a host's event loop
// takes over and hands back, and what it costs while idle is printed.

#include <juce_events/juce_events.h>
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>
#include "CheckReport.h"

#include <atomic>
#include <iostream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
    using hosting::check;
    using hosting::failures;

    struct CountingTimer : juce::Timer
    {
        std::atomic<int> ticks { 0 };
        void timerCallback() override { ++ticks; }
    };

    struct Update : juce::AsyncUpdater
    {
        juce::WaitableEvent handled;
        void handleAsyncUpdate() override { handled.signal(); }
    };

    /** Runs a function on the message thread and waits for it. */
    bool onMessageThread (std::function<void()> fn)
    {
        juce::WaitableEvent done;
        juce::MessageManager::callAsync (
            [&]
            {
                fn();
                done.signal();
            });
        return done.wait (5000);
    }

    double threadCpuMs (long tid)
    {
        const auto schedstat = juce::File ("/proc/self/task/" + juce::String (tid) + "/schedstat").loadFileAsString();
        return schedstat.upToFirstOccurrenceOf (" ", false, false).getDoubleValue() / 1.0e6;
    }

    long voluntarySwitches (long tid)
    {
        const auto status = juce::File ("/proc/self/task/" + juce::String (tid) + "/status").loadFileAsString();
        return status.fromFirstOccurrenceOf ("voluntary_ctxt_switches:", false, false).trim().getLargeIntValue();
    }

    /** Timer callbacks counted over a second of wall time. */
    int ticksInOneSecond (CountingTimer& timer)
    {
        const int before = timer.ticks;
        std::this_thread::sleep_for (std::chrono::seconds (1));
        return timer.ticks - before;
    }
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    auto thread = std::make_unique<juce::MessageThread>();
    check (thread->isRunning(), "the plug-in's message thread runs");

    long tid = 0;
    check (onMessageThread ([&tid] { tid = (long) ::syscall (SYS_gettid); }), "a message posted from another thread is handled");

    // Idle: nothing posted, no timer running. Figures for the notes, not pass marks.
    {
        const auto cpuBefore = threadCpuMs (tid);
        const auto switchesBefore = voluntarySwitches (tid);
        std::this_thread::sleep_for (std::chrono::seconds (3));
        std::cout << "     idle message thread: " << juce::String ((threadCpuMs (tid) - cpuBefore) / 3.0, 3)
                  << " ms of CPU per second, " << (voluntarySwitches (tid) - switchesBefore) / 3 << " wake-ups per second"
                  << std::endl;
    }

    CountingTimer timer;
    onMessageThread ([&timer] { timer.startTimer (20); });
    const int ticks = ticksInOneSecond (timer);
    // 50 expected; a loop that only woke on its fallback timeout would manage one or two.
    check (ticks >= 25, "a 20 ms timer fires at its rate with nothing else going on (" + juce::String (ticks) + " in 1 s)");

    Update update;
    update.triggerAsyncUpdate();
    check (update.handled.wait (5000), "an async update triggered from another thread is handled");

    // A host's event loop takes over (the thread stops) and hands back (it starts again).
    const auto stopStart = juce::Time::getMillisecondCounterHiRes();
    thread->stop();
    const auto stopMs = juce::Time::getMillisecondCounterHiRes() - stopStart;
    check (! thread->isRunning(), "the thread stops when asked while it waits (" + juce::String (stopMs, 1) + " ms)");
    thread->start();
    check (thread->isRunning(), "and starts again");
    const int ticksAfterRestart = ticksInOneSecond (timer);
    check (ticksAfterRestart >= 25,
           "the timer keeps its rate after the restart (" + juce::String (ticksAfterRestart) + " in 1 s)");

    onMessageThread ([&timer] { timer.stopTimer(); });
    thread.reset();
    return failures == 0 ? 0 : 1;
}
