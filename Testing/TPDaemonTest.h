// The fixture base of the end-to-end tests against a real terraposd: the IPC
// loop running, a private runtime directory and a daemon process for it,
// which the test or its fixture starts. Tear-down stops the daemon and
// removes the directory when the test passed; after a failure the directory
// is kept for reading and its path printed.
//
// A derived fixture passes its options to the constructor; one with set-up
// of its own calls ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp()) first, and
// TPDaemonTest::TearDown() after releasing its clients. Needs
// TP_TERRAPOSD_PATH, which the end-to-end test programs define.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "Client/TPClient.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPOpenDescriptors.h"
#include "Testing/TPTestRuntime.h"
#include "Testing/TPWaitUntil.h"

struct TPDaemonTestOptions {
    const char* prefix;    // names the runtime directory (/tmp/<prefix>-XXXXXX)
    bool noAgent = false;  // clients find no agent: the daemon alone serves them
    bool start = false;    // the daemon is started by SetUp()
};

class TPDaemonTest : public ::testing::Test {
protected:
    explicit TPDaemonTest(TPDaemonTestOptions options) : options_(options) {}

    void SetUp() override {
        TPIPCIOLoop::shared();
        dir_ = TPTestUseRuntimeDirectory(options_.prefix);
        ASSERT_FALSE(dir_.empty());
        if (options_.noAgent) useNoAgent();
        daemon_ = std::make_unique<TPDaemonProcess>(TP_TERRAPOSD_PATH, dir_);
        if (options_.start) startDaemon();
    }

    void TearDown() override {
        if (daemon_) daemon_->stop();
        daemon_.reset();
        if (withoutAgent_) TPClientSetAgentLookupForTesting(nullptr);
        if (dir_.empty()) return;
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        } else {
            std::printf("daemon logs kept in %s\n", dir_.c_str());
        }
    }

    // Clients the test creates find no agent: the daemon alone serves them.
    // Undone at tear-down.
    void useNoAgent() {
        TPClientSetAgentLookupForTesting([] { return std::shared_ptr<TPPort>(); });
        withoutAgent_ = true;
    }

    // Starts the daemon; the test stops with the daemon's log when it does not come up.
    void startDaemon() { ASSERT_TRUE(daemon_->start()) << daemon_->log(); }

    // Notes how many descriptors this process has open, for
    // expectCleanShutdown() to compare with.
    void noteOpenDescriptors() { openDescriptors_ = TPTestOpenDescriptorCount(); }

    // Stops a running daemon and expects it to exit cleanly (under ASan: with
    // no leak either), then expects this process to be back at the
    // descriptors noted by noteOpenDescriptors().
    void expectCleanShutdown() {
        if (daemon_->alive()) {
            int status = daemon_->stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << daemon_->log();
        }
        EXPECT_TRUE(TPWaitUntil([&] { return TPTestOpenDescriptorCount() <= openDescriptors_; }, 5.0))
            << "descriptors leaked: " << TPTestOpenDescriptorCount() << " open, baseline " << openDescriptors_;
    }

    std::string dir_;
    std::unique_ptr<TPDaemonProcess> daemon_;

private:
    const TPDaemonTestOptions options_;
    bool withoutAgent_ = false;
    int openDescriptors_ = 0;
};
