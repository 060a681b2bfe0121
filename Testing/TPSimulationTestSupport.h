// Test support for the service tests: a private runtime directory (both
// service directories), a private scenario root, and a descriptor count that
// must come back to where it started.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MiG/TPMigSimulation.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "Testing/TPPortTestSupport.h"

class TPServicesTestFixture : public TPPortTestFixture {
protected:
    void SetUp() override {
        TPIPCIOLoop::shared();  // process-wide descriptors exist before the baseline
        TPSimulationServicePortCacheClear();
        TPPortTestFixture::SetUp();
        const char* old = getenv("TERRAPOS_SCENARIO_ROOT");
        hadRoot_ = old != nullptr;
        if (old) oldRoot_ = old;
        setenv("TERRAPOS_SCENARIO_ROOT", (dir_ + "/data").c_str(), 1);
        std::filesystem::create_directories(dir_ + "/data/SimulationScenarios");
    }
    void TearDown() override {
        TPSimulationServicePortCacheClear();
        if (hadRoot_) setenv("TERRAPOS_SCENARIO_ROOT", oldRoot_.c_str(), 1);
        else unsetenv("TERRAPOS_SCENARIO_ROOT");
        TPPortTestFixture::TearDown();
    }
    std::string scenarioDir() const { return dir_ + "/data/SimulationScenarios"; }
    static void writeFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    bool hadRoot_ = false;
    std::string oldRoot_;
};
