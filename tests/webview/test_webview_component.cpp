/*
 * Drives WebViewOptions and WebViewComponent without a screen, mostly through a
 * TestWebViewBackend::Scope that keeps track of the backends components create while it lives. A
 * test gets the latest backend from the scope and plays the page side on it: it injects page
 * events or raw page messages, asks for resources, switches the page's visibility and simulates a
 * failure, then checks what reached the component's listeners, provider or emitted-event log. The
 * options test checks that each with... call returns a changed copy. The last test uses no scope,
 * so the component gets its real helper backend. The helpers object and textResource build the
 * payloads and resources these checks need.
 */
#include <gtest/gtest.h>

#include "webview/HelperProcessBackend.h"
#include "webview/TestWebViewBackend.h"
#include "webview/WebViewComponent.h"

#include <limits>

using namespace webview;

namespace
{
    // Properties are set in list order, so the JSON a payload turns into keeps that order. An
    // empty list gives an object with no properties, which the webReady listener below still sees
    // as an object.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        // The var made from o.get() takes its own reference to the object, so the payload survives
        // o going out of scope when this returns.
        juce::DynamicObject::Ptr o (new juce::DynamicObject());

        for (const auto& [name, value] : properties)
            o->setProperty (name, value);

        return juce::var (o.get());
    }

    // Copies up to, but not including, the terminating zero, one std::byte per char:
    // "<html></html>" becomes 13 bytes, the size checked in the resource test.
    Resource textResource (const char* text, const char* mime)
    {
        Resource r;
        r.mimeType = mime;

        for (const auto* p = text; *p != 0; ++p)
            r.data.push_back (static_cast<std::byte> (*p));

        return r;
    }
} // namespace

TEST (WebViewOptions, ChainedOptionsKeepEveryValueAndLeaveTheOriginalAlone)
{
    // The starting point is kept const and checked after the chain, since each with... must leave
    // it as it was.
    const WebViewOptions base;
    int calls = 0;

    // withUserScript is called twice and both scripts are expected back in order, so scripts
    // accumulate rather than replace. The resource provider is given without an origin, which is
    // why getAllowedOrigin is expected to be empty.
    const auto options = base.withBackend (WebViewOptions::Backend::webview2)
                             .withKeepPageLoadedWhenBrowserIsHidden()
                             .withNativeIntegrationEnabled()
                             .withUserScript ("window.one = 1;")
                             .withUserScript ("window.two = 2;")
                             .withWinWebView2Options (WebViewOptions::WinWebView2 {}
                                                          .withUserDataFolder (juce::File ("/tmp/some/folder"))
                                                          .withStatusBarDisabled()
                                                          .withBuiltInErrorPageDisabled()
                                                          .withBackgroundColour (juce::Colours::black))
                             .withEventListener ("a", [&] (const juce::var&) { ++calls; })
                             .withResourceProvider ([] (const juce::String&) { return std::optional<Resource>(); });

    EXPECT_EQ (options.getBackend(), WebViewOptions::Backend::webview2);
    EXPECT_TRUE (options.keepsPageLoadedWhenBrowserIsHidden());
    EXPECT_TRUE (options.getNativeIntegrationEnabled());
    EXPECT_EQ (options.getUserScripts(), juce::StringArray ({ "window.one = 1;", "window.two = 2;" }));
    EXPECT_EQ (options.getWinWebView2BackendOptions().getUserDataFolder(), juce::File ("/tmp/some/folder"));
    EXPECT_TRUE (options.getWinWebView2BackendOptions().getIsStatusBarDisabled());
    EXPECT_TRUE (options.getWinWebView2BackendOptions().getIsBuiltInErrorPageDisabled());
    EXPECT_EQ (options.getWinWebView2BackendOptions().getBackgroundColour(), juce::Colours::black);
    // Only one listener was added, so exactly one (name, callback) pair must come back, under the
    // Identifier "a".
    ASSERT_EQ (options.getEventListeners().size(), 1u);
    EXPECT_EQ (options.getEventListeners()[0].first, juce::Identifier ("a"));
    EXPECT_TRUE (options.getResourceProvider() != nullptr);
    EXPECT_FALSE (options.getAllowedOrigin().has_value());

    // Every with... returned a copy: the starting point is untouched.
    EXPECT_EQ (base.getBackend(), WebViewOptions::Backend::defaultBackend);
    EXPECT_FALSE (base.keepsPageLoadedWhenBrowserIsHidden());
    EXPECT_FALSE (base.getNativeIntegrationEnabled());
    EXPECT_TRUE (base.getUserScripts().isEmpty());
    EXPECT_TRUE (base.getEventListeners().empty());
    EXPECT_TRUE (base.getResourceProvider() == nullptr);

    // Passing false turns integration back off on a copy, and a second argument to
    // withResourceProvider sets the allowed origin even when the provider itself is empty.
    EXPECT_FALSE (options.withNativeIntegrationEnabled (false).getNativeIntegrationEnabled());
    EXPECT_EQ (options.withResourceProvider ({}, juce::String ("juce://x")).getAllowedOrigin(), juce::String ("juce://x"));
}

