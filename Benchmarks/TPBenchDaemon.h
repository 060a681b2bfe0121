// Shared by the benchmarks that run against a real terraposd: where its
// binary is, and a daemon in a private runtime directory for one benchmark.
//
// terraposd is found at $TERRAPOSD (an absolute path) or beside the
// benchmark in the build tree (../Daemon/terraposd/terraposd).
#pragma once

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "Protocol/TPProtocolNames.h"
#include "System/File/TPExecutablePath.h"
#include "System/Log/TPSystemLog.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPTestRuntime.h"

// Hundreds of clients need a descriptor each here and a session each in the
// daemon, which inherits this limit: raises the soft limit toward 8192.
inline void TPBenchRaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t want = std::min<rlim_t>(limit.rlim_max, 8192);
    if (limit.rlim_cur < want) {
        limit.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline std::string TPBenchTerraposdPath() {
    if (const char* path = std::getenv("TERRAPOSD"); path && path[0] == '/') return path;
    const std::string self = TPExecutablePath();
    if (self.empty()) return {};
    return (std::filesystem::path(self).parent_path().parent_path() / "Daemon/terraposd/terraposd").string();
}

// Starts terraposd with `arguments` in /tmp/<prefix>-XXXXXX and points this
// process's runtime directories at it; stops it and removes the directory
// when destroyed. The benchmark's own log lines are swallowed. Aborts when
// the daemon does not start (a benchmark without its daemon means nothing).
class TPBenchDaemon {
public:
    explicit TPBenchDaemon(const char* prefix, std::vector<std::string> arguments = {}) {
        dir_ = TPTestUseRuntimeDirectory(prefix);
        if (dir_.empty()) std::abort();
        TPSystemLogSetCaptureSink([](const TPSystemLogRecord&) {});
        process_ = std::make_unique<TPDaemonProcess>(TPBenchTerraposdPath(), dir_);
        process_->setExtraArguments(std::move(arguments));
        if (!process_->start()) {
            fprintf(stderr, "terraposd did not start (%s)\n%s\n", TPBenchTerraposdPath().c_str(),
                    process_->log().c_str());
            std::abort();
        }
    }
    ~TPBenchDaemon() {
        process_->stop();
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        TPSystemLogSetCaptureSink({});
    }
    TPBenchDaemon(const TPBenchDaemon&) = delete;
    TPBenchDaemon& operator=(const TPBenchDaemon&) = delete;

    const std::string& dir() const { return dir_; }
    TPDaemonProcess& process() { return *process_; }

    // Sessions registered and subscribed to locations.
    size_t locationSubscribers() {
        size_t n = 0;
        for (const auto& s : process_->sessions()) {
            auto it = s.subscriptions.find(kTPConnectionMessageLocation);
            bool on = false;
            if (s.registered && it != s.subscriptions.end() &&
                it->second.get(kTPConnectionMessageSubscribeKey, on) && on)
                ++n;
        }
        return n;
    }

private:
    std::string dir_;
    std::unique_ptr<TPDaemonProcess> process_;
};
