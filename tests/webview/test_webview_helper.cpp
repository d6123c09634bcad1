// The real helper process with WebKitGTK: these tests need an X display (run them under
// xvfb-run) and skip without one.

#include <gtest/gtest.h>

#include "webview/HelperProcessBackend.h"
#include "webview/WebViewComponent.h"
#include "webview/WebViewProtocol.h"
#include "support/HelperTestSupport.h"
#include "support/XDisplayTestSupport.h"

#include <cerrno>
#include <csignal>
#include <deque>
#include <iostream>
#include <dlfcn.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn is given environ so the helper inherits the test's environment, including the
// display it needs.
extern char** environ;

using namespace webview;
using testsupport::haveDisplay;
using testsupport::processExists;
using testsupport::pumpUntil;
using testsupport::ShortIdleLifetime;
using testsupport::tolerateXErrors;

namespace
{
    // The helper's path comes from TARNWICK_WEBVIEW_HELPER, set at build time.
    juce::File helperExecutable()
    {
        return juce::File (TARNWICK_WEBVIEW_HELPER);
    }

    /** The page the tests load. The user script records whether the backend object already
        existed when it ran (it must: native integration comes first). */
    constexpr const char* kUserScript = "window.userScriptRan = true;"
                                        "window.userScriptSawBackend = !!(window.__JUCE__ && window.__JUCE__.backend"
                                        " && typeof window.__JUCE__.backend.emitEvent === 'function');";

    // On load the page fetches /data.json and /missing and emits hello with the user-script flags
    // and its own URL; it echoes ping as pong until stop removes that listener, and answers probe
    // with probed so a test can tell when earlier messages were handled.
    constexpr const char* kPage = R"(<!doctype html>
<html><body style="margin:0;background:#1e6f50">
<h1 style="color:#fff;font:32px sans-serif;margin:20px">web view test page</h1>
<script>
const backend = window.__JUCE__.backend;
const removePing = backend.addEventListener('ping', p => backend.emitEvent('pong', p));
backend.addEventListener('stop', () => { removePing(); backend.emitEvent('stopped', {}); });
backend.addEventListener('probe', () => backend.emitEvent('probed', {}));
fetch('/data.json').then(r => r.json()).then(j => backend.emitEvent('fetched', j));
fetch('/missing').then(r => backend.emitEvent('missing', { status: r.status }));
backend.emitEvent('hello', { userScriptRan: window.userScriptRan === true,
                             userScriptSawBackend: window.userScriptSawBackend === true,
                             origin: location.href });
</script></body></html>)";

    /** Goes wherever the native side tells it to, then says whether it is still there. */
    constexpr const char* kNavigatingPage = R"(<!doctype html>
