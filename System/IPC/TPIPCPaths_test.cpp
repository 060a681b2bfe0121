// Which runtime directories a service may be offered in, whom a client
// trusts as the owner of the system service directory, and what a user with
// no per-user directory is told.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPort.h"
#include "Testing/TPRunAs.h"
#include "Testing/TPTestRuntime.h"

namespace {

class TPIPCPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TPTestUseRuntimeDirectory("tp-ipc-paths");
        ASSERT_FALSE(dir_.empty());
        // Other users must reach what the tests make for them.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override {
        unsetenv("TERRAPOS_DAEMON_UID");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string make(const std::string& leaf, mode_t mode, uid_t owner = geteuid()) {
        std::string path = dir_ + "/" + leaf;
        EXPECT_EQ(mkdir(path.c_str(), mode), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        if (owner != geteuid()) {
            EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        }
        return path;
    }

    std::string dir_;
};

TEST_F(TPIPCPathsTest, RuntimeDirectoriesOnALinkOrOfAnotherUserAreRefused) {
    const std::string real = make("real", 0755);
    ASSERT_EQ(symlink(real.c_str(), (dir_ + "/link").c_str()), 0);
    const std::string sticky = make("sticky", 01777);
    struct Row {
        const char* name;
        std::string path;
        bool needsOtherUser;  // a directory of another user: only root can make one
        int error;            // 0: accepted
        const char* why;
    };
    std::vector<Row> rows = {
        {"a fresh directory", dir_ + "/fresh/terrapos", false, 0, ""},
        {"a link on the way", dir_ + "/link/terrapos", false, ELOOP, "is a symbolic link"},
        {"a link as the directory", dir_ + "/link", false, ELOOP, "is a symbolic link"},
        {"a relative path", "relative/terrapos", false, EINVAL, "not an absolute path"},
    };
    if (TPTestCanSwitchUser()) {
        // Pre-created by another user in a sticky world-writable directory.
        make("sticky/terrapos", 0755, kTPTestNobodyUid);
        rows.push_back({"another user's directory", sticky + "/terrapos", true, EPERM, "belongs to uid 65534"});
        rows.push_back({"below another user's directory", sticky + "/terrapos/notify", true, EPERM,
                        "belongs to uid 65534"});
    }
    for (bool privileged : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (privileged ? " (privileged)" : " (per-user)"));
            std::string why;
            errno = 0;
            const bool ok = TPIPCEnsureRuntimeDirectory(row.path, 0755, privileged, &why);
            EXPECT_EQ(ok, row.error == 0) << why;
            if (row.error == 0) continue;
            EXPECT_EQ(errno, row.error);
            EXPECT_NE(why.find(row.why), std::string::npos) << why;
        }
    }
    // Nothing was made through the link.
    EXPECT_FALSE(std::filesystem::exists(real + "/terrapos"));
}

// The system instance runs as its own user in a directory root made for it;
// clients trust that owner with no setting of their own, and only when
// nobody but root could have given the directory its owner.
TEST_F(TPIPCPathsTest, TheOwnerOfARootMadeServiceDirectoryIsTrusted) {
    if (!TPTestCanSwitchUser()) GTEST_SKIP() << "needs root to give a directory to another user";
    const uid_t daemon = kTPTestNobodyUid;
    const std::string run = make("run", 0755);
    const std::string sticky = make("tmp", 01777);
    const std::string open = make("open", 0777);
    struct Row {
        const char* name;
        std::string serviceDir;
        mode_t mode;
        bool trusted;
    };
    const Row rows[] = {
        {"root-made, in a directory only root writes", run + "/terrapos", 0755, true},
        {"writable by others itself", run + "/writable", 0775, false},
        {"in a sticky world-writable directory", sticky + "/terrapos", 0755, false},
        {"in a world-writable directory", open + "/terrapos", 0755, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(mkdir(row.serviceDir.c_str(), row.mode), 0);
        ASSERT_EQ(chmod(row.serviceDir.c_str(), row.mode), 0);
        ASSERT_EQ(chown(row.serviceDir.c_str(), daemon, daemon), 0);
        setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", row.serviceDir.c_str(), 1);
        EXPECT_EQ(TPIPCServiceDirectoryOwner().has_value(), row.trusted);
        EXPECT_EQ(TPIPCIsTrustedOwner(daemon, true), row.trusted);
        // Per-user services are never another user's.
        EXPECT_FALSE(TPIPCIsTrustedOwner(daemon, false));
    }
    // A link to the trusted directory is judged by where it leads.
    ASSERT_EQ(symlink((run + "/terrapos").c_str(), (sticky + "/link").c_str()), 0);
    setenv("TERRAPOS_SYSTEM_RUNTIME_DIR", (sticky + "/link").c_str(), 1);
    EXPECT_TRUE(TPIPCIsTrustedOwner(daemon, true));
}

// Without XDG_RUNTIME_DIR a user other than root has no per-user service
// directory: no /tmp fallback, and calls on it say why.
TEST_F(TPIPCPathsTest, NoPerUserDirectoryWithoutXdgRuntimeDir) {
    if (!TPTestCanSwitchUser()) GTEST_SKIP() << "needs root to run as another user";
    const int status = TPTestRunAs(kTPTestNobodyUid, [] {
        unsetenv("XDG_RUNTIME_DIR");
        if (!TPIPCRuntimeDirectory(false).empty()) return 1;
        if (TPIPCRuntimeDirectoryProblem(false).find("XDG_RUNTIME_DIR is not set") == std::string::npos) return 2;
        if (!TPIPCServicePath("com.example.agent", false).empty()) return 3;
        if (TPPort::lookUp("com.example.agent", false)) return 4;
        // System-wide services are still where they were.
        if (TPIPCRuntimeDirectory(true).empty()) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Root keeps one: the system directory.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(TPIPCRuntimeDirectory(false), TPIPCRuntimeDirectory(true));
}

}  // namespace
