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
#ifdef TERRAPOS_HAVE_JOURNAL
#include <systemd/sd-daemon.h>
#endif

#include "Daemon/Core/TPConnectionClient.h"
#include "Daemon/Utilities/TPSettings.h"
#include "Daemon/terraposd/TPControlService.h"
#include "Daemon/terraposd/TPDaemonAccess.h"
#include "Daemon/terraposd/TPDaemonRpcServices.h"
#include "Daemon/terraposd/TPGeoClueService.h"
#include "Daemon/terraposd/TPGpsdListener.h"
#include "Daemon/terraposd/TPDaemonSessionRegistry.h"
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

TPDictionaryRef commandError(const std::string& text) {
    auto reply = TPDictionary::create();
    reply->set("Error", TPStr(text));
    return reply;
}

// The control command "SetAuthorization" {"Client" bundle identifier or path
// (a path starts with '/'), "Status" 0 ... 3, "Uid" optional (default: the
// daemon's own)} → {}: an entry of the one authorization table.
TPDictionaryRef setAuthorizationCommand(TPDaemonState& state, const TPDictionaryRef& request) {
    auto client = request->getAs<TPString>("Client");
    auto status = request->getAs<TPNumber>("Status");
    auto uidNumber = request->getAs<TPNumber>("Uid");
    if (!client || client->str().empty()) return commandError("missing Client");
    if (!status || status->isReal() || status->int64Value() < 0 || status->int64Value() > 3)
        return commandError("Status must be 0 ... 3");
    uid_t uid = geteuid();
    if (request->get("Uid")) {
        if (!uidNumber || uidNumber->isReal() || uidNumber->int64Value() < 0 ||
            uidNumber->int64Value() > static_cast<int64_t>(static_cast<uid_t>(-1) - 1))
            return commandError("Uid is not a uid");
        uid = static_cast<uid_t>(uidNumber->int64Value());
    }
    const std::string& name = client->str();
    const bool isPath = name[0] == '/';
    state.setAuthorizationStatus(uid, isPath ? std::string() : name, isPath ? name : std::string(),
                                 static_cast<int>(status->int64Value()));
    return TPDictionary::create();
}

// Applies the daemon domain's log settings to the logger now and whenever
// they change: every kInterval seconds the domain is synchronized (through a
// store of its own, used only on the watcher's queue) and the logger is set
// again when any value differs from what it last applied.
class LogSettingsWatcher {
public:
    static constexpr double kInterval = 1.0;

    LogSettingsWatcher()
        : queue_(TPDispatchQueue::create("com.orvane.terraposd.log-settings")),
          alive_(std::make_shared<bool>(true)),
          settings_(std::make_unique<TPSettings>(kTPDaemonPreferencesDomain, true)) {
        queue_->sync([this] { check(); });
        schedule();
    }
    ~LogSettingsWatcher() {
        queue_->sync([alive = alive_] { *alive = false; });
    }

private:
    void schedule() {
        queue_->after(kInterval, [this, alive = alive_] {
            if (!*alive) return;
            settings_->synchronize();
            check();
            schedule();
        });
    }
    void check() {
        std::vector<std::string> keys;
        settings_->getKeys(keys);
        TPNameValuePair copy;
        for (const auto& key : keys) {
            TPObjectRef value;
            if (settings_->get(key.c_str(), value)) copy.set(key.c_str(), value);
        }
        TPNameValuePair::Data bytes;
        if (!copy.serializeBinary(bytes) || bytes == applied_) return;
        if (!applied_.empty()) TP_LOG_STATUS(kTPLogCategoryGeneric, "Log settings changed; applying them\n");
        applied_ = std::move(bytes);
        TPLog::instance().setSettings(copy);
    }

    const std::shared_ptr<TPDispatchQueue> queue_;
    const std::shared_ptr<bool> alive_;          // cleared on the queue by the destructor
    const std::unique_ptr<TPSettings> settings_;  // on the queue
    TPNameValuePair::Data applied_;              // on the queue
};

// Points one variable at `dir`/`leaf`.
void setDirectoryVariable(const char* variable, const std::string& dir, const char* leaf) {
    setenv(variable, (dir + "/" + leaf).c_str(), 1);
}

bool hasEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Started by systemd: its journal takes the records natively, with their
// fields, even when the unit asks for the foreground.
bool startedBySystemd() { return hasEnvironment("INVOCATION_ID") || hasEnvironment("JOURNAL_STREAM"); }

