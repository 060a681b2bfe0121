#include "Shared/Logging/TPLog.h"

#include <syslog.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "Shared/Logging/TPLogPrintf.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Debug/TPStackCapture.h"
#include "System/Log/TPConsoleLog.h"

namespace {
// The common case formats into this much stack space without allocating.
constexpr size_t kStackLineSize = 511;
// Seconds between 1970-01-01 and 2001-01-01.
constexpr double kAbsoluteTimeEpoch = 978307200.0;
// Return addresses of the logging frames left out of a stack dump.
constexpr int kStackSkipFrames = 4;
}  // namespace

TPLog& TPLog::instance() {
    // Never destroyed: log sites may run during static destruction.
    static TPLog* const logger = new TPLog();
    return *logger;
}

const char* TPLogLevelName(int level) {
    switch (static_cast<unsigned>(level)) {
        case 0: return "ERROR";
        case 1: return "WARNING";
        case 2: return "STATUS";
        case 3: return "INFO";
        case 4:
        case 5: return "VERBOSE";
        default: return "NONE";
    }
}

double TPLogAbsoluteTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) - kAbsoluteTimeEpoch + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {
// Appends `text` to out[pos..capacity); returns the new position.
size_t appendText(char* out, size_t capacity, size_t pos, const char* text) {
    size_t n = std::strlen(text);
    if (pos + n >= capacity) n = capacity - 1 - pos;
    std::memcpy(out + pos, text, n);
    return pos + n;
}

// "%08.3f" of a non-negative time below 10^15 s, without printf: the
// millisecond value in decimal, at least four digits before the point.
size_t appendTime(char* out, size_t capacity, size_t pos, double time) {
    if (!(time >= 0.0 && time < 1e15)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%08.3f", time);
        return appendText(out, capacity, pos, buffer);
    }
    unsigned long long ms = static_cast<unsigned long long>(std::llround(time * 1000.0));
    char digits[24];
    int n = 0;
    for (unsigned long long v = ms; v != 0 || n < 7; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    char text[32];
    int t = 0;
    for (int i = n - 1; i >= 3; --i) text[t++] = digits[i];
    text[t++] = '.';
    for (int i = 2; i >= 0; --i) text[t++] = digits[i];
    text[t] = '\0';
    return appendText(out, capacity, pos, text);
}
}  // namespace

size_t TPLogFormatFilePrefix(char* out, size_t capacity, const char* levelName, const char* categoryName,
                             double time, const char* function) {
    if (capacity == 0) return 0;
    size_t pos = appendText(out, capacity, 0, levelName);
    pos = appendText(out, capacity, pos, ",");
    pos = appendText(out, capacity, pos, categoryName);
    pos = appendText(out, capacity, pos, ",Time,");
    pos = appendTime(out, capacity, pos, time);
    pos = appendText(out, capacity, pos, ",Function,\"");
    pos = appendText(out, capacity, pos, function ? function : "");
    pos = appendText(out, capacity, pos, "\",");
    out[pos] = '\0';
    return pos;
}

// --- Settings ---

void TPLog::setFileLevel(int level) {
    fileLevel_.store(level, std::memory_order_relaxed);
    thresholdsChanged();
}
void TPLog::setBufferLevel(int level) {
    bufferLevel_.store(level, std::memory_order_relaxed);
    thresholdsChanged();
}
void TPLog::setConsoleLevel(int level) {
    consoleLevel_.store(level, std::memory_order_relaxed);
    thresholdsChanged();
}
void TPLog::setStackLevel(int level) { stackLevel_.store(level, std::memory_order_relaxed); }
void TPLog::setShowError(bool value) {
    showError_.store(value, std::memory_order_relaxed);
    thresholdsChanged();
}
void TPLog::setShowUI(bool value) {
    showUI_.store(value, std::memory_order_relaxed);
    thresholdsChanged();
}

void TPLog::resetThresholds() {
    fileLevel_.store(-1, std::memory_order_relaxed);
    bufferLevel_.store(-1, std::memory_order_relaxed);
    consoleLevel_.store(0, std::memory_order_relaxed);
    stackLevel_.store(0, std::memory_order_relaxed);
    showError_.store(false, std::memory_order_relaxed);
    showUI_.store(false, std::memory_order_relaxed);
    thresholdsChanged();
}

void TPLog::thresholdsChanged() { tp_log_detail::refreshSiteMask(); }

// --- Outputs ---

void TPLog::setFile(FILE* file, bool owned) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (file_ && file_ != file) {
        if (ownsFile_)
            std::fclose(file_);
        else
            std::fflush(file_);
    }
    file_ = file;
    ownsFile_ = file && owned;
}

