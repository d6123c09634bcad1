// The helper channel under abuse, with a stand-in helper (tests/support/FakeWebViewHelper.cpp)
// that floods it: oversized frames are dropped, and a flood is read only as fast as the
// message thread takes it, so the work waiting for that thread stays bounded while nothing
// is lost. Needs an X display (the helper starts once the view is on screen).

#include <gtest/gtest.h>

#include "support/XDisplayTestSupport.h"
#include "webview/WebViewComponent.h"

#include <cstdlib>

using namespace webview;
using testsupport::haveDisplay;
using testsupport::pumpUntil;

TEST (WebViewChannel, OversizedFramesAreDroppedAndAFloodWaitsForTheMessageThread)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const auto marker = juce::File::createTempFile (".flood-done");
    marker.deleteFile();
    ::setenv ("TARNWICK_FAKE_HELPER_MARKER", marker.getFullPathName().toRawUTF8(), 1);

    int floodCount = 0, outOfOrder = 0, tooBig = 0, justUnder = 0;
    juce::String justUnderText;

    const auto options = WebViewOptions {}
                             .withHelperExecutable (juce::File (TARNWICK_FAKE_HELPER))
                             .withEventListener ("n",
                                                 [&] (const juce::var& payload)
                                                 {
                                                     outOfOrder += (int) payload["i"] != floodCount ? 1 : 0;
                                                     ++floodCount;
                                                 })
                             .withEventListener ("tooBig", [&] (const juce::var&) { ++tooBig; })
                             .withEventListener ("justUnder",
                                                 [&] (const juce::var& payload)
                                                 {
                                                     ++justUnder;
                                                     justUnderText = payload["text"].toString();
                                                 });

    testsupport::tolerateXErrors();
    juce::Component window;
    WebViewComponent view (options);
    window.setSize (200, 100);
    window.addAndMakeVisible (view);
    view.setBounds (window.getLocalBounds());
    window.addToDesktop (0);
    window.setVisible (true);

    // The message thread is busy elsewhere for a while. The stand-in writes 100,000 events
    // (about 4.6 MB); were they all read and queued for the message thread, it would finish.
    juce::Thread::sleep (1500);
    EXPECT_FALSE (marker.exists()) << "the whole flood was read while the message thread was away";
    EXPECT_EQ (floodCount, 0);

    // Once the message thread runs, every event arrives, in order.
    EXPECT_TRUE (pumpUntil ([&] { return floodCount == 100000 || view.hasFailed(); }, 60000)) << floodCount;
    EXPECT_EQ (floodCount, 100000);
    EXPECT_EQ (outOfOrder, 0);
    EXPECT_TRUE (pumpUntil ([&] { return marker.exists(); }, 5000));

    EXPECT_EQ (tooBig, 0) << "a 1.5 MiB frame was accepted";
    EXPECT_EQ (justUnder, 1);
    EXPECT_GT (justUnderText.length(), 1000 * 1000);
    EXPECT_FALSE (view.hasFailed());

    window.removeChildComponent (&view);
    ::unsetenv ("TARNWICK_FAKE_HELPER_MARKER");
    marker.deleteFile();
}
