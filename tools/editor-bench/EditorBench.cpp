// The editor's cost as a user meets it: a JUCE host loads the built plug-in, plays a drum-like
// programme through it on an audio thread of its own (so the meters move), opens the editor in a
// window and measures, from outside the page:
//
//   tarnwick-editor-bench open FORMAT LOCATION
//       a cold open (the first in this process) and a reopen: milliseconds from asking for the
//       editor to the page's controls on screen, read from the screen's pixels.
//   tarnwick-editor-bench cpu FORMAT LOCATION [SECONDS]
//       CPU time per second of the web process, the helper, the host's message thread and the
//       plug-in's own message thread, with meters moving, with the audio stopped and with the
//       editor closed; and the memory (PSS) one open editor adds.
//   tarnwick-editor-bench views FORMAT LOCATION
//       three instances in one host: the memory (PSS) and the processes that 1, 2 and 3 open
//       editors add, the time to the controls for each editor's open and for a reopen within
//       the helper's idle lifetime, how long the helper stays once the last editor closes, and,
//       last, the helper's process id after one more open and close: the caller checks that it
//       leaves as soon as this host exits.
//   tarnwick-editor-bench firstpaint FORMAT LOCATION
//       captures the editor's area from the moment its window maps until the controls show,
//       and fails when a frame shows black, GTK's grey or white instead of the page's ground.
//
// FORMAT is VST3 (LOCATION: the .vst3 bundle) or LV2 (LOCATION: the folder holding the .lv2
// bundle). Every figure is one line "FORMAT figure: value unit (detail)". The program fails only
// when it cannot measure (or, in firstpaint, when it saw a bad frame).

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "PluginLoading.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
    constexpr double kRate = 48000.0;
    constexpr int kBlock = 512;
    constexpr int kDesignWidth = 1440;

    using Clock = std::chrono::steady_clock;

    double msSince (Clock::time_point t0)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - t0).count();
    }

    void pump (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }

    juce::String formatName;

    void figure (const juce::String& name, double value, const juce::String& unit, const juce::String& detail = {})
    {
        std::cout << formatName << " " << name << ": "
                  << (value < 100.0 ? juce::String (value, 1) : juce::String (juce::roundToInt (value))) << " " << unit
                  << (detail.isNotEmpty() ? " (" + detail + ")" : juce::String()) << std::endl;
    }

    [[noreturn]] void cannotMeasure (const juce::String& why)
    {
        std::cerr << formatName << ": cannot measure: " << why << std::endl;
        std::exit (3);
    }

    //==============================================================================
    // Processes and threads, from /proc.

    struct ProcessInfo
    {
        int pid = 0, ppid = 0;
        juce::String comm;
    };

    std::vector<ProcessInfo> allProcesses()
    {
        std::vector<ProcessInfo> result;
        auto* dir = ::opendir ("/proc");
        if (dir == nullptr)
            return result;
        while (auto* entry = ::readdir (dir))
        {
            const int pid = std::atoi (entry->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
            std::string text ((std::istreambuf_iterator<char> (stat)), {});
            const auto open = text.find ('('), close = text.rfind (')');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            ProcessInfo info;
            info.pid = pid;
            info.comm = juce::String (text.substr (open + 1, close - open - 1));
            std::istringstream rest (text.substr (close + 2));
            std::string state;
            rest >> state >> info.ppid;
            result.push_back (info);
        }
        ::closedir (dir);
        return result;
    }

    /** Every process descended from `root`, with its command name. */
    std::vector<ProcessInfo> descendantsOf (int root)
    {
        const auto all = allProcesses();
        std::vector<ProcessInfo> found;
        std::vector<int> frontier { root };
        while (! frontier.empty())
        {
            const int parent = frontier.back();
            frontier.pop_back();
            for (const auto& p : all)
                if (p.ppid == parent)
                {
                    found.push_back (p);
                    frontier.push_back (p.pid);
                }
        }
        return found;
    }

    /** The processes the editor adds, by role: helper, web, network (and any other). */
    std::map<juce::String, std::vector<int>> editorProcesses()
    {
        std::map<juce::String, std::vector<int>> roles;
        for (const auto& p : descendantsOf (::getpid()))
        {
            if (p.comm.startsWith ("tarnwick-webvie"))
                roles["helper"].push_back (p.pid);
            else if (p.comm.startsWith ("WebKitWebProces"))
                roles["web-process"].push_back (p.pid);
            else if (p.comm.startsWith ("WebKitNetworkPr"))
                roles["network-process"].push_back (p.pid);
            else
                roles["other"].push_back (p.pid);
        }
        return roles;
    }

    /** Nanoseconds a thread has run (its scheduler statistics). */
    std::int64_t threadRunNs (int pid, int tid)
    {
        std::ifstream in ("/proc/" + std::to_string (pid) + "/task/" + std::to_string (tid) + "/schedstat");
        std::int64_t ns = 0;
        in >> ns;
        return ns;
    }

    std::vector<int> threadsOf (int pid)
    {
        std::vector<int> tids;
        const auto path = "/proc/" + std::to_string (pid) + "/task";
        if (auto* dir = ::opendir (path.c_str()))
        {
            while (auto* entry = ::readdir (dir))
                if (const int tid = std::atoi (entry->d_name); tid > 0)
                    tids.push_back (tid);
            ::closedir (dir);
        }
        return tids;
    }

    /** The text of a /proc file (whose size reads as 0, so JUCE's file reading sees nothing). */
    juce::String procText (const std::string& path)
    {
        std::ifstream in (path);
        std::string text ((std::istreambuf_iterator<char> (in)), {});
        std::replace (text.begin(), text.end(), '\0', ' '); // command lines separate their words with NULs
        return juce::String (text).trim();
    }

    juce::String threadName (int pid, int tid)
    {
        return procText ("/proc/" + std::to_string (pid) + "/task/" + std::to_string (tid) + "/comm");
    }

    /** Run time of every thread of a process, keyed by thread id (threads come and go). */
    std::map<int, std::int64_t> processThreadsNs (int pid)
    {
        std::map<int, std::int64_t> result;
        for (auto tid : threadsOf (pid))
            result[tid] = threadRunNs (pid, tid);
        return result;
    }

    /** PSS of a process in kB, from smaps_rollup. */
    long pssKb (int pid)
    {
        std::ifstream in ("/proc/" + std::to_string (pid) + "/smaps_rollup");
        std::string line;
        while (std::getline (in, line))
            if (line.rfind ("Pss:", 0) == 0)
                return std::atol (line.c_str() + 4);
        return 0;
    }

    /** The X server of $DISPLAY, for its share of the cost (0 when not found). */
    int xServerPid()
    {
        const juce::String display (std::getenv ("DISPLAY") != nullptr ? std::getenv ("DISPLAY") : "");
        for (const auto& p : allProcesses())
            if (p.comm == "Xvfb" || p.comm == "Xorg")
            {
                const auto cmdline = procText ("/proc/" + std::to_string (p.pid) + "/cmdline");
                if (display.isNotEmpty()
                    && juce::StringArray::fromTokens (cmdline, " ", "")
                           .contains (display.upToFirstOccurrenceOf (".", false, false)))
                    return p.pid;
            }
        return 0;
    }

    //==============================================================================
    // The plug-in, its parameters and its audio.

    std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormat& format, const juce::String& location)
    {
        return hosting::load (format, location, kRate, kBlock);
    }

    using hosting::setByText;

    /** A state of its own, so the first controls on screen must already show it: FET, pushed hard. */
    void applyHeldState (juce::AudioProcessor& p)
    {
        setByText (p, "Mode", "FET");
        setByText (p, "Threshold", "-30");
        setByText (p, "Ratio", "6");
    }

    /** Plays a loop of kicks, snares and hats through the plug-in in real time, as a host's
        audio thread does; stopped, it keeps calling the plug-in with silence, as hosts do
        when their transport stops. */
    class AudioPlayer
    {
    public:
        explicit AudioPlayer (juce::AudioProcessor& p) : plugin (p)
        {
            const int length = (int) kRate * 2;
            loop.setSize (2, length);
            juce::Random random (7);
            for (int i = 0; i < length; ++i)
            {
                const double t = i / kRate;
                const double beat = std::fmod (t, 0.5), half = std::fmod (t + 0.25, 0.5), hat = std::fmod (t, 0.125);
                const double kick = 0.8 * std::exp (-beat * 14.0)
                    * std::sin (2.0 * juce::MathConstants<double>::pi * (50.0 + 90.0 * std::exp (-beat * 30.0)) * t);
                const double snare = 0.4 * std::exp (-half * 22.0) * (random.nextFloat() * 2.0 - 1.0);
                const double hats = 0.12 * std::exp (-hat * 60.0) * (random.nextFloat() * 2.0 - 1.0);
                for (int ch = 0; ch < 2; ++ch)
                    loop.setSample (ch, i, (float) (kick + snare + hats));
            }
            plugin.setRateAndBufferSizeDetails (kRate, kBlock);
            plugin.prepareToPlay (kRate, kBlock);
            // JUCE's LV2 host starts a prepared instance from its saved state and writes control
            // ports only as it processes: the held state is set again for the first block to carry.
            applyHeldState (plugin);
            thread = std::thread ([this] { run(); });
        }

        ~AudioPlayer()
        {
            quit = true;
            thread.join();
            plugin.releaseResources();
        }

        void setPlaying (bool shouldPlay) { playing = shouldPlay; }

    private:
        void run()
        {
            const int channels = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels(), 2);
            juce::AudioBuffer<float> buffer (channels, kBlock);
            juce::MidiBuffer midi;
            const auto period = std::chrono::duration<double> (kBlock / kRate);
            auto next = Clock::now();
            int position = 0;
            while (! quit)
            {
                buffer.clear();
                if (playing)
                    for (int i = 0; i < kBlock; ++i, position = (position + 1) % loop.getNumSamples())
                        for (int ch = 0; ch < 2; ++ch)
                            buffer.setSample (ch, i, loop.getSample (ch, position));
                plugin.processBlock (buffer, midi);
                next += std::chrono::duration_cast<Clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        }

        juce::AudioProcessor& plugin;
        juce::AudioBuffer<float> loop;
        std::atomic<bool> playing { true }, quit { false };
        std::thread thread;
    };

    //==============================================================================
    // The screen, read on a connection of our own.

    struct Rgb
    {
        int r, g, b;
    };

    constexpr Rgb kCream { 0xF3, 0xEF, 0xE3 }, kInk { 0x0E, 0x0E, 0x0C };

    bool near (unsigned long pixel, Rgb c, int tolerance)
    {
        const int r = (int) ((pixel >> 16) & 0xff), g = (int) ((pixel >> 8) & 0xff), b = (int) (pixel & 0xff);
        return std::abs (r - c.r) <= tolerance && std::abs (g - c.g) <= tolerance && std::abs (b - c.b) <= tolerance;
    }

    /** What a frame of the editor's area is made of. */
    struct FrameClass
    {
        double black = 0, grey = 0, white = 0, cream = 0; // shares of the sampled pixels
        bool controls = false;                            // the face's header rule and the held mode are drawn
    };

    class ScreenProbe
    {
    public:
        ScreenProbe()
        {
            display = ::XOpenDisplay (nullptr);
            if (display != nullptr)
                root = DefaultRootWindow (display);
        }

        ~ScreenProbe()
        {
            if (display != nullptr)
                ::XCloseDisplay (display);
        }

        bool isOpen() const { return display != nullptr; }

        bool isViewable (unsigned long window)
        {
            XWindowAttributes attributes {};
            return window != 0 && ::XGetWindowAttributes (display, (Window) window, &attributes) != 0
                && attributes.map_state == IsViewable;
        }

        /** Gives a window a background pixel, so the server fills it on map before anyone paints. */
        void setBackground (unsigned long window, unsigned long pixel)
        {
            ::XSetWindowBackground (display, (Window) window, pixel);
            ::XFlush (display);
        }

        /** Reads rows of the area: enough to tell the page's face from a blank, black or grey one. */
        FrameClass classify (juce::Rectangle<int> area)
        {
            FrameClass result;
            const double s = area.getWidth() / (double) kDesignWidth;
            const int w = area.getWidth();

            // The face's structure: a 2 px ink rule right under the 84 px header, across the width.
            if (auto* image = grab (area.getX(), area.getY() + (int) (76 * s), w, (int) (18 * s) + 2))
            {
                for (int y = 0; y < image->height && ! result.controls; ++y)
                {
                    int ink = 0;
                    for (int x = 0; x < w; ++x)
                        ink += near (XGetPixel (image, x, y), kInk, 10) ? 1 : 0;
                    result.controls = ink >= w * 9 / 10;
                }
                XDestroyImage (image);
            }

            // The held state: the bench selects FET, the fifth mode row, drawn in ink with cream
            // text; the default selection (the first row) would leave this row cream.
            if (result.controls)
                if (auto* image = grab (area.getX() + (int) (30 * s), area.getY() + (int) (572 * s), (int) (230 * s), 1))
                {
                    int ink = 0;
                    for (int x = 0; x < image->width; ++x)
                        ink += near (XGetPixel (image, x, 0), kInk, 10) ? 1 : 0;
                    result.controls = ink >= image->width / 2;
                    XDestroyImage (image);
                }

            // Colour shares over 24 rows spread across the whole area.
            int samples = 0, black = 0, grey = 0, white = 0, cream = 0;
            for (int row = 0; row < 24; ++row)
            {
                const int y = area.getY() + (int) ((row + 0.5) * area.getHeight() / 24.0);
                if (auto* image = grab (area.getX(), y, w, 1))
                {
                    for (int x = 0; x < w; ++x)
                    {
                        const auto p = XGetPixel (image, x, 0);
                        ++samples;
                        black += near (p, { 0, 0, 0 }, 2) ? 1 : 0;
                        // GTK's window grey (Adwaita, light and dark variants of the theme).
                        grey += (near (p, { 0xF6, 0xF5, 0xF4 }, 2) || near (p, { 0xE8, 0xE8, 0xE7 }, 2)
                                 || near (p, { 0xED, 0xED, 0xED }, 1) || near (p, { 0xBE, 0xBE, 0xBE }, 1))
                            ? 1
                            : 0;
                        white += near (p, { 0xFF, 0xFF, 0xFF }, 1) ? 1 : 0;
                        cream += near (p, kCream, 3) ? 1 : 0;
                    }
                    XDestroyImage (image);
                }
            }
            if (samples > 0)
            {
                result.black = black / (double) samples;
                result.grey = grey / (double) samples;
                result.white = white / (double) samples;
                result.cream = cream / (double) samples;
            }
            return result;
        }

    private:
        XImage* grab (int x, int y, int w, int h)
        {
            if (w <= 0 || h <= 0)
                return nullptr;
            return ::XGetImage (display, root, x, y, (unsigned) w, (unsigned) h, AllPlanes, ZPixmap);
        }

        ::Display* display = nullptr;
        Window root = 0;
    };

    /** Watches the editor's area from another thread until the controls are on screen. */
    class OpenWatcher
    {
    public:
        struct Result
        {
            double mapMs = -1, controlsMs = -1;
            int frames = 0, badFrames = 0;
            juce::String firstBad;
        };

        OpenWatcher (unsigned long window, juce::Rectangle<int> area, Clock::time_point start, double timeoutMs)
        {
            thread = std::thread (
                [this, window, area, start, timeoutMs]
                {
                    ScreenProbe probe;
                    while (! stop && msSince (start) < timeoutMs)
                    {
                        if (result.mapMs < 0)
                        {
                            if (! probe.isViewable (window))
                            {
                                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                                continue;
                            }
                            result.mapMs = msSince (start);
                        }
                        const double t = msSince (start);
                        const auto frame = probe.classify (area);
                        ++result.frames;
                        const double dark = frame.black, grey = frame.grey + frame.white;
                        if (dark > 0.01 || grey > 0.01)
                        {
                            if (result.badFrames++ == 0)
                                result.firstBad = "at " + juce::String (juce::roundToInt (t)) + " ms: black "
                                    + juce::String (dark * 100, 1) + " %, grey or white " + juce::String (grey * 100, 1)
                                    + " %, cream " + juce::String (frame.cream * 100, 1) + " %";
                        }
                        if (frame.controls)
                        {
                            result.controlsMs = t;
                            break;
                        }
                        std::this_thread::sleep_for (std::chrono::milliseconds (4));
                    }
                    done = true;
                });
        }

        ~OpenWatcher()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }

        bool isDone() const { return done; }

        Result finish()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
            return result;
        }

    private:
        Result result;
        std::atomic<bool> stop { false }, done { false };
        std::thread thread;
    };

    //==============================================================================
    /** The host's window around the editor. Its own ground is a muted blue, so a frame of it is
        never mistaken for the page's cream nor for black. */
    class HostWindow : public juce::DocumentWindow
    {
    public:
        static constexpr juce::uint32 kGround = 0xff3a4a66;

        HostWindow() : juce::DocumentWindow ("host", juce::Colour (kGround), 0, false)
        {
            setUsingNativeTitleBar (false);
            setTitleBarHeight (0);
        }

        void closeButtonPressed() override {}
    };

    struct OpenEditor
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        std::unique_ptr<HostWindow> window;
    };

    /** Opens the editor in a fresh host window at the screen's top left and waits for its controls. */
    OpenWatcher::Result openEditor (juce::AudioPluginInstance& plugin, OpenEditor& open, double timeoutMs = 15000)
    {
        ScreenProbe probe;
        if (! probe.isOpen())
            cannotMeasure ("no X display");

        const auto start = Clock::now();
        open.editor.reset (plugin.createEditorIfNeeded());
        if (open.editor == nullptr)
            cannotMeasure ("the plug-in made no editor");
        open.window = std::make_unique<HostWindow>();
        open.window->setContentNonOwned (open.editor.get(), true);
        open.window->setTopLeftPosition (0, 0);
        open.window->addToDesktop();
        auto* peer = open.window->getPeer();
        if (peer == nullptr)
            cannotMeasure ("the host window has no peer");
        const auto windowId = (unsigned long) peer->getNativeHandle();
        probe.setBackground (windowId, HostWindow::kGround & 0xffffff);
        const auto area = open.editor->getScreenBounds();

        OpenWatcher watcher (windowId, area, start, timeoutMs);
        open.window->setVisible (true);
        while (! watcher.isDone())
            pump (5);
        return watcher.finish();
    }

    void closeEditor (juce::AudioPluginInstance& plugin, OpenEditor& open)
    {
        if (open.window != nullptr)
        {
            open.window->setVisible (false);
            open.window->clearContentComponent();
        }
        if (open.editor != nullptr)
            plugin.editorBeingDeleted (open.editor.get());
        open.editor.reset();
        open.window.reset();
    }

    //==============================================================================
    /** CPU per second of each role over a stretch of running the host's message loop. Run time
        is kept per thread (keyed by process and thread id), so a thread that ends during the
        stretch takes nothing away from the others. */
    struct CpuSample
    {
        std::map<juce::String, std::map<std::pair<int, int>, std::int64_t>> ns;
        Clock::time_point at;
    };

    CpuSample sampleCpu (int xServer)
    {
        CpuSample s;
        s.at = Clock::now();
        const int self = ::getpid();
        for (const auto& [tid, ns] : processThreadsNs (self))
        {
            if (tid == self)
                s.ns["host-message-thread"][{ self, tid }] = ns;
            else if (threadName (self, tid).startsWith ("JUCE Plugin Mes"))
                s.ns["plugin-message-thread"][{ self, tid }] = ns;
            s.ns["host-process"][{ self, tid }] = ns;
        }
        for (const auto& [role, pids] : editorProcesses())
            for (auto pid : pids)
                for (const auto& [tid, ns] : processThreadsNs (pid))
                    s.ns[role][{ pid, tid }] = ns;
        if (xServer > 0)
            for (const auto& [tid, ns] : processThreadsNs (xServer))
                s.ns["x-server"][{ xServer, tid }] = ns;
        return s;
    }

    /** Milliseconds of CPU per second a role used between two samples. */
    double msPerSecond (const CpuSample& before, const CpuSample& after, const juce::String& role)
    {
        if (after.ns.count (role) == 0)
            return 0.0;
        std::int64_t used = 0;
        const auto* earlier = before.ns.count (role) ? &before.ns.at (role) : nullptr;
        for (const auto& [thread, ns] : after.ns.at (role))
        {
            // A thread that appeared during the stretch counts from its start.
            const auto start = earlier != nullptr && earlier->count (thread) ? earlier->at (thread) : 0;
            used += std::max<std::int64_t> (0, ns - start);
        }
        const double elapsed = std::chrono::duration<double> (after.at - before.at).count();
        return (double) used / 1.0e6 / elapsed;
    }

    void reportCpu (const juce::String& phase, int seconds, int xServer)
    {
        const auto before = sampleCpu (xServer);
        pump (seconds * 1000);
        const auto after = sampleCpu (xServer);
        for (const char* role : { "web-process", "helper", "network-process", "host-message-thread", "plugin-message-thread",
                                  "host-process", "x-server" })
            if (after.ns.count (role))
                figure ("cpu " + phase + " " + role, msPerSecond (before, after, role), "ms/s");
        if (after.ns.count ("web-process") && after.ns.count ("helper"))
            figure ("cpu " + phase + " web-process+helper",
                    msPerSecond (before, after, "web-process") + msPerSecond (before, after, "helper"), "ms/s");
    }

    long editorPssKb (juce::String& detail)
    {
        long total = 0;
        for (const auto& [role, pids] : editorProcesses())
        {
            long sum = 0;
            for (auto pid : pids)
                sum += pssKb (pid);
            total += sum;
            detail << role << " " << juce::String (sum / 1024.0, 1) << " MB, ";
        }
        return total;
    }

    //==============================================================================
    int runOpen (juce::AudioPluginInstance& plugin)
    {
        AudioPlayer player (plugin);
        OpenEditor open;
        const auto cold = openEditor (plugin, open);
        if (cold.controlsMs < 0)
            cannotMeasure ("the controls never appeared after a cold open");
        pump (1500);
        closeEditor (plugin, open);
        pump (1000);
        const auto again = openEditor (plugin, open);
        if (again.controlsMs < 0)
            cannotMeasure ("the controls never appeared after a reopen");
        figure ("open-to-controls cold", cold.controlsMs, "ms",
                "window mapped at " + juce::String (juce::roundToInt (cold.mapMs)) + " ms");
        figure ("open-to-controls reopen", again.controlsMs, "ms",
                "window mapped at " + juce::String (juce::roundToInt (again.mapMs)) + " ms");
        closeEditor (plugin, open);
        pump (300);
        return 0;
    }

    int runFirstPaint (juce::AudioPluginInstance& plugin)
    {
        AudioPlayer player (plugin);
        int failures = 0;
        OpenEditor open;
        for (const char* which : { "cold open", "reopen" })
        {
            const auto r = openEditor (plugin, open);
            std::cout << formatName << " first paint, " << which << ": " << r.frames << " frames from the map at "
                      << juce::roundToInt (r.mapMs) << " ms to the controls at " << juce::roundToInt (r.controlsMs) << " ms, "
                      << r.badFrames << " black, grey or white" << (r.badFrames > 0 ? ", first " + r.firstBad : juce::String())
                      << std::endl;
            // The cold open proves the capture works; a reopen showing its kept page may reach the
            // controls within a frame or two.
            if (r.controlsMs < 0 || (std::strcmp (which, "cold open") == 0 && r.frames < 3))
                cannotMeasure ("the controls never appeared, or too few frames were captured");
            failures += r.badFrames;
            pump (800);
            closeEditor (plugin, open);
            pump (800);
        }
        return failures == 0 ? 0 : 1;
    }

    int runCpu (juce::AudioPluginInstance& plugin, int seconds)
    {
        const int xServer = xServerPid();
        const long hostBeforeKb = pssKb (::getpid());
        AudioPlayer player (plugin);
        pump (1000);
        OpenEditor open;
        const auto opened = openEditor (plugin, open);
        if (opened.controlsMs < 0)
            cannotMeasure ("the controls never appeared");
        pump (2000);
        if (editorProcesses()["web-process"].empty())
            cannotMeasure ("no web process runs under the editor");

        reportCpu ("meters-moving", seconds, xServer);

        juce::String detail;
        const long addedKb = editorPssKb (detail) + pssKb (::getpid()) - hostBeforeKb;
        detail << "host +" << juce::String ((pssKb (::getpid()) - hostBeforeKb) / 1024.0, 1) << " MB";
        figure ("pss added by one open editor", addedKb / 1024.0, "MB", detail);

        player.setPlaying (false);
        pump (4000); // the meters fall to the floor and settle
        reportCpu ("audio-stopped", seconds, xServer);

        player.setPlaying (true);
        closeEditor (plugin, open);
        pump (2000);
        reportCpu ("editor-closed", seconds, xServer);
        return 0;
    }

    //==============================================================================
    /** "helper 1 / web 1 / network 1" for the editor processes now running. */
    juce::String processCounts (std::map<juce::String, std::vector<int>> roles)
    {
        juce::String text;
        for (const char* role : { "helper", "web-process", "network-process" })
            text << (text.isEmpty() ? "" : " / ") << juce::String (role).upToFirstOccurrenceOf ("-", false, false) << " "
                 << (int) roles[role].size();
        if (! roles["other"].empty())
            text << " / other " << (int) roles["other"].size();
        return text;
    }

    std::vector<int> sortedEditorPids()
    {
        std::vector<int> pids;
        for (const auto& [role, list] : editorProcesses())
            pids.insert (pids.end(), list.begin(), list.end());
        std::sort (pids.begin(), pids.end());
        return pids;
    }

    int runViews (juce::AudioPluginFormat& format, const juce::String& location, std::unique_ptr<juce::AudioPluginInstance> first)
    {
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
        plugins.push_back (std::move (first));
        for (int i = 1; i < 3; ++i)
        {
            plugins.push_back (loadPlugin (format, location));
            if (plugins.back() == nullptr)
                cannotMeasure ("instance " + juce::String (i + 1) + " does not load");
            applyHeldState (*plugins.back());
        }

        std::vector<std::unique_ptr<AudioPlayer>> players;
        for (auto& plugin : plugins)
            players.push_back (std::make_unique<AudioPlayer> (*plugin));
        pump (1500);
        if (! editorProcesses().empty())
            cannotMeasure ("editor processes run before any editor opened");

        const long hostBeforeKb = pssKb (::getpid());
        std::vector<OpenEditor> open (plugins.size());

        for (size_t i = 0; i < plugins.size(); ++i)
        {
            const auto opened = openEditor (*plugins[i], open[i]);
            if (opened.controlsMs < 0)
                cannotMeasure ("the controls of editor " + juce::String ((int) i + 1) + " never appeared");
            pump (2500); // the page settles: the meters run, the memory stops moving
            const auto n = juce::String ((int) i + 1);
            figure ("editor " + n + " of 3 open-to-controls", opened.controlsMs, "ms",
                    "window mapped at " + juce::String (juce::roundToInt (opened.mapMs)) + " ms");
            juce::String detail;
            const long hostAddedKb = pssKb (::getpid()) - hostBeforeKb;
            const long addedKb = editorPssKb (detail) + hostAddedKb;
            detail << "host +" << juce::String (hostAddedKb / 1024.0, 1) << " MB";
            figure ("pss added by " + n + " open editor" + (i > 0 ? "s" : ""), addedKb / 1024.0, "MB", detail);
            std::cout << formatName << " processes with " << n << " open: " << processCounts (editorProcesses()) << std::endl;
        }

        // All closed, then the second instance's editor again within the idle lifetime.
        const auto warmPids = sortedEditorPids();
        for (size_t i = 0; i < plugins.size(); ++i)
            closeEditor (*plugins[i], open[i]);
        pump (1000);
        std::cout << formatName << " processes 1 s after the last editor closed: " << processCounts (editorProcesses())
                  << std::endl;

        const auto reopened = openEditor (*plugins[1], open[1]);
        if (reopened.controlsMs < 0)
            cannotMeasure ("the controls never appeared on a reopen");
        figure ("reopen within the idle lifetime open-to-controls", reopened.controlsMs, "ms",
                sortedEditorPids() == warmPids ? "no process started" : "processes changed");
        pump (1000);
        closeEditor (*plugins[1], open[1]);

        const auto closed = Clock::now();
        while (! editorProcesses().empty() && msSince (closed) < 60000)
            pump (100);
        figure ("editor processes left after the last editor closed", msSince (closed) / 1000.0, "s",
                editorProcesses().empty() ? "none left" : "still running after 60 s");

        // One more open and close: the helper is warm when this host exits.
        const auto last = openEditor (*plugins[0], open[0]);
        if (last.controlsMs < 0)
            cannotMeasure ("the controls never appeared after the helper had left");
        figure ("open-to-controls after the helper had left", last.controlsMs, "ms");
        pump (500);
        closeEditor (*plugins[0], open[0]);
        pump (200);
        juce::String pids;
        for (auto pid : sortedEditorPids())
            pids << pid << " ";
        std::cout << formatName << " editor processes at exit: " << pids.trim() << std::endl;

        players.clear();
        plugins.clear();
        return 0;
    }

    /** A console program gets no X error handler from JUCE, and Xlib's default one exits on
        the harmless errors a window-manager-less X server raises. */
    int ignoreXError (::Display*, XErrorEvent*)
    {
        return 0;
    }
} // namespace