<html><body><script>
const backend = window.__JUCE__.backend;
backend.addEventListener('go', p => {
    if (p.newWindow) window.open(p.url, '_blank'); else location.href = p.url;
    setTimeout(() => backend.emitEvent('stillHere', { url: p.url }), 800);
});
backend.emitEvent('navigator', { origin: location.href });
</script></body></html>)";

    // A plain function: the tests that pass it directly rely on that for pages to be kept or
    // spared. Any path other than these three gets std::nullopt, which the page sees as a 404.
    std::optional<Resource> servePage (const juce::String& path)
    {
        // Copies the text byte by byte without a terminator, matching how the resource sizes are
        // compared later.
        auto make = [] (const std::string& text, const char* mime)
        {
            Resource r;
            r.mimeType = mime;

            for (auto c : text)
                r.data.push_back (static_cast<std::byte> (c));

            return r;
        };

        if (path == "/")
            return make (kPage, "text/html");

        if (path == "/nav")
            return make (kNavigatingPage, "text/html");

        // The name holds escaped UTF-8 bytes; the tests compare it after decoding with
        // juce::String::fromUTF8.
        if (path == "/data.json")
            return make ("{\"values\":[1,2,3],\"name\":\"\xc3\xa9t\xc3\xa9\"}", "application/json");

        return std::nullopt;
    }

    //==============================================================================
    /** Speaks the socket protocol to a helper directly, as the component would. */
    class RawHelper
    {
    public:
        // The helper gets one end of a Unix socket pair as descriptor 3. SOCK_CLOEXEC keeps both
        // original descriptors out of the child, while the dup2 copy at 3 does not carry the flag
        // and so stays open in it.
        RawHelper()
        {
            int fds[2];

            // If the pair cannot be made, pid stays 0 and fd -1, so isRunning reports false.
            if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                return;

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);

            const auto path = helperExecutable().getFullPathName().toStdString();
            char* argv[] = { const_cast<char*> (path.c_str()), nullptr };

            // On a failed spawn pid is set to 0; fd is still stored, but isRunning needs both.
            if (::posix_spawn (&pid, path.c_str(), &actions, nullptr, argv, environ) != 0)
                pid = 0;

            // Closing the child's end here leaves the helper holding the only copy, so its exit
            // shows up as end of file on fd, and closing fd later is seen by the helper as end of
            // file.
            posix_spawn_file_actions_destroy (&actions);
            ::close (fds[1]);
            fd = fds[0];
        }

        // The socket is closed before the kill; a helper already collected by waitForExit has pid
        // 0 and is neither killed nor waited for again.
        ~RawHelper()
        {
            closeSocket();

            if (pid > 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }

        bool isRunning() const { return pid > 0 && fd >= 0; }

        void sendRaw (const std::string& bytes)
        {
            // send may write only part of the buffer, so the loop keeps going from the byte after
            // the last one sent.
            for (std::size_t sent = 0; sent < bytes.size();)
            {
                // MSG_NOSIGNAL makes a dead helper show up as a failed send instead of a SIGPIPE
                // that would end the test process.
                const auto n = ::send (fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                // ASSERT_GT records a fatal failure and returns from sendRaw only; the calling
                // test carries on.
                ASSERT_GT (n, 0);
                sent += (std::size_t) n;
            }
        }

        // encodeFrame adds the frame header; the oversized frame in the first test writes its
        // header by hand through sendRaw.
        void send (const std::string& json) { sendRaw (protocol::encodeFrame (json)); }

        /** The next valid message, answering resource requests on the way. */
        std::optional<protocol::HelperMessage> next (int timeoutMs = 30000, bool answerRequests = true)
        {
            // The deadline is absolute, so time spent on frames that are skipped or answered
            // counts against the same timeout.
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            for (;;)
            {
                // Frames already decoded are used before reading the socket again; ones that do
                // not parse as helper messages are dropped without notice.
                while (! pending.empty())
                {
                    auto message = protocol::parseHelperMessage (pending.front().data(), pending.front().size());
                    pending.pop_front();

                    if (! message.has_value())
                        continue;

                    // Resource requests are answered here and never returned, so callers see only
                    // the other messages; each path is recorded for later checks.
                    if (answerRequests && message->type == protocol::HelperMessage::Type::resourceRequest)
                    {
                        requestedPaths.add (message->path);
                        const auto resource = servePage (message->path);

                        // With keepResources on, a resource goes with its content key: the first
                        // time a key is inserted it is sent in full and its bytes counted, and
                        // after that only the key crosses, adding 0 to bytesSent.
                        if (keepResources && resource.has_value())
                        {
                            // Sent once under its key, named by the key alone after that.
                            const auto key = protocol::resourceKey (*resource);
                            const auto held = ! sentKeys.insert (key).second;
                            bytesSent += held ? 0 : resource->data.size();
                            send (protocol::makeResourceReply (message->view, message->requestId, resource, key, held));
                        }
                        else
                        {
                            send (protocol::makeResourceReply (message->view, message->requestId, resource));
                        }

                        continue;
                    }

                    return message;
                }

                const auto now = juce::Time::getMillisecondCounter();

                // A poll that times out or fails, a recv of 0 (the helper closed its end) or an
                // error all end the wait with std::nullopt.
                if (now >= end)
                    return std::nullopt;

                pollfd p { fd, POLLIN, 0 };

                if (::poll (&p, 1, (int) (end - now)) <= 0)
                    return std::nullopt;

                // Up to 64 KiB per read; a frame can span many reads, as the decoder keeps partial
                // frames between calls.
                char buffer[65536];
                const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

                if (n <= 0)
                    return std::nullopt;

                // One read may complete zero or several frames; each is queued in pending and
                // parsed on the next pass of the loop.
                decoder.feed (buffer, (std::size_t) n, [this] (std::string&& f) { pending.push_back (std::move (f)); });
            }
        }

        /** The next valid message, resource requests included. */
        std::optional<protocol::HelperMessage> nextRaw() { return next (30000, false); }

        /** Waits for the named page event, keeping the others it passes. */
        std::optional<protocol::HelperMessage> waitForEvent (const juce::String& eventId, int timeoutMs = 30000)
        {
            // Events set aside by an earlier wait are searched first, so an event that arrived
            // before it was asked for is not lost; it is removed, so a second wait for the same
            // name needs a new event.
            for (auto it = seen.begin(); it != seen.end(); ++it)
                if (it->eventId == eventId)
                {
                    auto found = *it;
                    seen.erase (it);
                    return found;
                }

            // Messages that are not page events, such as ready or loaded, are discarded here.
            while (auto message = next (timeoutMs))
            {
                if (message->type != protocol::HelperMessage::Type::event)
                    continue;

                if (message->eventId == eventId)
                    return message;

                // Other page events are kept in seen for later waits and for the checks on what
                // arrived.
                seen.push_back (*message);
            }

            return std::nullopt;
        }

        // Safe to call twice: fd is -1 after the first call, and the destructor calls it again.
        void closeSocket()
        {
            if (fd >= 0)
                ::close (fd);

            fd = -1;
        }

        /** The exit status once the helper ends within the timeout, else -1. */
        int waitForExit (int timeoutMs)
        {
            // Checks every 10 ms without blocking, so 5000 ms means up to 500 checks.
            for (int waited = 0; waited < timeoutMs; waited += 10)
            {
                int status = 0;

                if (::waitpid (pid, &status, WNOHANG) == pid)
                {
                    pid = 0;
                    // Reported like a shell: a normal exit gives its code, and a death by signal
                    // gives 128 plus the signal number, 137 for SIGKILL.
                    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
                }

                ::usleep (10000);
            }

            return -1;
        }

        // Public so tests can read what was set aside, which paths were requested, which keys were
        // sent and how many resource bytes crossed, and can switch keyed replies on or off.
        std::vector<protocol::HelperMessage> seen;
        juce::StringArray requestedPaths;
        bool keepResources = false;
        std::set<std::string> sentKeys;
        std::size_t bytesSent = 0;

    private:
        pid_t pid = 0;
        int fd = -1;
        protocol::FrameDecoder decoder;
        std::deque<std::string> pending;
    };

    /** A desktop window holding one web view, as an editor would. */
    struct ViewWindow
    {
        // X errors are tolerated before the window reaches the desktop, as the helper's window is
        // embedded from another process.
        explicit ViewWindow (const WebViewOptions& options) : view (options)
        {
            tolerateXErrors();
            window.setSize (480, 320);
            window.addAndMakeVisible (view);
            view.setBounds (window.getLocalBounds());
            window.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            window.setVisible (true);
        }

        // The reference cast throws std::bad_cast if the view's backend is not a helper backend.
        pid_t helperPid() { return dynamic_cast<HelperProcessBackend&> (view.getBackend()).getHelperProcessId(); }

        // The view goes first, as an editor's members go before the host's window: its
        // plug is handed back before the window that held it disappears.
        juce::Component window;
        WebViewComponent view;
    };

    struct PageLog
    {
        // Kept in arrival order, so find returns the earliest event of a name.
        std::vector<std::pair<juce::String, juce::var>> events;

        // The listener captures this, so the log must outlive the view that calls it.
        NativeEventListener recorder (const char* name)
        {
            return [this, name] (const juce::var& payload) { events.emplace_back (name, payload); };
        }

        // The pointer points into events and is invalidated once another event is recorded.
        const juce::var* find (const char* name) const
        {
            for (const auto& [id, payload] : events)
                if (id == name)
                    return &payload;

            return nullptr;
        }
    };
} // namespace

