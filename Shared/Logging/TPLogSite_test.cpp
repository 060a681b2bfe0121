/*
 * Drives the log sites and checks what comes out at each end: console, log file, system log, user
 * notices and observer. The logger and the output hooks are shared by the whole process, so the
 * fixture puts recording hooks in place before a test and takes them out again afterwards. A test
 * usually sets thresholds, runs one or more sites and then compares the recorded lines with the
 * expected text. The assertion tests stand outside the fixture, because their output has to be
 * read from the stderr of a dying child process. The remaining tests cover the level names, the
 * category table and the formatter of the file line prefix.
 */
#include "Shared/Logging/TPLogSite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Shared/Logging/TPLog.h"
#include "System/Log/TPConsoleLog.h"
#include "System/Log/TPSystemLogCapture.h"
#include "Testing/TPLogCapture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Captures the console, the system log, user notices and (optionally) a log
// file; restores the logger's initial state afterwards.
class TPLogSiteTest : public ::testing::Test {
protected:
    // Thresholds are reset first, so a test starts from the initial levels whatever ran before it.
    // Both hooks capture `this`, so they must not outlive the fixture; TearDown replaces them with
    // empty ones.
    void SetUp() override {
        TPLog::instance().resetThresholds();
        TPConsoleLogSetWriter([this](int priority, const char* text) { console_.emplace_back(priority, text); });
        TPSetUserNoticeHandler([this](const std::string& title, const std::string& message) {
            notices_.emplace_back(title, message);
        });
    }
    void TearDown() override {
        // The logger has to let go of the file before it is closed, or it would be left holding a
        // closed stream. In tests that never call openFile, `file_` is still null and the close is
        // skipped.
        TPLog::instance().setFile(nullptr, false);
        if (file_) std::fclose(file_);
        TPLog::instance().resetThresholds();
        TPConsoleLogSetWriter({});
        TPSetUserNoticeHandler({});
    }
    // Opens a scratch log file with file threshold `level`.
    void openFile(int level) {
        // A file from tmpfile has no name to clean up and vanishes when TearDown closes it.
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        TPLog::instance().setFile(file_, false);
        TPLog::instance().setFileLevel(level);
    }
    // Needs openFile first. The logger writes to this same stream, so it is flushed and then
    // rewound to read from the first byte. Reading runs to end of file, which leaves the position
    // behind the last line and lets the stream be written again.
    std::string fileText() {
        TPLogFlush();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }
    // The file's lines without their stack dumps.
    std::vector<std::string> fileLines() {
        std::vector<std::string> lines;
        std::string text = fileText();
        size_t start = 0;
        // Only text ended by a newline counts as a line: "a\nb" would give just "a".
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text.substr(start, nl - start);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (line.rfind("STATUS,STACK,", 0) != 0) lines.push_back(line);
        }
        return lines;
    }

    // While this capture is installed, every system-log type is enabled, so sites run even when no
    // legacy output wants their level.
    TPSystemLogCapture systemLog_;
    std::vector<std::pair<int, std::string>> console_;
    std::vector<std::pair<std::string, std::string>> notices_;
    FILE* file_ = nullptr;
};

TEST_F(TPLogSiteTest, InitialThresholdsLetOnlyErrorsReachTheConsole) {
    TPLog& log = TPLog::instance();
    // A threshold admits levels from 0 up to its own value. So -1 turns an output off, and 0 lets
    // only ERROR through.
    EXPECT_EQ(log.fileLevel(), -1);
    EXPECT_EQ(log.bufferLevel(), -1);
    EXPECT_EQ(log.consoleLevel(), 0);
    EXPECT_EQ(log.stackLevel(), 0);
    EXPECT_FALSE(TPLogShowErrors());
    EXPECT_FALSE(TPLogShowUI());
    EXPECT_TRUE(TPLogIsEnabled(30, kTPLogLevelError));
    EXPECT_FALSE(TPLogIsEnabled(30, kTPLogLevelWarning));
    EXPECT_FALSE(TPLogIsEnabled(30, kTPLogLevelStatus));

    // The site does run, because the system log takes it; it is the console threshold of 0 that
    // holds back level 2.
    TP_LOG_STATUS(kTPLogCategoryGeneric, "status %d\n", 1);
    EXPECT_TRUE(console_.empty());
    TP_LOG_ERROR(kTPLogCategoryGeneric, "error %d\n", 2);
    ASSERT_EQ(console_.size(), 1u);
    EXPECT_EQ(console_[0].first, LOG_ERR);
    // The site's text has no prefix; the front end adds "Terrapos: " on the way to the legacy
    // logger.
    EXPECT_EQ(console_[0].second, "Terrapos: error 2\n");
    EXPECT_TRUE(notices_.empty());

    // Both still went to the system log, with the type of their word.
    auto records = systemLog_.records();
    ASSERT_EQ(records.size(), 2u);
    // The system log gets neither the prefix nor the newline that ends the site's format.
    EXPECT_EQ(records[0].message, "status 1");
    EXPECT_EQ(records[0].type, TPSystemLogType::Default);
    EXPECT_EQ(records[1].subsystem, "com.orvane.terraposd.Legacy");
    EXPECT_EQ(records[1].category, "Generic");
}

