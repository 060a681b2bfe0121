/*
 * Formats a log line while replacing the values of "%{private...}" conversions with "<private>".
 * The two small helpers answer whether a format has such a conversion and whether the process
 * hides them; the formatter consults neither, so the choice to call it lies with its caller. It
 * splits the format into single conversions, fetches each argument itself and hands the visible
 * ones to snprintf one at a time. Hidden arguments are fetched as well, because the ones behind
 * them are reached only by stepping over them.
 */
#include "Shared/Logging/TPLogRedact.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

bool TPLogFormatHasPrivate(const char* format) {
    return format && std::strstr(format, "%{private") != nullptr;
}

bool TPLogRedactsPrivateValues() {
    // The environment is read once, on the first call, and the answer holds for the life of the
    // process. Initialisation of a local static is thread-safe. Only the exact text "1" shows
    // private values; an unset variable or another value such as "true" keeps them hidden.
    static const bool redacts = [] {
        const char* setting = std::getenv("TERRAPOS_LOG_PRIVATE");
        return !(setting && std::strcmp(setting, "1") == 0);
    }();
    return redacts;
}

namespace {
// Appends one value through snprintf. `spec` must hold exactly one conversion, and T must be the
// type it expects, since the compiler cannot check a format built at run time.
template <class T>
void appendFormatted(std::string& out, const std::string& spec, T value) {
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
    if (n < 0) return;
    // snprintf returns the full length without the NUL: 127 still fits the buffer, while 128 was
    // cut and is formatted again into a string of 129 bytes, whose NUL is then left off.
    if (static_cast<size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}
}  // namespace

bool TPLogFormatRedactedV(const char* format, va_list args, std::string& out) {
    out.clear();
    if (!format) return false;
    va_list ap;
    // Works on a copy, so the caller's `args` stay where they were. From here on, failures leave
    // the loop through `ok` instead of returning, so that va_end below is reached.
    va_copy(ap, args);
    bool ok = true;
    const char* p = format;
    while (*p && ok) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        bool isPrivate = false;
        if (*p == '{') {
            const char* close = std::strchr(p, '}');
            if (!close) {
                ok = false;
                break;
            }
            // Tests only the start of the annotation, so text after the word, as in "%{private,
            // x}", still hides the value.
            isPrivate = std::strncmp(p + 1, "private", 7) == 0;
            p = close + 1;
        }
        // Flags, width, precision: '*' takes an int argument, which is
        // written into the conversion text as a number.
        std::string spec = "%";
        while (*p && std::strchr("-+ #0'", *p)) spec += *p++;
        if (*p == '*') {
            // A negative width works too: -5 turns "%*d" into "%-5d", which is how printf defines
            // it.
            spec += std::to_string(va_arg(ap, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec += *p++;
        }
        // The number is held back from `spec` until the conversion is known: for 'P' it is a data
        // length to print, for the others a precision.
        bool starPrecision = false;
        int precisionValue = 0;
        if (*p == '.') {
            spec += *p++;
            if (*p == '*') {
                starPrecision = true;
                precisionValue = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') spec += *p++;
            }
        }
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p)) length += *p++;
        char conversion = *p ? *p++ : '\0';
        if (conversion == 'P' && starPrecision) {
            // "%.*P": a length and a pointer.
            const void* pointer = va_arg(ap, const void*);
            // The length is hidden together with the pointer. Both arguments are already consumed
            // at this point.
            if (isPrivate) {
                out += "<private>";
            } else {
                appendFormatted(out, "%d", precisionValue);
                appendFormatted(out, "%p", pointer);
            }
            continue;
        }
        if (starPrecision) spec += std::to_string(precisionValue);
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c': {
                // Values are fetched as signed and cast back for u, x, X and o, so the type given
                // to snprintf matches the conversion.
                const bool isSigned = conversion == 'd' || conversion == 'i' || conversion == 'c';
                std::string s = spec + length + conversion;
                if (length == "l" || length == "z" || length == "t") {
                    long v = va_arg(ap, long);
                    if (!isPrivate) isSigned ? appendFormatted(out, s, v) : appendFormatted(out, s, static_cast<unsigned long>(v));
                } else if (length == "ll" || length == "q" || length == "j") {
                    long long v = va_arg(ap, long long);
                    // 'q' is an older spelling of "ll", so the text for snprintf uses the standard
                    // one.
                    if (length == "q") s = spec + "ll" + conversion;
                    if (!isPrivate)
                        isSigned ? appendFormatted(out, s, v) : appendFormatted(out, s, static_cast<unsigned long long>(v));
                } else if (length.empty() || length == "h" || length == "hh") {
                    // char and short arrive promoted to int. The "h" or "hh" stays in the
                    // conversion text, so snprintf does the narrowing.
                    int v = va_arg(ap, int);
                    if (!isPrivate) isSigned ? appendFormatted(out, s, v) : appendFormatted(out, s, static_cast<unsigned>(v));
                } else {
                    ok = false;
                    break;
                }
                // Reached only after the argument was consumed: "%{private}d %d" with 7 and 9
                // gives "<private> 9". An unknown length leaves the switch before this line.
                if (isPrivate) out += "<private>";
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // long double has its own size and passing rules, so it must be fetched as such;
                // 'l' changes nothing for these conversions.
                if (length == "L") {
                    long double v = va_arg(ap, long double);
                    if (!isPrivate) appendFormatted(out, spec + "L" + conversion, v);
                } else if (length.empty() || length == "l") {
                    double v = va_arg(ap, double);
                    if (!isPrivate) appendFormatted(out, spec + conversion, v);
                } else {
                    ok = false;
                    break;
                }
                if (isPrivate) out += "<private>";
                break;
            case 's': {
                if (!length.empty()) {
                    ok = false;
                    break;
                }
                const char* v = va_arg(ap, const char*);
                if (isPrivate)
                    out += "<private>";
                else
                    appendFormatted(out, spec + "s", v ? v : "(null)");
                break;
            }
            case 'p':
            case '@': {
                // '@' shares this path and prints the object's address; the object itself is not
                // read.
                const void* v = va_arg(ap, const void*);
                if (isPrivate)
                    out += "<private>";
                else
                    appendFormatted(out, spec + "p", v);
                break;
            }
            default:  // "%n", an unknown conversion, or the end of the text
                // The argument's type is unknown here, so later ones can no longer be located and
                // formatting stops. `out` keeps the text produced so far, and the result is false.
                ok = false;
                break;
        }
    }
    va_end(ap);
    return ok;
}
