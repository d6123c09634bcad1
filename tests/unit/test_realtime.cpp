#include "ProcessorHarness.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

// Every C++ allocation in this test binary passes through here; while armed on a thread, it is counted.
namespace
{
    thread_local bool allocationsArmed = false;
    std::atomic<long> armedAllocations { 0 };

    void* countedAllocate (std::size_t size)
    {
        if (allocationsArmed)
            armedAllocations.fetch_add (1);
        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    struct ArmAllocationCounter
    {
        ArmAllocationCounter() { allocationsArmed = true; }
        ~ArmAllocationCounter() { allocationsArmed = false; }
    };
} // namespace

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

TEST (RealTime, CounterSeesAllocations)
{
    armedAllocations = 0;
    {
        ArmAllocationCounter arm;
        auto* v = new std::vector<int> (100);
        delete v;
    }
    EXPECT_GE (armedAllocations.load(), 2);
}

TEST (RealTime, ProcessBlockNeverAllocatesUnderRandomAutomation)
{
    struct Case
    {
        double rate;
        int announced;
        int mainChannels, sidechainChannels;
        bool analysis;
    };
    const Case cases[] = {
        { 44100.0, 512, 2, 0, false }, { 48000.0, 64, 1, 0, true },    { 96000.0, 256, 2, 2, true },
        { 48000.0, 128, 1, 2, false }, { 192000.0, 1024, 2, 1, true },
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
                          + juce::String (c.sidechainChannels));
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
            for (int round = 0; round < 120; ++round)
            {
                // Automation arrives from the host between blocks (not counted: the host's own work).
                for (int k = 0; k < 4; ++k)
                {
                    auto* p = params[(int) (random() % (unsigned) params.size())];
                    p->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (random));
                }
                const int n = sizes[round % 5];
                buffer.setSize (totalChannels, n, false, false, true);
                testsignals::fill (buffer, round * 1000, testsignals::sine (200.0 + round, c.rate, 0.8f));

                ArmAllocationCounter arm;
                h.processor->processBlock (buffer, h.midi);
                ++blocksProcessed;
            }
            EXPECT_EQ (armedAllocations.load(), 0) << "over " << blocksProcessed << " blocks";
        }
}