//==============================================================================
TEST (WebViewHelper, SpeaksTheProtocolAndExitsWhenItsSocketCloses)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    // The helper path must exist before spawning, so a wrong build path fails here with the path
    // printed.
    ASSERT_TRUE (helperExecutable().existsAsFile()) << helperExecutable().getFullPathName();

    RawHelper helper;
    ASSERT_TRUE (helper.isRunning());

    // Rubbish first: a frame that is not JSON, one with an unknown type and an oversized one
    // (70 MiB, over the 64 MiB limit). The helper must skip them and carry on.
    helper.send ("this is not json");
    helper.send ("{\"type\":\"selfDestruct\"}");
    // 70 × 1024 × 1024 = 73,400,320 bytes. The four bytes sent next are its big-endian length
    // header, followed by that many '{' bytes as the body, so the open message can only be read
    // once the whole body is skipped.
    const std::uint32_t huge = 70u * 1024u * 1024u;
    helper.sendRaw (
        std::string { (char) (huge >> 24), (char) ((huge >> 16) & 0xff), (char) ((huge >> 8) & 0xff), (char) (huge & 0xff) });
    helper.sendRaw (std::string (huge, '{'));

    // View 1 is opened with native integration on and the recording user script, then sent to the
    // resource root.
    helper.send (protocol::makeOpenMessage (1, true, { kUserScript }));
    helper.send (protocol::makeLoadMessage (1, WebViewComponent::getResourceProviderRoot()));

    // The first message that is not a resource request must be ready for view 1, with a non-zero
    // window id.
    const auto ready = helper.next();
    ASSERT_TRUE (ready.has_value());
    ASSERT_EQ (ready->type, protocol::HelperMessage::Type::ready);
    EXPECT_EQ (ready->view, 1u);
    EXPECT_GT (ready->windowId, 0u);

    // While waiting, the page's requests for "/" and its fetches are answered by next through
    // servePage.
    const auto hello = helper.waitForEvent ("hello");
    ASSERT_TRUE (hello.has_value()) << "the page never announced itself";
    EXPECT_TRUE ((bool) hello->payload["userScriptRan"]);
    EXPECT_TRUE ((bool) hello->payload["userScriptSawBackend"]) << "the backend object must exist before user scripts run";
    EXPECT_EQ (hello->payload["origin"].toString(), "juce://juce.backend/");

    const auto fetched = helper.waitForEvent ("fetched");
    ASSERT_TRUE (fetched.has_value()) << "fetch of a provided resource failed";
    EXPECT_EQ (fetched->payload["values"].size(), 3);
    EXPECT_EQ (fetched->payload["name"].toString(), juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9"));

    const auto missing = helper.waitForEvent ("missing");
    ASSERT_TRUE (missing.has_value());
    // /missing has no resource, so the page's fetch sees status 404.
    EXPECT_EQ ((int) missing->payload["status"], 404);

    EXPECT_TRUE (helper.requestedPaths.contains ("/"));
    EXPECT_TRUE (helper.requestedPaths.contains ("/data.json"));
    EXPECT_TRUE (helper.requestedPaths.contains ("/missing"));

    // Native -> page -> native: text that would end a script block or a JS line survives.
    juce::DynamicObject::Ptr ping (new juce::DynamicObject());
    ping->setProperty ("n", 42);
    ping->setProperty ("text", juce::String::fromUTF8 ("</script>\xe2\x80\xa8\"quoted\"\\"));
    helper.send (protocol::makeEmitMessage (1, "ping", juce::var (ping.get())));

    const auto pong = helper.waitForEvent ("pong");
    ASSERT_TRUE (pong.has_value());
    EXPECT_EQ ((int) pong->payload["n"], 42);
    // The text must come back exactly as sent.
    EXPECT_EQ (pong->payload["text"].toString(), ping->getProperty ("text").toString());

    // The function addEventListener returned removes the listener: after "stop", a ping
    // gets no pong before the reply to the probe sent after it.
    helper.send (protocol::makeEmitMessage (1, "stop", {}));
    // Waiting for stopped makes sure the page removed its ping listener before the next ping goes
    // out.
    ASSERT_TRUE (helper.waitForEvent ("stopped").has_value());
    helper.send (protocol::makeEmitMessage (1, "ping", juce::var (ping.get())));
    helper.send (protocol::makeEmitMessage (1, "probe", {}));
    // The page handles messages in order, so a pong for that ping would arrive before probed and
    // be kept in seen, which the loop below checks.
    ASSERT_TRUE (helper.waitForEvent ("probed").has_value());

    for (const auto& m : helper.seen)
        EXPECT_NE (m.eventId, "pong") << "a removed listener still answered";

    // Closing the socket is the only signal sent; the helper must then exit on its own with status
    // 0.
    helper.closeSocket();
    EXPECT_EQ (helper.waitForExit (5000), 0) << "the helper must leave when its socket closes";
}

