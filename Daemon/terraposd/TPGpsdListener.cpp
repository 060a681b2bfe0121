/*
 * Serves location fixes from a TPClient to TCP connections that speak the gpsd protocol, on one
 * listener thread that owns the connection state. start() binds the socket, launches serve() on
 * that thread and waits until its run loop is set up; the destructor stops the loop and joins.
 * Received bytes go from readable() to handle(), which answers from the last stored fix, while
 * onEvent() stores new fixes and pushes them to watching peers. Output to peers goes through
 * send() and flush(), and either can drop the peer, so callers must look it up again before
 * touching it.
 */
#include "Daemon/terraposd/TPGpsdListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "Client/TPClient.h"
#include "Daemon/terraposd/TPGpsdProtocol.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/RunLoop/TPRunLoop.h"
#include "System/RunLoop/TPRunLoopTimer.h"
#include "System/Time/TPClock.h"

// Accepts ADDRESS, ADDRESS:PORT, :PORT and [ADDRESS]:PORT; a part left out keeps the value already
// in `options`. Both parts are checked before either is stored, so a failure leaves `options`
// unchanged. `errorOut` must not be null, since failures write through it.
bool TPGpsdParseListenAddress(const std::string& text, TPGpsdListenerOptions& options, std::string* errorOut) {
    std::string host = options.host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *errorOut = "\"" + text + "\" is not [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        // Skips the bracket and the colon: in "[::1]:2947" `close` is 4, so the port starts at 6.
        // "[::1]:" gives an empty port, which keeps the current one.
        if (close + 1 < text.size()) port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // Two different colon positions mean a bare IPv6 address: in "::1" the last colon is at 1
        // and the first at 0, so host and port cannot be told apart.
        if (text.find(':') != colon) {
            *errorOut = "\"" + text + "\": an IPv6 address goes in brackets ([ADDRESS]:PORT)";
            return false;
        }
        if (colon > 0) host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;
    }
    in6_addr probe6{};
    in_addr probe4{};
    if (host.empty() || (inet_pton(AF_INET, host.c_str(), &probe4) != 1 && inet_pton(AF_INET6, host.c_str(), &probe6) != 1)) {
        *errorOut = "\"" + host + "\" is not a numeric IPv4 or IPv6 address";
        return false;
    }
    if (!port.empty()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(port.c_str(), &end, 10);
        // strtoul accepts a sign and wraps negative numbers, so signs are refused separately.
        // `*end` catches trailing text such as "2947x", and errno catches values too large for
        // unsigned long.
        if (errno || !end || *end || value > 65535 || port[0] == '-' || port[0] == '+') {
            *errorOut = "\"" + port + "\" is not a port (0 to 65535)";
            return false;
        }
        options.port = static_cast<uint16_t>(value);
    }
    options.host = host;
    return true;
}

namespace {
constexpr size_t kReadChunk = 4096;
constexpr double kFlushInterval = 0.1;  // seconds between retries of unsent output
}  // namespace

struct TPGpsdListener::Impl {
    // State of one connection. `source` is 0 while no run loop source exists, `in` holds bytes not
    // yet split into commands, `out` holds bytes the socket has not taken, and `errors` counts
    // refused requests without ever being reset.
    struct Peer {
        int fd = -1;
        uint64_t source = 0;
        std::string in, out;
        bool watching = false, json = false;
        int errors = 0;
    };

    TPGpsdListenerOptions options;
    int listenFd = -1;
    uint16_t boundPort = 0;
    std::thread thread;
    // Set by serve() before start() returns, so the destructor can use it to stop the thread.
    std::shared_ptr<TPRunLoop> loop;  // the listener thread's
    // Everything below lives on the listener thread.
    uint64_t listenSource = 0;
    std::map<int, Peer> peers;
    TPClientRef client = nullptr;
    bool subscribed = false;
    std::optional<TPClientLocation> lastFix;
    std::shared_ptr<TPRunLoopTimer> flushTimer;
    double startedAt = TPAbsoluteTimeGetCurrent();
    bool loggedFull = false;

