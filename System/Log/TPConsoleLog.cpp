#include "System/Log/TPConsoleLog.h"

#include <atomic>
#include <mutex>
#include <syslog.h>

namespace {
std::mutex gWriterMutex;
TPConsoleLogWriter gWriter;  // guarded by gWriterMutex
std::atomic<bool> gHasWriter{false};
}  // namespace

void TPConsoleLogWrite(int priority, const char* text) {
    if (!text) return;
    if (gHasWriter.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(gWriterMutex);
        if (gWriter) {
            gWriter(priority, text);
            return;
        }
    }
    syslog(priority, "%s", text);
}

void TPConsoleLogSetWriter(TPConsoleLogWriter writer) {
    std::lock_guard<std::mutex> lock(gWriterMutex);
    gWriter = std::move(writer);
    gHasWriter.store(static_cast<bool>(gWriter), std::memory_order_release);
}