TEST (WebViewComponent, ResourceProviderRootIsTheJuceScheme)
{
    // This root is the URL components are sent to; the helper tests expect the loaded page to
    // report it as its origin.
    EXPECT_EQ (WebViewComponent::getResourceProviderRoot(), "juce://juce.backend/");
}

// Two listeners share the name paramChange and one event name has no listener at all.
TEST (WebViewComponent, PageEventsReachEveryListenerOfTheirNameOnly)
{
    TestWebViewBackend::Scope scope;
    std::vector<std::string> log;

    WebViewComponent view (
        WebViewOptions {}
            .withNativeIntegrationEnabled()
            .withEventListener ("paramChange",
                                [&] (const juce::var& p) {
                                    log.push_back ("first " + p["id"].toString().toStdString() + " "
                                                   + juce::String ((double) p["value"]).toStdString());
                                })
            .withEventListener ("webReady", [&] (const juce::var& p) { log.push_back (p.isObject() ? "ready {}" : "ready ?"); })
            .withEventListener ("paramChange",
                                [&] (const juce::var& p) { log.push_back ("second " + p["id"].toString().toStdString()); }));

    // getLatest gives the backend of the component just built, which the test backend starts at
    // once.
    auto* page = scope.getLatest();
    ASSERT_NE (page, nullptr);
    EXPECT_TRUE (page->hasStarted()) << "the test backend needs no screen";
    EXPECT_TRUE (page->getOptions().getNativeIntegrationEnabled());

    // The value -12.5 goes through juce::String (double), which prints it as "-12.5" in the first
    // listener's log line.
    page->injectPageEvent ("paramChange", object ({ { "id", "threshold" }, { "value", -12.5 } }));
    page->injectPageEvent ("webReady", object ({}));
    page->injectPageEvent ("nobodyListens", object ({ { "x", 1 } }));

    // Both paramChange listeners ran, in the order they were added, before the webReady one;
    // nobodyListens left no trace and raised nothing.
    EXPECT_EQ (log, (std::vector<std::string> { "first threshold -12.5", "second threshold", "ready {}" }));
}

TEST (WebViewComponent, MalformedPageMessagesAreDroppedBeforeAnyListener)
{
    TestWebViewBackend::Scope scope;
    int calls = 0;
    juce::var lastPayload;

    WebViewComponent view (WebViewOptions {}.withEventListener ("uiCommand",
                                                                [&] (const juce::var& p)
                                                                {
                                                                    ++calls;
                                                                    lastPayload = p;
                                                                }));
    auto& page = *scope.getLatest();

    // Each text breaks one rule: it must be a single JSON object with nothing after it, a
    // non-empty string eventId and a valid JSON payload.
    const char* rejected[] = {
        "uiCommand",                                   // not JSON
        "{\"eventId\":\"uiCommand\",\"payload\":{}",   // cut short
        "{\"eventId\":\"uiCommand\"} x",               // trailing text
        "[\"uiCommand\", {}]",                         // not an object
        "{\"payload\":{}}",                            // no eventId
        "{\"eventId\":7,\"payload\":{}}",              // eventId not a string
        "{\"eventId\":\"\",\"payload\":{}}",           // empty eventId
        "{\"eventId\":\"uiCommand\",\"payload\":NaN}", // not a JSON value
    };

    // injectPageMessage reports whether the component accepted the text; every one of these must
    // be refused.
    for (const auto* text : rejected)
        EXPECT_FALSE (page.injectPageMessage (text)) << text;

    // No listener ran for any rejected text, so the check happens before dispatch.
    EXPECT_EQ (calls, 0);

    // A well-formed message is accepted and its payload reaches the listener with its fields
    // intact.
    EXPECT_TRUE (page.injectPageMessage ("{\"eventId\":\"uiCommand\",\"payload\":{\"cmd\":\"undo\",\"ready\":true}}"));
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (lastPayload["cmd"].toString(), "undo");
    EXPECT_TRUE ((bool) lastPayload["ready"]);
}

