#include "HelperProcessBackend.h"
#include "WebViewProtocol.h"
#include "X11Windows.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <dlfcn.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace webview
{
    namespace
    {
        constexpr const char* kHelperName = "tarnwick-webview-helper";

        /** The descriptor the helper finds its socket on. */
        constexpr int kHelperSocketFd = 3;

        /** Unsent frames other than events (open, load, close, answers to the helper's own
            resource requests) beyond this are dropped. */
        constexpr std::size_t kMaxQueuedControlBytes = 2 * protocol::kMaxMessageBytes;

        /** Unsent events of one view: only the latest of each name is kept (a newer state or
            meter frame replaces the one still waiting), and at most this many bytes of them.
            A helper that stops reading costs a few kB per view, however long it stays stopped. */
        constexpr std::size_t kMaxQueuedEventBytesPerView = 256 * 1024;

        /** Parsed messages waiting for the message thread, at most this many and this many
            bytes: beyond that the reader stops reading, and the helper waits on its socket. */
        constexpr std::size_t kMaxInboxMessages = 256;
        constexpr std::size_t kMaxInboxBytes = 4 * protocol::kMaxHelperMessageBytes;

        /** A helper that has not shown a new view after this long is taken for hung (a stopped
            or wedged process): it is closed, its views fail, and the next view starts afresh. */
        constexpr int kViewReadyTimeoutMs = 15000;

        /** How long a helper whose socket was shut down may take to leave before it is
            killed: 100 x 10 ms, spent on the service's own thread. */
        constexpr int kReapAttempts = 100;

        std::atomic<std::int64_t> idleLifetimeMs { 20000 };

        /** Views whose pages are served alike may show a page kept from a closed one: the same
            scripts, and a provider that is a plain function (a function holds no state of its
            own, so it answers every view the same way). Other views get no key. */
        std::string pageReuseKey (const WebViewOptions& options)
        {
            using PlainProvider = std::optional<Resource> (*) (const juce::String&);
            const auto* provider = options.getResourceProvider().target<PlainProvider>();

            if (provider == nullptr || *provider == nullptr)
                return {};

            auto text = juce::String::toHexString ((juce::int64) reinterpret_cast<std::uintptr_t> (*provider));
            text << (options.getNativeIntegrationEnabled() ? "+" : "-") << options.getBackgroundColour().toString() << "\n"
                 << options.getUserScripts().joinIntoString ("\n");
            return juce::String::toHexString ((juce::int64) std::hash<std::string> {}(text.toStdString())).toStdString() + "-"
                + std::to_string (text.length());
        }
    } // namespace

    struct HelperProcessBackend::Receiver
    {
        HelperProcessBackend* backend = nullptr;
    };

    //==============================================================================
    struct HelperProcessBackend::Connection
    {
        struct Outgoing
        {
            protocol::ViewId view = 0;
            juce::String event; // empty for frames that are never replaced
            std::string frame;
        };

        juce::File executable;
        pid_t pid = 0;
        int fd = -1;
        std::thread reader, writer;
        std::atomic<bool> ended { false }; // the helper's end of the socket closed

        // Shared with the two threads, under the mutex.
        std::mutex mutex;
        std::condition_variable wake;      // the writer: a frame to send, or stopping
        std::condition_variable inboxRoom; // the reader: room in the inbox, or stopping
        std::deque<Outgoing> queue;
        std::size_t controlBytes = 0;
        std::map<protocol::ViewId, std::size_t> eventBytes;
        std::deque<std::pair<protocol::HelperMessage, std::size_t>> inbox;
        std::size_t inboxBytes = 0;
        bool drainPosted = false, stopping = false;

        // The service's, under its mutex.
        int viewCount = 0;
        std::optional<std::chrono::steady_clock::time_point> idleDeadline;

        // Message thread only.
        std::map<protocol::ViewId, std::weak_ptr<Receiver>> views;
        protocol::ViewId nextViewId = 1;
        std::set<std::string> resourcesHeld; // what the helper keeps (see protocol::kMaxKeptResources)

        // The spare page loading in the helper (one at a time), and what serves its resources:
        // only a plain function (see pageReuseKey), so it outlives the view that asked for it.
        protocol::ViewId spareView = 0;
        ResourceProvider spareProvider;

        void handleSpareMessage (const protocol::HelperMessage& message)
        {
            using Type = protocol::HelperMessage::Type;

            switch (message.type)
            {
                case Type::resourceRequest:
                {
                    const auto resource = spareProvider != nullptr ? spareProvider (message.path) : std::nullopt;
                    auto reply = makeResourceReply (spareView, message.requestId, resource);

                    if (reply.size() > protocol::kMaxMessageBytes)
                        reply = protocol::makeResourceReply (spareView, message.requestId, std::nullopt);

                    enqueue (spareView, {}, protocol::encodeFrame (reply));
                    break;
                }

                case Type::loaded:
                case Type::loadFailed:
                case Type::crashed:
                case Type::error:
                    // A page that loaded is the helper's to keep by now, and this close finds
                    // nothing; one that did not is closed.
                    enqueue (spareView, {}, protocol::encodeFrame (protocol::makeCloseMessage (spareView)));
                    spareView = 0;
                    spareProvider = nullptr;
                    break;

                case Type::ready:
                case Type::event: break;
            }
        }

        std::string makeResourceReply (protocol::ViewId view, std::int64_t requestId, const std::optional<Resource>& resource)
        {
            if (! resource.has_value() || resource->data.size() > protocol::kMaxKeptResourceBytes)
                return protocol::makeResourceReply (view, requestId, resource);

            const auto key = protocol::resourceKey (*resource);
            const auto held = resourcesHeld.count (key) > 0;

            if (! held && resourcesHeld.size() >= protocol::kMaxKeptResources)
                return protocol::makeResourceReply (view, requestId, resource);

            resourcesHeld.insert (key);
            return protocol::makeResourceReply (view, requestId, resource, key, held);
        }

        void enqueue (protocol::ViewId view, const juce::String& event, std::string frame)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);

                if (stopping)
                    return;

                if (event.isNotEmpty())
                {
                    auto& bytes = eventBytes[view];

                    for (auto& waiting : queue)
                    {
                        if (waiting.view == view && waiting.event == event)
                        {
                            bytes = bytes - waiting.frame.size() + frame.size();
                            waiting.frame = std::move (frame);
                            return;
                        }
                    }

                    if (bytes > 0 && bytes + frame.size() > kMaxQueuedEventBytesPerView)
                        return;

                    bytes += frame.size();
                }
                else
                {
                    if (controlBytes + frame.size() > kMaxQueuedControlBytes)
                        return;

                    controlBytes += frame.size();
                }

                queue.push_back ({ view, event, std::move (frame) });
            }

            wake.notify_one();
        }

        /** Drops the view's events that have not gone yet. */
        void forgetEvents (protocol::ViewId view)
        {
            const std::lock_guard<std::mutex> lock (mutex);

            queue.erase (std::remove_if (queue.begin(), queue.end(),
                                         [view] (const Outgoing& o) { return o.view == view && o.event.isNotEmpty(); }),
                         queue.end());
            eventBytes.erase (view);
        }

        /** Wakes both threads for good and gives the helper end of file. */
        void stop()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                stopping = true;
            }

            wake.notify_all();
            inboxRoom.notify_all();
            ::shutdown (fd, SHUT_RDWR);
        }

        void drain (const std::shared_ptr<Connection>& self);
        void failAllViews();
    };

    //==============================================================================
    namespace
    {
        using Connection = HelperProcessBackend::Connection;

        void writeLoop (Connection* connection);
        void readLoop (std::shared_ptr<Connection> connection);

        /** The helpers of this library in this process: at most one per helper executable
            (tests use more than one), shared by every view. Its own thread ends helpers off the
            message thread (joins a closed connection's threads, closes its socket, waits for the
            helper to leave and kills it if it has not within a second: it may be stopped or
            hung) and closes a helper once it has had no view for the idle lifetime. Its
            destructor (at unload or exit) closes every helper and finishes that work, so no
            helper outlives the host and nothing of ours runs once the library is gone. */
        class HelperService
        {
        public:
            static HelperService& instance()
            {
                static HelperService service;
                return service;
            }

            /** The running helper for this executable, started if there is none (or the last
                one has ended); nullptr if it cannot be started. Counts one view on it. */
            std::shared_ptr<Connection> acquire (const juce::File& executable)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                std::shared_ptr<Connection> connection;

                for (auto it = live.begin(); it != live.end(); ++it)
                {
                    if ((*it)->executable != executable)
                        continue;

                    if ((*it)->ended)
                    {
                        retireLocked (*it);
                        live.erase (it);
                    }
                    else
                    {
                        connection = *it;
                    }

                    break;
                }

                if (connection == nullptr)
                {
                    connection = spawn (executable);

                    if (connection == nullptr)
                        return nullptr;

                    live.push_back (connection);

                    if (! worker.joinable())
                        worker = std::thread ([this] { run(); });
                }

                ++connection->viewCount;
                connection->idleDeadline.reset();
                return connection;
            }

            /** One view fewer on the helper; the last one starts its idle time. */
            void release (const std::shared_ptr<Connection>& connection)
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);

                    if (--connection->viewCount > 0)
                        return;

                    connection->idleDeadline =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds (idleLifetimeMs.load());
                }

                wake.notify_one();
            }

            /** The helper is gone or unusable: it is closed and reaped, and the next view starts
                a fresh one. */
            void retire (const std::shared_ptr<Connection>& connection)
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    const auto it = std::find (live.begin(), live.end(), connection);

                    if (it == live.end())
                        return;

                    retireLocked (*it);
                    live.erase (it);
                }

                wake.notify_one();
            }

            ~HelperService()
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    quitting = true;

                    for (auto& connection : live)
                        retireLocked (connection);

                    live.clear();
                }

                wake.notify_one();

                if (worker.joinable())
                    worker.join();
            }

        private:
            void retireLocked (const std::shared_ptr<Connection>& connection)
            {
                connection->stop();
                retired.push_back (connection);
            }

            void run()
            {
                for (;;)
                {
                    std::shared_ptr<Connection> job;

                    {
                        std::unique_lock<std::mutex> lock (mutex);

                        for (;;)
                        {
                            closeIdleHelpers();

                            if (! retired.empty())
                            {
                                job = std::move (retired.front());
                                retired.pop_front();
                                break;
                            }

                            if (quitting)
                                return;

                            if (const auto next = nextIdleDeadline())
                                wake.wait_until (lock, *next);
                            else
                                wake.wait (lock);
                        }
                    }

                    finish (*job);
                }
            }

            void closeIdleHelpers()
            {
                const auto now = std::chrono::steady_clock::now();

                for (auto it = live.begin(); it != live.end();)
                {
                    const auto& connection = *it;

                    if (connection->viewCount == 0 && connection->idleDeadline.has_value() && *connection->idleDeadline <= now)
                    {
                        retireLocked (connection);
                        it = live.erase (it);
                    }
                    else
                    {
                        ++it;
                    }
                }
            }

            std::optional<std::chrono::steady_clock::time_point> nextIdleDeadline() const
            {
                std::optional<std::chrono::steady_clock::time_point> next;

                for (const auto& connection : live)
                    if (connection->viewCount == 0 && connection->idleDeadline.has_value())
                        next = next.has_value() ? std::min (*next, *connection->idleDeadline) : *connection->idleDeadline;

                return next;
            }

            static std::shared_ptr<Connection> spawn (const juce::File& executable)
            {
                int fds[2] = { -1, -1 };

                if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                    return nullptr;

                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init (&actions);
                posix_spawn_file_actions_adddup2 (&actions, fds[1], kHelperSocketFd);

                // The host may block or catch signals; the helper starts with the defaults.
                posix_spawnattr_t attributes;
                posix_spawnattr_init (&attributes);
                sigset_t noSignals, defaultSignals;
                sigemptyset (&noSignals);
                sigemptyset (&defaultSignals);

                for (auto sig : { SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM })
                    sigaddset (&defaultSignals, sig);

                posix_spawnattr_setsigmask (&attributes, &noSignals);
                posix_spawnattr_setsigdefault (&attributes, &defaultSignals);
                posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

                const auto path = executable.getFullPathName().toStdString();
                const std::string fdText = std::to_string (kHelperSocketFd);
                char* argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> ("--socket-fd"),
                                 const_cast<char*> (fdText.c_str()), nullptr };

                pid_t pid = 0;
                const auto spawnResult = ::posix_spawn (&pid, path.c_str(), &actions, &attributes, argv, environ);

                posix_spawn_file_actions_destroy (&actions);
                posix_spawnattr_destroy (&attributes);
                ::close (fds[1]);

                if (spawnResult != 0)
                {
                    ::close (fds[0]);
                    return nullptr;
                }

                auto connection = std::make_shared<Connection>();
                connection->executable = executable;
                connection->pid = pid;
                connection->fd = fds[0];
                connection->reader = std::thread (readLoop, connection);
                connection->writer = std::thread (writeLoop, connection.get());
                return connection;
            }

            static void finish (Connection& connection)
            {
                if (connection.reader.joinable())
                    connection.reader.join();

                if (connection.writer.joinable())
                    connection.writer.join();

                ::close (connection.fd);
                connection.fd = -1;

                if (connection.pid > 0)
                    reapOrKill (connection.pid);
            }

            static void reapOrKill (pid_t pid)
            {
                // A stopped helper cannot see its socket close; let it run to notice.
                ::kill (pid, SIGCONT);

                for (int attempt = 0; attempt < kReapAttempts; ++attempt)
                {
                    const auto result = ::waitpid (pid, nullptr, WNOHANG);

                    if (result == pid || (result < 0 && errno != EINTR))
                        return; // gone (ECHILD: the host reaps its children itself)

                    ::usleep (10000);
                }

                ::kill (pid, SIGKILL);

                while (::waitpid (pid, nullptr, 0) < 0 && errno == EINTR)
                {
                }
            }

            std::mutex mutex;
            std::condition_variable wake;
            std::vector<std::shared_ptr<Connection>> live;
            std::deque<std::shared_ptr<Connection>> retired;
            bool quitting = false;
            std::thread worker;
        };

        //==============================================================================
        /** Queues one message for the message thread, waiting while the inbox is full, or
            records the end of the stream (no message). Posts a drain only when none is
            pending, so a flood costs one queued callback. False once the connection is
            stopping. */
        bool deliver (const std::shared_ptr<Connection>& connection, std::optional<protocol::HelperMessage> message,
                      std::size_t bytes)
        {
            bool post = false;

            {
                std::unique_lock<std::mutex> lock (connection->mutex);

                if (message.has_value())
                {
                    connection->inboxRoom.wait (lock,
                                                [&]
                                                {
                                                    return connection->stopping
                                                        || (connection->inbox.size() < kMaxInboxMessages
                                                            && connection->inboxBytes + bytes <= kMaxInboxBytes);
                                                });

                    if (connection->stopping)
                        return false;

                    connection->inbox.emplace_back (std::move (*message), bytes);
                    connection->inboxBytes += bytes;
                }
                else
                {
                    connection->ended = true;
                }

                post = ! connection->drainPosted;
                connection->drainPosted = true;
            }

            if (post)
            {
                juce::MessageManager::callAsync (
                    [weak = std::weak_ptr<Connection> (connection)]
                    {
                        if (auto c = weak.lock())
                            c->drain (c);
                    });
            }

            return true;
        }

        void readLoop (std::shared_ptr<Connection> connection)
        {
            protocol::FrameDecoder decoder (protocol::kMaxHelperMessageBytes);
            std::vector<char> buffer (1 << 16);
            bool stopped = false;

            while (! stopped)
            {
                const auto count = ::recv (connection->fd, buffer.data(), buffer.size(), 0);

                if (count < 0 && errno == EINTR)
                    continue;

                if (count <= 0)
                    break;

                decoder.feed (buffer.data(), static_cast<std::size_t> (count),
                              [&] (std::string&& frame)
                              {
                                  if (stopped)
                                      return;

                                  if (auto message = protocol::parseHelperMessage (frame.data(), frame.size()))
                                      stopped = ! deliver (connection, std::move (message), frame.size());
                              });
            }

            // End of file: the helper has gone (or we are shutting the socket down).
            if (! stopped)
                deliver (connection, std::nullopt, 0);
        }

        void writeLoop (Connection* connection)
        {
            for (;;)
            {
                std::string frame;

                {
                    std::unique_lock<std::mutex> lock (connection->mutex);
                    connection->wake.wait (lock, [connection] { return connection->stopping || ! connection->queue.empty(); });

                    if (connection->stopping)
                        return;

                    auto next = std::move (connection->queue.front());
                    connection->queue.pop_front();
                    frame = std::move (next.frame);

                    if (next.event.isNotEmpty())
                    {
                        const auto bytes = connection->eventBytes.find (next.view);

                        if (bytes != connection->eventBytes.end()
                            && (bytes->second -= std::min (bytes->second, frame.size())) == 0)
                            connection->eventBytes.erase (bytes);
                    }
                    else
                    {
                        connection->controlBytes -= frame.size();
                    }
                }

                std::size_t sent = 0;

                while (sent < frame.size())
                {
                    const auto count = ::send (connection->fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);

                    if (count < 0 && errno == EINTR)
                        continue;

                    if (count <= 0)
                        return; // the reader sees the same end and reports it

                    sent += static_cast<std::size_t> (count);
                }
            }
        }
    } // namespace

    //==============================================================================
    void HelperProcessBackend::Connection::drain (const std::shared_ptr<Connection>& self)
    {
        std::deque<std::pair<protocol::HelperMessage, std::size_t>> batch;

        {
            const std::lock_guard<std::mutex> lock (mutex);
            batch.swap (inbox);
            inboxBytes = 0;
            drainPosted = false;
        }

        inboxRoom.notify_all();

        for (const auto& [message, bytes] : batch)
        {
            juce::ignoreUnused (bytes);

            // The helper itself cannot show anything (it found no display).
            if (message.type == protocol::HelperMessage::Type::error && message.view == 0)
            {
                failAllViews();
                continue;
            }

            if (message.view != 0 && message.view == spareView)
            {
                handleSpareMessage (message);
                continue;
            }

            // A listener may close its page (and destroy its backend) while handling a message.
            const auto view = views.find (message.view);

            if (view != views.end())
                if (const auto receiver = view->second.lock())
                    receiver->backend->handleMessage (message);
        }

        if (ended)
        {
            failAllViews();
            HelperService::instance().retire (self);
        }
    }

    void HelperProcessBackend::Connection::failAllViews()
    {
        const auto open = views;

        for (const auto& [id, weak] : open)
            if (const auto receiver = weak.lock())
                receiver->backend->fail();
    }

    //==============================================================================
    HelperProcessBackend::HelperProcessBackend (juce::Component& o, Host& h, const WebViewOptions& opts) :
        owner (o),
        host (h),
        options (opts),
        receiver (std::make_shared<Receiver>())
    {
        receiver->backend = this;
    }

    HelperProcessBackend::~HelperProcessBackend()
    {
        // Anything already posted for this view now finds no receiver.
        receiver.reset();

        // The plug goes back to the helper (hidden) before the helper is told to close it.
        embedded.reset();
        closeView();
    }

    juce::File HelperProcessBackend::findHelperExecutable()
    {
        juce::Array<juce::File> candidates;
        Dl_info info {};

        if (::dladdr (reinterpret_cast<const void*> (&HelperProcessBackend::findHelperExecutable), &info) != 0
            && info.dli_fname != nullptr)
        {
            const auto path = juce::String::fromUTF8 (info.dli_fname);

            if (juce::File::isAbsolutePath (path))
                candidates.add (juce::File (path).getSiblingFile (kHelperName));
        }

        candidates.add (juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (kHelperName));

        for (const auto& candidate : candidates)
            if (candidate.existsAsFile())
                return candidate;

        return {};
    }

    std::chrono::milliseconds HelperProcessBackend::getIdleLifetime()
    {
        return std::chrono::milliseconds (idleLifetimeMs.load());
    }

    void HelperProcessBackend::setIdleLifetime (std::chrono::milliseconds lifetime)
    {
        idleLifetimeMs = static_cast<std::int64_t> (lifetime.count());
    }

    pid_t HelperProcessBackend::getHelperProcessId() const noexcept
    {
        return connection != nullptr ? connection->pid : 0;
    }

    std::size_t HelperProcessBackend::getUnsentEventBytes() const
    {
        if (connection == nullptr)
            return 0;

        const std::lock_guard<std::mutex> lock (connection->mutex);
        const auto bytes = connection->eventBytes.find (viewId);
        return bytes != connection->eventBytes.end() ? bytes->second : 0;
    }

    void HelperProcessBackend::start()
    {
        const auto explicitHelper = options.getHelperExecutable();
        const auto helper = explicitHelper != juce::File() ? explicitHelper : findHelperExecutable();

        if (helper == juce::File() || ! helper.existsAsFile())
        {
            fail();
            return;
        }

        connection = HelperService::instance().acquire (helper);

        if (connection == nullptr)
        {
            fail();
            return;
        }

        viewId = connection->nextViewId++;
        connection->views[viewId] = receiver;
        send (protocol::makeOpenMessage (viewId, options.getNativeIntegrationEnabled(), options.getUserScripts(),
                                         options.getBackgroundColour(), pageReuseKey (options)));

        juce::Timer::callAfterDelay (kViewReadyTimeoutMs,
                                     [weak = std::weak_ptr<Receiver> (receiver)]
                                     {
                                         if (const auto r = weak.lock())
                                             r->backend->checkViewReady();
                                     });
    }

    void HelperProcessBackend::checkViewReady()
    {
        if (failed || embedded != nullptr || connection == nullptr)
            return;

        const auto hung = connection;
        hung->failAllViews();
        HelperService::instance().retire (hung);
    }

    void HelperProcessBackend::goToURL (const juce::String& url)
    {
        currentURL = url;
        send (protocol::makeLoadMessage (viewId, url));
    }

    void HelperProcessBackend::keepSparePage()
    {
        // Once this view's own page is up, so that the two never load at once.
        if (connection == nullptr || failed || embedded == nullptr || currentURL.isEmpty() || connection->spareView != 0)
            return;

        const auto key = pageReuseKey (options);

        if (key.empty())
            return;

        connection->spareView = connection->nextViewId++;
        connection->spareProvider = options.getResourceProvider();
        connection->enqueue (connection->spareView, {},
                             protocol::encodeFrame (protocol::makeSpareMessage (
                                 connection->spareView, options.getNativeIntegrationEnabled(), options.getUserScripts(),
                                 options.getBackgroundColour(), key, currentURL, physicalSize())));
    }

    juce::Point<int> HelperProcessBackend::physicalSize() const
    {
        auto* peer = owner.getPeer();

        if (peer == nullptr)
            return {};

        const auto scale = peer->getPlatformScaleFactor() * juce::Component::getApproximateScaleFactorForComponent (&owner);
        const auto size = (owner.getLocalBounds().toDouble() * scale).getSmallestIntegerContainer();
        return { size.getWidth(), size.getHeight() };
    }

    bool HelperProcessBackend::isSparePageLoading() const noexcept
    {
        return connection != nullptr && connection->spareView != 0;
    }

    void HelperProcessBackend::emitEvent (const juce::String& eventId, const juce::var& payload)
    {
        send (protocol::makeEmitMessage (viewId, eventId, payload), eventId);
    }

    void HelperProcessBackend::boundsChanged()
    {
        if (embedded != nullptr)
        {
            embedded->setBounds (owner.getLocalBounds());
            applyUncoveredArea();
        }
    }

    void HelperProcessBackend::uncoveredAreaChanged (juce::Rectangle<int> area)
    {
        uncoveredArea = area;
        applyUncoveredArea();
    }

    void HelperProcessBackend::applyUncoveredArea()
    {
        auto* xembed = dynamic_cast<juce::XEmbedComponent*> (embedded.get());
        auto* peer = owner.getPeer();

        if (xembed == nullptr || peer == nullptr)
            return;

        // The embedding window is sized in physical pixels.
        const auto scale = peer->getPlatformScaleFactor() * juce::Component::getApproximateScaleFactorForComponent (&owner);
        const auto physical = [scale] (juce::Rectangle<int> r) { return (r.toDouble() * scale).getSmallestIntegerContainer(); };
        const auto size = physical (owner.getLocalBounds());

        x11::setWindowShapeExcluding (xembed->getHostWindowID(), size.getWidth(), size.getHeight(), physical (uncoveredArea));
    }

    void HelperProcessBackend::send (const std::string& json, const juce::String& coalescedEvent)
    {
        if (connection == nullptr || failed || json.size() > protocol::kMaxMessageBytes)
            return;

        connection->enqueue (viewId, coalescedEvent, protocol::encodeFrame (json));
    }

    void HelperProcessBackend::handleMessage (const protocol::HelperMessage& message)
    {
        using Type = protocol::HelperMessage::Type;

        if (failed)
            return;

        switch (message.type)
        {
            case Type::ready:
                if (embedded == nullptr)
                {
                    auto xembed = std::make_unique<juce::XEmbedComponent> (static_cast<unsigned long> (message.windowId),
                                                                           owner.getWantsKeyboardFocus(), false);
                    xembed->setMouseClickGrabsKeyboardFocus (owner.getMouseClickGrabsKeyboardFocus());
                    owner.addAndMakeVisible (*xembed);
                    xembed->setBounds (owner.getLocalBounds());
                    embedded = std::move (xembed);
                    applyUncoveredArea();

                    if (message.pageKept)
                        host.keptPageShown();
                }
                break;

            case Type::event: host.pageEventReceived (message.eventId, message.payload); break;

            case Type::resourceRequest:
            {
                const auto resource = host.resourceRequested (message.path);

                if (connection == nullptr)
                    break;

                auto reply = connection->makeResourceReply (viewId, message.requestId, resource);

                // Too large to cross: the page gets 404 rather than waiting for ever.
                if (reply.size() > protocol::kMaxMessageBytes)
                    reply = protocol::makeResourceReply (viewId, message.requestId, std::nullopt);

                send (reply);
                break;
            }

            case Type::crashed:
            case Type::error: fail(); break;

            case Type::loaded:
            case Type::loadFailed: break;
        }
    }

    void HelperProcessBackend::fail()
    {
        if (failed)
            return;

        embedded.reset();
        closeView();
        failed = true;
        host.backendFailed();
    }

    void HelperProcessBackend::closeView()
    {
        if (connection == nullptr)
            return;

        connection->views.erase (viewId);
        connection->forgetEvents (viewId);
        connection->enqueue (viewId, {}, protocol::encodeFrame (protocol::makeCloseMessage (viewId)));
        HelperService::instance().release (connection);
        connection.reset();
    }
} // namespace webview