TEST_F(TPLogSiteTest, ConsolePriorityIsNoticeBelowError) {
    // Level 2 admits both WARNING (1) and STATUS (2), which share one console priority.
    TPLog::instance().setConsoleLevel(2);
    TP_LOG_WARNING(kTPLogCategoryGeneric, "warn\n");
    TP_LOG_STATUS(kTPLogCategoryGeneric, "status\n");
    ASSERT_EQ(console_.size(), 2u);
    EXPECT_EQ(console_[0].first, LOG_NOTICE);
    EXPECT_EQ(console_[1].first, LOG_NOTICE);
}

TEST_F(TPLogSiteTest, OneMessageIsOneLine) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"inner\nand end\n", "Terrapos: inner and end\n"},
        {"no newline", "Terrapos: no newline\n"},
        {"two\n\nends\n\n", "Terrapos: two  ends \n"},
        {"", "Terrapos: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        console_.clear();
        // Calls the logger directly, so the format must bring the prefix itself. One final newline
        // is dropped, each remaining newline becomes a space, and a single newline is added.
        // "two\n\nends\n\n" thus turns into "two", two spaces, "ends", one space and the newline.
        TPLogWrite("Generic", false, false, 0, "f", "Terrapos: %s", c.text);
        ASSERT_EQ(console_.size(), 1u);
        EXPECT_EQ(console_[0].second, c.line);
    }
}

TEST_F(TPLogSiteTest, LongMessagesAreWrittenWholeNotCut) {
    // Around the stack buffer's limit and well past it.
    for (size_t length : {499u, 500u, 501u, 600u, 5000u}) {
        SCOPED_TRACE(length);
        console_.clear();
        std::string text(length, 'x');
        TP_LOG_ERROR(kTPLogCategoryGeneric, "%s", text.c_str());
        ASSERT_EQ(console_.size(), 1u);
        // The prefix adds 10 characters, so a text of 500 makes a line of 510 plus its newline.
        // The comparison is on the whole string, so a lost character at the boundary would show.
        EXPECT_EQ(console_[0].second, "Terrapos: " + text + "\n");
    }
}

TEST_F(TPLogSiteTest, FileLinesCarryThePrefixAndCategoryName) {
    openFile(2);
    TPLog::instance().setStackLevel(-1);
    TP_LOG_STATUS(kTPLogCategoryGeneric, "hello %s\n", "file");
    TP_LOG_WARNING(kTPLogCategoryDirect, "dump\n");
    TP_LOG_STATUS(kTPLogCategoryClient, "client\n");
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], StartsWith("STATUS,Generic,Time,"));
    // The function field holds the enclosing signature; a gtest body is a virtual method, hence
    // "virtual void ".
    EXPECT_THAT(lines[0], HasSubstr(",Function,\"virtual void "));
    EXPECT_THAT(lines[0], HasSubstr("FileLinesCarryThePrefixAndCategoryName"));
    EXPECT_THAT(lines[0], ::testing::EndsWith("\",Terrapos: hello file"));
    EXPECT_THAT(lines[1], StartsWith("WARNING,Direct,Time,"));
    EXPECT_THAT(lines[2], StartsWith("STATUS,Generic,Time,"));  // every other category is Generic
    // Status and warning stay off the console at its initial threshold.
    EXPECT_TRUE(console_.empty());

    // The time field is the absolute time with three decimals.
    double t = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "STATUS,Generic,Time,%lf,", &t), 1);
    // The clock is read again here, after the line was written, so the two times can only be
    // close, not equal.
    EXPECT_NEAR(t, TPLogAbsoluteTime(), 60.0);
}