TEST (WebViewHelper, AResourceSentWithAKeyCrossesOnceForEveryView)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    RawHelper helper;
    ASSERT_TRUE (helper.isRunning());
    // Keyed replies make the second view's page arrive as keys only, relying on the helper keeping
    // what the first view got.
    helper.keepResources = true;

    // Both views are opened in the same helper; only view 1 is sent resources in full.
    for (protocol::ViewId view = 1; view <= 2; ++view)
    {
        SCOPED_TRACE ("view " + std::to_string (view));
        helper.send (protocol::makeOpenMessage (view, true, { kUserScript }));
        helper.send (protocol::makeLoadMessage (view, WebViewComponent::getResourceProviderRoot()));

        // Both pages load and fetch their data; the second has only the keys to go on.
        const auto fetched = helper.waitForEvent ("fetched");
        ASSERT_TRUE (fetched.has_value()) << "the page or its data never arrived";
        EXPECT_EQ (fetched->view, view);
        EXPECT_EQ (fetched->payload["name"].toString(), juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9"));
        const auto missing = helper.waitForEvent ("missing");
        ASSERT_TRUE (missing.has_value());
        EXPECT_EQ ((int) missing->payload["status"], 404);
    }

    // The page and its data have keys; /missing has no resource and so no key.
    EXPECT_EQ (helper.sentKeys.size(), 2u) << "the page and its data, each sent once";
    // Each of the two resources crossed exactly once, whatever the number of views.
    EXPECT_EQ (helper.bytesSent, servePage ("/")->data.size() + servePage ("/data.json")->data.size());

    // A key the helper was never sent is answered as not found, not with another resource.
    helper.send (protocol::makeOpenMessage (3, true, {}));
    helper.send (protocol::makeLoadMessage (3, WebViewComponent::getResourceProviderRoot()));
    // Keyed replies are switched off and nextRaw is used, so the loop can catch view 3's request
    // before it is answered automatically.
    helper.keepResources = false;
    std::optional<protocol::HelperMessage> request;

    while (auto message = helper.nextRaw())
        if (message->type == protocol::HelperMessage::Type::resourceRequest)
        {
            request = message;
            break;
        }

    ASSERT_TRUE (request.has_value());
    // The reply names a key marked as held that was never sent, so the helper has no content for
    // it.
    helper.send (protocol::makeResourceReply (3, request->requestId, servePage ("/"), "never-sent", true));
    bool finished = false;

    while (auto message = helper.next())
    {
        // Any page event from view 3 would mean a page ran from content the helper never had.
        EXPECT_FALSE (message->view == 3 && message->type == protocol::HelperMessage::Type::event)
            << "a page ran from a resource the helper never had: " << message->eventId;

        // The wait ends once view 3's load has finished either way.
        if (message->view == 3
            && (message->type == protocol::HelperMessage::Type::loaded
                || message->type == protocol::HelperMessage::Type::loadFailed))
        {
            finished = true;
            break;
        }
    }

    EXPECT_TRUE (finished) << "the third view's load never ended";

    helper.closeSocket();
    EXPECT_EQ (helper.waitForExit (5000), 0);
}

