/*
 * Checks redaction by comparing whole messages, because an argument skipped wrongly for a private
 * value would also spoil the ones after it.
 */
#include "Shared/Logging/TPLogRedact.h"

#include <gtest/gtest.h>

namespace {

// Turns a false result into the text "<dropped>", so a refused format is compared like any other
// output.
std::string redact(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out;
    bool ok = TPLogFormatRedactedV(format, args, out);
    va_end(args);
    return ok ? out : "<dropped>";
}

TEST(TPLogRedactTest, PrivateValuesAreReplacedAndOthersFormatted) {
    EXPECT_EQ(redact("{\"msg\":\"fix\", \"lat\":\"%{private}f\", \"n\":\"%{public}d\"}", 59.9, 3),
              "{\"msg\":\"fix\", \"lat\":\"<private>\", \"n\":\"3\"}");
    EXPECT_EQ(redact("%{private}s and %s", "secret", "open"), "<private> and open");
    // The hidden -5 must still be consumed, or 7 and 9 would be read from the wrong arguments.
    EXPECT_EQ(redact("%{private}lld %llu %ld", -5LL, 7ULL, 9L), "<private> 7 9");
    // Each star takes an int of its own first: 3 pads 4 to "  4", and 2 cuts "abcdef" to "ab".
    EXPECT_EQ(redact("%5.2f|%-4d|%*d|%.*s", 1.5, 7, 3, 4, 2, "abcdef"), " 1.50|7   |  4|ab");
    EXPECT_EQ(redact("%{private}.*P tail", 4, "data"), "<private> tail");
    EXPECT_EQ(redact("%{public}@", nullptr), redact("%p", nullptr));
    EXPECT_EQ(redact("100%% %{private}Lf", 1.0L), "100% <private>");
}

TEST(TPLogRedactTest, UnsafeFormatsAreDropped) {
    int sink = 0;
    EXPECT_EQ(redact("count%n", &sink), "<dropped>");
    EXPECT_EQ(redact("broken %{private", 1), "<dropped>");
    EXPECT_EQ(redact("bad %y", 1), "<dropped>");
    EXPECT_TRUE(TPLogFormatHasPrivate("a %{private}d"));
    EXPECT_FALSE(TPLogFormatHasPrivate("a %{public}d"));
}

}  // namespace
