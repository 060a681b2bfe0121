/*
 * Runs one table of formats through both rewriting forms and the annotation check, then tests two
 * properties the table cannot show: the unchanged format comes back as the same pointer, and the
 * shim's length limit holds. A new rewriting rule needs a row with both expected texts, since the
 * shim keeps the annotation visible and the system form drops it.
 */
#include "Shared/Logging/TPLogFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FormatCase {
    const char* format;
    const char* shimmed;  // legacy shim result
    const char* system;   // system-log form
    bool shimOk;
};

const FormatCase kCases[] = {
    {"plain %d text\n", "plain %d text\n", "plain %d text\n", true},
    {"x %{private}d y", "x {private}%d y", "x %d y", true},
    {"%{public}s", "{public}%s", "%s", true},
    {"obj %@", "obj %p", "obj %p", true},
    {"obj %{public}@ end", "obj {public}%p end", "obj %p end", true},
    {"data %.*P", "data %d%p", "data %d%p", true},
    {"pct %% and %%{public}s", "pct %% and %%{public}s", "pct %% and %%{public}s", true},
    {"a %{public}s b %{private}lu c", "a {public}%s b {private}%lu c", "a %s b %lu c", true},
    // A broken annotation: rewritten up to it, kept as a literal "%{" there.
    {"ok %{public}s bad %{public s %d", "ok {public}%s bad %%{public s %d", "ok %s bad %%{public s %d", false},
    {"%{", "%%{", "%%{", false},
    {"", "", "", true},
};

TEST(TPLogFormat, ShimAndSystemFormsFollowTheTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.format);
        char out[kTPLogShimBufferSize];
        EXPECT_EQ(TPLogShimFormat(c.format, out), c.shimOk);
        EXPECT_STREQ(out, c.shimmed);
        std::string storage;
        EXPECT_STREQ(TPLogSystemFormat(c.format, storage), c.system);
        // Derives the expected answer from the text: "%{" occurs and "%%{" does not. This holds
        // only while no row mixes an escaped "%%{" with a real annotation.
        EXPECT_EQ(TPLogFormatHasAnnotation(c.format), std::string(c.format).find("%{") != std::string::npos &&
                                                          std::string(c.format).find("%%{") == std::string::npos);
    }
}

TEST(TPLogFormat, SystemFormReturnsTheFormatItselfWhenNothingChanges) {
    const char* format = "no annotations %s %d\n";
    std::string storage;
    // Compares pointers, not text: a copy with equal characters would fail.
    EXPECT_EQ(TPLogSystemFormat(format, storage), format);
}

TEST(TPLogFormat, ShimCutsTheFormatAt511Characters) {
    std::string longFormat(600, 'a');
    char out[kTPLogShimBufferSize];
    EXPECT_TRUE(TPLogShimFormat(longFormat.c_str(), out));
    EXPECT_EQ(std::string(out), std::string(511, 'a'));

    // A broken annotation at the very end still fits with its escape.
    std::string edge = std::string(509, 'b') + "%{";
    // The 509 + 2 characters just reach the limit of 511; the added '%' makes 512, and the
    // terminator takes the last of the 513 bytes.
    EXPECT_FALSE(TPLogShimFormat(edge.c_str(), out));
    EXPECT_EQ(std::string(out), std::string(509, 'b') + "%%{");
}

}  // namespace