TEST (WebViewHelper, ComponentShowsThePageAndCarriesEventsBothWays)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    // idle.lifetime is used below to bound how long the test waits for the helper to leave.
    const ShortIdleLifetime idle;
    PageLog log;
    pid_t pid = 0;

    {
        ViewWindow window (WebViewOptions {}
                               .withHelperExecutable (helperExecutable())
                               .withNativeIntegrationEnabled()
                               .withKeepPageLoadedWhenBrowserIsHidden()
                               .withUserScript (kUserScript)
                               .withEventListener ("hello", log.recorder ("hello"))
                               .withEventListener ("pong", log.recorder ("pong"))
                               .withEventListener ("fetched", log.recorder ("fetched"))
                               .withResourceProvider (servePage));

        window.view.goToURL (WebViewComponent::getResourceProviderRoot());

        // pumpUntil runs the message loop; a failed view ends the wait early so the test fails at
        // once instead of after 30 s.
        ASSERT_TRUE (pumpUntil ([&] { return log.find ("hello") != nullptr || window.view.hasFailed(); }, 30000))
            << "the page never reached the native listener";
        ASSERT_FALSE (window.view.hasFailed());
        EXPECT_TRUE ((bool) (*log.find ("hello"))["userScriptSawBackend"]);

        pid = window.helperPid();
        EXPECT_GT (pid, 0);
        // The view's single child is the embedded plug holding the helper's window.
        EXPECT_EQ (window.view.getNumChildComponents(), 1) << "the helper's plug is embedded";

        // An array payload is echoed back as pong, so its two elements are checked in order.
        window.view.emitEventIfBrowserIsVisible ("ping", juce::Array<juce::var> { 7, "seven" });
        ASSERT_TRUE (pumpUntil ([&] { return log.find ("pong") != nullptr; }, 10000)) << "a native event never reached the page";

        const auto& pong = *log.find ("pong");
        ASSERT_EQ (pong.size(), 2);
        EXPECT_EQ ((int) pong[0], 7);
        EXPECT_EQ (pong[1].toString(), "seven");

        ASSERT_TRUE (pumpUntil ([&] { return log.find ("fetched") != nullptr; }, 10000));

        // What is on screen: the page's background colour inside the component's area.
        pumpUntil ([] { return false; }, 300);
        // With TARNWICK_TEST_ARTEFACTS set the screenshot is kept in that folder; otherwise it
        // goes to a temporary file removed at the end.
        const auto* folder = std::getenv ("TARNWICK_TEST_ARTEFACTS");
        const auto shot =
            folder != nullptr ? juce::File (folder).getChildFile ("webview-component.png") : juce::File::createTempFile (".png");
        juce::ChildProcess import;

        // The screenshot uses the import command on the root window; if it cannot start, the pixel
        // check is skipped rather than failed.
        if (import.start (juce::StringArray { "import", "-window", "root", shot.getFullPathName() }))
        {
            import.waitForProcessToFinish (10000);
            const auto image = juce::ImageFileFormat::loadFrom (shot);
            ASSERT_TRUE (image.isValid());

            // Screen coordinates of the view match the root window image, so its centre pixel lies
            // inside the page.
            const auto centre = window.view.getScreenBounds().getCentre();
            const auto pixel = image.getPixelAt (centre.x, centre.y);
            // The expected channels are those of the page's #1e6f50 background.
            EXPECT_EQ (pixel.getRed(), 0x1e);
            EXPECT_EQ (pixel.getGreen(), 0x6f);
            EXPECT_EQ (pixel.getBlue(), 0x50);
        }

        if (folder == nullptr)
            shot.deleteFile();
    }

    // The helper stays for the next view a while, then leaves: its socket is closed and the
    // service's thread collects it.
    EXPECT_TRUE (processExists (pid)) << "the helper left at once, though the next view would need it";
    // The helper must be gone within its idle time plus 5 s.
    EXPECT_TRUE (pumpUntil ([pid] { return ! processExists (pid); }, (int) idle.lifetime.count() + 5000))
        << "the helper outlived its idle time";
}

namespace
{
    /** Several components on screen at once, each with its own listeners and its own page:
        their provider is not a plain function, so no page is kept for another. */
    struct Views
    {
        explicit Views (int count)
        {
            for (int i = 0; i < count; ++i)
                add();
        }

        // Each new view gets its own log and window and is sent to the root at once. The provider
        // is a lambda wrapping servePage, not the plain function, so its pages are not kept.
        void add()
        {
            // Logs are held by unique_ptr, so a recorder's captured pointer stays valid when the
            // vector grows.
            auto& log = *logs.emplace_back (std::make_unique<PageLog>());
            windows.push_back (std::make_unique<ViewWindow> (
                WebViewOptions {}
                    .withHelperExecutable (helperExecutable())
                    .withNativeIntegrationEnabled()
                    .withEventListener ("hello", log.recorder ("hello"))
                    .withEventListener ("pong", log.recorder ("pong"))
                    .withResourceProvider ([] (const juce::String& path) { return servePage (path); })));
            windows.back()->view.goToURL (WebViewComponent::getResourceProviderRoot());
        }

        // True only if every log got a hello within 30 s.
        bool allSaidHello()
        {
            return pumpUntil (
                [this]
                {
                    for (auto& log : logs)
                        if (log->find ("hello") == nullptr)
                            return false;
                    return true;
                },
                30000);
        }

        std::vector<std::unique_ptr<PageLog>> logs;
        std::vector<std::unique_ptr<ViewWindow>> windows;
    };
} // namespace

