// A fast formatter for the printf conversions log sites use most, with
// exactly printf's output: %d %i %u %x %X %c %s %p %f %F %% with the flags
// '-' and '0', a decimal width, a decimal precision (not for integers) and
// the lengths l, ll, z. It exists because the C library formats doubles
// slowly (the shortest-exact conversion of std::to_chars gives the same
// digits much faster). Anything else, and any text that does not fit, is
// declined and the caller falls back to vsnprintf.
//
// Thread rule: pure function, any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into out[0..capacity) with a terminating NUL and returns the length,
// or -1 when the format is outside the subset or the text needs `capacity`
// bytes or more. `args` is consumed either way; pass a copy.
int TPLogFastFormat(char* out, size_t capacity, const char* format, va_list args);