    // Also closes the socket when start() fails after making it; serve() leaves it open.
    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
    }

    // Body of the listener thread. `ready` lives on the stack of start(), so it must not be
    // touched after set_value().
    void serve(std::promise<void>& ready) {
        loop = TPRunLoop::current();
        listenSource = loop->addFileDescriptorSource(listenFd, kTPRunLoopDefaultMode, [this] { accept(); });
        TPClientContext context{};
        context.info = this;
        client = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &Impl::onEvent, &context,
                                                            options.identity.c_str(), nullptr);
        // Not fatal: connections are still served, but updateSubscription() then does nothing and
        // no fixes arrive.
        if (!client) TP_LOG_ERROR(kTPLogCategoryGeneric, "gpsd listener: cannot make its client of the daemon\n");
        flushTimer = TPRunLoopTimer::create(TPAbsoluteTimeGetCurrent() + kFlushInterval, kFlushInterval,
                                            [this](TPRunLoopTimer&) { flushAll(); });
        loop->addTimer(flushTimer, kTPRunLoopDefaultMode);
        ready.set_value();
        loop->run();
        // Stopped: close every peer and the client on this thread.
        loop->removeTimer(flushTimer, kTPRunLoopDefaultMode);
        flushTimer->invalidate();
        // Removed before the peers are dropped, so the final runOnce() drain cannot accept a new
        // connection.
        loop->removeFileDescriptorSource(listenSource);
        while (!peers.empty()) drop(peers.begin()->first, nullptr);
        // Released after the peers, because dropping the last one stops the location updates
        // through this client.
        if (client) {
            TPClientInvalidate(client);
            TPClientRelease(client);
            client = nullptr;
        }
        // Let queued deliveries release what they hold.
        while (loop->runOnce(0) == TPRunLoopRunResult::HandledSource) {
        }
    }

    static void onEvent(TPClientRef c, TPClientEvent event, void* info) {
        auto* self = static_cast<Impl*>(info);
        if (event != kTPClientEventLocation) return;
        TPClientLocation fix;
        if (!TPClientGetLocation(c, &fix)) return;
        // Stored even when nobody is watching, so that a later poll or watch request can be
        // answered at once.
        self->lastFix = fix;
        const double now = TPAbsoluteTimeGetCurrent();
        const std::string reports = TPGpsdSkyReport(&fix, now) + TPGpsdTpvReport(&fix, now);
        // Descriptors are collected first because send() may drop a peer, and erasing it from the
        // map would break the iteration.
        std::vector<int> fds;
        for (auto& [fd, peer] : self->peers)
            if (peer.watching && peer.json) fds.push_back(fd);
        for (int fd : fds) self->send(fd, reports);
    }

    // Starts updates when the first peer arrives and stops them when the last one leaves; other
    // changes return early. A peer counts even before it watches, so polls have a fix to report.
    // Call it after `peers` has changed.
    void updateSubscription() {
        if (!client) return;
        const bool want = !peers.empty();
        if (want == subscribed) return;
        subscribed = want;
        if (want)
            TPClientStartLocationUpdates(client, -1, kTPClientDistanceFilterNone);
        else
            TPClientStopLocationUpdates(client);
    }

    void accept() {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (peers.size() >= options.maxClients) {
            // Warns once per full spell; the flag is cleared when a connection is next admitted.
            if (!loggedFull)
                TP_LOG_WARNING(kTPLogCategoryGeneric, "gpsd listener: %zu clients already, refusing more\n",
                               options.maxClients);
            loggedFull = true;
            const std::string refusal = TPGpsdErrorReport("too many clients");
            (void)!::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            return;
        }
        loggedFull = false;
        Peer& peer = peers[fd];
        peer.fd = fd;
        // Captures the descriptor rather than the Peer, which may be erased; readable() looks it
        // up afresh.
        peer.source = loop->addFileDescriptorSource(fd, kTPRunLoopDefaultMode, [this, fd] { readable(fd); });
        if (!peer.source) {
            drop(fd, "cannot watch the connection");
            return;
        }
        updateSubscription();
        send(fd, TPGpsdVersionReport());
    }

    void readable(int fd) {
        auto it = peers.find(fd);
        if (it == peers.end()) return;
        char buffer[kReadChunk];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero means the other end closed. The three excepted errors only mean there is nothing to
        // read now, so the peer stays.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(fd, nullptr);
            return;
        }
        if (n < 0) return;
        it->second.in.append(buffer, static_cast<size_t>(n));
        // Commands end with ';' or a line break.
        for (;;) {
            // Looked up on every round because handle() may have dropped the peer, which would
            // leave `in` dangling.
            auto peer = peers.find(fd);
            if (peer == peers.end()) return;
            std::string& in = peer->second.in;
            const size_t end = in.find_first_of(";\n");
            if (end == std::string::npos) {
                // Bounds a command whose end has not arrived, so a peer cannot grow the buffer
                // without limit.
                if (in.size() > options.maxLine) {
                    // This send may already drop the peer; the drop() after it then finds nothing
                    // and returns.
                    send(fd, TPGpsdErrorReport("request too long"));
                    drop(fd, "a request longer than the line bound");
                }
                return;
            }
            const std::string text = in.substr(0, end);
            // Taken out before handle() runs, since the buffer may no longer exist afterwards.
            in.erase(0, end + 1);
            // Needed besides the check above: one read can bring up to 4096 bytes, so an overlong
            // command may arrive together with its terminator.
            if (text.size() > options.maxLine) {
                send(fd, TPGpsdErrorReport("request too long"));
                drop(fd, "a request longer than the line bound");
                return;
            }
            handle(fd, text);
        }
    }

    void handle(int fd, const std::string& text) {
        // Blank pieces are normal: "?POLL;\r\n" splits into "?POLL" and "\r", and the second must
        // not count as a refused request.
        bool blank = true;
        for (char c : text) blank = blank && (c == ' ' || c == '\r' || c == '\t');
        if (blank) return;
        Peer& peer = peers.at(fd);
        const double now = TPAbsoluteTimeGetCurrent();
        const TPGpsdCommand command = TPGpsdParseCommand(text);
        const TPClientLocation* fix = lastFix ? &*lastFix : nullptr;
        switch (command.kind) {
            case TPGpsdCommand::Kind::Watch:
                if (command.enable) {
                    // Disabling without naming a format leaves `json` as it was, and a request
                    // that names only a format leaves `watching` as it was.
                    peer.watching = *command.enable;
                    // Enabling without naming a format asks for JSON, as gpsd does.
                    peer.json = command.json.value_or(peer.watching ? true : peer.json);
                } else if (command.json) {
                    peer.json = *command.json;
                }
                send(fd, TPGpsdDevicesReport(startedAt) + TPGpsdWatchReport(peer.watching, peer.json));
                // The count check must come first: the send above may have dropped the peer, and
                // `peer` would then refer to an erased entry.
                if (peers.count(fd) && peer.watching && peer.json && fix)
                    send(fd, TPGpsdSkyReport(fix, now) + TPGpsdTpvReport(fix, now));
                return;
            case TPGpsdCommand::Kind::Poll: send(fd, TPGpsdPollReport(fix, now)); return;
            case TPGpsdCommand::Kind::Devices: send(fd, TPGpsdDevicesReport(startedAt)); return;
            case TPGpsdCommand::Kind::Version: send(fd, TPGpsdVersionReport()); return;
            case TPGpsdCommand::Kind::Malformed: refuse(fd, "Invalid WATCH: not a flat JSON object"); return;
            case TPGpsdCommand::Kind::Unknown: refuse(fd, "Unrecognized request '" + text.substr(0, 80) + "'"); return;
        }
    }

    // Tolerates `maxErrors` refusals over the life of the connection: with a bound of 3, the
    // fourth closes it. The peer is looked up after the send because that may have dropped it.
    void refuse(int fd, const std::string& message) {
        send(fd, TPGpsdErrorReport(message));
        auto it = peers.find(fd);
        if (it != peers.end() && ++it->second.errors > options.maxErrors) drop(fd, "too many refused requests");
    }

    // Queues `bytes` and writes what the socket takes now.
    void send(int fd, const std::string& bytes) {
        auto it = peers.find(fd);
        if (it == peers.end()) return;
        // Appended behind unsent bytes, so reports stay in order and are never interleaved.
        it->second.out += bytes;
        flush(fd);
    }

    void flush(int fd) {
        auto it = peers.find(fd);
        if (it == peers.end()) return;
        std::string& out = it->second.out;
        while (!out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a
            // SIGPIPE, which by default ends the process.
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out.erase(0, static_cast<size_t>(n));
                continue;
            }
            // The rest stays queued for the next flushAll() or send().
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            drop(fd, nullptr);
            return;
        }
        // Measured after writing, so a large report counts only for the part the socket did not
        // take.
        if (out.size() > options.maxBacklog) drop(fd, "a client that reads slower than fixes come");
    }

    // Retries on the timer, as no source watches for sockets becoming writable. Descriptors are
    // copied first because flush() may erase peers.
    void flushAll() {
        std::vector<int> fds;
        for (auto& [fd, peer] : peers)
            if (!peer.out.empty()) fds.push_back(fd);
        for (int fd : fds) flush(fd);
    }

    // The one place a peer is removed; an unknown descriptor is ignored, so repeated calls are
    // harmless. A null `why` closes without a log line.
    void drop(int fd, const char* why) {
        auto it = peers.find(fd);
        if (it == peers.end()) return;
        if (why) TP_LOG_WARNING(kTPLogCategoryGeneric, "gpsd listener: closing a client: %s\n", why);
        // Removed before the close, because the system may give the same descriptor number to the
        // next connection.
        if (it->second.source) loop->removeFileDescriptorSource(it->second.source);
        ::close(fd);
        peers.erase(it);
        updateSubscription();
    }
};