TEST (WebViewHelper, ViewsShareOneHelperWithOneWebAndOneNetworkProcess)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const ShortIdleLifetime idle;
    Views views (3);
    ASSERT_TRUE (views.allSaidHello()) << "not every page came up";

    const auto helper = views.windows[0]->helperPid();
    ASSERT_GT (helper, 0);
    std::set<std::uint64_t> ids;

    for (auto& window : views.windows)
    {
        EXPECT_EQ (window->helperPid(), helper) << "a view started a helper of its own";
        EXPECT_EQ (window->view.getNumChildComponents(), 1) << "the view's plug is embedded";
        // Each view's id within the shared helper goes into a set, so duplicates shrink it.
        ids.insert (dynamic_cast<HelperProcessBackend&> (window->view.getBackend()).getViewId());
    }

    EXPECT_EQ (ids.size(), 3u) << "views share an id";
    // The names are cut to 15 characters, as the kernel reports process names.
    EXPECT_EQ (testsupport::countChildren (helper, "WebKitWebProces"), 1);
    EXPECT_EQ (testsupport::countChildren (helper, "WebKitNetworkPr"), 1);

    // Each page answers its own view only.
    for (int i = 0; i < 3; ++i)
        views.windows[(size_t) i]->view.emitEventIfBrowserIsVisible ("ping", juce::Array<juce::var> { i });

    // Waits until each view's page has answered its own ping.
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            for (auto& log : views.logs)
                if (log->find ("pong") == nullptr)
                    return false;
            return true;
        },
        10000));

    for (int i = 0; i < 3; ++i)
    {
        // Each log holds hello and one pong; a pong from another view's page would make it larger
        // or carry another number.
        EXPECT_EQ (views.logs[(size_t) i]->events.size(), 2u) << "view " << i;
        EXPECT_EQ ((int) (*views.logs[(size_t) i]->find ("pong"))[0], i) << "view " << i << " got another view's event";
    }

    // Closing one leaves the others working, and a new one joins the same processes.
    const auto webProcesses = testsupport::childrenOf (helper);
    // The window goes before its log, so its listeners cannot record into a freed log, and both
    // vectors stay aligned by index.
    views.windows.erase (views.windows.begin());
    views.logs.erase (views.logs.begin());
    views.add();
    ASSERT_TRUE (views.allSaidHello());
    EXPECT_EQ (views.windows.back()->helperPid(), helper);
    // The same WebKit children serve the new view, with none added.
    EXPECT_EQ (testsupport::childrenOf (helper), webProcesses) << "a new view started WebKit processes";
    // windows[0] was the second view, still working after the first closed.
    views.windows[0]->view.emitEventIfBrowserIsVisible ("ping", juce::Array<juce::var> { 7 });
    ASSERT_TRUE (pumpUntil ([&] { return views.logs[0]->find ("pong") != nullptr; }, 10000));

    // With no view left the helper stays its idle time, then goes with its WebKit processes.
    views.windows.clear();
    // Right after the last view closes, the helper and its children are still there.
    EXPECT_TRUE (processExists (helper));
    EXPECT_EQ (testsupport::childrenOf (helper), webProcesses);

    for (const auto pid : webProcesses)
        EXPECT_TRUE (pumpUntil ([pid] { return ! processExists (pid); }, (int) idle.lifetime.count() + 5000))
            << "process " << pid << " outlived the idle time";

    // The helper itself must then leave within 5 s of its children.
    EXPECT_TRUE (pumpUntil ([helper] { return ! processExists (helper); }, 5000)) << "the helper outlived its idle time";
}

TEST (WebViewHelper, TheNextViewServedAlikeShowsTheLastClosedPageAtOnce)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    // A 5 s idle time keeps the helper alive between the first window closing and the second
    // opening.
    const ShortIdleLifetime idle (std::chrono::milliseconds (5000));
    // The third view differs only in its user script, which is enough to keep it from the kept
    // page.
    const auto options = [] (PageLog& log, const char* script)
    {
        return WebViewOptions {}
            .withHelperExecutable (helperExecutable())
            .withNativeIntegrationEnabled()
            .withUserScript (script)
            .withEventListener ("hello", log.recorder ("hello"))
            .withEventListener ("pong", log.recorder ("pong"))
            .withResourceProvider (servePage);
    };
    // Waits for a pong carrying n, since the log may already hold an earlier pong with another
    // number.
    const auto pingPong = [] (ViewWindow& window, PageLog& log, int n)
    {
        window.view.emitEventIfBrowserIsVisible ("ping", juce::Array<juce::var> { n });
        return pumpUntil ([&] { return log.find ("pong") != nullptr && (int) (*log.find ("pong"))[0] == n; }, 10000);
    };

    PageLog first;
    pid_t helper = 0;
    {
        ViewWindow window (options (first, kUserScript));
        // onKeptPageShown runs when the component is given a kept page instead of loading one; it
        // is recorded like an event.
        window.view.onKeptPageShown = [&] { first.events.emplace_back ("kept", juce::var()); };
        window.view.goToURL (WebViewComponent::getResourceProviderRoot());
        ASSERT_TRUE (pumpUntil ([&] { return first.find ("hello") != nullptr; }, 30000));
        // The first view loaded its page, so it was not told of a kept one.
        EXPECT_EQ (first.find ("kept"), nullptr);
        ASSERT_TRUE (pingPong (window, first, 1));
        // The helper's pid is taken before the window closes, when the view no longer has one.
        helper = window.helperPid();
    }

    // The same provider and scripts: the kept page shows again, without loading (no new hello),
    // and talks to its new component only.
    PageLog second;
    {
        ViewWindow window (options (second, kUserScript));
        window.view.onKeptPageShown = [&] { second.events.emplace_back ("kept", juce::var()); };
        window.view.goToURL (WebViewComponent::getResourceProviderRoot());
        ASSERT_TRUE (pumpUntil ([&] { return window.view.getNumChildComponents() == 1; }, 10000));
        EXPECT_NE (second.find ("kept"), nullptr) << "the component was not told its page was kept";
        EXPECT_EQ (window.helperPid(), helper);
        ASSERT_TRUE (pingPong (window, second, 2)) << "the kept page does not answer its new component";
        EXPECT_EQ (second.find ("hello"), nullptr) << "the page was loaded again";
        // The first log still holds just its hello and pong; the kept page's pong went to the
        // second component only.
        EXPECT_EQ (first.events.size(), 2u) << "the first component heard from the page after it closed";
        EXPECT_EQ (second.events.size(), 2u) << "kept, pong";
    }

    // Other scripts: a page of its own.
    PageLog third;
    ViewWindow window (options (third, "window.other = 1;"));
    window.view.goToURL (WebViewComponent::getResourceProviderRoot());
    // A new hello shows the third view loaded a page of its own.
    EXPECT_TRUE (pumpUntil ([&] { return third.find ("hello") != nullptr; }, 30000))
        << "a page was shown to a view unlike its own";
}

