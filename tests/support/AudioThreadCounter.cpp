/*
 * Interposes malloc, calloc, realloc, free, pthread_mutex_lock and the global operator new and
 * delete so that calls made on an armed thread are tallied. Each C replacement calls count, which
 * returns at once unless the thread is armed. With no attributed range and no call-site recording,
 * count only bumps a counter; otherwise it unwinds the stack with backtrace, then either charges
 * the call to the other counters or counts it and stores its frames. The real work goes to the
 * __libc_ functions and to the next pthread_mutex_lock that dlsym finds, and new and delete reach
 * the allocator through malloc and free, so they are counted there.
 */
#include "AudioThreadCounter.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <new>
#include <pthread.h>

// Every allocation in the program passes through here: C++ new and delete, and malloc, calloc,
// realloc and free themselves (JUCE's HeapBlock calls them directly), as does every
// pthread_mutex_lock (JUCE's CriticalSection). While armed on a thread, each is counted.
extern "C"
{
    // The glibc entry points behind the public names; calling them directly keeps the replacements
    // from calling themselves.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
}

namespace audiothread
{
    namespace
    {
        // Per thread, so arming one thread leaves calls on every other thread uncounted.
        thread_local bool armed = false;
        // Set while the stack is unwound: the unwinder's own work is not the code under test.
        thread_local bool recording = false;
        std::atomic<long> allocatorCalls { 0 };
        std::atomic<long> locks { 0 };
        std::atomic<long> otherAllocatorCalls { 0 };
        std::atomic<long> otherLocks { 0 };

        std::atomic<bool> recordCallSites { false };
        // Each recorded call claims the next slot, and the claim count keeps rising past
        // maxCallSites, which is why numCallSites clamps it.
        std::atomic<int> callSitesClaimed { 0 };
        CallSite callSites[maxCallSites];

        std::atomic<const char*> attributedBegin { nullptr };
        std::atomic<const char*> attributedEnd { nullptr };
        // Deep enough to climb from the allocator through the standard library into the caller.
        constexpr int maxAttributionFrames = 64;

        void recordCallSite (const char* what, void* const* frames, int numFrames) noexcept
        {
            if (! recordCallSites.load (std::memory_order_relaxed))
                return;
            // fetch_add gives each concurrent caller its own slot; with maxCallSites 4, the fifth
            // recorded call gets slot 4 and is dropped.
            const int slot = callSitesClaimed.fetch_add (1, std::memory_order_relaxed);
            if (slot >= maxCallSites)
                return;
            auto& site = callSites[slot];
            site.what = what;
            // Keeps at most maxFrames (24) of the up to 64 frames captured, innermost first.
            site.numFrames = numFrames < maxFrames ? numFrames : maxFrames;
            for (int i = 0; i < site.numFrames; ++i)
                site.frames[i] = frames[i];
        }

        // End is exclusive: with a range of 0x1000 to 0x2000, a frame at 0x1fff matches and one at
        // 0x2000 does not.
        bool withinAttributedCode (void* const* frames, int numFrames) noexcept
        {
            const auto* begin = attributedBegin.load (std::memory_order_relaxed);
            const auto* end = attributedEnd.load (std::memory_order_relaxed);
            for (int i = 0; i < numFrames; ++i)
            {
                const auto* address = static_cast<const char*> (frames[i]);
                if (address >= begin && address < end)
                    return true;
            }
            return false;
        }

        void count (std::atomic<long>& counter, std::atomic<long>& otherCounter, const char* what) noexcept
        {
            // The recording check makes calls that backtrace itself makes while unwinding return
            // here without being counted.
            if (! armed || recording)
                return;
            // A non-null begin is what turns attribution on; setAttributedCode with null turns it
            // off.
            const bool attributing = attributedBegin.load (std::memory_order_relaxed) != nullptr;
            if (! attributing && ! recordCallSites.load (std::memory_order_relaxed))
            {
                counter.fetch_add (1, std::memory_order_relaxed);
                return;
            }
            recording = true;
            void* frames[maxAttributionFrames];
            const int numFrames = ::backtrace (frames, maxAttributionFrames);
            recording = false;
            // Calls with no frame inside the range go to the other counters and are never recorded
            // as call sites.
            if (attributing && ! withinAttributedCode (frames, numFrames))
            {
                otherCounter.fetch_add (1, std::memory_order_relaxed);
                return;
            }
            counter.fetch_add (1, std::memory_order_relaxed);
            recordCallSite (what, frames, numFrames);
        }