TEST (WebViewComponent, ResourceRequestsGoToTheProviderWithThePath)
{
    TestWebViewBackend::Scope scope;
    juce::StringArray asked;

    WebViewComponent view (WebViewOptions {}.withResourceProvider (
        [&] (const juce::String& path) -> std::optional<Resource>
        {
            // Records every path asked for, so the test can check the provider saw each request
            // once, in order.
            asked.add (path);

            if (path == "/")
                return textResource ("<html></html>", "text/html");

            return std::nullopt;
        }));

    auto& page = *scope.getLatest();
    // The path reaches the provider as the page asked for it; only "/" yields a resource.
    const auto index = page.requestResource ("/");
    ASSERT_TRUE (index.has_value());
    EXPECT_EQ (index->mimeType, "text/html");
    EXPECT_EQ (index->data.size(), 13u);
    // The provider's std::nullopt comes back to the page unchanged.
    EXPECT_FALSE (page.requestResource ("/missing.js").has_value());
    EXPECT_EQ (asked, juce::StringArray ({ "/", "/missing.js" }));

    // Without a provider every request is answered with nothing.
    WebViewComponent bare;
    // bare was built after view, so getLatest now returns bare's backend, which has no provider to
    // ask.
    EXPECT_FALSE (scope.getLatest()->requestResource ("/").has_value());
}

TEST (WebViewComponent, NativeEventsReachThePageOnlyWhileItIsShowing)
{
    TestWebViewBackend::Scope scope;
    WebViewComponent view (WebViewOptions {}.withNativeIntegrationEnabled().withKeepPageLoadedWhenBrowserIsHidden());
    auto& page = *scope.getLatest();

    // goToURL is passed straight to the backend, which reports the root as the current URL.
    view.goToURL (WebViewComponent::getResourceProviderRoot());
    EXPECT_EQ (page.getCurrentURL(), "juce://juce.backend/");

    EXPECT_TRUE (view.isBrowserShowing());
    // Infinity has no JSON form: the expected text at the end holds null for gain, and -18.0 is
    // written as -18.
    view.emitEventIfBrowserIsVisible (
        "nativeState",
        object ({ { "threshold", -18.0 }, { "gain", std::numeric_limits<double>::infinity() }, { "token", "abc-1" } }));

    // Hiding the page makes isBrowserShowing false, and the nativeMeters event emitted next is
    // dropped, not queued.
    page.setShowing (false);
    EXPECT_FALSE (view.isBrowserShowing());
    view.emitEventIfBrowserIsVisible ("nativeMeters", object ({ { "gr", 3.0 } }));

    page.setShowing (true);
    // An array payload is sent too, once the page shows again.
    view.emitEventIfBrowserIsVisible ("nativeMeters", juce::Array<juce::var> { 1, 2 });

    // Only the two events sent while the page showed were recorded; the one emitted while it was
    // hidden never arrives later.
    const auto& events = page.getEmittedEvents();
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].eventId, "nativeState");
    EXPECT_EQ (events[0].json, "{\"threshold\":-18,\"gain\":null,\"token\":\"abc-1\"}");
    EXPECT_TRUE (events[0].payload["gain"].isVoid()) << "infinity crosses as null";
    EXPECT_EQ (events[0].payload["token"].toString(), "abc-1");
    EXPECT_EQ (events[1].eventId, "nativeMeters");
    EXPECT_EQ (events[1].json, "[1,2]");
    // getEmittedEvents with a name filters to that event only.
    EXPECT_EQ (page.getEmittedEvents ("nativeState").size(), 1u);
}

