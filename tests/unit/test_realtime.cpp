#include "ProcessorHarness.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <functional>
#include <pthread.h>
#include <cstdlib>
#include <new>
#include <random>

// Every allocation in this test binary passes through here: C++ new and delete, and malloc, calloc,
// realloc and free themselves (JUCE's HeapBlock calls them directly), as does every pthread_mutex_lock
// (JUCE's CriticalSection). While armed on a thread, each is counted.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
}

namespace
{
    thread_local bool armed = false;
    std::atomic<long> armedAllocations { 0 };
    std::atomic<long> armedLocks { 0 };

    void countAllocation()
    {
        if (armed)
            armedAllocations.fetch_add (1, std::memory_order_relaxed);
    }

    using MutexLock = int (*) (pthread_mutex_t*);
    MutexLock realMutexLock()
    {
        // Looked up once, before any test runs; dlsym's own work goes to the real functions above.
        static const auto real = reinterpret_cast<MutexLock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
        return real;
    }
    [[maybe_unused]] const MutexLock lookedUpAtStart = realMutexLock();

    void* countedAllocate (std::size_t size)
    {
        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    /** Keeps the optimiser from removing an allocation whose result is otherwise unused. */
    template <typename T>
    T* escape (T* p)
    {
        asm volatile("" : : "g"(p) : "memory");
        return p;
    }

    struct Arm
    {
        Arm() { armed = true; }
        ~Arm() { armed = false; }
    };
} // namespace

extern "C"
{
    void* malloc (size_t size)
    {
        countAllocation();
        return __libc_malloc (size);
    }
    void* calloc (size_t count, size_t size)
    {
        countAllocation();
        return __libc_calloc (count, size);
    }
    void* realloc (void* p, size_t size)
    {
        countAllocation();
        return __libc_realloc (p, size);
    }
    void free (void* p)
    {
        if (p != nullptr)
            countAllocation();
        __libc_free (p);
    }
    int pthread_mutex_lock (pthread_mutex_t* mutex)
    {
        if (armed)
            armedLocks.fetch_add (1, std::memory_order_relaxed);
        return realMutexLock() (mutex);
    }
}

void* operator new (std::size_t size)
{
    return countedAllocate (size);
}
void* operator new[] (std::size_t size)
{
    return countedAllocate (size);
}
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc (size == 0 ? 1 : size);
}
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

TEST (RealTime, CounterSeesAllocationsAndLocks)
{
    struct Case
    {
        const char* name;
        std::function<void()> action;
        long allocations, locks;
    };
    juce::CriticalSection section;
    const Case cases[] = {
        { "new and delete", [] { delete escape (new std::vector<int> (100)); }, 4, 0 }, // vector, its storage, both freed
        { "HeapBlock (malloc, realloc, free)",
          []
          {
              juce::HeapBlock<float> block (64);
              escape (block.get());
              block.realloc (4096);
              escape (block.get());
          },
          3, 0 },
        { "calloc", [] { std::free (escape (std::calloc (16, 4))); }, 2, 0 },
        { "CriticalSection", [&section] { const juce::ScopedLock lock (section); }, 0, 1 },
        { "nothing", [] {}, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        armedAllocations = 0;
        armedLocks = 0;
        {
            Arm arm;
            c.action();
        }
        EXPECT_EQ (armedAllocations.load(), c.allocations);
        EXPECT_EQ (armedLocks.load(), c.locks);
    }
}

TEST (RealTime, ProcessBlockNeverAllocatesUnderRandomAutomation)
{
    struct Case
    {
        double rate;
        int announced;
        int mainChannels, sidechainChannels;
        bool analysis;
        bool feedback; // held on whatever the automation does, so stereo and mono feedback detection run throughout
    };
    const Case cases[] = {
        { 44100.0, 512, 2, 0, false, false }, { 48000.0, 64, 1, 0, true, false },    { 96000.0, 256, 2, 2, true, false },
        { 48000.0, 128, 1, 2, false, false }, { 192000.0, 1024, 2, 1, true, false }, { 48000.0, 512, 2, 0, false, true },
        { 44100.0, 100, 1, 1, true, true },
    };

    // On the processor's widest instruction-set path and on the baseline one.
    struct PathLimitGuard
    {
        ~PathLimitGuard() { dsp::setProcessVectorPathLimit (dsp::VectorPath::avx512); }
    } restoreLimit;

    std::mt19937 random (1234);
    for (const auto limit : { dsp::VectorPath::avx512, dsp::VectorPath::baseline })
        for (const auto& c : cases)
        {
            dsp::setProcessVectorPathLimit (limit);
            SCOPED_TRACE (juce::String (dsp::vectorPathName (dsp::vectorKernelsFor (limit).path)) + ", " + juce::String (c.rate)
                          + " Hz, block " + juce::String (c.announced) + ", " + juce::String (c.mainChannels) + "+"
                          + juce::String (c.sidechainChannels) + (c.feedback ? ", feedback" : ""));
            ProcessorHarness h;
            ASSERT_TRUE (h.setLayout (c.mainChannels, c.sidechainChannels));
            h.prepare (c.rate, c.announced);
            h.processor->analysisActive = c.analysis;
            ASSERT_EQ (h.processor->engine.getVectorPath(), dsp::vectorKernelsFor (limit).path);

            auto& params = h.processor->getParameters();
            const int totalChannels = c.mainChannels + c.sidechainChannels;
            // Block sizes around the announced one, including larger blocks that are split into chunks.
            const int sizes[] = { c.announced, 1, c.announced / 2 + 1, c.announced * 3 + 7, 17 };
            juce::AudioBuffer<float> buffer (totalChannels, c.announced * 3 + 7);

            long blocksProcessed = 0;
            armedAllocations = 0;
            armedLocks = 0;
            for (int round = 0; round < 120; ++round)
            {
                // Automation arrives from the host between blocks (not counted: the host's own work).
                for (int k = 0; k < 4; ++k)
                {
                    auto* p = params[(int) (random() % (unsigned) params.size())];
                    p->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (random));
                }
                if (c.feedback)
                    h.set (ParameterIDs::feedback, 1.0f);
                const int n = sizes[round % 5];
                buffer.setSize (totalChannels, n, false, false, true);
                testsignals::fill (buffer, round * 1000, testsignals::sine (200.0 + round, c.rate, 0.8f));

                Arm arm;
                h.processor->processBlock (buffer, h.midi);
                ++blocksProcessed;
            }
            EXPECT_EQ (armedAllocations.load(), 0) << "over " << blocksProcessed << " blocks";
            EXPECT_EQ (armedLocks.load(), 0) << "over " << blocksProcessed << " blocks";
        }
}
