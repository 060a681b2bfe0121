#include "Daemon/terraposd/TPDaemon.h"

#include "Shared/Foundation/TPDataDirectory.h"

#include <cerrno>
#include <malloc.h>
#include <sys/resource.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "Daemon/Core/TPConnectionClient.h"
#include "Daemon/Utilities/TPSettings.h"
#include "Daemon/terraposd/TPControlService.h"
#include "Daemon/terraposd/TPDaemonRpcServices.h"
#include "Daemon/terraposd/TPGeoClueService.h"
#include "Daemon/terraposd/TPGpsdListener.h"
#include "Daemon/terraposd/TPDaemonState.h"
#include "Daemon/terraposd/TPDaemonServices.h"
#include "Daemon/terraposd/TPRegionServices.h"
#include "Daemon/terraposd/TPRegistrationService.h"
#include "Shared/Logging/TPLog.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Log/TPSystemLog.h"

namespace {
bool isAbsoluteDirectoryArgument(const std::string& value) { return !value.empty() && value[0] == '/'; }

void writeStderrRecord(const TPSystemLogRecord& record) {
    // One write per line, so lines of concurrent threads do not interleave.
    std::string line = "terraposd[" + std::to_string(getpid()) + "] " + record.category + " " +
                       TPSystemLogTypeName(record.type) + ": " + record.message + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// Points one variable at `dir`/`leaf`.
void setDirectoryVariable(const char* variable, const std::string& dir, const char* leaf) {
    setenv(variable, (dir + "/" + leaf).c_str(), 1);
}
}  // namespace

const char* TPDaemonUsage() {
    static const std::string text = std::string(
           "usage: terraposd [--foreground] [--verbose] [--runtime-dir DIR] [--state-dir DIR]\n"
           "                 [--config FILE] [--fixed LAT,LON[,ACC] | --gpx FILE | --nmea FILE |\n"
           "                 --gpsd HOST[:PORT]] [--speed X] [--loop]\n"
           "\n"
           "The reference location daemon: serves the registration service\n"
           "\"" kTPDaemonRegistrationServiceName "\" and the control service\n"
           "\"" kTPDaemonControlServiceName "\" (for the daemon's own user).\n"
           "\n"
           "  --foreground       log on stderr instead of the system log\n"
           "  --verbose          also log info and debug messages (every received message)\n"
           "  --runtime-dir DIR  service directories: DIR/system for system-wide services\n"
           "                     (TERRAPOS_SYSTEM_RUNTIME_DIR), DIR/user for per-user ones\n"
           "                     (XDG_RUNTIME_DIR)\n"
           "  --state-dir DIR    preferences in DIR/preferences, logs and reports in DIR/state\n"
           "  --help             this text\n") +
           TPDaemonConfigUsage() +
           "\n"
           "SIGTERM or SIGINT stops the daemon cleanly.\n";
    return text.c_str();
}

bool TPDaemonParseOptions(const std::vector<std::string>& args, TPDaemonOptions& options, std::string& error,
                          bool* configProblem) {
    if (configProblem) *configProblem = false;
    options.registrationServiceName = kTPDaemonRegistrationServiceName;
    options.controlServiceName = kTPDaemonControlServiceName;
    TPDaemonConfigArguments location;
    for (size_t i = 0; i < args.size(); ++i) {
        if (int taken = location.parseArgument(args, i, error)) {
            if (taken < 0) return false;
            continue;
        }
        const std::string& arg = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a directory";
                return false;
            }
            out = args[++i];
            if (!isAbsoluteDirectoryArgument(out)) {
                error = arg + " needs an absolute path";
                return false;
            }
            return true;
        };
        if (arg == "--foreground") {
            options.foreground = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--runtime-dir") {
            if (!value(options.runtimeDirectory)) return false;
        } else if (arg == "--state-dir") {
            if (!value(options.stateDirectory)) return false;
        } else {
            error = "unknown argument " + arg;
            return false;
        }
    }
    return location.finish(options.location, error, configProblem);
}

struct TPDaemon::Impl {
    TPDaemonOptions options;
    int wakeFd = -1;  // eventfd: a shutdown request
};