TEST (WebViewComponent, AFailedBackendShowsTheFailureTextAndSendsNothing)
{
    TestWebViewBackend::Scope scope;
    WebViewComponent view (WebViewOptions {}.withNativeIntegrationEnabled());
    view.setBounds (0, 0, 400, 100);
    auto& page = *scope.getLatest();

    EXPECT_FALSE (view.hasFailed());
    // simulateFailure stands for a backend that can no longer show the page; the component reports
    // it through hasFailed.
    page.simulateFailure();
    EXPECT_TRUE (view.hasFailed());

    // Once failed, an emitted event is dropped even though the page was showing.
    view.emitEventIfBrowserIsVisible ("nativeState", object ({ { "x", 1 } }));
    EXPECT_TRUE (page.getEmittedEvents().empty());

    // The component paints one line of light text on black; look for both in the image.
    juce::Image image (juce::Image::RGB, 400, 100, true);
    {
        juce::Graphics g (image);
        // Filling red first shows whether any area of the component is left unpainted: red pixels
        // would show through.
        g.fillAll (juce::Colours::red);
        view.paintEntireComponent (g, false);
    }

    // Counts three kinds of pixel: light and nearly grey (text), nearly black (background) and
    // strongly red (unpainted area).
    int bright = 0, dark = 0, red = 0;

    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 400; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            bright += c.getBrightness() > 0.5f && c.getSaturation() < 0.2f ? 1 : 0;
            dark += c.getBrightness() < 0.05f ? 1 : 0;
            red += c.getRed() > 200 && c.getGreen() < 50 ? 1 : 0;
        }

    EXPECT_EQ (red, 0) << "the failure state covers its whole area";
    // More than half of the 40,000 pixels must be dark, so the background covers the area.
    EXPECT_GT (dark, 400 * 100 / 2);
    EXPECT_GT (bright, 50) << "there is text";
    EXPECT_EQ (WebViewComponent::getFailureText(), "The editor page could not be shown.");
}

TEST (WebViewComponent, TestScopeTracksLiveBackends)
{
    TestWebViewBackend::Scope scope;
    EXPECT_EQ (scope.getLatest(), nullptr);

    // The first component lives on the heap so it can be destroyed after the second, in the
    // opposite order to construction.
    auto first = std::make_unique<WebViewComponent>();
    auto* firstBackend = scope.getLatest();
    {
        WebViewComponent second;
        // second's backend is now the latest, and both backends are live.
        EXPECT_NE (scope.getLatest(), firstBackend);
        EXPECT_EQ (scope.getLiveBackends().size(), 2u);
    }
    // Destroying second drops its backend from the scope, so latest falls back to first's.
    EXPECT_EQ (scope.getLatest(), firstBackend);
    first.reset();
    EXPECT_EQ (scope.getLatest(), nullptr);
    // The count of created backends includes those already destroyed.
    EXPECT_EQ (scope.getNumCreated(), 2);
}

TEST (WebViewComponent, WithoutAScreenTheHelperIsNeverStarted)
{
    // No test scope: the real backend, but the component is never on screen (as when a
    // build step constructs an editor without a display).
    {
        WebViewComponent view (WebViewOptions {}.withNativeIntegrationEnabled());
        view.setBounds (0, 0, 200, 100);
        view.goToURL (WebViewComponent::getResourceProviderRoot());
        view.emitEventIfBrowserIsVisible ("x", object ({}));

        // Without a scope the component makes its real helper backend; the cast gives nullptr for
        // any other backend.
        auto* helper = dynamic_cast<HelperProcessBackend*> (&view.getBackend());
        ASSERT_NE (helper, nullptr);
        // A process id of 0 means no helper was started, even after goToURL and an emitted event.
        EXPECT_EQ (helper->getHelperProcessId(), 0);
        EXPECT_FALSE (view.hasFailed());
        EXPECT_FALSE (view.isBrowserShowing());
    }
}