// Sets the service directories for this instance in the environment, which
// every service reads, and creates them. False with `errorOut` on failure.
bool prepareRuntimeDirectories(const TPDaemonOptions& options, std::string* errorOut) {
    bool userInstance = false;
    if (!options.runtimeDirectory.empty()) {
        setDirectoryVariable("TERRAPOS_SYSTEM_RUNTIME_DIR", options.runtimeDirectory, "system");
        setDirectoryVariable("XDG_RUNTIME_DIR", options.runtimeDirectory, "user");
    } else {
        const bool user = options.instance == TPDaemonInstance::User ||
                          (options.instance == TPDaemonInstance::Automatic && geteuid() != 0);
        if (user) {
            userInstance = true;
            if (!hasEnvironment("XDG_RUNTIME_DIR")) {
                *errorOut = "XDG_RUNTIME_DIR is not set: a per-user instance serves in $XDG_RUNTIME_DIR/terrapos "
                      "(run the system instance with --system, or pass --runtime-dir)";
                return false;
            }
            if (!hasEnvironment("TERRAPOS_SYSTEM_RUNTIME_DIR"))
                setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", (std::string(std::getenv("XDG_RUNTIME_DIR")) + "/terrapos").c_str(),
                       1);
        } else {
            setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", TPIPCConfiguredSystemRuntimeDirectory().c_str(), 1);
        }
    }
    for (bool privileged : {true, false}) {
        // The system directory as configured: made first, so that the
        // per-user instance's directory is never taken for it.
        const std::string dir = privileged ? TPIPCConfiguredSystemRuntimeDirectory() : TPIPCRuntimeDirectory(false);
        if (dir.empty()) {
            *errorOut = TPIPCRuntimeDirectoryProblem(privileged);
            return false;
        }
        // Only the system instance's directory is for everyone.
        const mode_t mode = privileged && !userInstance ? 0755 : 0700;
        std::string problem;
        if (!TPIPCEnsureRuntimeDirectory(dir, mode, privileged, &problem)) {
            const int error = errno;
            *errorOut = "service directory " + dir + ": " + problem + ": " + std::strerror(error);
            return false;
        }
        if (access(dir.c_str(), W_OK | X_OK) != 0) {
            const int error = errno;
            *errorOut = "service directory " + dir + ": " + std::strerror(error);
            return false;
        }
    }
    return true;
}

// Creates a state directory and checks that it can be written.
bool prepareStateDirectory(const std::string& dir, std::string* errorOut) {
    if (!TPIPCEnsureDirectory(dir, 0700) || access(dir.c_str(), W_OK | X_OK) != 0) {
        const int error = errno;
        *errorOut = "state directory " + dir + ": " + std::strerror(error);
        return false;
    }
    return true;
}

// Tells systemd (a Type=notify unit) how far the daemon is; nothing
// elsewhere.
void notifyServiceManager(const char* state) {
#ifdef TERRAPOS_HAVE_JOURNAL
    sd_notify(0, state);
#else
    (void)state;
#endif
}

int startupFailure(const std::string& why, int status) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot start: %s\n", why.c_str());
    TPLogFlush();
    return status;
}
}  // namespace

const char* TPDaemonUsage() {
    static const std::string text = std::string(
           "usage: terraposd [--foreground] [--verbose] [--system | --user] [--runtime-dir DIR]\n"
           "                 [--state-dir DIR]\n"
           "                 [--config FILE] [--fixed LAT,LON[,ACC] | --gpx FILE | --nmea FILE |\n"
           "                 --gpsd HOST[:PORT]] [--speed X] [--loop]\n"
           "\n"
           "The reference location daemon: serves the registration service\n"
           "\"" kTPDaemonRegistrationServiceName "\" and the control service\n"
           "\"" kTPDaemonControlServiceName "\" (for the daemon's own user).\n"
           "\n"
           "  --foreground       log on stderr instead of the system log (under systemd the\n"
           "                     journal still gets every record natively)\n"
           "  --verbose          also log info and debug messages (every received message);\n"
           "                     TERRAPOS_LOG_LEVEL=info or debug does the same\n"
           "  --system           the system instance: system-wide services in\n"
           "                     TERRAPOS_SYSTEM_RUNTIME_DIR (default /run/terrapos); the\n"
           "                     default for root\n"
           "  --user             a per-user instance: every service in\n"
           "                     $XDG_RUNTIME_DIR/terrapos; the default for other users\n"
           "  --runtime-dir DIR  service directories: DIR/system for system-wide services\n"
           "                     (TERRAPOS_SYSTEM_RUNTIME_DIR), DIR/user for per-user ones\n"
           "                     (XDG_RUNTIME_DIR)\n"
           "  --state-dir DIR    preferences in DIR/preferences, logs and reports in DIR/state\n"
           "  --help             this text\n") +
           TPDaemonConfigUsage() +
           "\n"
           "SIGTERM or SIGINT stops the daemon cleanly.\n"
           "Exit status: 0 after a clean stop, 2 for a bad command line, 78 for a\n"
           "configuration error, 73 when a directory, socket or state file cannot be\n"
           "made or used, 1 for any other failure.\n";
    return text.c_str();
}

