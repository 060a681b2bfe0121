#include "System/Port/TPPortLog.h"

#include <cstdarg>
#include <cstdio>

void TPPortLog(TPSystemLogType type, const char* format, ...) {
    static const TPSystemLog* log = new TPSystemLog("com.orvane.Terrapos", "Port");
    if (!log->isEnabled(type)) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log->write(type, text);
}
