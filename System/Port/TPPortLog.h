// The port transport's lines in the system log (subsystem
// "com.orvane.Terrapos", category "Port"). Any thread.
#pragma once

#include "System/Log/TPSystemLog.h"

void TPPortLogWrite(TPSystemLogType type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The caller's file and line go with the record.
#define TPPortLog(...)                     \
    do {                                 \
        TP_SYSTEM_LOG_SITE_SCOPE();      \
        TPPortLogWrite(__VA_ARGS__);       \
    } while (0)
