// The editor with the real web-view helper on an X display (run under xvfb-run; skipped
// without one): what the host sees when the helper or its web process dies or freezes in
// the middle of a drag, and how long closing the editor takes then.

#include "EditorBridgeTestSupport.h"
#include "support/HelperTestSupport.h"
#include "support/XDisplayTestSupport.h"
#include "webview/HelperProcessBackend.h"
#include "webview/X11Windows.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sys/types.h>
#include <unistd.h>

using Access = CompAudioProcessorEditor::TestAccess;
using testsupport::childrenOf;
using testsupport::haveDisplay;
using testsupport::object;
using testsupport::processExists;
using testsupport::pumpUntil;

namespace
{
    /** A host's plug-in window holding the editor, with the host's view of the parameters. */
    struct HostedEditor
    {
        HostedEditor()
        {
            testsupport::tolerateXErrors();
            editor = std::make_unique<CompAudioProcessorEditor> (processor);
            window.setSize (editor->getWidth(), editor->getHeight());
            window.addAndMakeVisible (*editor);
            window.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            window.setVisible (true);
        }

        ~HostedEditor()
        {
            editor.reset();
            window.removeFromDesktop();
        }

        pid_t helperPid()
        {
            auto& backend = dynamic_cast<webview::HelperProcessBackend&> (Access::webView (*editor).getBackend());
            return backend.getHelperProcessId();
        }

        /** True once the page has loaded, announced itself and acknowledged a state. */
        bool pageIsLive() { return Access::lastStateJson (*editor).isNotEmpty() && ! Access::stateAwaitingAck (*editor); }

        void pageSends (const char* event, std::initializer_list<std::pair<const char*, juce::var>> fields)
        {
            juce::DynamicObject::Ptr o (new juce::DynamicObject());
            o->setProperty ("ready", true);
            o->setProperty ("token", Access::bridgeToken (*editor));

            for (const auto& [name, value] : fields)
                o->setProperty (name, value);

            auto& events = Access::pageEvents (*editor);
            const juce::var payload (o.get());

            if (juce::String (event) == "paramGesture")
                events.paramGesture (payload);
            else
                events.paramChange (payload);
        }

        CompAudioProcessor processor;
        testsupport::HostParameterLog host { processor };
        juce::Component window;
        std::unique_ptr<CompAudioProcessorEditor> editor;
    };
} // namespace

TEST (EditorWithHelper, AHelperThatDiesOrFreezesMidDragNeverHoldsTheHost)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    enum class Fault
    {
        helperKilled,
        webProcessKilled,
        helperStopped
    };

    const struct
    {
        const char* what;
        Fault fault;
    } cases[] = {
        { "helper SIGKILL", Fault::helperKilled },
        { "web process SIGKILL", Fault::webProcessKilled },
        { "helper SIGSTOP", Fault::helperStopped },
    };

    // The helper stays a short while for the next editor, then everything is gone.
    const testsupport::ShortIdleLifetime idle;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        HostedEditor hosted;
        ASSERT_TRUE (pumpUntil ([&] { return hosted.pageIsLive() || Access::webView (*hosted.editor).hasFailed(); }, 60000))
            << "the page never came up";
        ASSERT_FALSE (Access::webView (*hosted.editor).hasFailed());

        const auto helper = hosted.helperPid();
        ASSERT_GT (helper, 0);
        std::vector<pid_t> webKitProcesses;
        ASSERT_TRUE (pumpUntil ([&] { return ! (webKitProcesses = childrenOf (helper)).empty(); }, 10000));

        // The pointer is down on the threshold and has moved it.
        hosted.pageSends ("paramGesture", { { "id", "threshold" }, { "begin", true } });
        hosted.pageSends ("paramChange", { { "id", "threshold" }, { "value", -30.0 } });
        ASSERT_FALSE (hosted.host.balanced ("threshold"));
        ASSERT_TRUE (hosted.processor.analysisActive.load());

        if (c.fault == Fault::helperStopped)
        {
            ASSERT_EQ (::kill (helper, SIGSTOP), 0);
            pumpUntil ([] { return false; }, 200);
        }
        else
        {
            auto victim = helper;

            if (c.fault == Fault::webProcessKilled)
            {
                victim = 0;

                for (const auto pid : webKitProcesses)
                    if (juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().startsWith ("WebKitWebProc"))
                        victim = pid;

                ASSERT_GT (victim, 0) << "no WebKit web process under the helper";
            }

            ASSERT_EQ (::kill (victim, SIGKILL), 0);
            auto& view = Access::webView (*hosted.editor);
            ASSERT_TRUE (pumpUntil ([&] { return view.hasFailed(); }, 10000)) << "the editor never noticed";

            // The moment the failure is seen, before any closing: the drag has ended
            // towards the host and the analysis is off.
            EXPECT_TRUE (hosted.host.balanced ("threshold"));
            EXPECT_FALSE (hosted.processor.analysisActive.load());
            EXPECT_FALSE (view.isBrowserShowing());
        }

        const auto before = juce::Time::getMillisecondCounterHiRes();
        hosted.editor.reset();
        const auto closingMs = juce::Time::getMillisecondCounterHiRes() - before;
        std::cout << "[ figure   ] " << c.what << ": editor destruction took " << closingMs << " ms\n";

        // A frozen helper used to hold the host's message thread for a second; nothing on it
        // may wait for the helper now (the bound leaves room for a loaded machine).
        EXPECT_LT (closingMs, 500.0);
        EXPECT_TRUE (hosted.host.balanced ("threshold"));

        std::vector<pid_t> all { helper };
        all.insert (all.end(), webKitProcesses.begin(), webKitProcesses.end());

        for (const auto pid : all)
            EXPECT_TRUE (pumpUntil ([pid] { return ! processExists (pid); }, 10000)) << "process " << pid << " was left behind";
    }
}

