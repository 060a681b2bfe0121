/*
 * Decides whether a daemon is still there by combining looks at its Unix socket with events passed
 * in by the caller. The looks read the kernel's socket table first and try a connection when that
 * table gives no clear yes. Every loss goes through markLost, which starts the clock that gaveUp
 * reads and clears the signs of a return; poll alone ends a loss. The caller must therefore keep
 * calling poll while it waits, or neither a silent loss nor a return is noticed.
 */
#include "Tools/terrapos/TPToolDaemonWatch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Tools/terrapos/TPToolOutput.h"

namespace {
// A socket in the listening state carries __SO_ACCEPTCON in its flags.
constexpr unsigned long kAcceptingFlag = 0x10000;
constexpr auto kLookInterval = std::chrono::milliseconds(500);
// A daemon whose socket listens again but whose client has not registered
// yet is taken as back after this long.
constexpr auto kListeningGrace = std::chrono::seconds(2);

double secondsSince(TPToolDaemonWatch::Clock::time_point from) {
    return std::chrono::duration<double>(TPToolDaemonWatch::Clock::now() - from).count();
}
}  // namespace

// Unknown means that no row could be read at all, while No means that the table was readable but
// had no listening socket at this path. Flags are hexadecimal: "00010000" has the accepting bit
// set and "00000000" does not.
TPToolListening TPToolSocketListeningIn(const std::string& table, const std::string& path) {
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    bool sawAny = false;
    while (std::getline(in, line)) {
        // Num RefCount Protocol Flags Type St Inode [Path]
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
        sawAny = true;
        // Unnamed sockets have no path column and are skipped. A match without the accepting bit
        // does not end the search, since connections accepted from a listener are listed under the
        // same path.
        if (!(fields >> name) || name != path) continue;
        if (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptingFlag) return TPToolListening::Yes;
    }
    return sawAny ? TPToolListening::No : TPToolListening::Unknown;
}

TPToolListening TPToolSocketListeningByConnecting(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) return TPToolListening::Unknown;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return TPToolListening::Unknown;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno has to be saved before close, which may overwrite it.
    int error = rc == 0 ? 0 : errno;
    ::close(fd);
    // On a non-blocking socket EAGAIN means that the listener's queue is full, so something is
    // listening. A refused connection is what a socket file left behind by a dead process gives.
    if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return TPToolListening::Yes;
    if (error == ECONNREFUSED || error == ENOENT) return TPToolListening::No;
    return TPToolListening::Unknown;
}

namespace {
bool listedAsListening(const std::string& path) {
    std::ifstream file("/proc/net/unix");
    if (!file) return false;
    std::stringstream text;
    text << file.rdbuf();
    return TPToolSocketListeningIn(text.str(), path) == TPToolListening::Yes;
}
}  // namespace

TPToolListening TPToolSocketListening(const std::string& path) {
    if (listedAsListening(path)) return TPToolListening::Yes;
    // Not in this table: the daemon may live in another network namespace,
    // so only a connection attempt can tell.
    return TPToolSocketListeningByConnecting(path);
}

TPToolDaemonWatch::TPToolDaemonWatch(std::string socketPath, double returnWait)
    : socketPath_(std::move(socketPath)), returnWait_(returnWait) {}

// Does nothing while already lost, so repeated looks at a closed socket neither count again nor
// push lostAt_ forward; the return wait runs from the first sign of loss.
void TPToolDaemonWatch::markLost(const char* why) {
    if (lost_) return;
    lost_ = true;
    ++losses_;
    registeredSinceLoss_ = false;
    fixSinceLoss_ = false;
    lostAt_ = Clock::now();
    char text[512];
    snprintf(text, sizeof text, "lost terraposd (%s); waiting up to %g s for it to come back", why, returnWait_);
    TPToolOutput::note(text);
}

void TPToolDaemonWatch::interrupted() { markLost("its connection was interrupted"); }

// Registrations outside a loss are ignored, so the first one at start-up cannot later pass for a
// return.
void TPToolDaemonWatch::registered() {
    if (lost_) registeredSinceLoss_ = true;
}

void TPToolDaemonWatch::fixArrived() {
    if (lost_) fixSinceLoss_ = true;
}

bool TPToolDaemonWatch::gaveUp() const { return lost_ && secondsSince(lostAt_) > returnWait_; }

void TPToolDaemonWatch::poll() {
    const Clock::time_point now = Clock::now();
    if (!eventsOnly_ && now >= nextLook_) {
        nextLook_ = now + kLookInterval;
        TPToolListening look = TPToolListening::Yes;
        if (!listedAsListening(socketPath_)) {
            look = TPToolSocketListeningByConnecting(socketPath_);
            // Alive but not in this namespace's table: the events decide from now on.
            if (look == TPToolListening::Yes) eventsOnly_ = true;
        }
        // Unknown: the client's events alone decide.
        const bool listening = look != TPToolListening::No;
        // Only a change from closed to listening restarts this time. If the connection broke but
        // the socket never closed, it keeps its old value and the grace period runs from lostAt_
        // alone.
        if (listening && !listening_) listeningSince_ = now;
        listening_ = listening;
        seenListening_ = look == TPToolListening::Yes;
        if (!listening) markLost(("nothing listens at " + socketPath_ + " any more").c_str());
    }
    if (!lost_ || !listening_) return;
    // Lets a loss end without any client event: lost at 10 s with the socket seen listening
    // throughout, it ends at the first poll from 12 s on. An Unknown look or events-only mode
    // rules this out, because then no current look vouches for the daemon.
    const bool settled = !eventsOnly_ && seenListening_ && now - listeningSince_ >= kListeningGrace && now - lostAt_ >= kListeningGrace;
    if (registeredSinceLoss_ || fixSinceLoss_ || settled) {
        char text[128];
        snprintf(text, sizeof text, "terraposd is back after %.1f s", secondsSince(lostAt_));
        TPToolOutput::note(text);
        lost_ = false;
    }
}
