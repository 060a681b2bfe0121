/*
 * Scans a printf format from '%' to '%' and turns annotated sites into plain printf text. The shim
 * edits a bounded copy in place, which works because its rewrites keep the length, save for the
 * one-character escape of a broken annotation. The system form builds a new string, but only after
 * a first scan has found something to change. The scans step over "%%" as a pair, so its second
 * '%' is not taken for the start of a conversion.
 */
#include "Shared/Logging/TPLogFormat.h"

#include <cstring>

namespace {
// Rewrites the conversion that starts right after the '%' at `p`; returns the
// number of characters of the conversion it has handled (0: leave as is).
size_t rewriteConversion(char* p) {
    if (p[0] == '@') {
        p[0] = 'p';
        return 1;
    }
    // The replacement is as long as the original, so the text behind it stays in place. The &&
    // chain stops at the terminator, so a short tail is not read past.
    if (p[0] == '.' && p[1] == '*' && p[2] == 'P') {
        p[0] = 'd';
        p[1] = '%';
        p[2] = 'p';
        return 3;
    }
    return 0;
}
}  // namespace

bool TPLogFormatHasAnnotation(const char* format) {
    if (!format) return false;
    for (const char* p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        if (p[1] == '{') return true;
        ++p;
    }
    return false;
}

bool TPLogShimFormat(const char* format, char (&out)[kTPLogShimBufferSize]) {
    // A null format counts as empty: `out` becomes "" and the result is true.
    size_t length = format ? strnlen(format, kTPLogShimMaxFormat) : 0;
    if (length) std::memcpy(out, format, length);
    out[length] = '\0';

    for (size_t i = 0; i < length;) {
        if (out[i] != '%') {
            ++i;
            continue;
        }
        if (out[i + 1] == '%') {
            i += 2;
            continue;
        }
        if (out[i + 1] == '{') {
            char* close = std::strchr(out + i + 2, '}');
            if (!close) {
                // Keep "%{" as literal text: double the '%' (the buffer has
                // room for exactly this one extra character).
                std::memmove(out + i + 1, out + i, length - i + 1);
                return false;
            }
            // For "%{public}s" at i = 0 the brace is at 8: "{public}" moves to 0..7, '%' lands at
            // 8, and rewriting goes on with the 's' at 9.
            size_t closeIndex = static_cast<size_t>(close - out);
            // "%{...}" becomes "{...}%": the group moves one place left.
            std::memmove(out + i, out + i + 1, closeIndex - i);
            out[closeIndex] = '%';
            i = closeIndex;
        }
        i += 1 + rewriteConversion(out + i + 1);
    }
    return true;
}

const char* TPLogSystemFormat(const char* format, std::string& storage) {
    if (!format) return "";
    // Fast path: nothing to rewrite.
    bool needed = false;
    for (const char* p = std::strchr(format, '%'); p && !needed; p = std::strchr(p, '%')) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        needed = p[1] == '{' || p[1] == '@' || (p[1] == '.' && p[2] == '*' && p[3] == 'P');
        ++p;
    }
    // The result may alias either argument: it is valid while `format` lives or, once rewritten,
    // until `storage` changes.
    if (!needed) return format;

    storage.clear();
    storage.reserve(std::strlen(format) + 4);
    for (const char* p = format; *p;) {
        if (*p != '%') {
            storage.push_back(*p++);
            continue;
        }
        if (p[1] == '%') {
            storage.append("%%");
            p += 2;
            continue;
        }
        ++p;
        storage.push_back('%');
        if (*p == '{') {
            const char* close = std::strchr(p + 1, '}');
            if (!close) {
                // Broken annotation: literal "%{", the rest unchanged.
                storage.append("%").append(p);
                return storage.c_str();
            }
            p = close + 1;
        }
        if (p[0] == '@') {
            storage.push_back('p');
            ++p;
        } else if (p[0] == '.' && p[1] == '*' && p[2] == 'P') {
            storage.append("d%p");
            p += 3;
        }
    }
    return storage.c_str();
}
