// Minimal front end: formats each site, feeds the test observer and writes
// error-level lines to stderr. The full front end replaces this file.
#include "Shared/Logging/TPLogSite.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex gObserverMutex;
TPLogObserver gObserver;
std::atomic<bool> gHasObserver{false};

std::string formatV(const char* format, va_list args) {
    char buffer[512];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, n);
    std::string out(static_cast<size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}
}  // namespace

bool TPLogSiteEnabled(int, TPLogLevelWord) { return true; }

void TPLogSiteWriteV(int category, TPLogLevelWord word, const char*, const char* format, va_list args) {
    std::string text = formatV(format, args);
    if (gHasObserver.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        if (gObserver) gObserver(category, word, text);
    }
    if (word == TPLogLevelWord::Error) std::fprintf(stderr, "Terrapos: %s\n", text.c_str());
}

void TPLogSiteWrite(int category, TPLogLevelWord word, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TPLogSiteWriteV(category, word, function, format, args);
    va_end(args);
}

void TPLogSystemOnly(int, TPSystemLogType, const char*, ...) {}

void TPLogAssertFailed(const char* file, int line) {
    std::fprintf(stderr, "Terrapos: Assert Failed, %s, %d\n", file, line);
    std::abort();
}

void TPLogStructuredAssertFailed(int, const char* msg, const char* condition) {
    std::fprintf(stderr, "{\"msg\":\"%s\", \"event\":\"assert\", \"condition\":\"%s\"}\n", msg, condition);
    std::abort();
}

void TPLogSetObserver(TPLogObserver observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    gObserver = std::move(observer);
    gHasObserver.store(static_cast<bool>(gObserver), std::memory_order_release);
}
