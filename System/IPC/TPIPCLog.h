// The IPC and notification layers' log: subsystem "com.orvane.Terrapos",
// category "IPC". Any thread.
#pragma once

#include "System/Log/TPSystemLog.h"

void TPIPCLogWrite(TPSystemLogType type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The caller's file and line go with the record.
#define TPIPCLog(...)                     \
    do {                                 \
        TP_SYSTEM_LOG_SITE_SCOPE();      \
        TPIPCLogWrite(__VA_ARGS__);       \
    } while (0)