bool TPDaemonParseOptions(const std::vector<std::string>& args, TPDaemonOptions& options, std::string* errorOut,
                          bool* configProblem) {
    if (configProblem) *configProblem = false;
    options.registrationServiceName = kTPDaemonRegistrationServiceName;
    options.controlServiceName = kTPDaemonControlServiceName;
    TPDaemonConfigArguments location;
    for (size_t i = 0; i < args.size(); ++i) {
        if (int taken = location.parseArgument(args, i, errorOut)) {
            if (taken < 0) return false;
            continue;
        }
        const std::string& arg = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                *errorOut = arg + " needs a directory";
                return false;
            }
            out = args[++i];
            if (!isAbsoluteDirectoryArgument(out)) {
                *errorOut = arg + " needs an absolute path";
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
        } else if (arg == "--system" || arg == "--user") {
            const TPDaemonInstance instance = arg == "--system" ? TPDaemonInstance::System : TPDaemonInstance::User;
            if (options.instance != TPDaemonInstance::Automatic && options.instance != instance) {
                *errorOut = "--system and --user exclude each other";
                return false;
            }
            options.instance = instance;
        } else if (arg == "--runtime-dir") {
            if (!value(options.runtimeDirectory)) return false;
        } else if (arg == "--state-dir") {
            if (!value(options.stateDirectory)) return false;
        } else {
            *errorOut = "unknown argument " + arg;
            return false;
        }
    }
    return location.finish(options.location, errorOut, configProblem);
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
    // SIGTERM and SIGINT arrive through a signalfd; SIGPIPE is never wanted.
    // Blocked before any thread exists, so that every thread inherits the
    // mask and no signal ends the process in the middle of a write.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Where records go is settled first, so that a start-up failure reaches
    // the administrator. Which types are recorded follows the configuration
    // (--verbose, TERRAPOS_LOG_LEVEL), never the choice of output.
    if (options.foreground)
        TPSystemLogSetOutput(startedBySystemd() && TPSystemLogJournalAvailable() ? TPSystemLogOutput::Journal
                                                                                : TPSystemLogOutput::Stderr);
    if (options.verbose) TPSystemLogSetEnabledTypes(0x1f);

    if (impl_->wakeFd < 0) return startupFailure(std::string("eventfd: ") + std::strerror(errno), kTPDaemonExitEnvironment);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) return startupFailure(std::string("signalfd: ") + std::strerror(errno), kTPDaemonExitEnvironment);
    struct SignalFdCloser {
        int fd;
        ~SignalFdCloser() { close(fd); }
    } signalFdCloser{signalFd};

    // The environment next: every service and store reads it.
    std::string why;
    if (!prepareRuntimeDirectories(options, &why)) return startupFailure(why, kTPDaemonExitEnvironment);
    if (!options.stateDirectory.empty()) {
        if (!prepareStateDirectory(options.stateDirectory, &why)) return startupFailure(why, kTPDaemonExitEnvironment);
        setDirectoryVariable("TERRAPOS_PREFERENCES_DIR", options.stateDirectory, "preferences");
        setDirectoryVariable("XDG_STATE_HOME", options.stateDirectory, "state");
    }
    const std::string stateDirectory = TPDaemonState::directoryForStateDirectory(options.stateDirectory);
    if (!prepareStateDirectory(stateDirectory, &why)) return startupFailure(why, kTPDaemonExitEnvironment);

    raiseDescriptorLimit();
    // The daemon's work runs on a few threads; an allocation arena per thread
    // only keeps memory they freed resident (3,000 idle sessions: 62-79 MB
    // with the default arenas, 51 MB with two).
    mallopt(M_ARENA_MAX, 2);

    // The log settings are applied by the watcher below, at start and on change.
    TPLog::instance().setDaemonSettings(TPDaemonSettings::instance());

    // The configured data directory holds for everything the daemon looks up
    // (scenarios, the gazetteer behind its time-zone answers).
    if (!options.location.dataDirectory.empty()) TPSetDataDirectory(options.location.dataDirectory);

    // After the signal mask: its queue's threads must not take SIGTERM.
    LogSettingsWatcher logSettings;
    TPDaemonSetAdministratorsGroup(options.location.administratorsGroup);
    auto queue = TPDispatchQueue::create("com.orvane.terraposd.sessions");
    TPDaemonState state(stateDirectory);
    TPDaemonSessionRegistry sessions(state);
    TPDaemonRpcServices rpc(state, sessions, [this] { requestShutdown(); });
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
    // One authorization table for every entry point: the state's entries,
    // then the configured table and default; the switch turned off denies.
    const TPDaemonConfig& config = options.location;
    state.setAuthorizationFallback([&config](const std::string& identifier, const std::string& path) {
        for (const std::string* key : {&identifier, &path}) {
            if (key->empty()) continue;
            if (auto it = config.authorizations.find(*key); it != config.authorizations.end()) return it->second;
        }
        return config.defaultAuthorization;
    });
    services.engine().setAuthorizationProvider([&state](const TPDaemonIdentity& identity) -> std::optional<int> {
        return state.authorizationStatus(identity.uid, identity.identifier, identity.path);
    });
    services.engine().setServicesEnabledProvider([&state] { return state.locationServicesEnabled(); });
    rpc.setCapabilityProvider([&services] { return services.engine().capable(); });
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
    // A change made over RPC reaches the open sessions on the session queue.
    state.setAuthorizationObserver([&services, queue, servicesAlive] {
        queue->async([&services, servicesAlive] {
            if (*servicesAlive) services.engine().authorizationChanged();
        });
    });
    TPRegionServices::install(&regions);
    control.setExtension([&services, &regions, &state](const std::string& command, const TPDictionaryRef& request) {
        if (command == "SetAuthorization") return setAuthorizationCommand(state, request);
        if (TPDictionaryRef reply = regions.command(command, request)) return reply;
        return services.command(command, request);
    });
    // The location source and the simulation and tiles services come first,
    // so that a client never registers with a daemon that has none.
    if (!services.start(&why)) return startupFailure(why, kTPDaemonExitEnvironment);
    if (!rpc.start(&why)) return startupFailure(why, kTPDaemonExitEnvironment);
    // The registration service first: once the control service answers,
    // clients can connect and have been told to.
    if (!registration.start(&why)) {
        return startupFailure("cannot offer " + options.registrationServiceName + ": " + why, kTPDaemonExitEnvironment);
    }
    // The fronts for programs that speak other protocols are clients of the
    // registration service, so they start after it; the control service
    // answers only once they run (a front that cannot start stops the daemon:
    // it was asked for).
    std::unique_ptr<TPGpsdListener> gpsdListener;
    std::unique_ptr<TPGeoClueService> geoclue;
    auto frontFailed = [&](const char* what, int status) {
        gpsdListener.reset();
        registration.stop();
        return startupFailure(std::string("cannot ") + what + ": " + why, status);
    };
    if (!options.location.gpsdListen.empty()) {
        TPGpsdListenerOptions listen;
        const bool valid = TPGpsdParseListenAddress(options.location.gpsdListen, listen, &why);
        if (valid) gpsdListener = TPGpsdListener::start(listen, &why);
        if (!gpsdListener)
            return frontFailed("serve the gpsd protocol", valid ? kTPDaemonExitEnvironment : kTPDaemonExitConfig);
    }
    if (options.location.geoclue) {
        TPGeoClueOptions front;
        front.availableAccuracyLevel = options.location.source == TPDaemonSourceKind::None ? 0 : 8;
        geoclue = TPGeoClueService::start(front, &why);
        if (!geoclue) return frontFailed("offer the GeoClue2 service", kTPDaemonExitEnvironment);
    }
    if (!control.start(&why)) {
        geoclue.reset();
        gpsdListener.reset();
        registration.stop();
        return startupFailure("cannot offer " + options.controlServiceName + ": " + why, kTPDaemonExitEnvironment);
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "terraposd started (pid %d)\n", static_cast<int>(getpid()));
    notifyServiceManager("READY=1");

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
    notifyServiceManager("STOPPING=1");
    geoclue.reset();
    gpsdListener.reset();
    services.stop();
    registration.stop();
    control.stop();
    rpc.stop();
    TPLogFlush();
    return kTPDaemonExitSuccess;
}
