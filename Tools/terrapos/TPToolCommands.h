// The subcommands of `terrapos`, each driving the library as an application
// would: the C client for locations and regions (callbacks on the main run
// loop), the geocoder (completions on the main run loop), the system
// functions (blocking RPCs) and the simulation manager.
//
// Thread rule: TPToolRun on the main thread, once per process.
#pragma once

#include "Tools/terrapos/TPToolArguments.h"

// Exit statuses.
inline constexpr int kTPToolExitSuccess = 0;
inline constexpr int kTPToolExitFailure = 1;
inline constexpr int kTPToolExitUsage = 2;

// Runs a parsed invocation (not --help or --version); the exit status.
int TPToolRun(const TPToolInvocation& invocation);
