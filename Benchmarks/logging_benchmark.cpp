// Costs of the log front end: a site whose level nobody wants, and an enabled
// legacy line written to a log file, against a synchronous file logger on
// the same text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLog.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Log/TPSystemLog.h"

#ifdef TP_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

std::string scratchPath(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid()) + ".log";
}

// Initial thresholds, system log at its defaults (debug off).
void BM_DisabledSite(benchmark::State& state) {
    TPLog::instance().resetThresholds();
    TPSystemLogSetEnabledTypes(TPSystemLogDefaultEnabledTypes() & ~(1u << unsigned(TPSystemLogType::Debug)));
    int i = 0;
    for (auto _ : state) {
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "value %{public}d of %{public}s", i, "things");
        TP_LOG_WARNING(kTPLogCategoryGeneric, "warning %d\n", i);
        benchmark::DoNotOptimize(++i);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DisabledSite);

#ifdef TP_HAVE_SPDLOG
void BM_DisabledSite_spdlog(benchmark::State& state) {
    auto logger = spdlog::basic_logger_st("disabled", scratchPath("spdlog-disabled"), true);
    logger->set_level(spdlog::level::info);
    int i = 0;
    for (auto _ : state) {
        logger->debug("value {} of {}", i, "things");
        logger->trace("warning {}", i);
        benchmark::DoNotOptimize(++i);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    spdlog::drop("disabled");
    std::remove(scratchPath("spdlog-disabled").c_str());
}
BENCHMARK(BM_DisabledSite_spdlog);
#endif

constexpr const char* kFunction = "void TPLocationManager::onLocation(const TPClientLocation &)";

// The legacy logger with a fully buffered file (its default) at STATUS.
class FileLogger {
public:
    FileLogger() : path_(scratchPath("tplog")) {
        FILE* f = std::fopen(path_.c_str(), "w");
        TPLog::instance().resetThresholds();
        TPLog::instance().setStackLevel(-1);
        TPLog::instance().setFile(f, true);
        TPLog::instance().setFileLevel(kTPLogLevelStatus);
    }
    ~FileLogger() {
        TPLog::instance().setFile(nullptr, false);
        TPLog::instance().resetThresholds();
        std::remove(path_.c_str());
    }

private:
    std::string path_;
};

// TPLogWrite straight into the legacy logger: what a site costs after its
// system-log record.
void BM_LegacyFileLine(benchmark::State& state) {
    FileLogger logger;
    int i = 0;
    for (auto _ : state) {
        TPLogWrite("Generic", false, false, kTPLogLevelStatus, kFunction,
                   "Terrapos: Received location %d lat %.6f lon %.6f acc %.1f\n", i, 48.858222, 2.2945, 65.0);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LegacyFileLine);

// A whole legacy-style site with the system log switched off.
void BM_LegacySiteToFile(benchmark::State& state) {
    FileLogger logger;
    TPSystemLogSetEnabledTypes(0);
    int i = 0;
    for (auto _ : state) {
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Received location %d lat %.6f lon %.6f acc %.1f\n", i, 48.858222, 2.2945,
                      65.0);
        ++i;
    }
    TPSystemLogSetEnabledTypes(TPSystemLogDefaultEnabledTypes());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LegacySiteToFile);

// A whole legacy-style site into the log file the file logger opened from
// its settings (the process logger, size rotation armed but far away), with
// the system log switched off: the path a daemon's STATUS line takes.
void BM_SiteToLogFile(benchmark::State& state) {
    const std::string dir = scratchPath("tplog-dir");
    TPNameValuePair settings;
    settings.set("LogFileLevel", static_cast<int>(kTPLogLevelStatus));
    settings.set("LogConsoleLevel", -1);
    settings.set("LogStackLevel", -1);
    settings.set("LogFileDirectory", dir);
    settings.set("LogFilePrefix", "bench");
    settings.set("LogFileRotationSize", 1 << 30);
    TPLog& log = TPLog::instance();
    log.setSettings(settings);
    TPSystemLogSetEnabledTypes(0);
    int i = 0;
    for (auto _ : state) {
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Received location %d lat %.6f lon %.6f acc %.1f\n", i, 48.858222, 2.2945,
                      65.0);
        ++i;
    }
    TPSystemLogSetEnabledTypes(TPSystemLogDefaultEnabledTypes());
    state.SetItemsProcessed(state.iterations());
    TPNameValuePair off;
    off.set("LogFileLevel", -1);
    log.setSettings(off);
    log.resetThresholds();
    std::remove((dir + "/bench.log").c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_SiteToLogFile);

#ifdef TP_HAVE_SPDLOG
// The same line through a synchronous basic file sink (with its mutex, as
// the legacy logger has one), with a pattern that gives the same prefix.
void BM_LegacyFileLine_spdlog(benchmark::State& state) {
    const std::string path = scratchPath("spdlog");
    auto logger = spdlog::basic_logger_mt("file", path, true);
    logger->set_pattern(std::string("%l,Generic,Time,%E.%e,Function,\"") + kFunction + "\",%v");
    logger->set_level(spdlog::level::info);
    int i = 0;
    for (auto _ : state) {
        logger->info("Terrapos: Received location {} lat {:.6f} lon {:.6f} acc {:.1f}", i, 48.858222, 2.2945, 65.0);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    spdlog::drop("file");
    std::remove(path.c_str());
}
BENCHMARK(BM_LegacyFileLine_spdlog);
#endif

}  // namespace
