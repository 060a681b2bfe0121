// A server that cannot bind its socket (a directory it may not write) is
// refused cleanly: no server, errno set, and no crash when the half-made
// server is thrown away.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Port/TPPortServer.h"
#include "Testing/TPRunAs.h"
#include "Testing/TPTestRuntime.h"

TEST(TPPortServerCreateTest, AFailedBindGivesNoServerAndNoCrash) {
    if (!TPTestCanSwitchUser()) GTEST_SKIP() << "needs root to run as a user who may not write the directory";
    const std::string dir = TPTestUseRuntimeDirectory("tp-port-bind");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(TPIPCEnsureDirectory(TPIPCRuntimeDirectory(true), 0755));
    const int status = TPTestRunAs(kTPTestNobodyUid, [] {
        errno = 0;
        auto server = TPPortServer::create("com.example.unwritable", true, TPDispatchQueue::create("bind"),
                                           [](TPPortReceived&) {});
        if (server) return 1;
        return errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "-1: the child crashed";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
