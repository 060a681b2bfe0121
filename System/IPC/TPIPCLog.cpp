/*
 * Formats printf-style records into one process-wide log, created on first use and never deleted.
 */
#include "System/IPC/TPIPCLog.h"

#include <cstdarg>

void TPIPCLogWrite(TPSystemLogType type, const char* format, ...) {
    static const TPSystemLog* log = new TPSystemLog("com.orvane.Terrapos", "IPC");
    va_list args;
    va_start(args, format);
    log->writeFormatV(type, format, args);
    va_end(args);
}
