/*
 * Checks that audio processing makes no allocator calls and takes no locks. reset clears the
 * audiothread counters, and they count only while an Arm object is alive. The first test
 * calibrates the counters against known allocations and a lock. The other two drive processBlock
 * through ProcessorHarness, and the LV2 run entry point through Lv2TestHost, under random
 * automation. In each loop the Arm is declared last, so it covers only the processing call and
 * ends with the iteration, leaving parameter writes and buffer filling uncounted.
 */
#include "Lv2TestHost.h"
#include "ProcessorHarness.h"
#include "TestSignals.h"
#include "support/AudioThreadCounter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace
{
    /** Keeps the optimiser from removing an allocation whose result is otherwise unused. */
    template <typename T>
    T* escape (T* p)
    {
        // An empty asm statement takes the pointer as input and clobbers memory, so the compiler
        // must assume the pointer is used and cannot drop the allocation.
        asm volatile("" : : "g"(p) : "memory");
        return p;
    }
} // namespace

// Each case runs one action inside an armed scope and states how many allocator calls and locks
// the counters must see. A counter that misses or double-counts a call shows up here before the
// later tests rely on it.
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
              // Three allocator calls in all: the 64-float allocation, the realloc to 4096, and
              // the free when the block leaves scope.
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
        // Reset before each case so the counts belong to that case alone.
        audiothread::reset();
        {
            audiothread::Arm arm;
            c.action();
        }
        EXPECT_EQ (audiothread::counts().allocatorCalls, c.allocations);
        EXPECT_EQ (audiothread::counts().locks, c.locks);
    }
}

// Seven configurations of rate, announced block size, channel layout and analysis, each run on two
// vector paths for 120 blocks.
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
        // Restores the widest path limit when the test exits, including an early return from a
        // failed ASSERT, so later tests do not run on the baseline path.
        ~PathLimitGuard() { dsp::setProcessVectorPathLimit (dsp::VectorPath::avx512); }
    } restoreLimit;

    // A fixed seed gives the same automation sequence on every run, so a failure can be
    // reproduced.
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
            // Confirms that prepare picked the kernel set the limit allows; otherwise both passes
            // of the outer loop would test the same path.
            ASSERT_EQ (h.processor->engine.getVectorPath(), dsp::vectorKernelsFor (limit).path);

            auto& params = h.processor->getParameters();
            const int totalChannels = c.mainChannels + c.sidechainChannels;
            // Block sizes around the announced one, including larger blocks that are split into chunks.
            const int sizes[] = { c.announced, 1, c.announced / 2 + 1, c.announced * 3 + 7, 17 };
            // Sized for the largest block up front. setSize below is asked to avoid reallocating,
            // so each round shrinks or regrows within this storage. With an announced size of 100
            // the sizes are 100, 1, 51, 307 and 17.
            juce::AudioBuffer<float> buffer (totalChannels, c.announced * 3 + 7);

            long blocksProcessed = 0;
            audiothread::reset();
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

                audiothread::Arm arm;
                h.processor->processBlock (buffer, h.midi);
                ++blocksProcessed;
            }
            EXPECT_EQ (audiothread::counts().allocatorCalls, 0) << "over " << blocksProcessed << " blocks";
            EXPECT_EQ (audiothread::counts().locks, 0) << "over " << blocksProcessed << " blocks";
        }
}

TEST (RealTime, Lv2RunNeverAllocatesOrLocksUnderPortAutomation)
{
    // Through the exported entry point, as a host calls it: control ports moved between cycles, the
    // host's bypass switched, cycles longer than the announced largest block, the editor's analysis on.
    struct Case
    {
        const char* uri;
        int maxBlock;
        bool analysis;
    };
    const Case cases[] = { { lv2::stereoUri, 256, false }, { lv2::stereoUri, 64, true }, { lv2::monoUri, 512, true } };
    std::mt19937 random (99);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.uri) + ", block " + juce::String (c.maxBlock));
        Lv2TestHost host (c.uri, 48000.0, c.maxBlock);
        ASSERT_NE (host.handle, nullptr);
        static_cast<lv2::Plugin*> (host.handle)->getProcessor().analysisActive = c.analysis;

        // The buffer holds the main channels first and the sidechain channels after them, and the
        // copy below sends each half to its own ports.
        const int channels = host.ports.channels;
        const int sizes[] = { c.maxBlock, 1, c.maxBlock / 2 + 1, c.maxBlock * 3 + 7, 17 };
        juce::AudioBuffer<float> buffer (2 * channels, c.maxBlock * 3 + 7);
        audiothread::reset();
        for (int round = 0; round < 150; ++round)
        {
            for (int k = 0; k < 4; ++k)
            {
                const int parameter = (int) (random() % (unsigned) Lv2TestHost::parameterCount());
                // Anything a host may write, out-of-range values included.
                host.values[(size_t) host.ports.control (parameter)] =
                    std::uniform_real_distribution<float> (-100.0f, 20000.0f) (random);
            }
            // The host's enable port drops to 0 on rounds 3, 10, 17 and so on, so bypass switches
            // on and off mid-stream.
            host.enabled() = round % 7 == 3 ? 0.0f : 1.0f;
            const int n = sizes[round % 5];
            buffer.setSize (2 * channels, n, false, false, true);
            testsignals::fill (buffer, round * 1000, testsignals::sine (300.0 + round, 48000.0, 0.8f));
            for (int ch = 0; ch < channels; ++ch)
            {
                std::copy_n (buffer.getReadPointer (ch), n, host.audio[(size_t) host.ports.mainInput (ch)].data());
                std::copy_n (buffer.getReadPointer (channels + ch), n,
                             host.audio[(size_t) host.ports.sidechainInput (ch)].data());
            }

            audiothread::Arm arm;
            // On one round in five, n reaches maxBlock * 3 + 7, above the largest block the
            // instance was created with.
            host.descriptor->run (host.handle, (uint32_t) n);
        }
        EXPECT_EQ (audiothread::counts().allocatorCalls, 0);
        EXPECT_EQ (audiothread::counts().locks, 0);
    }
}