TEST_F(TPLogSiteTest, FileLinesAtTheStackLevelAreFollowedByAStackDump) {
    // The stack threshold keeps its initial 0, so the ERROR line gets a dump and the STATUS line
    // (level 2) does not.
    openFile(2);
    TP_LOG_ERROR(kTPLogCategoryGeneric, "with stack\n");
    TP_LOG_STATUS(kTPLogCategoryGeneric, "without stack\n");
    std::string text = fileText();
    size_t first = text.find("Terrapos: with stack\n");
    size_t second = text.find("Terrapos: without stack\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    // Searches backwards from the second message to the start of its own line. What lies between
    // the first message and that point is exactly the first line's dump.
    size_t nextLine = text.rfind("STATUS,Generic,", second);
    std::string dump = text.substr(first, nextLine - first);
    EXPECT_THAT(dump, HasSubstr("\nSTATUS,STACK,Time,"));
    EXPECT_THAT(dump, HasSubstr("\ttp_shared_tests\t0x"));  // frames of this program
    // The logging frames themselves are left out: numbering starts at 4.
    EXPECT_THAT(dump, ::testing::ContainsRegex("\nSTATUS,STACK,Time,[0-9.]+,4\t"));
    EXPECT_THAT(dump, ::testing::Not(::testing::ContainsRegex(",[0-3]\t")));
    // Starts at the second message, so the dump belonging to the first one is not found again.
    EXPECT_EQ(text.find("STATUS,STACK,", second), std::string::npos);
}

TEST_F(TPLogSiteTest, NewStyleSitesAreShimmedAndNeverReachTheConsole) {
    openFile(2);
    TPLog::instance().setStackLevel(-1);
    TPLogCapture observed;
    int value = 7;
    TP_LOG_ERROR_NEW(kTPLogCategoryClient, "count %{private}d of %{public}s", value, "things");
    // ErrorNewStyle maps to level 0, which the console threshold admits; the line stays away
    // because the site is new-style, not because of its level.
    EXPECT_TRUE(console_.empty());
    EXPECT_TRUE(notices_.empty());
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    // Shimming moves the annotation in front of the conversion as plain text: "%{private}d" acts
    // as "{private}%d" and prints "{private}7".
    EXPECT_THAT(lines[0], ::testing::EndsWith(",Terrapos: count {private}7 of {public}things"));

    // The system log gets the text without annotations and with private
    // values redacted.
    auto records = systemLog_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "count <private> of things");
    EXPECT_EQ(records[0].type, TPSystemLogType::Error);
    EXPECT_EQ(records[0].category, "Client");
    // The observer gets the annotations removed but the value kept, unlike the system-log record
    // above, where it reads "<private>".
    EXPECT_EQ(observed.count("count 7 of things"), 1u);
}

TEST_F(TPLogSiteTest, LegacySiteWithAnAnnotationIsShimmedToo) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "oops %s\n", "x");  // control: plain
    // Calls the function directly, since TP_LOG_ERROR leads to a printf-checked one that cannot
    // read annotations. The word is still Error, so the line goes to the console.
    TPLogSiteWriteAnnotated(kTPLogCategoryGeneric, TPLogLevelWord::Error, "f", "value %{public}s\n", "v");
    ASSERT_EQ(console_.size(), 2u);
    EXPECT_EQ(console_[1].second, "Terrapos: value {public}v\n");
}

