// The IPC and notification layers' log: subsystem "com.orvane.Terrapos",
// category "IPC". Any thread.
#pragma once

#include "System/Log/TPSystemLog.h"

void TPIPCLog(TPSystemLogType type, const char* format, ...) __attribute__((format(printf, 2, 3)));
