/*
 * Prepares the process, checks that the daemon can be reached and runs the waits the commands
 * share. TPToolRun sets the runtime directories, the log sink and the signal handlers before it
 * hands over to one command. For locate and monitor, a ClientSession registers a client whose
 * callback copies events into ClientEvents, while runMainUntil turns the main run loop and asks
 * the command's predicate whether it has seen enough. Waits also end on an interruption, on lost
 * output, on the deadline or when the daemon watch gives up.
 */
#include "Tools/terrapos/TPToolSession.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "MiG/TPMigMessages.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Log/TPSystemLog.h"
#include "System/RunLoop/TPRunLoop.h"
#include "System/Time/TPClock.h"
#include "Tools/terrapos/TPToolOutput.h"

namespace tp_tool {

namespace {
// How long a lost daemon may take to come back before a waiting command
// gives up (a restarting service is back within a few seconds).
constexpr double kDaemonReturnWait = 20.0;

// Set from a signal handler and read by the main loop, and never reset, so later waits end at once
// too.
std::atomic<bool> gInterrupted{false};

void onSignal(int) {
    // A handler may do very little safely; storing a flag is enough, and the real ending happens
    // in normal code.
    gInterrupted.store(true);
    // The run loop notices at its next pass (it never sleeps long).
}
}  // namespace

// ---- Process state: the log sink and the interruption flag ----

void installSignalHandlers() {
    struct sigaction action{};
    action.sa_handler = onSignal;
    // A second Ctrl-C ends the process at once, should the clean ending hang.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // The one-shot reset applies to each signal separately: after a first Ctrl-C a SIGTERM still
    // just sets the flag, while a second Ctrl-C kills.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writes to a closed pipe fail with EPIPE, which the output handles.
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return gInterrupted.load(); }

// The sink keeps `this`, so the collector has to live as long as logging can happen;
// logCollector() ensures that by never deleting it. `verbose_` is set before the sink is installed
// because library threads may call it from then on.
void LogCollector::install(bool verbose) {
    verbose_ = verbose;
    TPSystemLogSetCaptureSink([this](const TPSystemLogRecord& record) {
        if (verbose_) {
            std::string line = "terrapos: [" + record.category + "] " + record.message;
            if (line.empty() || line.back() != '\n') line += '\n';
            ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
            (void)ignored;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps the first 1000 messages and drops later ones, which bounds the memory of a long
        // follow. Verbose printing is not affected by the limit.
        if (messages_.size() < 1000) messages_.push_back(record.message);
    });
}

// Searches from index `from`, so a caller can note size() before a step and then find only what
// was logged after it. The prefix must match at the very start; no match gives an empty string.
std::string LogCollector::firstStartingWith(const std::string& prefix, size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from; i < messages_.size(); ++i)
        if (messages_[i].rfind(prefix, 0) == 0) return messages_[i];
    return {};
}

size_t LogCollector::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

LogCollector& logCollector() {
    static LogCollector* collector = new LogCollector;  // outlives every library thread
    return *collector;
}

// ---- Reaching the daemon ----

std::string unreachable(const Service& service, const std::string& why) {
    std::string text = std::string("cannot reach terraposd (") + service.role + " " + service.name + ")";
    if (!why.empty()) text += ": " + why;
    return text;
}

// Checks the path, then the socket file, then whether anything listens on it, so that the message
// names the first thing that is wrong. `errorOut` must not be null and is written only when the
// answer is false.
bool serviceSocketPresent(const Service& service, std::string* errorOut) {
    std::string path = TPIPCServicePath(service.name, true);
    if (path.empty()) {
        *errorOut = "the runtime directory path is too long";
        return false;
    }
    std::string check;
    // Cleared first so that an ENOENT seen afterwards comes from the check and not from some
    // earlier call.
    errno = 0;
    if (!TPIPCCheckServiceSocket(path, true, &check)) {
        *errorOut = errno == ENOENT ? "no socket at " + path + " (is terraposd running, with the same --runtime-dir?)"
                              : check;
        return false;
    }
    // Only a definite No fails. Unknown, as from an empty socket table, lets the command go on and
    // find out by trying.
    if (TPToolSocketListening(path) == TPToolListening::No) {
        *errorOut = "nothing listens at " + path + " (terraposd has stopped and left its socket behind)";
        return false;
    }
    return true;
}

// Called after a request got no answer: looks at the socket again to tell an absent daemon, which
// has its own exit status, from one that is present but silent.
int rpcFailure(const Service& service, const std::string& step) {
    std::string why;
    if (!serviceSocketPresent(service, &why))
        return TPToolOutput::fail(step + ": " + unreachable(service, why), kTPToolExitNoDaemon);
    return TPToolOutput::fail(step + ": terraposd did not answer on its " + service.role + " " + service.name);
}

// Maps the daemon's result code to a message and an exit status; `what` completes the sentence
// "refuses ... to uid".
int daemonRefusal(const Service& service, const std::string& step, int code, const std::string& what) {
    char text[160];
    switch (code) {
        case kTPDaemonRpcNotPermitted:
            snprintf(text, sizeof text, "not permitted: terraposd refuses %s to uid %u", what.c_str(),
                     static_cast<unsigned>(geteuid()));
            return TPToolOutput::fail(step + ": " + text, kTPToolExitNotPermitted);
        case kTPDaemonRpcIOError:
            return TPToolOutput::fail(step + ": terraposd could not save the change (see its log)");
        case kTPDaemonRpcInvalidArgument:
        case kTPMigBadArguments:
            return TPToolOutput::fail(step + ": terraposd refused the request's arguments", kTPToolExitRefused);
        case kTPDaemonRpcUnavailable:
            return TPToolOutput::fail(step + ": location services are switched off");
        case kTPDaemonRpcNotFound: return TPToolOutput::fail(step + ": terraposd has nothing to answer");
        default: break;
    }
    std::string why;
    // An unlisted code may simply mean that the daemon went away during the request, so that is
    // ruled out before the bare number is shown.
    if (!serviceSocketPresent(service, &why))
        return TPToolOutput::fail(step + ": " + unreachable(service, why), kTPToolExitNoDaemon);
    snprintf(text, sizeof text, ": terraposd failed the request (result %d)", code);
    return TPToolOutput::fail(step + text);
}

// ---- Waits ----

WaitEnd runMainUntil(const std::function<bool()>& done, double seconds, TPToolDaemonWatch* watch) {
    TPAbsoluteTime deadline = TPAbsoluteTimeGetCurrent() + seconds;
    auto loop = TPRunLoop::main();
    for (;;) {
        // Asked first on each pass, so a result that arrives together with an interruption or the
        // deadline still counts, and even a wait of 0 s looks once.
        if (done()) return WaitEnd::Done;
        if (TPToolOutput::readerGone() || TPToolOutput::writeFailed()) return WaitEnd::ReaderGone;
        if (gInterrupted.load()) return WaitEnd::Interrupted;
        if (watch) {
            // The watch advances only when polled here, so a wait given no watch cannot end as
            // DaemonGone.
            watch->poll();
            if (watch->gaveUp()) return WaitEnd::DaemonGone;
        }
        if (TPAbsoluteTimeGetCurrent() > deadline) return WaitEnd::Deadline;
        // Bounds the sleep so that signals, a closed pipe and the deadline are noticed within
        // about a tenth of a second when no event arrives.
        loop->runOnce(0.1);
    }
}

// ---- The C client session (locate, monitor) ----

namespace {

// Runs on the main run loop (the client was created there); reads each
// event's data at once, before a later message replaces it.
void clientCallback(TPClientRef client, TPClientEvent event, void* info) {
    // This is the pointer open() stored in the client's context, so the session's events have to
    // stay at the same address while the client exists.
    auto* events = static_cast<ClientEvents*>(info);
    switch (event) {
        case kTPClientEventRegistration:
            events->registered = true;
            if (events->watch) events->watch->registered();
            break;
        case kTPClientEventInterrupted:
            if (events->watch) events->watch->interrupted();
            break;
        case kTPClientEventLocation: {
            TPClientLocation record;
            if (!TPClientGetLocation(client, &record)) break;
            if (events->watch) events->watch->fixArrived();
            // The same record again (a replay across a reconnection) is not news.
            if (!events->fixes.empty() && std::memcmp(&events->fixes.back(), &record, sizeof record) == 0) break;
            // Compared with the previous fix alone, so an identical record that comes back after a
            // different one is added again.
            events->fixes.push_back(record);
            break;
        }
        case kTPClientEventAuthorizationStatus: {
            int status = -1;
            if (TPClientGetAuthorizationStatus(client, &status) &&
                (status == kTPClientAuthorizationStatusDenied || status == kTPClientAuthorizationStatusRestricted)) {
                // Setting `fatal` ends the wait, as the commands' predicates test it; the text and
                // status are reported after the loop, not from the callback.
                events->fatal = std::string("not authorized: terraposd denies location to ") + kToolBundleIdentifier +
                                " (allow it with: terrapos authorize " + kToolBundleIdentifier + " on)";
                events->fatalStatus = kTPToolExitNotPermitted;
            }
            break;
        }
        case kTPClientEventError: {
            TPClientError error{};
            // Code 1 is "denied"; others (location unknown) are passing states.
            if (TPClientGetError(client, &error) && error.error == 1) {
                events->fatal = "not authorized: terraposd denied the request (error 1)";
                events->fatalStatus = kTPToolExitNotPermitted;
            }
            break;
        }
        case kTPClientEventRegion: {
            ClientEvents::RegionEvent e;
            TPClientRegion region{};
            TPClientLocation location = kTPClientLocationInvalid;
            int kind = -1;
            if (TPClientGetRegionEvent(client, &region, &kind, &location)) {
                // The identifier is a fixed-size array; the forced terminator keeps the conversion
                // to std::string from reading past its end.
                region.identifier[kTPClientRegionStringSize - 1] = '\0';
                e.identifier = region.identifier;
                e.event = kind;
                e.location = location;
                // The record starts out as the invalid location, and a negative accuracy means
                // that the event carries no position.
                e.hasLocation = location.horizontalAccuracy >= 0.0;
                events->regionEvents.push_back(e);
            }
            break;
        }
        case kTPClientEventRegionState: {
            TPClientRegion region{};
            int state = 0;
            if (TPClientGetRegionState(client, &region, &state)) {
                region.identifier[kTPClientRegionStringSize - 1] = '\0';
                events->regionStates.push_back({region.identifier, state});
            }
            break;
        }
        case kTPClientEventRegionError: {
            TPClientRegion region{};
            TPClientError error{};
            if (TPClientGetRegionError(client, &region, &error)) {
                region.identifier[kTPClientRegionStringSize - 1] = '\0';
                events->fatal = std::string("terraposd cannot monitor region \"") + region.identifier + "\" (error " +
                                std::to_string(error.error) + ")";
            } else {
                events->fatal = "terraposd cannot monitor the region";
            }
            // A region error is fatal even when its details cannot be read, because monitor
            // follows just this one region.
            events->fatalStatus = kTPToolExitRefused;
            break;
        }
        default:
            break;
    }
}

}  // namespace

ClientSession::ClientSession() : watch_(TPIPCServicePath(kRegistrationService.name, true), kDaemonReturnWait) {
    // Points into this same object, so a copied or moved session would leave the callback with the
    // wrong watch.
    events_.watch = &watch_;
}

ClientSession::~ClientSession() {
    if (events_.client) {
        // The destructor body runs before the members are destroyed, so the client is released
        // while the events and the watch that its callback uses still exist.
        TPClientRelease(events_.client);
        events_.client = nullptr;
    }
}

// Returns 0 once registered, otherwise an exit status whose message is already printed; an
// interruption returns its status silently.
int ClientSession::open(const std::string& step, double wait, double limit) {
    std::string why;
    if (!serviceSocketPresent(kRegistrationService, &why))
        return TPToolOutput::fail(step + ": " + unreachable(kRegistrationService, why), kTPToolExitNoDaemon);
    TPClientContext context{};
    context.info = &events_;
    events_.client = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &clientCallback, &context,
                                                                kToolBundleIdentifier, nullptr);
    if (!events_.client) return TPToolOutput::fail(step + ": cannot create a location client");
    auto answered = [&] { return events_.registered || !events_.fatal.empty(); };
    WaitEnd end = runMainUntil(answered, wait, &watch_);
    // If the daemon vanished during the first wait, what is left of the caller's limit may be used
    // for its return. With limit 30, wait 10 and a return wait of 20 the extra time is min(20, 21)
    // = 20 s. The added second lets the watch give up by itself, which yields the clearer message.
    if (end == WaitEnd::Deadline && watch_.lost() && limit > wait)
        end = runMainUntil(answered, std::min(limit - wait, watch_.returnWait() + 1.0), &watch_);
    // Has to come before lostDaemonStatus, which would turn an interruption during an outage into
    // a no-daemon failure.
    if (end == WaitEnd::Interrupted) return kTPToolExitInterrupted;
    if (int rc = lostDaemonStatus(step, end); rc >= 0) return rc;
    if (end != WaitEnd::Done)
        return TPToolOutput::fail(step + ": " + unreachable(kRegistrationService, "no registration answer"),
                                  kTPToolExitNoDaemon);
    if (!events_.fatal.empty()) return TPToolOutput::fail(step + ": " + events_.fatal, events_.fatalStatus);
    return 0;
}

