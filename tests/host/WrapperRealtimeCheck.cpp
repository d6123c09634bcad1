// Loads the built plug-in through JUCE's hosting, as a DAW does, and counts what its audio thread
// must never do: allocator calls and blocking mutex locks. Each bus layout the plug-in accepts
// (mono and stereo, with the sidechain off and on, and stereo in to mono out) is prepared twice and
// runs a few hundred blocks on a thread of its own; from the second block after each prepare on,
// every call counts. A last run does the same with the editor open, its meter feed reading the
// analysis taps while the audio runs.
//
//   tarnwick-wrapper-realtime VST3 <path to .vst3 bundle>
//   tarnwick-wrapper-realtime LV2 <folder holding the .lv2 bundle>

#include "CheckReport.h"
#include "PluginLoading.h"
#include "support/AudioThreadCounter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cxxabi.h>
#include <dlfcn.h>
#include <iostream>
#include <link.h>
#include <map>
#include <set>
#include <sys/socket.h>
#include <thread>

// The editor's web view talks to its helper process over a socket, one send per frame: counting
// those sends shows that the meter feed (the reader of the analysis taps) is running.
namespace
{
    std::atomic<long> socketFramesSent { 0 };
}

extern "C" ssize_t send (int fd, const void* data, size_t size, int flags)
{
    using Send = ssize_t (*) (int, const void*, size_t, int);
    static const auto real = reinterpret_cast<Send> (dlsym (RTLD_NEXT, "send"));
    if ((flags & MSG_NOSIGNAL) != 0)
        socketFramesSent.fetch_add (1, std::memory_order_relaxed);
    return real (fd, data, size, flags);
}

namespace
{
    using hosting::check;
    using hosting::failures;

    /** Each frame as module+offset, which `addr2line -f -C -e MODULE OFFSET` turns into a function
        name; exported names are shown at once. */
    void printCallSites()
    {
        for (int i = 0; i < audiothread::numCallSites(); ++i)
        {
            const auto& site = audiothread::callSite (i);
            std::cout << "     " << site.what << " called from:" << std::endl;
            // Frame 0 is the counting function itself.
            for (int f = 1; f < site.numFrames; ++f)
            {
                Dl_info info {};
                juce::String where = "?";
                if (::dladdr (site.frames[f], &info) != 0 && info.dli_fname != nullptr)
                {
                    const auto offset = (juce::pointer_sized_uint) site.frames[f] - (juce::pointer_sized_uint) info.dli_fbase;
                    where = juce::File (info.dli_fname).getFullPathName().quoted() + " 0x"
                        + juce::String::toHexString ((juce::int64) offset);
                    if (info.dli_sname != nullptr)
                    {
                        int status = 0;
                        char* demangled = abi::__cxa_demangle (info.dli_sname, nullptr, nullptr, &status);
                        where << " " << (status == 0 ? demangled : info.dli_sname);
                        std::free (demangled);
                    }
                }
                std::cout << "       #" << f << " " << where << std::endl;
            }
        }
    }

    struct Layout
    {
        const char* name;
        juce::AudioChannelSet input, output, sidechain;
    };

    juce::AudioProcessor::BusesLayout makeLayout (const juce::AudioPluginInstance& plugin, const Layout& l)
    {
        auto layout = plugin.getBusesLayout();
        layout.inputBuses.getReference (0) = l.input;
        layout.outputBuses.getReference (0) = l.output;
        if (layout.inputBuses.size() > 1)
            layout.inputBuses.getReference (1) = l.sidechain;
        return layout;
    }

