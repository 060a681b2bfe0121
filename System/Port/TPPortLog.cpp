/*
 * Forwards printf-style lines to one lazily made log.
 */
#include "System/Port/TPPortLog.h"

#include <cstdarg>

void TPPortLogWrite(TPSystemLogType type, const char* format, ...) {
    // Never deleted, so calls during process exit still find it.
    static const TPSystemLog* log = new TPSystemLog("com.orvane.Terrapos", "Port");
    va_list args;
    va_start(args, format);
    log->writeFormatV(type, format, args);
    va_end(args);
}