TEST (WebViewHelper, ASparePageLoadsHiddenAndTheNextViewServedAlikeShowsIt)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const ShortIdleLifetime idle (std::chrono::milliseconds (5000));
    const auto options = [] (PageLog& log)
    {
        return WebViewOptions {}
            .withHelperExecutable (helperExecutable())
            .withNativeIntegrationEnabled()
            .withUserScript (kUserScript)
            .withEventListener ("hello", log.recorder ("hello"))
            .withEventListener ("pong", log.recorder ("pong"))
            .withResourceProvider (servePage);
    };
    const auto pingPong = [] (ViewWindow& window, PageLog& log, int n)
    {
        window.view.emitEventIfBrowserIsVisible ("ping", juce::Array<juce::var> { n });
        return pumpUntil ([&] { return log.find ("pong") != nullptr && (int) (*log.find ("pong"))[0] == n; }, 10000);
    };

    PageLog first;
    ViewWindow firstWindow (options (first));
    firstWindow.view.goToURL (WebViewComponent::getResourceProviderRoot());
    ASSERT_TRUE (pumpUntil ([&] { return first.find ("hello") != nullptr; }, 30000));
    // The reference stays valid while firstWindow lives, which is the rest of the test.
    auto& backend = dynamic_cast<HelperProcessBackend&> (firstWindow.view.getBackend());
    const auto helper = firstWindow.helperPid();

    // The spare loads while the first page stays up; asking again while it loads changes nothing.
    firstWindow.view.keepSparePage();
    // The spare starts loading as soon as it is asked for.
    EXPECT_TRUE (backend.isSparePageLoading());
    // A second request while the spare loads must not start another.
    firstWindow.view.keepSparePage();
    ASSERT_TRUE (pumpUntil ([&] { return ! backend.isSparePageLoading(); }, 30000)) << "the spare page never loaded";
    // Only the first page's hello is in the log; the spare page's hello went to no component.
    EXPECT_EQ (first.events.size(), 1u) << "the first component heard from the spare page";
    // The spare page shares the existing web process.
    EXPECT_EQ (testsupport::countChildren (helper, "WebKitWebProces"), 1);

    // The next view set up alike shows the spare without loading it, talks to it alone, and
    // the first page still answers its own component.
    PageLog second;
    {
        ViewWindow window (options (second));
        window.view.onKeptPageShown = [&] { second.events.emplace_back ("kept", juce::var()); };
        window.view.goToURL (WebViewComponent::getResourceProviderRoot());
        ASSERT_TRUE (pumpUntil ([&] { return window.view.getNumChildComponents() == 1; }, 10000));
        EXPECT_NE (second.find ("kept"), nullptr) << "the component was not told its page was kept";
        EXPECT_EQ (window.helperPid(), helper);
        ASSERT_TRUE (pingPong (window, second, 2)) << "the spare page does not answer its component";
        EXPECT_EQ (second.find ("hello"), nullptr) << "the page was loaded again";
        // The first page, still on screen, keeps answering its own component with the matching
        // number.
        ASSERT_TRUE (pingPong (firstWindow, first, 3));
        EXPECT_EQ (second.events.size(), 2u) << "kept, pong";
    }

    // Pages served by anything but a plain function are never kept, so no spare is made.
    Views other (1);
    ASSERT_TRUE (other.allSaidHello());
    other.windows[0]->view.keepSparePage();
    // The lambda provider keeps the spare from loading at all.
    EXPECT_FALSE (dynamic_cast<HelperProcessBackend&> (other.windows[0]->view.getBackend()).isSparePageLoading());
}

TEST (WebViewHelper, AKilledHelperFailsEveryViewAndTheNextViewStartsAFreshOne)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const ShortIdleLifetime idle;
    Views views (2);
    ASSERT_TRUE (views.allSaidHello());

    const auto pid = views.windows[0]->helperPid();
    ASSERT_GT (pid, 0);
    ::kill (pid, SIGKILL);

    for (auto& window : views.windows)
    {
        ASSERT_TRUE (pumpUntil ([&] { return window->view.hasFailed(); }, 5000)) << "a view never noticed";
        // The dead helper's plug is removed from the view, and its id reads 0.
        EXPECT_EQ (window->view.getNumChildComponents(), 0) << "the dead plug is no longer embedded";
        EXPECT_FALSE (window->view.isBrowserShowing());
        EXPECT_EQ (window->helperPid(), 0);
    }

    // The killed helper must be collected, not left as a zombie.
    EXPECT_TRUE (pumpUntil ([pid] { return ! processExists (pid); }, 5000)) << "the dead helper was never reaped";

    // Events sent now go nowhere and nothing blocks.
    views.windows[0]->view.emitEventIfBrowserIsVisible ("ping", juce::Array<juce::var> { 1 });

    // The next view (while the failed ones are still open) gets a fresh helper and its page.
    views.add();
    // The new view starts another helper, even though failed views still hold the old one.
    ASSERT_TRUE (pumpUntil ([&] { return views.logs.back()->find ("hello") != nullptr; }, 30000))
        << "the next view never showed its page";
    EXPECT_NE (views.windows.back()->helperPid(), pid);
    EXPECT_GT (views.windows.back()->helperPid(), 0);

    // Closing all views, failed ones included, must take under 2 s.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    views.windows.clear();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 2000.0) << "closing waited on a dead helper";
}

