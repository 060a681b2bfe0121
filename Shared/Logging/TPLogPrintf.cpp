/*
 * Formats a subset of printf in one pass: literal runs are copied up to the next '%', then flags,
 * width, precision and length are parsed in printf's order and the conversion fetches its
 * argument. Numbers are first written to a local buffer by std::to_chars, and converted values go
 * through one padding helper into a bounded writer. A construct outside the subset, or a failed
 * write, ends the call at once with -1. The terminator is written only on success, so after -1 the
 * output holds unfinished text and must not be read as a string.
 */
#include "Shared/Logging/TPLogPrintf.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Bounded output cursor. `pos_` does not pass `end_`, so finish() has room for the NUL; a write
// that does not fit changes nothing and returns false. Capacity must be at least 1, which the
// caller checks before constructing it.
class Writer {
public:
    Writer(char* out, size_t capacity) : out_(out), end_(out + (capacity ? capacity - 1 : 0)), pos_(out) {}
    bool put(const char* text, size_t n) {
        if (static_cast<size_t>(end_ - pos_) < n) return false;
        std::memcpy(pos_, text, n);
        pos_ += n;
        return true;
    }
    bool fill(char c, size_t n) {
        if (static_cast<size_t>(end_ - pos_) < n) return false;
        std::memset(pos_, c, n);
        pos_ += n;
        return true;
    }
    int finish() {
        *pos_ = '\0';
        return static_cast<int>(pos_ - out_);
    }

private:
    char* out_;
    char* end_;  // last byte, kept for the NUL
    char* pos_;
};

// Pads `body` (with an optional sign/prefix of `prefixLength` characters at
// its start) to `width`: spaces before, spaces after with '-', zeros after
// the prefix with '0' (numbers only).
bool emitPadded(Writer& w, const char* body, size_t length, size_t prefixLength, int width, bool left, bool zero) {
    // For "%05d" of -42 the length is 3 and the pad 2: "-" goes out first, then "00", then "42",
    // giving "-0042". A width no greater than the length adds nothing, and the body is not cut to
    // fit it.
    size_t pad = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    if (left) return w.put(body, length) && w.fill(' ', pad);
    if (zero) return w.put(body, prefixLength) && w.fill('0', pad) && w.put(body + prefixLength, length - prefixLength);
    return w.fill(' ', pad) && w.put(body, length);
}

}  // namespace

