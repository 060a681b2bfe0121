// Test support for the port transport (header only, for *_test.cpp files):
// a fixture that points both service directories at a fresh temporary
// directory and fails the test when descriptors leak.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "System/Dispatch/TPDispatchQueue.h"
#include "System/Port/TPPortLog.h"
#include "Testing/TPOpenDescriptors.h"
#include "Testing/TPTestRuntime.h"

class TPPortTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        savedSystem_ = saved("TERRAPOS_SYSTEM_RUNTIME_DIR");
        savedUser_ = saved("XDG_RUNTIME_DIR");
        dir_ = TPTestUseRuntimeDirectory("tp-port-test");
        ASSERT_FALSE(dir_.empty());
        // Process-wide descriptors opened on first use (worker pool, log)
        // are not leaks of the test.
        TPDispatchQueue::create("tp.port.test.warmup")->sync([] {});
        TPPortLog(TPSystemLogType::Debug, "port test start");
        baseline_ = TPTestOpenDescriptorCount();
    }
    void TearDown() override {
        // Pooled queue workers may still be dropping their last references.
        int now = TPTestOpenDescriptorCount();
        for (int i = 0; i < 100 && now > baseline_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = TPTestOpenDescriptorCount();
        }
        EXPECT_EQ(now, baseline_) << "descriptors leaked";
        restore("TERRAPOS_SYSTEM_RUNTIME_DIR", savedSystem_);
        restore("XDG_RUNTIME_DIR", savedUser_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;

private:
    static std::pair<bool, std::string> saved(const char* name) {
        const char* v = getenv(name);
        return {v != nullptr, v ? v : ""};
    }
    static void restore(const char* name, const std::pair<bool, std::string>& v) {
        if (v.first)
            setenv(name, v.second.c_str(), 1);
        else
            unsetenv(name);
    }
    std::pair<bool, std::string> savedSystem_, savedUser_;
    int baseline_ = 0;
};
