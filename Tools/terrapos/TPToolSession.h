// What the tool's commands share: the process state (the interruption flag
// and the library's log records), reaching terraposd and telling "no daemon"
// from "the daemon failed the request", waits on the main run loop, and the
// C client session that locate and monitor drive.
//
// Thread rule: the tool's main thread, except where a member says otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Client/TPClient.h"
#include "Daemon/Core/TPConnectionClient.h"
#include "MiG/TPMigRoutines.h"
#include "MiG/TPMigSimulation.h"
#include "Tools/terrapos/TPToolCommands.h"
#include "Tools/terrapos/TPToolDaemonWatch.h"

namespace tp_tool {

// The identity the tool registers with: an application of its own, so that
// it can be authorized like any other ("terrapos authorize … on").
inline constexpr char kToolBundleIdentifier[] = "com.orvane.terrapos";
// How long a client waits for the daemon's registration answer.
inline constexpr double kRegistrationWait = 5.0;

// ---- Process state ----

// Catches SIGINT and SIGTERM into the interruption flag; ignores SIGPIPE.
void installSignalHandlers();
// Whether the user interrupted (any thread).
bool interrupted();

// The library's log records: shown on stderr with --verbose, otherwise kept
// only so that a step that reports failure through the log (the simulation
// manager does) can be told apart from one that worked. Any thread.
class LogCollector {
public:
    void install(bool verbose);
    // The first kept message that starts with `prefix` after `from`.
    std::string firstStartingWith(const std::string& prefix, size_t from);
    size_t size();

private:
    bool verbose_ = false;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

LogCollector& logCollector();

// ---- Reaching the daemon ----

struct Service {
    const char* role;  // for messages: "registration service"
    const char* name;
};

inline constexpr Service kRegistrationService{"registration service", kTPDaemonRegistrationServiceName};
inline constexpr Service kSpiService{"spi service", kTPMigSpiServiceName};
inline constexpr Service kSynchronousService{"synchronous service", kTPMigSynchronousServiceName};
inline constexpr Service kSimulationService{"simulation service", kTPMigSimulationServiceName};

std::string unreachable(const Service& service, const std::string& why);
// Whether the service's socket is there, trusted and listening; `errorOut`
// otherwise. This is what tells "no daemon" from "the daemon failed the
// request".
bool serviceSocketPresent(const Service& service, std::string* errorOut);
// The message for an RPC that failed: unreachable when the socket is gone,
// else the daemon's failure of `step`.
int rpcFailure(const Service& service, const std::string& step);
// One mapping from the RetCode of a daemon routine to the tool's message and
// exit status; `code` is not 0.
int daemonRefusal(const Service& service, const std::string& step, int code, const std::string& what);

// ---- Waits ----

// How a wait on the main run loop ended.
enum class WaitEnd { Done, Deadline, Interrupted, ReaderGone, DaemonGone };

// Runs the main run loop until `done` holds, the deadline passes, the user
// interrupts, the reader of stdout goes away, or (with a watch) a lost
// daemon stays away too long.
WaitEnd runMainUntil(const std::function<bool()>& done, double seconds, TPToolDaemonWatch* watch = nullptr);

// ---- The C client session (locate, monitor) ----

// What the client's callback saw, read at once on the main run loop.
struct ClientEvents {
    TPClientRef client = nullptr;
    TPToolDaemonWatch* watch = nullptr;
    bool registered = false;
    std::vector<TPClientLocation> fixes;
    std::string fatal;  // set when the daemon refused us
    int fatalStatus = kTPToolExitFailure;
    struct RegionEvent {
        std::string identifier;
        int event = -1;  // 0 entry, 1 exit
        bool hasLocation = false;
        TPClientLocation location{};
    };
    std::vector<RegionEvent> regionEvents;
    struct RegionState {
        std::string identifier;
        int state = 0;  // 1 inside, 2 outside, 0 unknown
    };
    std::vector<RegionState> regionStates;
};

// A client registered with the daemon, released on destruction (on the
// main thread, where it was created), with a watch on the daemon.
class ClientSession {
public:
    ClientSession();
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    ClientEvents& events() { return events_; }
    TPClientRef client() const { return events_.client; }
    TPToolDaemonWatch& watch() { return watch_; }

    // Creates the client and waits for the registration answer, and for a
    // daemon that went away meanwhile to come back (within `limit` in all).
    // The exit status on failure (after its message), else 0.
    int open(const std::string& step, double wait, double limit);
    // The status of a wait that ended without its result while following
    // the daemon: it was lost (3), or nothing is wrong with it (-1).
    int lostDaemonStatus(const std::string& step, WaitEnd end);

private:
    TPToolDaemonWatch watch_;
    ClientEvents events_;
};

}  // namespace tp_tool
