// The children these tests start (terraposd, the terrapos tool) report leaks
// and sanitizer errors only on their own stderr. This program turns such a
// report into a failure of the test that was running, and checks that the
// leak check really runs in a child here: a child that leaks on purpose must
// be caught.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Testing/TPDaemonProcess.h"

namespace {

const bool kHandlerInstalled = [] {
    TPChildReportHandler() = [](const std::string& child, const std::string& problem) {
        ADD_FAILURE() << child << ": " << problem;
    };
    return true;
}();

TEST(TPChildSanitizerTest, FindsTheReportsOfEverySanitizer) {
    ASSERT_TRUE(kHandlerInstalled);
    struct Case {
        const char* name;
        std::string text;
        std::string reportStart;  // "" when there is none
    } cases[] = {
        {"clean", "terraposd started (pid 12)\nterraposd stopping on signal 15\n", ""},
        {"leak",
         "terraposd stopping on signal 15\n\n=================================================================\n"
         "==42==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 24 byte(s) in 1 object(s)\n",
         "==42==ERROR: LeakSanitizer: detected memory leaks\n"},
        {"address", "x\n==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n",
         "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n"},
        {"undefined", "a\nSystem/Foo.cpp:12:5: runtime error: signed integer overflow\nb\n",
         "System/Foo.cpp:12:5: runtime error: signed integer overflow\nb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = TPSanitizerReportIn(c.text);
        if (c.reportStart.empty()) {
            EXPECT_EQ(report, "");
        } else {
            EXPECT_EQ(report.rfind(c.reportStart, 0), 0u) << report;
        }
    }
}

// Run alone in a child process by the test below: it leaks on purpose.
void* volatile gDropped = nullptr;
TEST(TPChildSanitizerChild, Leaks) {
    if (!std::getenv("TP_CHILD_SANITIZER_LEAK")) GTEST_SKIP() << "only run as a child process";
    gDropped = std::malloc(4242);
    gDropped = nullptr;
}

// The leak check comes with AddressSanitizer (not with ThreadSanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define TP_HAVE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TP_HAVE_LEAK_CHECK 1
#endif
#endif

TEST(TPChildSanitizerTest, ALeakingChildIsCaught) {
#ifndef TP_HAVE_LEAK_CHECK
    GTEST_SKIP() << "only in AddressSanitizer builds";
#else
    char pattern[] = "/tmp/tp-child-leak-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, errPath = dir + "/child.err";
    pid_t child = fork();
    if (child == 0) {
        setenv("TP_CHILD_SANITIZER_LEAK", "1", 1);
        if (int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); err >= 0) dup2(err, STDERR_FILENO);
        if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
        execl("/proc/self/exe", "child", "--gtest_filter=TPChildSanitizerChild.Leaks", nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Whatever ASAN_OPTIONS say (exit code or abort), a leak never ends well.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the leak check did not run";
    EXPECT_NONFATAL_FAILURE(TPCheckChildOutput("leaking child", errPath), "ERROR: LeakSanitizer");
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
#endif
}

}  // namespace
