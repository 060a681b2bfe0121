// Ends the process on a programming error detected inside System/ (which sits
// below the log front end and therefore cannot use its assertion). Writes one
// line to stderr and aborts.
//
// Thread rule: any thread.
#pragma once

[[noreturn]] void TPFatalError(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define TP_SYSTEM_CHECK(cond, ...)                                   \
    do {                                                             \
        if (__builtin_expect(!(cond), 0))                            \
            TPFatalError(__FILE__, __LINE__, __VA_ARGS__);           \
    } while (0)
