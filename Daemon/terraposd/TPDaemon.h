// terraposd as a whole: its command line, its services, and its run loop
// (the main thread waits on a signalfd for SIGTERM/SIGINT and on an eventfd
// for a shutdown asked through the control service).
//
// Thread rule: run() on the main thread, once; requestShutdown() from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Daemon/terraposd/TPDaemonConfig.h"

// Which instance a daemon is. The system instance serves privileged services
// in $TERRAPOS_SYSTEM_RUNTIME_DIR (default /run/terrapos); a per-user
// instance serves everything in $XDG_RUNTIME_DIR/terrapos. Without --system
// or --user, root runs the system instance and anyone else a per-user one.
// --runtime-dir overrides both directories (DIR/system, DIR/user).
enum class TPDaemonInstance { Automatic, System, User };

struct TPDaemonOptions {
    bool foreground = false;  // log on stderr (unless started by systemd, which gets the journal)
    bool verbose = false;     // record info and debug messages too
    bool help = false;
    TPDaemonInstance instance = TPDaemonInstance::Automatic;
    std::string runtimeDirectory;  // sets the service directories
    std::string stateDirectory;    // preferences and logs
    std::string registrationServiceName;
    std::string controlServiceName;
    TPDaemonConfig location;  // the location source and authorizations (TPDaemonConfig.h)
};

// Parses the arguments (without argv[0]). False with `errorOut` (one line) on a
// bad one; `configProblem` (optional) is set when the configuration file is
// at fault rather than the command line.
bool TPDaemonParseOptions(const std::vector<std::string>& args, TPDaemonOptions& options, std::string* errorOut,
                          bool* configProblem = nullptr);

// The process exit statuses. The service unit restarts the daemon after an
// environment error or a failure, never after a usage or configuration
// error, which a restart cannot mend.
inline constexpr int kTPDaemonExitSuccess = 0;
inline constexpr int kTPDaemonExitFailure = 1;       // a service failed after start-up
inline constexpr int kTPDaemonExitUsage = 2;         // a malformed command line
inline constexpr int kTPDaemonExitEnvironment = 73;  // a directory, socket or state file cannot be made
                                                     // or used (EX_CANTCREAT of sysexits.h)
inline constexpr int kTPDaemonExitConfig = 78;       // a faulty configuration file (EX_CONFIG of sysexits.h)
const char* TPDaemonUsage();

class TPDaemon {
public:
    explicit TPDaemon(TPDaemonOptions options);
    ~TPDaemon();
    TPDaemon(const TPDaemon&) = delete;
    TPDaemon& operator=(const TPDaemon&) = delete;

    // Starts the services and runs until a signal or a shutdown request.
    // The process exit status: 0 after a clean shutdown, otherwise one of
    // the kTPDaemonExit statuses; every start-up failure is one log line.
    int run();
    void requestShutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