TPGpsdListener::TPGpsdListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null with `errorOut` set when the address or socket cannot be used; `errorOut` must not
// be null.
std::unique_ptr<TPGpsdListener> TPGpsdListener::start(const TPGpsdListenerOptions& options, std::string* errorOut) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only, so no name lookup can block here.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    if (const int rc = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *errorOut = std::string("cannot use ") + options.host + ": " + gai_strerror(rc);
        return nullptr;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errorOut = std::string("cannot make a socket: ") + std::strerror(errno);
        freeaddrinfo(found);
        return nullptr;
    }
    // From here the Impl owns the socket, so the failure return below closes it without an
    // explicit close.
    impl->listenFd = fd;
    const int on = 1;
    // Lets a restarted daemon bind again while old connections on the port linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
        *errorOut = "cannot listen on " + options.host + ":" + port + ": " + std::strerror(errno);
        freeaddrinfo(found);
        return nullptr;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks for the actual port, since binding to port 0 makes the system choose one. If this
    // fails, port() reports 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        impl->boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::promise<void> ready;
    auto started = ready.get_future();
    // Stays valid after the unique_ptr is moved into the listener, because the move does not
    // relocate the Impl.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw, &ready] { raw->serve(ready); });
    // Keeps `ready` alive until the thread has used it, and makes sure `loop` is set before the
    // listener is returned.
    started.wait();
    TP_LOG_STATUS(kTPLogCategoryGeneric, "gpsd listener on %s port %u\n", options.host.c_str(),
                  static_cast<unsigned>(impl->boundPort));
    return std::unique_ptr<TPGpsdListener>(new TPGpsdListener(std::move(impl)));
}

// The join must finish before `impl_` is destroyed, as serve() uses the Impl until it returns.
TPGpsdListener::~TPGpsdListener() {
    if (impl_->loop) impl_->loop->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t TPGpsdListener::port() const { return impl_->boundPort; }
