// The editor's page guard script in the real WebKitGTK view (needs an X display: run under
// xvfb-run). A test page dispatches the events the guard watches and reports what it saw.

#include "EditorTestAccess.h"
#include "support/XDisplayTestSupport.h"
#include "webview/TestWebViewBackend.h"
#include "webview/WebViewComponent.h"

#include <gtest/gtest.h>

#ifdef TARNWICK_WEBVIEW_HELPER

namespace
{
    // Builds a throwaway editor inside a TestWebViewBackend scope only to read the user scripts
    // its browser options carry; anything other than exactly one script yields an empty string, so
    // the assertion below fails if the count changes.
    juce::String editorGuardScript()
    {
        webview::TestWebViewBackend::Scope scope;
        CompAudioProcessor processor;
        CompAudioProcessorEditor editor (processor);
        const auto scripts = CompAudioProcessorEditor::TestAccess::browserOptions (editor).getUserScripts();
        return scripts.size() == 1 ? scripts[0] : juce::String();
    }

    // Each check dispatches a cancelable event and reports whether a listener prevented its
    // default action; the guard's listeners run in the capture phase on window, before any.
    constexpr const char* kGuardPage = R"(<!doctype html>
<html><body style="margin:0;background:#203040"><div id="target" style="height:100%"></div>
<script>
const backend = window.__JUCE__.backend;
const target = document.getElementById('target');
const init = extra => Object.assign({ bubbles: true, cancelable: true }, extra);
const prevented = event => { target.dispatchEvent(event); return event.defaultPrevented; };
const key = (k, mods) => prevented(new KeyboardEvent('keydown', init(Object.assign({ key: k }, mods))));

backend.emitEvent('guardResults', {
    ctrlWheel: prevented(new WheelEvent('wheel', init({ ctrlKey: true, deltaY: -100 }))),
    metaWheel: prevented(new WheelEvent('wheel', init({ metaKey: true, deltaY: 100 }))),
    plainWheel: prevented(new WheelEvent('wheel', init({ deltaY: 100 }))),
    ctrlZoomKeys: ['+', '=', '-', '_', '0'].map(k => key(k, { ctrlKey: true })),
    metaZoomKeys: ['+', '=', '-', '_', '0'].map(k => key(k, { metaKey: true })),
    plainZoomKeys: ['+', '=', '-', '_', '0'].map(k => key(k, {})),
    ctrlOtherKeys: ['z', '1', 'a'].map(k => key(k, { ctrlKey: true })),
    contextMenu: prevented(new MouseEvent('contextmenu', init({ button: 2 }))),
    dragStart: prevented(new Event('dragstart', init({}))),
    gestureStart: prevented(new Event('gesturestart', init({}))),
    gestureChange: prevented(new Event('gesturechange', init({}))),
    click: prevented(new MouseEvent('click', init({})))
});

target.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
backend.emitEvent('afterPointerUp', {});
target.dispatchEvent(new PointerEvent('pointercancel', { bubbles: true }));
target.dispatchEvent(new FocusEvent('blur'));
document.dispatchEvent(new Event('visibilitychange')); // still visible: nothing to cancel
backend.emitEvent('marker', {});
setTimeout(() => backend.emitEvent('done', {}), 100);
</script></body></html>)";

    // Serves the test page at the root path and nothing else; every other path returns nullopt.
    std::optional<webview::Resource> serveGuardPage (const juce::String& path)
    {
        if (path != "/")
            return std::nullopt;

        webview::Resource resource;
        resource.mimeType = "text/html";
        const std::string text (kGuardPage);

        // Iterating the std::string copies the page's characters without any terminating null
        // byte.
        for (auto c : text)
            resource.data.push_back (static_cast<std::byte> (c));

        return resource;
    }

    // True only for an object with exactly these properties and values: an extra field, a missing
    // one or a non-object payload fails, and an empty list demands an empty object.
    bool isObjectWithOnly (const juce::var& payload, std::initializer_list<std::pair<const char*, juce::var>> entries)
    {
        auto* object = payload.getDynamicObject();

        if (object == nullptr || object->getProperties().size() != (int) entries.size())
            return false;

        for (const auto& [name, value] : entries)
            if (! object->hasProperty (name) || object->getProperty (name) != value)
                return false;

        return true;
    }
} // namespace

