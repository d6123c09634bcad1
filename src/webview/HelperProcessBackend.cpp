#include "HelperProcessBackend.h"
#include "WebViewProtocol.h"
#include "X11Windows.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace webview
{
    namespace
    {
        constexpr const char* kHelperName = "tarnwick-webview-helper";

        /** The descriptor the helper finds its socket on. */
        constexpr int kHelperSocketFd = 3;

        /** Unsent messages beyond this are dropped: a helper that stops reading must not
            make the host's memory grow without bound (meters arrive 30 times a second). */
        constexpr std::size_t kMaxQueuedBytes = 2 * protocol::kMaxMessageBytes;

        /** Parsed messages waiting for the message thread, at most this many and this many
            bytes: beyond that the reader stops reading, and the helper waits on its socket. */
        constexpr std::size_t kMaxInboxMessages = 256;
        constexpr std::size_t kMaxInboxBytes = 4 * protocol::kMaxHelperMessageBytes;

        /** How long a helper whose socket was shut down may take to leave before it is
            killed: 100 x 10 ms, spent on the reaper thread. */
        constexpr int kReapAttempts = 100;
    } // namespace

    struct HelperProcessBackend::Channel
    {
        int fd = -1;
        std::mutex mutex;
        std::condition_variable wake;      // the writer: a frame to send, or stopping
        std::condition_variable inboxRoom; // the reader: room in the inbox, or stopping
        std::deque<std::string> queue;
        std::size_t queuedBytes = 0;
        std::deque<std::pair<protocol::HelperMessage, std::size_t>> inbox;
        std::size_t inboxBytes = 0;
        bool drainPosted = false, ended = false, stopping = false;
        std::thread reader, writer;
    };

    namespace
    {
        /** Ends helpers off the message thread: joins a closed channel's threads, closes its
            socket, and waits for the helper to leave (killing it if it has not within a
            second: it may be stopped or hung). One thread for the whole process; its
            destructor finishes the queued work, so nothing of ours runs once the library
            holding this code is unloaded. */
        class HelperReaper
        {
        public:
            static HelperReaper& instance()
            {
                static HelperReaper reaper;
                return reaper;
            }

            void reap (std::shared_ptr<HelperProcessBackend::Channel> channel, pid_t pid)
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    jobs.push_back ({ std::move (channel), pid });

                    if (! thread.joinable())
                        thread = std::thread ([this] { run(); });
                }

                wake.notify_one();
            }

            ~HelperReaper()
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    quitting = true;
                }

                wake.notify_one();

                if (thread.joinable())
                    thread.join();
            }

        private:
            struct Job
            {
                std::shared_ptr<HelperProcessBackend::Channel> channel;
                pid_t pid = 0;
            };

            void run()
            {
                for (;;)
                {
                    Job job;

                    {
                        std::unique_lock<std::mutex> lock (mutex);
                        wake.wait (lock, [this] { return quitting || ! jobs.empty(); });

                        if (jobs.empty())
                            return;

                        job = std::move (jobs.front());
                        jobs.pop_front();
                    }

                    finish (job);
                }
            }

            static void finish (Job& job)
            {
                if (auto& channel = job.channel)
                {
                    if (channel->reader.joinable())
                        channel->reader.join();

                    if (channel->writer.joinable())
                        channel->writer.join();

                    ::close (channel->fd);
                    channel.reset();
                }

                if (job.pid > 0)
                    reapOrKill (job.pid);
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
            std::deque<Job> jobs;
            bool quitting = false;
            std::thread thread;
        };
    } // namespace

    struct HelperProcessBackend::Receiver
    {
        HelperProcessBackend* backend = nullptr;
    };

    namespace
    {
        using Post = std::function<void()>;

        /** Queues one message for the message thread, waiting while the inbox is full. Posts
            a drain only when none is pending, so a flood costs one queued callback. False
            once the channel is stopping. */
        bool deliver (HelperProcessBackend::Channel& channel, std::optional<protocol::HelperMessage> message, std::size_t bytes,
                      const Post& postDrain)
        {
            bool post = false;

            {
                std::unique_lock<std::mutex> lock (channel.mutex);

                if (message.has_value())
                {
                    channel.inboxRoom.wait (lock,
                                            [&] {
                                                return channel.stopping
                                                    || (channel.inbox.size() < kMaxInboxMessages
                                                        && channel.inboxBytes + bytes <= kMaxInboxBytes);
                                            });

                    if (channel.stopping)
                        return false;

                    channel.inbox.emplace_back (std::move (*message), bytes);
                    channel.inboxBytes += bytes;
                }
                else
                {
                    channel.ended = true;
                }

                post = ! channel.drainPosted;
                channel.drainPosted = true;
            }

            if (post)
                postDrain();

            return true;
        }

        void readLoop (std::shared_ptr<HelperProcessBackend::Channel> channel, Post postDrain)
        {
            protocol::FrameDecoder decoder (protocol::kMaxHelperMessageBytes);
            std::vector<char> buffer (1 << 16);
            bool stopped = false;

            while (! stopped)
            {
                const auto count = ::recv (channel->fd, buffer.data(), buffer.size(), 0);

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
                                      stopped = ! deliver (*channel, std::move (message), frame.size(), postDrain);
                              });
            }

            // End of file: the helper has gone (or we are shutting the socket down).
            if (! stopped)
                deliver (*channel, std::nullopt, 0, postDrain);
        }

        void writeLoop (HelperProcessBackend::Channel* channel);
    } // namespace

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
        // Anything the reader thread has already posted now finds no receiver.
        receiver.reset();
        embedded.reset();
        stopChild();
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

    void HelperProcessBackend::start()
    {
        const auto explicitHelper = options.getHelperExecutable();
        const auto helper = explicitHelper != juce::File() ? explicitHelper : findHelperExecutable();

        if (helper == juce::File() || ! helper.existsAsFile())
        {
            fail();
            return;
        }

        int fds[2] = { -1, -1 };

        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        {
            fail();
            return;
        }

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

        const auto path = helper.getFullPathName().toStdString();
        const std::string fdText = std::to_string (kHelperSocketFd);
        char* argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> ("--socket-fd"), const_cast<char*> (fdText.c_str()),
                         nullptr };

        pid_t pid = 0;
        const auto spawnResult = ::posix_spawn (&pid, path.c_str(), &actions, &attributes, argv, environ);

        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
        ::close (fds[1]);

        if (spawnResult != 0)
        {
            ::close (fds[0]);
            fail();
            return;
        }

        childPid = pid;
        channel = std::make_shared<Channel>();
        channel->fd = fds[0];

        auto postDrain = [weak = std::weak_ptr<Receiver> (receiver)]
        {
            juce::MessageManager::callAsync (
                [weak]
                {
                    if (auto r = weak.lock())
                        r->backend->drainInbox();
                });
        };

        channel->reader = std::thread (readLoop, channel, std::move (postDrain));
        channel->writer = std::thread (writeLoop, channel.get());

        send (protocol::makeInitMessage (options.getNativeIntegrationEnabled(), options.getUserScripts(),
                                         options.getBackgroundColour()));
    }

    void HelperProcessBackend::goToURL (const juce::String& url)
    {
        send (protocol::makeLoadMessage (url));
    }

    void HelperProcessBackend::emitEvent (const juce::String& eventId, const juce::var& payload)
    {
        send (protocol::makeEmitMessage (eventId, payload));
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

    void HelperProcessBackend::send (const std::string& json)
    {
        if (channel == nullptr || failed || json.size() > protocol::kMaxMessageBytes)
            return;

        auto frame = protocol::encodeFrame (json);

        {
            const std::lock_guard<std::mutex> lock (channel->mutex);

            if (channel->queuedBytes + frame.size() > kMaxQueuedBytes)
                return;

            channel->queuedBytes += frame.size();
            channel->queue.push_back (std::move (frame));
        }

        channel->wake.notify_one();
    }

    void HelperProcessBackend::drainInbox()
    {
        if (channel == nullptr)
            return;

        std::deque<std::pair<protocol::HelperMessage, std::size_t>> batch;
        bool ended = false;

        {
            const std::lock_guard<std::mutex> lock (channel->mutex);
            batch.swap (channel->inbox);
            channel->inboxBytes = 0;
            ended = channel->ended;
            channel->drainPosted = false;
        }

        channel->inboxRoom.notify_all();

        // A listener may close the page (and destroy this backend) while handling a message.
        const std::weak_ptr<Receiver> alive = receiver;

        for (const auto& entry : batch)
        {
            if (alive.expired() || failed)
                return;

            handleMessage (entry.first);
        }

        if (ended && ! alive.expired())
            fail();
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
                }
                break;

            case Type::event: host.pageEventReceived (message.eventId, message.payload); break;

            case Type::resourceRequest:
            {
                const auto resource = host.resourceRequested (message.path);
                auto reply = protocol::makeResourceReply (message.requestId, resource);

                // Too large to cross: the page gets 404 rather than waiting for ever.
                if (reply.size() > protocol::kMaxMessageBytes)
                    reply = protocol::makeResourceReply (message.requestId, std::nullopt);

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

        failed = true;
        embedded.reset();
        stopChild();
        host.backendFailed();
    }

    void HelperProcessBackend::stopChild()
    {
        if (channel != nullptr)
        {
            {
                const std::lock_guard<std::mutex> lock (channel->mutex);
                channel->stopping = true;
            }

            channel->wake.notify_all();
            channel->inboxRoom.notify_all();

            // Wakes the blocked reader and any blocked send, and gives the helper end of file.
            ::shutdown (channel->fd, SHUT_RDWR);
        }

        // The threads, the socket and the process end on the reaper's thread: a stopped or
        // hung helper never holds up the host's message thread.
        if (channel != nullptr || childPid > 0)
            HelperReaper::instance().reap (std::move (channel), childPid);

        channel.reset();
        childPid = 0;
    }

    namespace
    {
        void writeLoop (HelperProcessBackend::Channel* channel)
        {
            for (;;)
            {
                std::string frame;

                {
                    std::unique_lock<std::mutex> lock (channel->mutex);
                    channel->wake.wait (lock, [channel] { return channel->stopping || ! channel->queue.empty(); });

                    if (channel->stopping)
                        return;

                    frame = std::move (channel->queue.front());
                    channel->queue.pop_front();
                    channel->queuedBytes -= frame.size();
                }

                std::size_t sent = 0;

                while (sent < frame.size())
                {
                    const auto count = ::send (channel->fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);

                    if (count < 0 && errno == EINTR)
                        continue;

                    if (count <= 0)
                        return; // the reader sees the same end and reports it

                    sent += static_cast<std::size_t> (count);
                }
            }
        }
    } // namespace
} // namespace webview