TEST (WebViewHelper, AStoppedHelperCostsABoundedQueueNeverBlocksAClose)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    const ShortIdleLifetime idle;
    Views views (2);
    ASSERT_TRUE (views.allSaidHello());

    const auto helper = views.windows[0]->helperPid();
    // SIGSTOP freezes the helper with its socket still open, so unread frames fill the socket
    // buffers.
    ASSERT_EQ (::kill (helper, SIGSTOP), 0);

    // Meter-rate traffic to both pages for longer than the socket's buffers hold: about 2 kB a
    // frame, two event names per view, as an editor sends state and meters.
    const juce::String filler = juce::String::repeatedString ("m", 2000);
    // 3000 rounds × 2 views × 2 events is 12,000 frames of about 2 kB, some 24 MB in all.
    constexpr int frames = 3000;

    for (int i = 0; i < frames; ++i)
        for (auto& window : views.windows)
        {
            window->view.emitEventIfBrowserIsVisible ("ping", juce::Array<juce::var> { i, filler });
            window->view.emitEventIfBrowserIsVisible ("other", juce::Array<juce::var> { i, filler });
        }

    for (auto& window : views.windows)
    {
        const auto unsent = dynamic_cast<HelperProcessBackend&> (window->view.getBackend()).getUnsentEventBytes();
        std::cout << "[ figure   ] unsent events of one view after " << frames << " x 2 frames to a stopped helper: " << unsent
                  << " bytes\n";
        // 2 × 2100 allows one latest frame per event name, about 100 bytes of JSON and framing
        // beyond the 2000-character filler each.
        EXPECT_LE (unsent, 2u * 2100u) << "more than the latest frame of each event waits";
    }

    // Closing a view on the stopped helper returns at once.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    // pop_back closes the second view while the helper is still stopped.
    views.windows.pop_back();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 500.0) << "closing waited on a stopped helper";

    // Running again, the open page gets the latest frame; it answers each ping with a pong.
    ::kill (helper, SIGCONT);
    // logs[0] belongs to windows[0], the view still open.
    const auto& log = *views.logs[0];
    // The number from the last pong recorded, or -1 if none yet.
    const auto lastPong = [&log]
    {
        int last = -1;

        for (const auto& [id, payload] : log.events)
            if (id == "pong")
                last = (int) payload[0];

        return last;
    };
    // frames - 1 = 2999, the number in the last ping sent.
    EXPECT_TRUE (pumpUntil ([&] { return lastPong() == frames - 1; }, 20000)) << "the last pong was " << lastPong();
    EXPECT_FALSE (views.windows[0]->view.hasFailed());
}

TEST (WebViewHelper, AMissingHelperShowsTheFailureText)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    // No file is at this path, so the helper cannot start.
    ViewWindow window (WebViewOptions {}.withHelperExecutable (juce::File ("/nonexistent/tarnwick-webview-helper")));
    window.view.goToURL (WebViewComponent::getResourceProviderRoot());
    EXPECT_TRUE (pumpUntil ([&] { return window.view.hasFailed(); }, 2000));
    // A view that failed to start its helper reports process id 0.
    EXPECT_EQ (window.helperPid(), 0);
}

TEST (WebViewHelper, ThePageCannotLeaveTheResourceRootNorOpenWindows)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";

    RawHelper helper;
    ASSERT_TRUE (helper.isRunning());
    helper.send (protocol::makeOpenMessage (1, true, {}));
    // The navigating page is loaded from the /nav path under the root, which servePage answers.
    helper.send (protocol::makeLoadMessage (1, WebViewComponent::getResourceProviderRoot() + "nav"));

    const auto arrived = helper.waitForEvent ("navigator");
    ASSERT_TRUE (arrived.has_value());
    ASSERT_EQ (arrived->payload["origin"].toString(), "juce://juce.backend/nav");

    // Each foreign document would announce itself through the bridge it was given.
    const struct
    {
        const char* url;
        bool newWindow;
    } refused[] = {
        { "data:text/html,<script>window.__JUCE__.backend.emitEvent('hello',{origin:'data'})</script>", false },
        { "juce://elsewhere/", false },
        { "juce://juce.backend.example/", false },
        { "http://127.0.0.1:9/", false },
        { "juce://juce.backend/", true },
        { "data:text/html,<script>window.__JUCE__.backend.emitEvent('hello',{origin:'data'})</script>", true },
    };

    for (const auto& r : refused)
    {
        juce::DynamicObject::Ptr go (new juce::DynamicObject());
        go->setProperty ("url", r.url);
        go->setProperty ("newWindow", r.newWindow);
        helper.send (protocol::makeEmitMessage (1, "go", juce::var (go.get())));

        // The page sends stillHere 800 ms after trying; if it had left, the event would never
        // arrive.
        const auto still = helper.waitForEvent ("stillHere", 15000);
        ASSERT_TRUE (still.has_value()) << "the page left for " << r.url << (r.newWindow ? " (new window)" : "");
        EXPECT_EQ (still->payload["url"].toString(), r.url);
    }

    // A foreign document given the bridge would emit hello, which waitForEvent would have kept in
    // seen.
    for (const auto& m : helper.seen)
        EXPECT_NE (m.eventId, "hello") << "a foreign document got the bridge: " << juce::JSON::toString (m.payload, true);

    // Our own documents still load.
    juce::DynamicObject::Ptr home (new juce::DynamicObject());
    home->setProperty ("url", WebViewComponent::getResourceProviderRoot());
    helper.send (protocol::makeEmitMessage (1, "go", juce::var (home.get())));
    // Going to the root loads kPage, whose hello reports the root as its origin.
    const auto hello = helper.waitForEvent ("hello", 15000);
    ASSERT_TRUE (hello.has_value());
    EXPECT_EQ (hello->payload["origin"].toString(), "juce://juce.backend/");
}