    /** Runs the blocks on a thread of their own while this (the host's message) thread keeps
        dispatching, as a DAW's audio and user-interface threads do. */
    juce::String processBlocks (juce::AudioPluginInstance& plugin, double rate, int block, int numBlocks, bool realTimePace)
    {
        const int channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
        // A low tone with a bright burst every quarter second in every channel, sidechain included.
        const int period = (int) rate / 4;
        juce::AudioBuffer<float> programme (channels, period);
        juce::Random random (7);
        for (int i = 0; i < period; ++i)
        {
            const double t = i / rate;
            const double env = std::exp (-t * 18.0);
            const auto s = (float) (0.5 * env * std::sin (2.0 * juce::MathConstants<double>::pi * 70.0 * t)
                                    + 0.1 * env * (random.nextFloat() * 2.0f - 1.0f));
            for (int ch = 0; ch < channels; ++ch)
                programme.setSample (ch, i, s * (1.0f - 0.2f * (float) ch));
        }
        juce::AudioBuffer<float> buffer (channels, block);
        juce::MidiBuffer midi;

        audiothread::reset();
        std::atomic<bool> done { false };
        std::thread audio (
            [&]
            {
                const auto blockMs = 1000.0 * block / rate;
                auto next = juce::Time::getMillisecondCounterHiRes();
                for (int b = 0; b < numBlocks; ++b)
                {
                    for (int ch = 0; ch < channels; ++ch)
                    {
                        const int start = (b * block) % (period - block);
                        buffer.copyFrom (ch, 0, programme, ch, start, block);
                    }
                    {
                        // The first block after a prepare may still grow what it needs.
                        if (b > 0)
                            audiothread::arm();
                        plugin.processBlock (buffer, midi);
                        audiothread::disarm();
                    }
                    midi.clear();
                    if (realTimePace)
                    {
                        next += blockMs;
                        const auto wait = next - juce::Time::getMillisecondCounterHiRes();
                        if (wait > 0)
                            std::this_thread::sleep_for (std::chrono::microseconds ((long) (wait * 1000.0)));
                    }
                }
                done = true;
            });
        while (! done)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        audio.join();

        const auto counts = audiothread::counts();
        auto summary = juce::String (counts.allocatorCalls) + " allocator calls, " + juce::String (counts.locks)
            + " mutex locks over " + juce::String (numBlocks - 1) + " blocks";
        if (counts.otherAllocatorCalls + counts.otherLocks > 0)
            summary << " (the host's own: " << counts.otherAllocatorCalls << " and " << counts.otherLocks << ")";
        return counts.allocatorCalls == 0 && counts.locks == 0 ? summary : "!" + summary;
    }

    /** Prepares the plug-in and runs the blocks; returns false when a count was not zero. */
    bool runPrepared (juce::AudioPluginInstance& plugin, const juce::String& what, double rate, int block, int numBlocks,
                      bool realTimePace = false)
    {
        plugin.setRateAndBufferSizeDetails (rate, block);
        plugin.prepareToPlay (rate, block);
        auto summary = processBlocks (plugin, rate, block, numBlocks, realTimePace);
        plugin.releaseResources();
        const bool clean = ! summary.startsWith ("!");
        check (clean,
               what + ", " + juce::String (rate / 1000.0) + " kHz, blocks of " + juce::String (block) + ": "
                   + summary.trimCharactersAtStart ("!"));
        if (! clean)
            printCallSites();
        return clean;
    }

    using ThreadIds = std::set<juce::String>;

    ThreadIds threadIds()
    {
        ThreadIds ids;
        for (const auto& entry :
             juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
            ids.insert (entry.getFile().getFileName());
        return ids;
    }

    /** CPU time of one thread of this process, in ms, from /proc: the scheduler's nanosecond
        account where the kernel keeps one, else utime + stime in clock ticks. */
    double threadCpuMs (const juce::String& tid)
    {
        const auto task = juce::File ("/proc/self/task/" + tid);
        const auto schedstat = task.getChildFile ("schedstat").loadFileAsString();
        if (schedstat.isNotEmpty())
            return schedstat.upToFirstOccurrenceOf (" ", false, false).getDoubleValue() / 1.0e6;
        // utime and stime are fields 14 and 15, the 12th and 13th after the parenthesised name.
        const auto stat = task.getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false);
        const auto fields = juce::StringArray::fromTokens (stat, " ", "");
        if (fields.size() < 13)
            return 0.0;
        return (fields[11].getDoubleValue() + fields[12].getDoubleValue()) * 1000.0 / (double) sysconf (_SC_CLK_TCK);
    }

