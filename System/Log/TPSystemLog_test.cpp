/*
 * Checks the system log through a capture, which stands in for the real output, and the console
 * log through an injected writer. The cases cover record contents, the enabled mask before, during
 * and after a capture, and the name and priority of each type. Mask, sink and writer are
 * process-wide, so each test puts back what it changed.
 */
#include "System/Log/TPSystemLog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "System/Log/TPConsoleLog.h"
#include "System/Log/TPSystemLogCapture.h"

namespace {

TEST(TPSystemLog, CaptureReceivesEveryTypeWithNamesAndTrimmedText) {
    TPSystemLog log("com.example.sub", "Cat");
    TPSystemLogCapture capture;
    for (auto type : {TPSystemLogType::Default, TPSystemLogType::Info, TPSystemLogType::Debug,
                      TPSystemLogType::Error, TPSystemLogType::Fault}) {
        // Holds whatever the environment asks for, because an installed sink enables all types.
        EXPECT_TRUE(log.isEnabled(type));
        log.write(type, "line\n");
    }
    auto records = capture.records();
    // A fatal check, since the lines below index up to records[4].
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].subsystem, "com.example.sub");
    EXPECT_EQ(records[0].category, "Cat");
    EXPECT_EQ(records[0].message, "line");  // one trailing newline dropped
    EXPECT_EQ(records[2].type, TPSystemLogType::Debug);
    EXPECT_EQ(records[4].type, TPSystemLogType::Fault);
}

TEST(TPSystemLog, EnabledTypesFollowTheMaskAndSurviveACapture) {
    // This is the environment's mask, not necessarily the current one; it is stored again at the
    // end.
    const uint32_t before = TPSystemLogDefaultEnabledTypes();
    TPSystemLogSetEnabledTypes(1u << static_cast<unsigned>(TPSystemLogType::Error));
    EXPECT_TRUE(TPSystemLogTypeEnabled(TPSystemLogType::Error));
    EXPECT_FALSE(TPSystemLogTypeEnabled(TPSystemLogType::Debug));
    {
        TPSystemLogCapture capture;
        // Debug is off in the mask just set, so only the capture can have enabled it.
        EXPECT_TRUE(TPSystemLogTypeEnabled(TPSystemLogType::Debug));
    }
    // Leaving the block destroyed the capture, which restored the Error-only mask.
    EXPECT_FALSE(TPSystemLogTypeEnabled(TPSystemLogType::Debug));
    TPSystemLogSetEnabledTypes(before);
}

TEST(TPSystemLog, TypeNamesAndPriorities) {
    struct Case {
        TPSystemLogType type;
        const char* name;
        int priority;
    } cases[] = {
        {TPSystemLogType::Default, "default", LOG_NOTICE}, {TPSystemLogType::Info, "info", LOG_INFO},
        {TPSystemLogType::Debug, "debug", LOG_DEBUG},      {TPSystemLogType::Error, "error", LOG_ERR},
        {TPSystemLogType::Fault, "fault", LOG_CRIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(TPSystemLogTypeName(c.type), c.name);
        EXPECT_EQ(TPSystemLogTypePriority(c.type), c.priority);
    }
}

TEST(TPConsoleLog, InjectedWriterSeesPriorityAndText) {
    std::vector<std::pair<int, std::string>> lines;
    TPConsoleLogSetWriter([&](int priority, const char* text) { lines.emplace_back(priority, text); });
    TPConsoleLogWrite(LOG_ERR, "a %s b\n");  // the text is not a format
    // Removed before the fatal check below, which could return early and leave a writer holding a
    // reference to the dead lines.
    TPConsoleLogSetWriter({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_ERR);
    EXPECT_EQ(lines[0].second, "a %s b\n");
}

}  // namespace