// Returns -1 when the ending has nothing to do with the daemon, which is why callers test for rc
// >= 0.
int ClientSession::lostDaemonStatus(const std::string& step, WaitEnd end) {
    char text[160];
    if (end == WaitEnd::DaemonGone) {
        snprintf(text, sizeof text, "%s: terraposd did not come back within %g s", step.c_str(),
                 watch_.returnWait());
        return TPToolOutput::fail(text, kTPToolExitNoDaemon);
    }
    // Being lost matters only if the wait ran out or was cut short; a command that ended on its
    // own result keeps that result.
    if (watch_.lost() && (end == WaitEnd::Deadline || end == WaitEnd::Interrupted))
        return TPToolOutput::fail(step + ": ended while terraposd was away", kTPToolExitNoDaemon);
    return -1;
}

}  // namespace tp_tool

int TPToolRun(const TPToolInvocation& inv) {
    using namespace tp_tool;
    // The same mapping as terraposd's --runtime-dir, so that one directory
    // names one daemon for both.
    if (!inv.runtimeDirectory.empty()) {
        // A directory of /tmp/t becomes /tmp/t/system and /tmp/t/user, replacing inherited values.
        // It is done first because changing the environment is unsafe once other threads may read
        // it.
        setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", (inv.runtimeDirectory + "/system").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (inv.runtimeDirectory + "/user").c_str(), 1);
    }
    logCollector().install(inv.verbose);
    installSignalHandlers();
    // The main run loop belongs to this thread from here on.
    TPRunLoop::main();
    // If both flags are given, gpsd wins over json.
    TPToolOutput out(inv.gpsd ? TPToolFormat::Gpsd : inv.json ? TPToolFormat::Json : TPToolFormat::Text);
    switch (inv.command) {
        case TPToolCommand::Locate: return runLocate(inv, out);
        case TPToolCommand::Monitor: return runMonitor(inv, out);
        case TPToolCommand::Geocode: return runGeocode(inv, out);
        case TPToolCommand::Reverse: return runReverse(inv, out);
        case TPToolCommand::Simulate: return runSimulate(inv, out);
        case TPToolCommand::Status: return runStatus(inv, out);
        case TPToolCommand::Authorize: return runAuthorize(inv, out);
        case TPToolCommand::TimeZone: return runTimeZone(inv, out);
        case TPToolCommand::Ping: return runPing(inv, out);
        case TPToolCommand::None: break;
    }
    // Reached only without a command: the usage goes to stderr so that stdout carries nothing but
    // results.
    fputs(TPToolUsage(TPToolCommand::None).c_str(), stderr);
    return kTPToolExitUsage;
}