int main (int argc, char* argv[])
{
    if (argc < 4)
    {
        std::cerr << "usage: tarnwick-editor-bench open|cpu|views|firstpaint VST3|LV2 LOCATION [SECONDS]" << std::endl;
        return 2;
    }
    const juce::String mode (argv[1]), location (argv[3]);
    formatName = argv[2];
    const int seconds = argc > 4 ? juce::jmax (1, std::atoi (argv[4])) : 10;

    ::XSetErrorHandler (ignoreXError);
    juce::ScopedJuceInitialiser_GUI juceInit;
    ::XSetErrorHandler (ignoreXError);

    std::unique_ptr<juce::AudioPluginFormat> format;
    if (formatName == "VST3")
        format = std::make_unique<juce::VST3PluginFormat>();
    else if (formatName == "LV2")
        format = std::make_unique<juce::LV2PluginFormat>();
    else
        cannotMeasure ("unknown format " + formatName);

    auto plugin = loadPlugin (*format, location);
    if (plugin == nullptr)
        cannotMeasure ("the plug-in does not load from " + location);

    applyHeldState (*plugin);

    int status = 2;
    if (mode == "open")
        status = runOpen (*plugin);
    else if (mode == "cpu")
        status = runCpu (*plugin, seconds);
    else if (mode == "firstpaint")
        status = runFirstPaint (*plugin);
    else if (mode == "views")
        status = runViews (*format, location, std::move (plugin));
    else
        std::cerr << "unknown mode " << mode << std::endl;

    plugin.reset();
    return status;
}