TEST (EditorPageGuard, BlocksZoomMenusAndDragsAndReportsPointerEnds)
{
    if (! testsupport::haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    testsupport::tolerateXErrors();

    const auto guard = editorGuardScript();
    ASSERT_TRUE (guard.isNotEmpty());

    std::vector<std::pair<juce::String, juce::var>> received;
    // Each listener appends to one shared vector in arrival order, which the index checks below
    // depend on; the captured names are string literals, so the pointers stay valid.
    auto record = [&received] (const char* name)
    { return [&received, name] (const juce::var& payload) { received.emplace_back (name, payload); }; };

    auto options = webview::WebViewOptions {}
                       .withNativeIntegrationEnabled()
                       .withUserScript (guard)
                       .withResourceProvider (serveGuardPage)
                       .withHelperExecutable (juce::File (TARNWICK_WEBVIEW_HELPER));

    // The page itself never emits paramGesture or releaseKeyboardFocus, so every one recorded
    // comes from the guard script.
    for (const auto* name : { "guardResults", "afterPointerUp", "marker", "done", "paramGesture", "releaseKeyboardFocus" })
        options = options.withEventListener (name, record (name));

    juce::Component window;
    webview::WebViewComponent view (options);
    window.setSize (320, 200);
    window.addAndMakeVisible (view);
    view.setBounds (window.getLocalBounds());
    window.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    window.setVisible (true);
    view.goToURL (webview::WebViewComponent::getResourceProviderRoot());

    auto indexOf = [&] (const char* name)
    {
        // The first occurrence wins; -1 means the event never arrived.
        for (size_t i = 0; i < received.size(); ++i)
            if (received[i].first == name)
                return (int) i;

        return -1;
    };

    // Stops early if the view fails, and the next assertion then reports that failure instead of a
    // timeout.
    ASSERT_TRUE (testsupport::pumpUntil ([&] { return indexOf ("done") >= 0 || view.hasFailed(); }, 30000))
        << "the page never finished";
    ASSERT_FALSE (view.hasFailed());

    // The page emits guardResults synchronously, before any of the later events.
    const auto& results = received[(size_t) indexOf ("guardResults")].second;
    // One-line JSON lets each array be compared as text, in the key order '+', '=', '-', '_', '0'
    // or 'z', '1', 'a'.
    auto json = [] (const juce::var& v) { return juce::JSON::toString (v, true); };

    EXPECT_EQ (results["ctrlWheel"], juce::var (true));
    EXPECT_EQ (results["metaWheel"], juce::var (true));
    // Without a modifier the wheel passes through, so the page can still scroll.
    EXPECT_EQ (results["plainWheel"], juce::var (false));
    EXPECT_EQ (json (results["ctrlZoomKeys"]), "[true, true, true, true, true]");
    EXPECT_EQ (json (results["metaZoomKeys"]), "[true, true, true, true, true]");
    EXPECT_EQ (json (results["plainZoomKeys"]), "[false, false, false, false, false]");
    // Ctrl with keys other than the zoom keys is left alone.
    EXPECT_EQ (json (results["ctrlOtherKeys"]), "[false, false, false]");
    EXPECT_EQ (results["contextMenu"], juce::var (true));
    EXPECT_EQ (results["dragStart"], juce::var (true));
    EXPECT_EQ (results["gestureStart"], juce::var (true));
    EXPECT_EQ (results["gestureChange"], juce::var (true));
    // Ordinary clicks must keep reaching the page's controls.
    EXPECT_EQ (results["click"], juce::var (false));

    // Between the pointer release and the marker: the cancel and the blur each close every
    // gesture at once, with nothing but cancelAll in the payload. The focus requests come
    // only after a zero-delay timeout, so after the marker: one for the release, one for
    // the cancel.
    const auto afterPointerUp = indexOf ("afterPointerUp");
    const auto marker = indexOf ("marker");
    // done fires 100 ms after the script runs, so the guard's zero-delay timeouts have already
    // fired by then.
    const auto done = indexOf ("done");
    ASSERT_GE (afterPointerUp, 0);
    ASSERT_GT (marker, afterPointerUp);

    int cancelsBeforeMarker = 0, releasesBeforeMarker = 0, releasesAfterMarker = 0;

    for (int i = 0; i < (int) received.size(); ++i)
    {
        const auto& [name, payload] = received[(size_t) i];

        if (name == "paramGesture")
        {
            EXPECT_TRUE (isObjectWithOnly (payload, { { "cancelAll", true } })) << juce::JSON::toString (payload);
            // Every cancel must carry only cancelAll, wherever it falls, but only those strictly
            // between afterPointerUp and the marker are counted. The expected 2 comes from the
            // pointercancel and the blur; the visibilitychange, sent while the page is still
            // visible, must add none.
            cancelsBeforeMarker += (i > afterPointerUp && i < marker) ? 1 : 0;
        }
        else if (name == "releaseKeyboardFocus")
        {
            EXPECT_TRUE (isObjectWithOnly (payload, {})) << juce::JSON::toString (payload);
            (i < marker ? releasesBeforeMarker : releasesAfterMarker) += (i < done) ? 1 : 0;
        }
    }

    EXPECT_EQ (cancelsBeforeMarker, 2);
    EXPECT_EQ (releasesBeforeMarker, 0);
    EXPECT_EQ (releasesAfterMarker, 2);
}

#endif
