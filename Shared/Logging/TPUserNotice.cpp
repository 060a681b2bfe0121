#include "Shared/Logging/TPUserNotice.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex gNoticeMutex;
TPUserNoticeHandler gNoticeHandler;  // guarded by gNoticeMutex
std::atomic<bool> gHasNoticeHandler{false};
}  // namespace

void TPDisplayUserNotice(const char* title, const char* message) {
    if (!gHasNoticeHandler.load(std::memory_order_acquire)) return;  // no notification service
    std::lock_guard<std::mutex> lock(gNoticeMutex);
    if (gNoticeHandler) gNoticeHandler(title ? title : "", message ? message : "");
}

void TPSetUserNoticeHandler(TPUserNoticeHandler handler) {
    std::lock_guard<std::mutex> lock(gNoticeMutex);
    gNoticeHandler = std::move(handler);
    gHasNoticeHandler.store(static_cast<bool>(gNoticeHandler), std::memory_order_release);
}
