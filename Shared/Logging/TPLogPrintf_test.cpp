/*
 * Uses the C library as the reference: accepted formats are run through both vsnprintf and the
 * fast formatter, and text and length must agree. The remaining tests go through a thin variadic
 * wrapper and check that unsupported formats, special values and texts too long for the buffer
 * return -1. A conversion added to the formatter belongs in the comparison test and has to leave
 * the declined list.
 */
#include "Shared/Logging/TPLogPrintf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Formats with both the fast formatter and vsnprintf; returns whether the
// fast one accepted the format, and fails the test when the texts differ.
bool sameAsPrintf(const char* format, ...) {
    char expected[512];
    char actual[512];
    va_list args, copy;
    va_start(args, format);
    // Each formatter walks the arguments to their end, so the second one needs its own copy, taken
    // before vsnprintf uses the first.
    va_copy(copy, args);
    vsnprintf(expected, sizeof expected, format, args);
    int n = TPLogFastFormat(actual, sizeof actual, format, copy);
    va_end(copy);
    va_end(args);
    // Declining is reported through the result rather than as a mismatch, so the EXPECT_TRUE at
    // the call site fails.
    if (n < 0) return false;
    EXPECT_STREQ(actual, expected) << "format " << format;
    EXPECT_EQ(static_cast<size_t>(n), std::string(expected).size());
    return true;
}

int fast(char* out, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = TPLogFastFormat(out, capacity, format, args);
    va_end(args);
    return n;
}

TEST(TPLogFastFormat, MatchesPrintfOnItsSubset) {
    EXPECT_TRUE(sameAsPrintf("plain text\n"));
    EXPECT_TRUE(sameAsPrintf("%d %i %d %d", 0, -1, INT_MAX, INT_MIN));
    EXPECT_TRUE(sameAsPrintf("%ld %lld %zu %lu", LONG_MIN, LLONG_MAX, static_cast<size_t>(42), ULONG_MAX));
    EXPECT_TRUE(sameAsPrintf("%u %x %X %lx", 4000000000u, 0xbeefu, 0xbeefu, 0x1234abcdUL));
    // The third to fifth fields are "00042", "-0042" and "42   ": zeros go behind the sign, and
    // '-' overrides '0'.
    EXPECT_TRUE(sameAsPrintf("[%5d|%-5d|%05d|%05d|%-05d]", 42, 42, 42, -42, 42));
    EXPECT_TRUE(sameAsPrintf("[%8x|%08X]", 0xabu, 0xabu));
    EXPECT_TRUE(sameAsPrintf("[%s|%8s|%-8s|%.2s|%8.2s]", "abc", "abc", "abc", "abc", "abc"));
    EXPECT_TRUE(sameAsPrintf("[%c|%3c|%-3c]", 'x', 'y', 'z'));
    EXPECT_TRUE(sameAsPrintf("[%p|%20p|%-20p]", (void*)0x1234, (void*)0xdeadbeef, (void*)0x10));
    EXPECT_TRUE(sameAsPrintf("100%% sure %d%%", 5));
    // Doubles: rounding, precision, width, sign, huge and tiny values.
    const double values[] = {0.0, -0.0, 1.0, -1.5, 0.5, 2.5, 0.125, 1e-7, 48.858222, 2.2945, 65.05,
                             789012345.678901, -123456.7890125, 0.0005, 0.0015, 9.9999995};
    // 0.5, 2.5 and 0.125 are exact in binary, so some precisions hit true ties: "%.0f" of 2.5
    // gives "2", rounding to even. -0.0 checks that the sign survives.
    for (double v : values) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(sameAsPrintf("%f|%.0f|%.1f|%.3f|%.6f|%.10f|%12.3f|%-12.3f|%012.3f|%08.3f|%lf", v, v, v, v,
                                 v, v, v, v, v, v, v));
    }
    EXPECT_TRUE(sameAsPrintf("%f", 1e300));  // 301 digits before the point
    EXPECT_TRUE(sameAsPrintf("%.2f", -1.7976931348623157e308 / 1e10));
}

TEST(TPLogFastFormat, DeclinesWhatItDoesNotHandle) {
    const char* declined[] = {"%+d", "% d", "%#x", "%*d", "%.*s", "%e", "%g", "%a", "%hd", "%hhd", "%Lf",
                              "%.3d", "%n", "%{public}s", "%@", "%q", "%"};
    // These formats are rejected before an argument is fetched, so the same three ints can be
    // passed whatever type the conversion names.
    for (const char* format : declined) {
        SCOPED_TRACE(format);
        char out[64];
        EXPECT_EQ(fast(out, sizeof out, format, 1, 2, 3), -1);
    }
    char out[64];
    // The casts matter: a variadic call passes the argument as written, and "%s" and "%p" fetch a
    // pointer.
    EXPECT_EQ(fast(out, sizeof out, "%s", static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(fast(out, sizeof out, "%p", static_cast<void*>(nullptr)), -1);
    EXPECT_EQ(fast(out, sizeof out, "%f", HUGE_VAL), -1);
}

TEST(TPLogFastFormat, DeclinesTextsThatDoNotFit) {
    char out[8];
    EXPECT_EQ(fast(out, 8, "1234567"), 7);
    EXPECT_STREQ(out, "1234567");
    EXPECT_EQ(fast(out, 8, "12345678"), -1);
    EXPECT_EQ(fast(out, 8, "%s", "12345678"), -1);
    // The seven padding spaces fill the usable bytes, and the digit then finds no room.
    EXPECT_EQ(fast(out, 8, "%8d", 1), -1);
}

}  // namespace