    /** Prints what each thread started while loading costs while the host's message thread sits
        idle, in ms of CPU per second: a figure for the notes, not a pass mark. They are the
        plug-in's (its message thread, its timer thread) and those of the host's own format code
        (JUCE's LV2 hosting starts a worker thread). */
    void printIdleThreadCost (const ThreadIds& pluginThreads, int spanMs)
    {
        std::map<juce::String, double> before;
        for (const auto& tid : pluginThreads)
            before[tid] = threadCpuMs (tid);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (spanMs);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        for (const auto& tid : pluginThreads)
        {
            const auto name = juce::File ("/proc/self/task/" + tid + "/comm").loadFileAsString().trim();
            std::cout << "     idle, no editor: thread " << tid << " (" << name
                      << "), started with the plug-in: " << juce::String ((threadCpuMs (tid) - before[tid]) / seconds, 2)
                      << " ms of CPU per second" << std::endl;
        }
    }

    /** The address range of the loaded binary whose path lies under the given location. */
    std::pair<const void*, const void*> codeRangeUnder (const juce::String& location)
    {
        struct Search
        {
            std::string prefix;
            std::uintptr_t begin = 0, end = 0;
        } search { juce::File (location).getFullPathName().toStdString() };
        ::dl_iterate_phdr (
            [] (dl_phdr_info* info, size_t, void* data)
            {
                auto& s = *static_cast<Search*> (data);
                if (info->dlpi_name == nullptr || std::string (info->dlpi_name).rfind (s.prefix, 0) != 0)
                    return 0;
                for (int i = 0; i < info->dlpi_phnum; ++i)
                {
                    const auto& segment = info->dlpi_phdr[i];
                    if (segment.p_type != PT_LOAD)
                        continue;
                    const auto begin = info->dlpi_addr + segment.p_vaddr;
                    s.begin = s.begin == 0 ? begin : std::min (s.begin, (std::uintptr_t) begin);
                    s.end = std::max (s.end, (std::uintptr_t) (begin + segment.p_memsz));
                }
                return 1;
            },
            &search);
        return { reinterpret_cast<const void*> (search.begin), reinterpret_cast<const void*> (search.end) };
    }