TEST_F(TPLogSiteTest, ShimFailureIsLoggedAndTheRestIsUsedAsItIs) {
    openFile(2);
    TPLog::instance().setStackLevel(-1);
    // The first annotation is rewritten as usual. The second has no closing brace, so the format
    // stays as it is from there on, and its %d still takes the 5.
    TPLogSiteWriteAnnotated(kTPLogCategoryGeneric, TPLogLevelWord::Info, "f", "a %{public}s b %{oops %d", "s", 5);
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(",Terrapos: a {public}s b %{oops 5"));

    bool sawFailure = false;
    // The site's own record is in the list too, so the failure is picked out by its category and
    // type.
    for (const auto& r : systemLog_.records()) {
        if (r.category == "Core" && r.type == TPSystemLogType::Error) {
            sawFailure = true;
            // The quoted format already carries the prefix, so shimming works on the prefixed
            // format.
            EXPECT_EQ(r.message,
                      "Failed parse sysrec format specifier for shimming:missing closing brace,format,"
                      "Terrapos: a %{public}s b %{oops %d");
        }
    }
    EXPECT_TRUE(sawFailure);
}

TEST_F(TPLogSiteTest, UserNoticesNeedShowErrorAndShowUI) {
    struct Case {
        bool showError, showUI;
        size_t notices;
    } cases[] = {{false, false, 0}, {true, false, 0}, {false, true, 0}, {true, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.showError << c.showUI);
        notices_.clear();
        TPLog::instance().setShowError(c.showError);
        TPLog::instance().setShowUI(c.showUI);
        EXPECT_EQ(TPLogShowErrors(), c.showError);
        EXPECT_EQ(TPLogShowUI(), c.showUI);
        TP_LOG_ERROR(kTPLogCategoryGeneric, "bad %d\n", 3);
        TP_LOG_ERROR_NEW(kTPLogCategoryGeneric, "new style %d", 3);  // never a notice
        TP_LOG_FAULT(kTPLogCategoryGeneric, "fault %d", 3);            // never a notice
        // Three error sites ran, but only the legacy-style one may show a notice, so the count is
        // 1 at most.
        ASSERT_EQ(notices_.size(), c.notices);
        if (c.notices) {
            EXPECT_EQ(notices_[0].first, "Location ERROR");
            // The notice text is the formatted message without the prefix and with its newline
            // kept.
            EXPECT_EQ(notices_[0].second, "bad 3\n");
        }
    }
    // A notice is shown even when no legacy output wants the error.
    TPLog::instance().setConsoleLevel(-1);
    // Relies on the last case of the loop having left both ShowError and ShowUI on.
    notices_.clear();
    EXPECT_TRUE(TPLogSiteEnabled(kTPLogCategoryGeneric, TPLogLevelWord::Error));
    TP_LOG_ERROR(kTPLogCategoryGeneric, "quiet\n");
    EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(TPLogSiteTest, SiteEnableFollowsThresholdsObserverAndSystemLog) {
    // The capture sink enables every system-log type; drop it for this test.
    TPSystemLogSetCaptureSink({});
    // Kept for the last line of the test. The checks in between are EXPECTs, which do not return
    // on failure, so the restore is still reached.
    const uint32_t before = TPSystemLogDefaultEnabledTypes();
    TPSystemLogSetEnabledTypes(0);
    // With no system-log type enabled, the answer comes from the word mask alone, here from the
    // console threshold of 0.
    EXPECT_TRUE(TPLogSiteEnabled(30, TPLogLevelWord::Error));
    EXPECT_TRUE(TPLogSiteEnabled(30, TPLogLevelWord::ErrorNewStyle));
    EXPECT_FALSE(TPLogSiteEnabled(30, TPLogLevelWord::Warning));
    EXPECT_FALSE(TPLogSiteEnabled(30, TPLogLevelWord::Debug));
    // No file is open in this test; the threshold alone is enough to enable the site.
    TPLog::instance().setFileLevel(2);
    EXPECT_TRUE(TPLogSiteEnabled(30, TPLogLevelWord::Debug));
    TPLog::instance().setFileLevel(-1);
    EXPECT_FALSE(TPLogSiteEnabled(30, TPLogLevelWord::Debug));
    {
        // The observer wants every word, and it is gone at the end of this block, after which the
        // Debug site is off again.
        TPLogCapture observed;
        EXPECT_TRUE(TPLogSiteEnabled(30, TPLogLevelWord::Debug));
        EXPECT_TRUE(TPLogSystemSiteEnabled(TPSystemLogType::Debug));
    }
    EXPECT_FALSE(TPLogSystemSiteEnabled(TPSystemLogType::Debug));
    TPSystemLogSetEnabledTypes(1u << static_cast<unsigned>(TPSystemLogType::Debug));
    EXPECT_TRUE(TPLogSiteEnabled(30, TPLogLevelWord::Debug));
    // Warning maps to the Debug type as well, so one bit enables both words, while Info has a type
    // of its own.
    EXPECT_TRUE(TPLogSiteEnabled(30, TPLogLevelWord::Warning));
    EXPECT_FALSE(TPLogSiteEnabled(30, TPLogLevelWord::Info));
    TPSystemLogSetEnabledTypes(before);
}

TEST_F(TPLogSiteTest, SystemOnlySitesReachOnlyTheSystemLog) {
    // Level 5 lets every legacy level into the file, so an empty file means that the site bypassed
    // the legacy logger, not that it was filtered.
    openFile(5);
    TPLogCapture observed;
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Info,
                  "{\"msg\":\"Start updating heading\", \"headingFilter\":\"%{private}f\"}", 1.5);
    auto records = systemLog_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "{\"msg\":\"Start updating heading\", \"headingFilter\":\"<private>\"}");
    EXPECT_EQ(records[0].type, TPSystemLogType::Info);
    EXPECT_EQ(records[0].subsystem, "com.orvane.terraposd.Core");
    EXPECT_TRUE(fileText().empty());
    EXPECT_TRUE(console_.empty());
    ASSERT_EQ(observed.entries().size(), 1u);
    EXPECT_EQ(observed.entries()[0].word, TPLogLevelWord::SystemLogOnly);
}

