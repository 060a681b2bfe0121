// The subcommands of `terrapos`, each driving the library as an application
// would: the C client for locations and regions (callbacks on the main run
// loop), the geocoder (completions on the main run loop), the system
// functions (blocking RPCs) and the simulation manager.
//
// Thread rule: TPToolRun on the main thread, once per process; the commands
// from it.
#pragma once

#include "Tools/terrapos/TPToolArguments.h"

// Exit statuses.
inline constexpr int kTPToolExitSuccess = 0;      // also when the reader of stdout went away
inline constexpr int kTPToolExitFailure = 1;      // no result (time-out, stale fix, nothing found)
inline constexpr int kTPToolExitUsage = 2;
inline constexpr int kTPToolExitNoDaemon = 3;     // terraposd cannot be reached, or was lost and stayed away
inline constexpr int kTPToolExitNotPermitted = 4; // not permitted or not authorized
inline constexpr int kTPToolExitRefused = 5;      // terraposd (or the library) refused the request's input
inline constexpr int kTPToolExitInterrupted = 130;  // SIGINT/SIGTERM before a one-shot result

// Runs a parsed invocation (not --help or --version); the exit status.
int TPToolRun(const TPToolInvocation& invocation);

class TPToolOutput;

namespace tp_tool {
// The commands TPToolRun dispatches to, one file per group; each writes its
// answer to `out` and returns the exit status.
int runLocate(const TPToolInvocation& inv, const TPToolOutput& out);  // TPToolLocationCommands.cpp
int runMonitor(const TPToolInvocation& inv, const TPToolOutput& out);
int runGeocode(const TPToolInvocation& inv, const TPToolOutput& out);  // TPToolGeocodeCommands.cpp
int runReverse(const TPToolInvocation& inv, const TPToolOutput& out);
int runSimulate(const TPToolInvocation& inv, const TPToolOutput& out);  // TPToolSimulateCommands.cpp
int runStatus(const TPToolInvocation& inv, const TPToolOutput& out);  // TPToolSystemCommands.cpp
int runAuthorize(const TPToolInvocation& inv, const TPToolOutput& out);
int runTimeZone(const TPToolInvocation& inv, const TPToolOutput& out);
int runPing(const TPToolInvocation& inv, const TPToolOutput& out);
}  // namespace tp_tool
