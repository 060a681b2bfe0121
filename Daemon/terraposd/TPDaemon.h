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

struct TPDaemonOptions {
    bool foreground = false;  // log on stderr
    bool verbose = false;     // record info and debug messages too
    bool help = false;
    std::string runtimeDirectory;  // sets the service directories
    std::string stateDirectory;    // preferences and logs
    std::string registrationServiceName;
    std::string controlServiceName;
    TPDaemonConfig location;  // the location source and authorizations (TPDaemonConfig.h)
};

// Parses the arguments (without argv[0]). False with `error` (one line) on a
// bad one; `configProblem` (optional) is set when the configuration file is
// at fault rather than the command line.
bool TPDaemonParseOptions(const std::vector<std::string>& args, TPDaemonOptions& options, std::string& error,
                          bool* configProblem = nullptr);

// Exit statuses of a start that fails before the daemon runs.
inline constexpr int kTPDaemonExitUsage = 2;    // a malformed command line
inline constexpr int kTPDaemonExitConfig = 78;  // a faulty configuration file (EX_CONFIG of sysexits.h)
const char* TPDaemonUsage();

class TPDaemon {
public:
    explicit TPDaemon(TPDaemonOptions options);
    ~TPDaemon();
    TPDaemon(const TPDaemon&) = delete;
    TPDaemon& operator=(const TPDaemon&) = delete;

    // Starts the services and runs until a signal or a shutdown request.
    // The process exit status: 0 after a clean shutdown, 1 when a service
    // could not be started.
    int run();
    void requestShutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