TPDaemon::TPDaemon(TPDaemonOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TPDaemon::~TPDaemon() {
    if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

void TPDaemon::requestShutdown() {
    uint64_t one = 1;
    ssize_t ignored = write(impl_->wakeFd, &one, sizeof one);
    (void)ignored;
}

namespace {
// Every client costs a descriptor: the soft limit goes up to the hard one
// (at most 65536), and the peer limits keep a reserve below it.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}
}  // namespace

int TPDaemon::run() {
    const TPDaemonOptions& options = impl_->options;
    if (impl_->wakeFd < 0) {
        fprintf(stderr, "terraposd: eventfd: %s\n", std::strerror(errno));
        return 1;
    }
    // The environment first: every service and store reads it.
    if (!options.runtimeDirectory.empty()) {
        setDirectoryVariable("TERRAPOS_SYSTEM_RUNTIME_DIR", options.runtimeDirectory, "system");
        setDirectoryVariable("XDG_RUNTIME_DIR", options.runtimeDirectory, "user");
    }
    if (!options.stateDirectory.empty()) {
        if (!TPIPCEnsureDirectory(options.stateDirectory, 0700)) {
            fprintf(stderr, "terraposd: cannot create %s: %s\n", options.stateDirectory.c_str(),
                    std::strerror(errno));
            return 1;
        }
        setDirectoryVariable("TERRAPOS_PREFERENCES_DIR", options.stateDirectory, "preferences");
        setDirectoryVariable("XDG_STATE_HOME", options.stateDirectory, "state");
    }
    raiseDescriptorLimit();
    // The daemon's work runs on a few threads; an allocation arena per thread
    // only keeps memory they freed resident (3,000 idle sessions: 62-79 MB
    // with the default arenas, 51 MB with two).
    mallopt(M_ARENA_MAX, 2);
    if (options.foreground) TPSystemLogSetCaptureSink(writeStderrRecord);
    if (options.verbose) TPSystemLogSetEnabledTypes(0x1f);

    TPLog::instance().setSettings(*TPDaemonSettings::instance());
    TPLog::instance().setDaemonSettings(TPDaemonSettings::instance());

    // SIGTERM and SIGINT arrive through a signalfd; SIGPIPE is never wanted.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        fprintf(stderr, "terraposd: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    // The configured data directory holds for everything the daemon looks up
    // (scenarios, the gazetteer behind its time-zone answers).
    if (!options.location.dataDirectory.empty()) TPSetDataDirectory(options.location.dataDirectory);

    auto queue = TPDispatchQueue::create("com.orvane.terraposd.sessions");
    TPDaemonState state(TPDaemonState::directoryForStateDirectory(options.stateDirectory));
    TPDaemonRpcServices rpc(state, [this] { requestShutdown(); });
    TPRegistrationService registration(options.registrationServiceName, queue);
    TPControlService control(options.controlServiceName, queue, registration, [this] { requestShutdown(); });
    TPDaemonServices services(queue, registration, options.location);
    // Region monitoring and ranging see each session message after the
    // location engine, and every fix it delivers.
    // Regions are kept beside the state file, in the one state directory.
    TPRegionServices regions(registration,
                             TPDaemonState::directoryForStateDirectory(options.stateDirectory) + "/regions.plist");
    TPRegistrationService::SessionObserver locationHooks = registration.sessionObserver();
    registration.setSessionObserver(
        {[&regions, next = locationHooks.onMessage](TPDaemonSession& session, const std::string& name) {
             if (next) next(session, name);
             regions.sessionMessage(session, name);
         },
         [&regions, next = locationHooks.onClosed](uint64_t id) {
             if (next) next(id);
             regions.sessionClosed(id);
         }});
    services.engine().setFixObserver([&regions](const TPClientLocation& fix) { regions.fix(fix); });
    // Authorizations kept in the state decide delivery; a change made over RPC
    // reaches open sessions on the session queue.
    services.engine().setAuthorizationProvider(
        [&state](const std::string& identifier, const std::string& path) -> std::optional<int> {
            TPClientAuthorizationStatus status = state.authorizationStatus(identifier, path);
            if (status == kTPClientAuthorizationStatusNotDetermined) return std::nullopt;
            return status;
        });
    // The RPC services outlive `services`: a change arriving during shutdown
    // must find the engine gone, which the flag (cleared on the session queue
    // before `services` is destroyed) tells.
    auto servicesAlive = std::make_shared<bool>(true);
    struct ServicesGone {
        std::shared_ptr<TPDispatchQueue> queue;
        std::shared_ptr<bool> alive;
        ~ServicesGone() {
            queue->sync([a = alive] { *a = false; });
        }
    } servicesGone{queue, servicesAlive};
    state.setAuthorizationObserver([&services, queue, servicesAlive](const std::string& identifier,
                                                                     const std::string& path, bool authorized) {
        const int status = authorized ? kTPClientAuthorizationStatusAuthorized : kTPClientAuthorizationStatusDenied;
        queue->async([&services, servicesAlive, identifier, path, status] {
            if (!*servicesAlive) return;
            for (const std::string& client : {identifier, path})
                if (!client.empty()) services.engine().setAuthorization(client, status);
        });
    });
    TPRegionServices::install(&regions);
    control.setExtension([&services, &regions](const std::string& command, const TPDictionaryRef& request) {
        if (TPDictionaryRef reply = regions.command(command, request)) return reply;
        return services.command(command, request);
    });
    std::string why;
    // The location source and the simulation and tiles services come first,
    // so that a client never registers with a daemon that has none.
    if (!services.start(why)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot start: %s\n", why.c_str());
        fprintf(stderr, "terraposd: %s\n", why.c_str());
        close(signalFd);
        return 1;
    }
    if (!rpc.start(why)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot start: %s\n", why.c_str());
        close(signalFd);
        return 1;
    }
    // The registration service first: once the control service answers,
    // clients can connect and have been told to.
    if (!registration.start(why)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot offer %s: %s\n", options.registrationServiceName.c_str(),
                     why.c_str());
        close(signalFd);
        return 1;
    }
    // The fronts for programs that speak other protocols are clients of the
    // registration service, so they start after it; the control service
    // answers only once they run (a front that cannot start stops the daemon:
    // it was asked for).
    std::unique_ptr<TPGpsdListener> gpsdListener;
    std::unique_ptr<TPGeoClueService> geoclue;
    auto frontFailed = [&](const char* what) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot %s: %s\n", what, why.c_str());
        fprintf(stderr, "terraposd: cannot %s: %s\n", what, why.c_str());
        gpsdListener.reset();
        registration.stop();
        close(signalFd);
        return 1;
    };
    if (!options.location.gpsdListen.empty()) {
        TPGpsdListenerOptions listen;
        if (TPGpsdParseListenAddress(options.location.gpsdListen, listen, why))
            gpsdListener = TPGpsdListener::start(listen, why);
        if (!gpsdListener) return frontFailed("serve the gpsd protocol");
    }
    if (options.location.geoclue) {
        TPGeoClueOptions front;
        front.availableAccuracyLevel = options.location.source == TPDaemonSourceKind::None ? 0 : 8;
        geoclue = TPGeoClueService::start(front, why);
        if (!geoclue) return frontFailed("offer the GeoClue2 service");
    }
    if (!control.start(why)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot offer %s: %s\n", options.controlServiceName.c_str(), why.c_str());
        geoclue.reset();
        gpsdListener.reset();
        registration.stop();
        close(signalFd);
        return 1;
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "terraposd started (pid %d)\n", static_cast<int>(getpid()));

    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            TP_LOG_ERROR(kTPLogCategoryGeneric, "poll failed: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                TP_LOG_STATUS(kTPLogCategoryGeneric, "terraposd stopping on signal %u\n", info.ssi_signo);
                break;
            }
        }
        if (fds[1].revents & POLLIN) {
            TP_LOG_STATUS(kTPLogCategoryGeneric, "terraposd stopping on request\n");
            break;
        }
    }
    geoclue.reset();
    gpsdListener.reset();
    services.stop();
    registration.stop();
    control.stop();
    close(signalFd);
    TPLogFlush();
    return 0;
}
