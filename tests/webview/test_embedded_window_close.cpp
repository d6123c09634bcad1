// The editor's web view is an X window of the helper, embedded in the editor by JUCE's
// XEmbedComponent. Each ConfigureNotify of that window queues a message that resizes the embedding
// window later. An editor closed between the X event and that message (a host closing a window just
// opened or being resized) must not have the message run on the deleted component.

#include "support/XDisplayTestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <X11/Xlib.h>

namespace juce
{
    // JUCE's X event hook for embedded windows, which its window peers call for every event.
    bool juce_handleXEmbedEvent (ComponentPeer*, void*);
} // namespace juce

namespace
{
    struct ClientWindow
    {
        ClientWindow()
        {
            display = XOpenDisplay (nullptr);

            if (display != nullptr)
            {
                window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 300, 200, 0, 0, 0);
                XSync (display, False);
            }
        }

        ~ClientWindow()
        {
            if (display != nullptr)
            {
                XDestroyWindow (display, window);
                XCloseDisplay (display);
            }
        }

        Display* display = nullptr;
        Window window = 0;
    };

    XEvent configureNotifyFor (Window window, int width, int height)
    {
        XEvent event {};
        event.type = ConfigureNotify;
        event.xconfigure.event = window;
        event.xconfigure.window = window;
        event.xconfigure.width = width;
        event.xconfigure.height = height;
        return event;
    }
} // namespace

TEST (EmbeddedWindow, AResizeQueuedJustBeforeTheEditorClosesIsDroppedWithIt)
{
    if (! testsupport::haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    testsupport::tolerateXErrors();

    ClientWindow client;
    ASSERT_NE (client.display, nullptr);

    juce::Component editorWindow;
    editorWindow.setSize (300, 200);
    editorWindow.addToDesktop (0);
    editorWindow.setVisible (true);
    ASSERT_NE (editorWindow.getPeer(), nullptr);

    // Several rounds, so a use of the freed component is met whatever the allocator did with it.
    for (int round = 0; round < 20; ++round)
    {
        auto embedded = std::make_unique<juce::XEmbedComponent> (client.window, false);
        editorWindow.addAndMakeVisible (*embedded);
        embedded->setBounds (editorWindow.getLocalBounds());
        testsupport::pumpUntil ([] { return false; }, 20);

        auto event = configureNotifyFor (client.window, 310 + round, 200);
        ASSERT_TRUE (juce::juce_handleXEmbedEvent (editorWindow.getPeer(), &event))
            << "the embedding component did not take its client's ConfigureNotify";

        embedded.reset();
        testsupport::pumpUntil ([] { return false; }, 20);
    }

    // Still here, and the window still takes a new embedded client.
    juce::XEmbedComponent last (client.window, false);
    editorWindow.addAndMakeVisible (last);
    auto event = configureNotifyFor (client.window, 300, 200);
    EXPECT_TRUE (juce::juce_handleXEmbedEvent (editorWindow.getPeer(), &event));
    testsupport::pumpUntil ([] { return false; }, 20);
    editorWindow.removeChildComponent (&last);
}
