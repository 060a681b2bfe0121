/*
 * Checks the ring through its public calls: bytes go in through the stream, then come out through
 * dumpTo or copyContents and are compared with the newest bytes that fit. Capacities of 4 and 8
 * make short texts wrap. The tests also cover reuse after a dump or a close, a zero byte in the
 * data and a capacity of 0.
 */
#include "Shared/Logging/TPCircularLogBuffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::string dumpToString(TPCircularLogBuffer& buffer, int32_t* held = nullptr) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream brings text and size up to date on a flush or close, so the string is built
    // only after fclose; the memory comes from malloc and is freed here.
    FILE* out = open_memstream(&text, &size);
    int32_t n = buffer.dumpTo(out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    if (held) *held = n;
    return result;
}

TEST(TPCircularLogBuffer, HoldsTheNewestBytesAndDumpsOldestFirst) {
    struct Case {
        const char* written;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"abcdefgh", "abcdefgh"},          // exactly full
        {"abcdefghijkl", "efghijkl"},      // wrapped once
        {"0123456789abcdefghijk", "defghijk"},  // wrapped more than once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        TPCircularLogBuffer buffer(8);
        FILE* stream = buffer.stream();
        ASSERT_NE(stream, nullptr);
        std::fputs(c.written, stream);
        std::unique_ptr<char[]> copy;
        int32_t copied = buffer.copyContents(copy);
        // The copy has no terminator and is null when nothing is held, so the string is built from
        // the returned length.
        EXPECT_EQ(std::string(copy.get() ? copy.get() : "", static_cast<size_t>(copied)), c.expected);
        int32_t held = -1;
        EXPECT_EQ(dumpToString(buffer, &held), c.expected);
        EXPECT_EQ(held, static_cast<int32_t>(std::strlen(c.expected)));
        // dumpTo empties the buffer.
        EXPECT_EQ(dumpToString(buffer), "");
        EXPECT_EQ(buffer.copyContents(copy), 0);
        EXPECT_EQ(copy, nullptr);
    }
}

TEST(TPCircularLogBuffer, WritesAfterADumpStartAgainAndCloseFreesTheStorage) {
    TPCircularLogBuffer buffer(4);
    EXPECT_EQ(buffer.capacity(), 4);
    EXPECT_EQ(dumpToString(buffer), "");  // no storage yet
    FILE* stream = buffer.stream();
    EXPECT_EQ(buffer.stream(), stream);  // one stream
    // The first four bytes fill the ring, then 12 replaces wx, so the oldest byte held is y.
    std::fputs("wxyz12", stream);
    EXPECT_EQ(dumpToString(buffer), "yz12");
    std::fputs("ab", stream);
    EXPECT_EQ(dumpToString(buffer), "ab");
    EXPECT_TRUE(buffer.close());
    EXPECT_FALSE(buffer.close());
    // A new stream after close starts empty.
    std::fputs("q", buffer.stream());
    EXPECT_EQ(dumpToString(buffer), "q");
}

TEST(TPCircularLogBuffer, AZeroByteEndsAPartOfTheDump) {
    TPCircularLogBuffer buffer(8);
    FILE* stream = buffer.stream();
    // fwrite takes a length, while fputs would stop at the zero byte.
    std::fwrite("ab\0cd", 1, 5, stream);
    EXPECT_EQ(dumpToString(buffer), "ab");
}

TEST(TPCircularLogBuffer, ZeroCapacityHasNoStream) {
    TPCircularLogBuffer buffer(0);
    EXPECT_EQ(buffer.stream(), nullptr);
}
}  // namespace