        void warmUpUnwinder() noexcept
        {
            // The first unwind loads the unwinder's library; do it here, not on an armed thread.
            void* frames[2];
            ::backtrace (frames, 2);
        }

        using MutexLock = int (*) (pthread_mutex_t*);
        MutexLock realMutexLock()
        {
            // Looked up once, before main; dlsym's own work goes to the real functions above.
            static const auto real = reinterpret_cast<MutexLock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
            return real;
        }
        // Forces the lookup during static initialization, so no armed thread runs dlsym on its
        // first lock.
        [[maybe_unused]] const MutexLock lookedUpAtStart = realMutexLock();

        void* allocate (std::size_t size)
        {
            // A zero-size request becomes one byte so that new still returns a distinct pointer;
            // failure throws bad_alloc.
            if (void* p = std::malloc (size == 0 ? 1 : size))
                return p;
            throw std::bad_alloc();
        }
    } // namespace

    void arm() noexcept
    {
        armed = true;
    }
    void disarm() noexcept
    {
        armed = false;
    }

    Counts counts() noexcept
    {
        // Each counter is loaded on its own, so calls on other threads between the loads can leave
        // the four values slightly out of step.
        return { allocatorCalls.load(), locks.load(), otherAllocatorCalls.load(), otherLocks.load() };
    }

    void reset() noexcept
    {
        allocatorCalls = 0;
        locks = 0;
        otherAllocatorCalls = 0;
        otherLocks = 0;
        // The slots keep their old contents; zeroing the claim count is enough, because
        // numCallSites then reports none.
        callSitesClaimed = 0;
    }

    void setAttributedCode (const void* begin, const void* end) noexcept
    {
        // Unwinds once on the calling thread before attribution turns on, so the first unwind,
        // which loads the unwinder's library, is not counted.
        if (begin != nullptr)
            warmUpUnwinder();
        attributedBegin = static_cast<const char*> (begin);
        attributedEnd = static_cast<const char*> (end);
    }

    void setRecordCallSites (bool record) noexcept
    {
        if (record)
            warmUpUnwinder();
        recordCallSites = record;
    }

    int numCallSites() noexcept
    {
        const int claimed = callSitesClaimed.load();
        return claimed < maxCallSites ? claimed : maxCallSites;
    }

    // index must lie in [0, numCallSites()); nothing checks it.
    const CallSite& callSite (int index) noexcept
    {
        return callSites[index];
    }
} // namespace audiothread

extern "C"
{
    void* malloc (size_t size)
    {
        audiothread::count (audiothread::allocatorCalls, audiothread::otherAllocatorCalls, "malloc");
        return __libc_malloc (size);
    }
    void* calloc (size_t count, size_t size)
    {
        audiothread::count (audiothread::allocatorCalls, audiothread::otherAllocatorCalls, "calloc");
        return __libc_calloc (count, size);
    }
    void* realloc (void* p, size_t size)
    {
        audiothread::count (audiothread::allocatorCalls, audiothread::otherAllocatorCalls, "realloc");
        return __libc_realloc (p, size);
    }
    void free (void* p)
    {
        // free of null is not counted.
        if (p != nullptr)
            audiothread::count (audiothread::allocatorCalls, audiothread::otherAllocatorCalls, "free");
        __libc_free (p);
    }
    int pthread_mutex_lock (pthread_mutex_t* mutex)
    {
        audiothread::count (audiothread::locks, audiothread::otherLocks, "pthread_mutex_lock");
        // Calls the function found by dlsym, never this replacement, which would recurse.
        return audiothread::realMutexLock() (mutex);
    }
}

void* operator new (std::size_t size)
{
    return audiothread::allocate (size);
}
void* operator new[] (std::size_t size)
{
    return audiothread::allocate (size);
}
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Unlike the throwing forms, this returns null when malloc fails.
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc (size == 0 ? 1 : size);
}
// Each delete form forwards to free, so every non-null delete counts once, as free.
void operator delete (void* p) noexcept
{
    std::free (p);
}
void operator delete[] (void* p) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::size_t) noexcept
{
    std::free (p);
}