TEST(TPLogLevelName, Table) {
    struct Case {
        int level;
        const char* name;
    } cases[] = {{0, "ERROR"}, {1, "WARNING"}, {2, "STATUS"}, {3, "INFO"}, {4, "VERBOSE"},
                 {5, "VERBOSE"}, {6, "NONE"}, {-1, "NONE"}, {1000, "NONE"}};
    // Levels 4 and 5 share a name, and values on either side of 0 to 5 give "NONE".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(TPLogLevelName(c.level), c.name);
    }
}

// The cases take the first and last index of each subsystem (0-15, 16-22, 23-26, 27-29, 30-34),
// where a shifted table would show. 35 and -1 lie just outside and fall back to Generic.
TEST(TPLogCategories, TableAndHandles) {
    struct Case {
        int index;
        const char* subsystem;
        const char* category;
    } cases[] = {
        {0, "com.orvane.terraposd.Motion", "AOP"},          {15, "com.orvane.terraposd.Motion", "Fall"},
        {16, "com.orvane.terraposd.Position", "Position"},  {22, "com.orvane.terraposd.Position", "Emergency"},
        {23, "com.orvane.terraposd.Core", "Client"},        {26, "com.orvane.terraposd.Core", "Core"},
        {27, "com.orvane.terraposd.Utility", "Database"},   {29, "com.orvane.terraposd.Utility", "Utility"},
        {30, "com.orvane.terraposd.Legacy", "Generic"},     {31, "com.orvane.terraposd.Legacy", "Direct"},
        {34, "com.orvane.terraposd.Legacy", "Fence"},
        {35, "com.orvane.terraposd.Legacy", "Generic"},     {-1, "com.orvane.terraposd.Legacy", "Generic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const TPSystemLog* h = TPLogGetHandle(c.index);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->subsystem(), c.subsystem);
        EXPECT_EQ(h->category(), c.category);
        EXPECT_EQ(TPLogGetHandle(c.index), h);  // created once
    }
    // Distinct handles for distinct indices, the same ones from every thread.
    std::vector<const TPSystemLog*> fromThreads(kTPLogCategoryCount);
    // Each thread writes only its own slot of a vector that is already full size, so no lock is
    // needed; the joins come before the slots are read.
    std::vector<std::thread> threads;
    for (int i = 0; i < kTPLogCategoryCount; ++i)
        threads.emplace_back([i, &fromThreads] { fromThreads[i] = TPLogGetHandle(i); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kTPLogCategoryCount; ++i) {
        EXPECT_EQ(fromThreads[i], TPLogGetHandle(i));
        if (i) {
            EXPECT_NE(fromThreads[i], fromThreads[i - 1]);
        }
    }
}

// Assertions: the console writer goes to stderr in the dying child so that
// the death test can read the lines.
void consoleToStderr() {
    TPConsoleLogSetWriter([](int, const char* text) { std::fputs(text, stderr); });
    // The type is printed in brackets so that the patterns below can tell a system-log record from
    // a console line.
    TPSystemLogSetCaptureSink([](const TPSystemLogRecord& r) {
        std::fprintf(stderr, "[%s] %s\n", TPSystemLogTypeName(r.type), r.message.c_str());
    });
}

TEST(TPLogAssertDeathTest, AssertLogsAndAborts) {
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // which matters in a process that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child only, so the hooks it installs never reach the other tests. The
    // pattern wants the console line first and the debug record later, with other lines allowed in
    // between.
    EXPECT_DEATH(
        {
            consoleToStderr();
            int zero = 0;
            TP_ASSERT(zero == 1);
        },
        "Terrapos: Assert Failed, .*TPLogSite_test.cpp, [0-9]+\n"
        "(.|\n)*\\[debug\\] terraposd assert: .*TPLogSite_test.cpp, [0-9]+");
}

// Every output takes the message as a line of its own: no newline of the
// text's own follows the line number (the observer sees the text as formatted).
TEST(TPLogAssertDeathTest, AssertMessageHasNoTrailingNewline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TPLogSetObserver([](int, TPLogLevelWord, const std::string& message) {
                // The brackets make the end of the message visible: a newline after the line
                // number would separate it from ">>" and the pattern would fail.
                std::fprintf(stderr, "<<%s>>\n", message.c_str());
            });
            int zero = 0;
            TP_ASSERT(zero == 1);
        },
        "<<Assert Failed, [^\n]*TPLogSite_test.cpp, [0-9]+>>");
}