namespace
{
    /** Runs a command to its end while the message loop keeps going. */
    bool runWhilePumping (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (! process.start (command, 0))
            return false;

        pumpUntil ([&] { return ! process.isRunning(); }, 10000);
        return process.getExitCode() == 0;
    }

    /** A host's top-level window that records the keys that reach it. */
    struct KeyRecordingHost : public juce::Component
    {
        bool keyPressed (const juce::KeyPress& key) override
        {
            keys += juce::String::charToString (key.getTextCharacter());
            return true;
        }

        juce::String keys;
    };
} // namespace

TEST (EditorWithHelper, AfterAClickInThePageTheHostWindowGetsTheKeyboard)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    testsupport::tolerateXErrors();
    CompAudioProcessor processor;
    KeyRecordingHost host;
    auto editor = std::make_unique<CompAudioProcessorEditor> (processor);
    host.setSize (editor->getWidth(), editor->getHeight());
    host.addAndMakeVisible (*editor);
    host.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    host.setVisible (true);

    ASSERT_TRUE (
        pumpUntil ([&] { return Access::lastStateJson (*editor).isNotEmpty() && ! Access::stateAwaitingAck (*editor); }, 60000))
        << "the page never came up";
    ASSERT_EQ (Access::webView (*editor).getNumChildComponents(), 1) << "the page's window is embedded";

    const auto hostWindow = webview::x11::getTopLevelWindowOf ((unsigned long) host.getPeer()->getNativeHandle());
    ASSERT_NE (hostWindow, 0u);

    // A click on the page's header, away from its controls; the pointer stays over the page.
    const auto spot = editor->getScreenBounds().getRelativePoint (0.5f, 0.03f);
    ASSERT_TRUE (runWhilePumping ({ "xdotool", "mousemove", juce::String (spot.x), juce::String (spot.y), "click", "1" }));

    const auto hostHasXFocus = [&] { return webview::x11::getInputFocusWindow() == hostWindow; };
    EXPECT_TRUE (pumpUntil (hostHasXFocus, 3000))
        << "the X input focus stayed with window " << webview::x11::getInputFocusWindow();

    ASSERT_TRUE (runWhilePumping ({ "xdotool", "key", "q" }));
    EXPECT_TRUE (pumpUntil ([&] { return host.keys.contains ("q"); }, 3000)) << "the host's window never got the key";

    // With the keyboard in another program's window, a late hand-back (the page's blur
    // cancels its drags and asks for one) leaves it there.
    juce::Component elsewhere;
    elsewhere.setBounds (1500, 100, 200, 200);
    elsewhere.addToDesktop (0);
    elsewhere.setVisible (true);
    const auto otherWindow = (unsigned long) elsewhere.getPeer()->getNativeHandle();
    ASSERT_TRUE (runWhilePumping ({ "xdotool", "windowfocus", "--sync", juce::String (otherWindow) }));
    ASSERT_EQ (webview::x11::getInputFocusWindow(), otherWindow);

    Access::restoreHostKeyboardFocus (*editor);
    pumpUntil ([&] { return ! Access::focusReturnPending (*editor); }, 2000);
    pumpUntil ([] { return false; }, 200);
    EXPECT_EQ (webview::x11::getInputFocusWindow(), otherWindow) << "the editor took the keyboard from another window";

    editor.reset();
}

TEST (EditorWithHelper, TheCornerResizerStaysReachableOverThePage)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    HostedEditor hosted;
    auto& editor = *hosted.editor;
    ASSERT_TRUE (pumpUntil ([&] { return hosted.pageIsLive(); }, 60000)) << "the page never came up";
    ASSERT_EQ (Access::webView (editor).getNumChildComponents(), 1) << "the page's window is embedded";

    // The host window follows the editor's size, as a plug-in host's window does.
    struct FollowSize : public juce::ComponentListener
    {
        explicit FollowSize (juce::Component& w) : window (w) {}
        void componentMovedOrResized (juce::Component& c, bool, bool) override { window.setSize (c.getWidth(), c.getHeight()); }
        juce::Component& window;
    } follow { hosted.window };
    editor.addComponentListener (&follow);
    // Whatever scale an earlier session left, start from the default size.
    editor.setSize (1280, editorSupport::heightForWidth (1280));
    pumpUntil ([] { return false; }, 300); // the embedded window settles on screen

    const auto startWidth = editor.getWidth();
    const auto corner = editor.getScreenBounds().getBottomRight() - juce::Point<int> (6, 6);
    const auto target = corner - juce::Point<int> (200, 130);

    ASSERT_TRUE (
        runWhilePumping ({ "xdotool", "mousemove", juce::String (corner.x), juce::String (corner.y), "mousedown", "1" }));
    pumpUntil ([] { return false; }, 100);

    for (int step = 1; step <= 4; ++step)
    {
        const auto p = corner + (target - corner) * step / 4;
        ASSERT_TRUE (runWhilePumping ({ "xdotool", "mousemove", juce::String (p.x), juce::String (p.y) }));
        pumpUntil ([] { return false; }, 50);
    }

    ASSERT_TRUE (runWhilePumping ({ "xdotool", "mouseup", "1" }));
    pumpUntil ([] { return false; }, 200);

    // Dragged 200 px in and up: the editor shrank by that much, at its fixed aspect.
    EXPECT_NEAR (editor.getWidth(), startWidth - 200, 2) << "the drag never reached the resizer";
    EXPECT_EQ (editor.getHeight(), editorSupport::heightForWidth (editor.getWidth()));
    editor.removeComponentListener (&follow);
}
