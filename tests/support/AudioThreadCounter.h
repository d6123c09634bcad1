#pragma once

// Counts what a real-time thread must never do: every call to the allocator (malloc, calloc,
// realloc, free, and operator new and delete, which go through them) and every blocking
// pthread_mutex_lock (JUCE's CriticalSection). The functions are interposed for the whole program
// (AudioThreadCounter.cpp), and plug-ins it loads bind to them too when the program exports them
// (see tests/host/CMakeLists.txt); a call is counted only on a thread that is armed at the time.

#include <cstddef>

namespace audiothread
{
    struct Counts
    {
        long allocatorCalls = 0;
        long locks = 0;
        /** With an attributed code range set: the calls made with no frame of that code on the
            stack (the host's own work on the same thread), which the two counts above leave out. */
        long otherAllocatorCalls = 0;
        long otherLocks = 0;
    };

    /** Counting starts and stops on the calling thread only. */
    void arm() noexcept;
    void disarm() noexcept;

    /** Arms the calling thread for its lifetime. */
    struct Arm
    {
        Arm() noexcept { arm(); }
        ~Arm() { disarm(); }
        Arm (const Arm&) = delete;
        Arm& operator= (const Arm&) = delete;
    };

    Counts counts() noexcept;

    /** Counts only the calls made while the code in [begin, end) is on the calling thread's stack,
        such as a plug-in's binary; null for every call (the default). */
    void setAttributedCode (const void* begin, const void* end) noexcept;

    /** Sets the counts to zero and forgets the recorded call sites. */
    void reset() noexcept;

    /** Where the first few counted calls came from: each a stack of return addresses, innermost
        first, recorded when recordCallSites is on. Recording allocates nothing on the armed thread. */
    void setRecordCallSites (bool record) noexcept;
    constexpr int maxCallSites = 4;
    constexpr int maxFrames = 24;
    struct CallSite
    {
        const char* what = nullptr;
        void* frames[maxFrames] {};
        int numFrames = 0;
    };
    int numCallSites() noexcept;
    const CallSite& callSite (int index) noexcept;
} // namespace audiothread