TEST(TPLogAssertDeathTest, StructuredAssertLogsAFaultAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The condition's source text is passed along, but the record shows it as "<private>"; only
    // the message is readable.
    EXPECT_DEATH(
        {
            consoleToStderr();
            void* queue = nullptr;
            TP_ASSERT_STRUCTURED(kTPLogCategoryGeneric, queue != nullptr, "We must have a queue");
        },
        "\\[fault\\] \\{\"msg\":\"We must have a queue\", \"event\":\"assert\", "
        "\"condition\":\"<private>\"\\}");
}

// A firing assertion would abort the whole test program, so getting past both lines is the check.
TEST(TPLogAssert, PassingAssertionsDoNothing) {
    TP_ASSERT(1 + 1 == 2);
    TP_ASSERT_STRUCTURED(kTPLogCategoryGeneric, true, "never");
}

}  // namespace

namespace {
TEST(TPLogFilePrefix, MatchesThePrintfForm) {
    // The values cover padding (0.0 gives "0000.000"), rounding (999.9994 gives "0999.999"), a
    // sign inside the padding (-3.25 gives "-003.250") and numbers wider than 8 characters. In
    // thousandths, 1e16 is 1e19, more than a signed 64-bit integer holds.
    const double times[] = {0.0, 1.0, 12.5, 0.0004, 999.9994, 1234.5678, 789012345.678, 789012345.0001,
                            -3.25, 1e16};
    for (double t : times) {
        SCOPED_TRACE(t);
        char expected[256];
        // snprintf serves as the reference, so the formatter must agree with it character for
        // character.
        std::snprintf(expected, sizeof expected, "%s,%s,Time,%08.3f,Function,\"%s\",", "STATUS", "Generic", t,
                      "void f(int)");
        char out[256];
        size_t n = TPLogFormatFilePrefix(out, sizeof out, "STATUS", "Generic", t, "void f(int)");
        EXPECT_EQ(std::string(out, n), expected);
    }
    // A short buffer truncates and stays terminated.
    char small[12];
    // 12 bytes hold 11 characters and the terminator. The result is the length actually written,
    // unlike snprintf, which returns the length the full text would have had.
    size_t n = TPLogFormatFilePrefix(small, sizeof small, "STATUS", "Generic", 1.0, "f");
    EXPECT_EQ(n, 11u);
    EXPECT_STREQ(small, "STATUS,Gene");
}
}  // namespace
