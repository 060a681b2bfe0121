/*
 * Formats the message into a fixed buffer, writes it to stderr with its source position and
 * aborts; text past 511 characters is cut off.
 */
#include "System/Base/TPFatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void TPFatalError(const char* file, int line, const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "Terrapos fatal error: %s (%s, %d)\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}