void TPLog::setBufferStream(FILE* stream) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bufferStream_ = stream;
}

void TPLog::flush() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (file_) std::fflush(file_);
}

// --- Writing ---

void TPLog::log(const char* categoryName, bool noSyslog, int level, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(categoryName, noSyslog, level, function, format, args);
    va_end(args);
}

void TPLog::vlog(const char* categoryName, bool noSyslog, int level, const char* function, const char* format,
                 va_list args) {
    if (!format) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);

    // One spare byte beyond the formatting limit so that the newline of a
    // 510-character text still fits.
    char stackLine[kStackLineSize + 1];
    // The fast formatter gives printf's text for the common conversions; the
    // C library handles the rest and every text that needs the heap.
    va_list copy;
    va_copy(copy, args);
    int n = TPLogFastFormat(stackLine, kStackLineSize, format, copy);
    va_end(copy);
    if (n < 0) {
        va_copy(copy, args);
        n = vsnprintf(stackLine, kStackLineSize, format, copy);
        va_end(copy);
    }
    if (n < 0) return;

    char* line = stackLine;
    std::unique_ptr<char[]> heapLine;
    size_t length = static_cast<size_t>(n);
    if (length >= kStackLineSize) {
        heapLine.reset(new (std::nothrow) char[length + 2]);
        if (!heapLine) return;
        va_copy(copy, args);
        int again = vsnprintf(heapLine.get(), length + 1, format, copy);
        va_end(copy);
        if (again != n) return;
        line = heapLine.get();
    }

    // One message is one line: a final newline, inner newlines as spaces.
    if (length == 0 || line[length - 1] != '\n') line[length++] = '\n';
    line[length] = '\0';
    for (char* p = static_cast<char*>(std::memchr(line, '\n', length - 1)); p;
         p = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(line + length - 1 - p))))
        *p = ' ';

    writeOutputs_locked(categoryName ? categoryName : "", noSyslog, level, function, line, length);
}

void TPLog::writeOutputs_locked(const char* categoryName, bool noSyslog, int level, const char* function,
                                const char* line, size_t length) {
    if (file_ && level <= fileLevel()) writeFileLine_locked(categoryName, level, function, line, length);

    if (bufferStream_ && level <= bufferLevel()) {
        std::fprintf(bufferStream_, "%s,%s,Time,%08.3f,", TPLogLevelName(level), categoryName, TPLogAbsoluteTime());
        std::fwrite(line, 1, length, bufferStream_);
    }

    if (!noSyslog && level <= consoleLevel()) TPConsoleLogWrite(level == 0 ? LOG_ERR : LOG_NOTICE, line);
}

void TPLog::writeFileLine_locked(const char* categoryName, int level, const char* function, const char* line,
                                 size_t length) {
    const double now = TPLogAbsoluteTime();
    const char* levelName = TPLogLevelName(level);
    const char* fn = function ? function : "";
    // The logger's mutex serialises every write to its file.
    char stackPrefix[512];
    std::unique_ptr<char[]> heapPrefix;
    size_t capacity = std::strlen(levelName) + std::strlen(categoryName) + std::strlen(fn) + 64;
    char* prefix = stackPrefix;
    if (capacity > sizeof stackPrefix) {
        heapPrefix.reset(new (std::nothrow) char[capacity]);
        if (!heapPrefix) return;
        prefix = heapPrefix.get();
    } else {
        capacity = sizeof stackPrefix;
    }
    size_t n = TPLogFormatFilePrefix(prefix, capacity, levelName, categoryName, now, fn);
    fwrite_unlocked(prefix, 1, n, file_);
    fwrite_unlocked(line, 1, length, file_);

    if (level <= stackLevel()) TPStackWriteDump(file_, TPLogLevelName(kTPLogLevelStatus), "STACK", now, kStackSkipFrames);
    // The file logger's rotation check runs here once it owns the file.
}
