// TPLog, the process-wide legacy logger. It turns one message into one line
// and writes it to its outputs, each behind its own level threshold (a
// message of level L goes to an output when L is at most its threshold):
//  - a log file (an open FILE*; the file logger that opens, rotates and
//    archives it is built on top of this object and owns it);
//  - a ring-buffer stream (installed by the same file logger);
//  - the console log (System/Log/TPConsoleLog), unless the site passes
//    noSyslog.
// Until settings are applied the thresholds are file -1, buffer -1, console 0,
// stack 0 and showError/showUI are false, so only ERROR reaches the console.
//
// Thread rule: every member may be called from any thread. Thresholds are
// atomics, read without the lock by the enable test; the outputs are guarded
// by the recursive mutex (re-entered when writing a line leads to rotation).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

enum TPLogLevel : int {
    kTPLogLevelError = 0,
    kTPLogLevelWarning = 1,
    kTPLogLevelStatus = 2,
    kTPLogLevelInfo = 3,
    kTPLogLevelVerbose = 4,
};

class TPLog {
public:
    // The process-wide logger, created on first use and never destroyed.
    static TPLog& instance();

    // --- Thresholds and notice settings (any thread) ---
    int fileLevel() const { return fileLevel_.load(std::memory_order_relaxed); }
    int bufferLevel() const { return bufferLevel_.load(std::memory_order_relaxed); }
    int consoleLevel() const { return consoleLevel_.load(std::memory_order_relaxed); }
    int stackLevel() const { return stackLevel_.load(std::memory_order_relaxed); }
    bool showError() const { return showError_.load(std::memory_order_relaxed); }
    bool showUI() const { return showUI_.load(std::memory_order_relaxed); }
    void setFileLevel(int level);
    void setBufferLevel(int level);
    void setConsoleLevel(int level);
    void setStackLevel(int level);
    void setShowError(bool value);
    void setShowUI(bool value);
    // Back to the initial state (thresholds -1/-1/0/0, notices off). Outputs
    // installed with setFile/setBufferStream stay.
    void resetThresholds();

    // Whether any output wants a message of `level` (file, buffer or console).
    bool wantsLevel(int level) const {
        return level <= fileLevel() || level <= bufferLevel() || level <= consoleLevel();
    }

    // --- Output seams for the file logger (any thread, under the mutex) ---
    // Installs the log file (none with nullptr). With `owned` the logger
    // closes it when it is replaced; otherwise the caller keeps it open until
    // it has been replaced.
    void setFile(FILE* file, bool owned);
    // Installs the ring-buffer stream (not owned).
    void setBufferStream(FILE* stream);
    // Flushes the log file.
    void flush();

    // --- Writing ---
    // Formats one message into one line and writes it to the outputs. A
    // message that cannot be formatted is dropped.
    void vlog(const char* categoryName, bool noSyslog, int level, const char* function, const char* format,
              va_list args);
    void log(const char* categoryName, bool noSyslog, int level, const char* function, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    TPLog(const TPLog&) = delete;
    TPLog& operator=(const TPLog&) = delete;

private:
    TPLog() = default;
    ~TPLog() = default;

    // Writes one finished line (ending in exactly one newline) to every
    // output whose threshold allows `level`. REQUIRES: mutex_ held.
    void writeOutputs_locked(const char* categoryName, bool noSyslog, int level, const char* function,
                             const char* line, size_t length);
    // The file output: prefix, line, stack dump. REQUIRES: mutex_ held.
    void writeFileLine_locked(const char* categoryName, int level, const char* function, const char* line,
                              size_t length);
    void thresholdsChanged();

    std::atomic<int> fileLevel_{-1};
    std::atomic<int> bufferLevel_{-1};
    std::atomic<int> consoleLevel_{0};
    std::atomic<int> stackLevel_{0};
    std::atomic<bool> showError_{false};
    std::atomic<bool> showUI_{false};

    std::recursive_mutex mutex_;
    FILE* file_ = nullptr;          // guarded by mutex_
    bool ownsFile_ = false;         // guarded by mutex_
    FILE* bufferStream_ = nullptr;  // guarded by mutex_
};

// The name of a legacy level: "ERROR", "WARNING", "STATUS", "INFO",
// "VERBOSE" (4 and 5), "NONE" for every other value.
const char* TPLogLevelName(int level);

// Seconds since 2001-01-01 00:00:00 UTC, the time of log lines.
double TPLogAbsoluteTime();

// Writes the file-line prefix "<level>,<category>,Time,<%08.3f>,Function,\"<function>\","
// into `out` (at least 64 bytes plus the two names and the function) and
// returns its length: the text of the printf form, with the time rounded to the
// millisecond without printf (which costs more than the rest of the line).
size_t TPLogFormatFilePrefix(char* out, size_t capacity, const char* levelName, const char* categoryName,
                             double time, const char* function);