int TPLogFastFormat(char* out, size_t capacity, const char* format, va_list args) {
    if (!out || capacity == 0 || !format) return -1;
    Writer w(out, capacity);
    const char* p = format;
    while (*p) {
        const char* percent = std::strchr(p, '%');
        if (!percent) {
            if (!w.put(p, std::strlen(p))) return -1;
            break;
        }
        if (!w.put(p, static_cast<size_t>(percent - p))) return -1;
        p = percent + 1;
        if (*p == '%') {
            if (!w.put("%", 1)) return -1;
            ++p;
            continue;
        }

        bool left = false, zero = false;
        // Flags may come in any order and repeat, so the loop runs until the first character that
        // is not one. A '0' here is a flag; after a nonzero width digit it belongs to the width.
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else if (*p == '+' || *p == ' ' || *p == '#' || *p == '\'' || *p == 'I') return -1;
            else break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + (*p++ - '0');
            // Checked after each digit, so the value before the next multiplication is at most
            // 4096 and the int cannot overflow.
            if (width > 4096) return -1;
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*' || *p == '-') return -1;
            // A '.' without digits means precision 0, as in printf; -1 stands for no precision
            // given, and the conversions below tell the two apart.
            precision = 0;
            while (*p >= '0' && *p <= '9') {
                precision = precision * 10 + (*p++ - '0');
                if (precision > 4096) return -1;
            }
        }
        if (*p == '*') return -1;
        enum { kInt, kLong, kLongLong, kSize } length = kInt;
        if (*p == 'l') {
            ++p;
            length = kLong;
            if (*p == 'l') {
                ++p;
                length = kLongLong;
            }
        } else if (*p == 'z') {
            ++p;
            length = kSize;
        }
        // printf ignores '0' when '-' is present. Clearing it here also lets "%-05s" pass the
        // checks below that decline zero padding for text.
        if (left) zero = false;

        char buffer[512];
        // At the end of the text this reads the terminator, which falls to the default case and
        // returns before `p`, now one past it, is used again.
        const char conversion = *p++;
        switch (conversion) {
            case 'd':
            case 'i': {
                if (precision >= 0) return -1;
                // Only the chosen branch runs, so one argument is consumed, with the type the
                // length names. A wrong type here would misread this value and could shift the
                // ones after it.
                long long v = length == kInt ? va_arg(args, int)
                              : length == kLong ? va_arg(args, long)
                              : length == kLongLong ? va_arg(args, long long)
                                                    : static_cast<long long>(va_arg(args, ssize_t));
                auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
                size_t n = static_cast<size_t>(r.ptr - buffer);
                if (!emitPadded(w, buffer, n, v < 0 ? 1 : 0, width, left, zero)) return -1;
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                if (precision >= 0) return -1;
                unsigned long long v = length == kInt ? va_arg(args, unsigned)
                                       : length == kLong ? va_arg(args, unsigned long)
                                       : length == kLongLong ? va_arg(args, unsigned long long)
                                                             : va_arg(args, size_t);
                auto r = std::to_chars(buffer, buffer + sizeof buffer, v, conversion == 'u' ? 10 : 16);
                size_t n = static_cast<size_t>(r.ptr - buffer);
                // to_chars writes hex digits in lower case; 'a' to 'f' lie 32 above 'A' to 'F' in
                // ASCII, so 0xbeef becomes "BEEF".
                if (conversion == 'X')
                    for (size_t i = 0; i < n; ++i)
                        if (buffer[i] >= 'a' && buffer[i] <= 'f') buffer[i] = static_cast<char>(buffer[i] - 32);
                if (!emitPadded(w, buffer, n, 0, width, left, zero)) return -1;
                break;
            }
            case 'c': {
                if (length != kInt || precision >= 0 || zero) return -1;
                // A char passed through "..." arrives promoted to int, so it has to be fetched as
                // int.
                char c = static_cast<char>(va_arg(args, int));
                if (!emitPadded(w, &c, 1, 0, width, left, false)) return -1;
                break;
            }
            case 's': {
                if (length != kInt || zero) return -1;
                const char* s = va_arg(args, const char*);
                if (!s) return -1;  // the C library's "(null)" rules
                // With a precision at most that many bytes are read, so the string then needs no
                // terminator within them.
                size_t n = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : std::strlen(s);
                if (!emitPadded(w, s, n, 0, width, left, false)) return -1;
                break;
            }
            case 'p': {
                if (length != kInt || precision >= 0 || zero) return -1;
                void* v = va_arg(args, void*);
                if (!v) return -1;  // "(nil)"
                buffer[0] = '0';
                buffer[1] = 'x';
                auto r = std::to_chars(buffer + 2, buffer + sizeof buffer, reinterpret_cast<uintptr_t>(v), 16);
                if (!emitPadded(w, buffer, static_cast<size_t>(r.ptr - buffer), 0, width, left, false)) return -1;
                break;
            }
            case 'f':
            case 'F': {
                if (length != kInt && length != kLong) return -1;  // 'l' has no effect on f
                double v = va_arg(args, double);
                // Infinities and NaN are left to the fallback, which spells them as text.
                if (!std::isfinite(v)) return -1;
                auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed,
                                       precision < 0 ? 6 : precision);
                // The largest double has 309 digits before the point, so the default six decimals
                // fit the buffer; a large precision may not, and to_chars then reports an error
                // instead of cutting the digits.
                if (r.ec != std::errc()) return -1;
                size_t n = static_cast<size_t>(r.ptr - buffer);
                // signbit rather than v < 0, because -0.0 prints a '-' too: with "%08.3f" it must
                // give "-000.000", not zeros in front of the sign.
                if (!emitPadded(w, buffer, n, std::signbit(v) ? 1 : 0, width, left, zero)) return -1;
                break;
            }
            default:
                return -1;
        }
    }
    return w.finish();
}
