// Keeps track of whether terraposd is there while a command waits on it, so
// that a lost daemon is reported on stderr at once, its return is reported
// too, and a command that ends without it can say so with its own status.
//
// Two signals, either of which is enough: the client's interruption event
// (its connection to the registration service broke) and a look every half
// second at whether anything still listens on the service's socket (a killed
// daemon leaves its socket file behind, so the file alone tells nothing).
// When that look had to connect to find the daemon (it is not in this
// namespace's socket table), the watch stops looking and goes by the
// client's events alone, so as not to open a connection every half second.
// The daemon counts as back once its socket listens again and the client
// has registered again or a fix has come.
//
// Thread rule: one thread (the tool's main thread).
#pragma once

#include <chrono>
#include <string>

enum class TPToolListening { Yes, No, Unknown };

// Whether a Unix-domain socket listens at `path`: listed as listening in
// /proc/net/unix, else what a connection attempt says (a daemon in another
// network namespace is missing from that table); Unknown when neither tells.
TPToolListening TPToolSocketListening(const std::string& path);
TPToolListening TPToolSocketListeningByConnecting(const std::string& path);
// The same over the text of such a table.
TPToolListening TPToolSocketListeningIn(const std::string& table, const std::string& path);

class TPToolDaemonWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `socketPath` is the registration service's socket; `returnWait` how
    // long a lost daemon may take to come back.
    TPToolDaemonWatch(std::string socketPath, double returnWait);

    // What the client reported.
    void interrupted();
    void registered();
    void fixArrived();

    // Looks at the socket (at most every half second) and reports changes.
    void poll();

    bool lost() const { return lost_; }
    // Lost for longer than the return wait.
    bool gaveUp() const;
    double returnWait() const { return returnWait_; }
    // How often the daemon was lost (and came back or not) so far.
    int losses() const { return losses_; }

private:
    void markLost(const char* why);

    const std::string socketPath_;
    const double returnWait_;
    bool lost_ = false;
    int losses_ = 0;
    bool registeredSinceLoss_ = false;
    bool fixSinceLoss_ = false;
    Clock::time_point lostAt_{};
    Clock::time_point listeningSince_{};
    bool listening_ = true;       // the last look did not find the socket closed
    bool seenListening_ = false;  // the last look saw it listening (not merely unknown)
    bool eventsOnly_ = false;     // the socket table does not show the daemon: no more looks
    Clock::time_point nextLook_{};
};