    /** Counts the host-side notices of a latency change, which a VST3 sends from its message thread. */
    struct LatencyNotices : juce::AudioProcessorListener
    {
        std::atomic<int> count { 0 };
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            if (details.latencyChanged)
                ++count;
        }
    };
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 3)
    {
        std::cerr << "usage: tarnwick-wrapper-realtime VST3|LV2 LOCATION" << std::endl;
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceInit;
    const juce::String formatName (argv[1]);
    const auto location = juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]).getFullPathName();
    auto format = hosting::makeFormat (formatName);
    if (format == nullptr)
    {
        std::cerr << "unknown format " << formatName << std::endl;
        return 2;
    }

    const auto hostThreads = threadIds();
    auto plugin = hosting::load (*format, location, 48000.0, 512);
    check (plugin != nullptr, formatName + " plug-in loads");
    if (plugin == nullptr)
        return 1;

    // The calls that count are those made by the plug-in's code (and what it calls); the host's
    // own work on the audio thread is reported apart.
    const auto [codeBegin, codeEnd] = codeRangeUnder (location);
    check (codeBegin != nullptr, "the plug-in's binary is found among the loaded ones");
    audiothread::setAttributedCode (codeBegin, codeEnd);
    audiothread::setRecordCallSites (true);

    // With no editor open the plug-in's own message thread serves its timers and async updates.
    ThreadIds pluginThreads;
    for (const auto& tid : threadIds())
        if (hostThreads.count (tid) == 0)
            pluginThreads.insert (tid);
    printIdleThreadCost (pluginThreads, 3000);

    const auto mono = juce::AudioChannelSet::mono(), stereo = juce::AudioChannelSet::stereo(),
               off = juce::AudioChannelSet::disabled();
    const Layout layouts[] = {
        { "mono", mono, mono, off },
        { "mono + mono sidechain", mono, mono, mono },
        { "stereo", stereo, stereo, off },
        { "stereo + stereo sidechain", stereo, stereo, stereo },
        { "stereo in, mono out", stereo, mono, off },
        { "stereo in, mono out + stereo sidechain", stereo, mono, stereo },
    };
    const bool hasSidechainBus = plugin->getBusCount (true) > 1;
    int layoutsRun = 0;
    for (const auto& l : layouts)
    {
        const bool sidechain = ! l.sidechain.isDisabled();
        if (sidechain && ! hasSidechainBus)
        {
            std::cout << "skip " << l.name << ": this format's plug-in has no sidechain input" << std::endl;
            continue;
        }
        plugin->releaseResources();
        if (! plugin->setBusesLayout (makeLayout (*plugin, l)))
        {
            // An LV2's ports are fixed by its bundle; a VST3 takes every layout the plug-in accepts.
            if (formatName == "LV2")
                std::cout << "skip " << l.name << ": the bundle's ports do not offer it" << std::endl;
            else
                check (false, juce::String (l.name) + ": the host could not set the layout");
            continue;
        }
        ++layoutsRun;
        // An external sidechain is only listened to when asked for.
        hosting::setByText (*plugin, "Sidechain Source", sidechain ? "External" : "Internal");
        runPrepared (*plugin, l.name, 48000.0, 512, 300);
        runPrepared (*plugin, l.name, 96000.0, 128, 400);
    }

    check (layoutsRun > 0, juce::String (layoutsRun) + " bus layouts run");

    // A VST3 tells the host of its new latency from its message thread, with no editor open.
    if (formatName == "VST3")
    {
        plugin->releaseResources();
        plugin->setBusesLayout (makeLayout (*plugin, layouts[3]));
        LatencyNotices notices;
        plugin->addListener (&notices);
        const int before = plugin->getLatencySamples();
        for (double rate : { 44100.0, 192000.0 })
        {
            plugin->setRateAndBufferSizeDetails (rate, 256);
            plugin->prepareToPlay (rate, 256);
            plugin->releaseResources();
        }
        for (int waited = 0; waited < 5000 && notices.count == 0; waited += 10)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        plugin->removeListener (&notices);
        check (notices.count > 0 && plugin->getLatencySamples() != before,
               "with no editor open, the latency change reaches the host (" + juce::String (before) + " -> "
                   + juce::String (plugin->getLatencySamples()) + " samples)");
    }

    // The editor open: its meter feed reads the analysis taps on the message thread while the
    // audio thread fills them.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
    {
        hosting::tolerateXErrors();
        plugin->releaseResources();
        if (! plugin->setBusesLayout (makeLayout (*plugin, hasSidechainBus ? layouts[3] : layouts[2])))
            plugin->setBusesLayout (makeLayout (*plugin, layouts[2]));
        hosting::setByText (*plugin, "Sidechain Source", hasSidechainBus ? "External" : "Internal");
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        check (editor != nullptr, "the editor opens");
        if (editor != nullptr)
        {
            juce::DocumentWindow window ("host", juce::Colours::black, 0);
            window.setContentNonOwned (editor.get(), true);
            window.setVisible (true);

            // The feed starts once the page is on screen; audio runs meanwhile, as in a session.
            const double rate = 48000.0;
            const int block = 256;
            plugin->setRateAndBufferSizeDetails (rate, block);
            plugin->prepareToPlay (rate, block);
            const auto framesAtOpen = socketFramesSent.load();
            for (int waited = 0; waited < 15000 && socketFramesSent.load() - framesAtOpen < 60; waited += 500)
                processBlocks (*plugin, rate, block, (int) (0.5 * rate / block), true);

            const auto framesBefore = socketFramesSent.load();
            const auto summary = processBlocks (*plugin, rate, block, (int) (3.0 * rate / block), true);
            const auto frames = socketFramesSent.load() - framesBefore;
            plugin->releaseResources();
            check (frames >= 30, "the editor's feed ran during the blocks (" + juce::String (frames) + " frames in 3 s)");
            const bool clean = ! summary.startsWith ("!");
            check (clean, "with the editor's analysis reader active: " + summary.trimCharactersAtStart ("!"));
            if (! clean)
                printCallSites();

            window.setVisible (false);
            window.clearContentComponent();
            plugin->editorBeingDeleted (editor.get());
            editor.reset();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
        }
    }
    else
    {
        std::cout << "skip the editor's run: no display" << std::endl;
    }

    plugin.reset();
    return failures == 0 ? 0 : 1;
}
