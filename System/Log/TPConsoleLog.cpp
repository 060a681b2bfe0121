/*
 * Hands text to an installed writer if there is one and to syslog otherwise; an atomic flag lets
 * calls skip the lock while no writer is set.
 */
#include "System/Log/TPConsoleLog.h"

#include <atomic>
#include <mutex>
#include <syslog.h>

#include "System/Base/TPThreadAnnotations.h"

namespace {
TPStdMutex gWriterMutex;
TPConsoleLogWriter gWriter TP_GUARDED_BY(gWriterMutex);
std::atomic<bool> gHasWriter{false};
}  // namespace

void TPConsoleLogWrite(int priority, const char* text) {
    if (!text) return;
    if (gHasWriter.load(std::memory_order_acquire)) {
        TPLockGuard lock(gWriterMutex);
        // The writer may have been removed since the flag was read, so it is tested again here; an
        // empty one falls through to syslog.
        if (gWriter) {
            gWriter(priority, text);
            return;
        }
    }
    syslog(priority, "%s", text);
}

void TPConsoleLogSetWriter(TPConsoleLogWriter writer) {
    TPLockGuard lock(gWriterMutex);
    gWriter = std::move(writer);
    gHasWriter.store(static_cast<bool>(gWriter), std::memory_order_release);
}
