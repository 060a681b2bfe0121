// TPLog, the process-wide legacy logger. It turns one message into one line
// and writes it to its outputs, each behind its own level threshold (a
// message of level L goes to an output when L is at most its threshold):
//  - a log file, opened from the settings, rotated by size to a timestamped
//    archive that a background queue compresses with bzip2 and prunes to the
//    storage count; when the settings open a file, the same queue finishes
//    what a killed predecessor left (compression temporaries, archives not
//    yet compressed);
//  - an in-memory ring buffer (TPCircularLogBuffer), copied into the log
//    file when one opens and into the crash-report directory by dump();
//  - the console log (System/Log/TPConsoleLog), unless the site passes
//    noSyslog.
// Until settings are applied the thresholds are file -1, buffer -1, console 0,
// stack 0 and showError/showUI are false, so only ERROR reaches the console.
//
// Crash-report directories of the diagnostics dump: the user directory
// ($XDG_STATE_HOME, else ~/.local/state, then "/terrapos") and the system
// directory (setting "LogCrashReportDirectory", default /var/log/terrapos).
//
// Thread rule: every member may be called from any thread. Thresholds are
// atomics, read without the lock by the enable test; everything else is
// guarded by the recursive mutex of TPLogBase (re-entered when writing a line
// leads to rotation, which reopens the file and writes its header).
// Compression and pruning run on the compression queue, outside the mutex.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "Shared/Logging/TPCircularLogBuffer.h"
#include "Shared/Logging/TPLogBase.h"

class TPDispatchQueue;

enum TPLogLevel : int {
    kTPLogLevelError = 0,
    kTPLogLevelWarning = 1,
    kTPLogLevelStatus = 2,
    kTPLogLevelInfo = 3,
    kTPLogLevelVerbose = 4,
};

class TPLog : public TPLogBase {
public:
    // Where a logger finds the files of the diagnostics dump. Empty strings
    // take the platform's places (see the banner); tests point them at
    // temporary directories.
    struct Options {
        std::string userReportDirectory;  // default <state>/terrapos
        std::string cacheDirectory;       // side logs; default <cache>/terrapos
        std::string userCachesDirectory;  // other programs' caches; default <cache>
        TPNotificationCenter* center = nullptr;  // the dump notification; default center when null
    };

    // The process-wide logger, created on first use and never destroyed.
    static TPLog& instance();
    // A logger of its own (tools and tests); the front end uses instance().
    explicit TPLog(Options options);
    ~TPLog() override;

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
    // stay as they are.
    void resetThresholds();

    // Whether any output wants a message of `level` (file, buffer or console).
    bool wantsLevel(int level) const {
        return level <= fileLevel() || level <= bufferLevel() || level <= consoleLevel();
    }

    // --- Settings ---
    // Reads the settings keys into the outputs (called by setSettings).
    void applySettings() override;
    // The daemon settings the dump consults ("LogNatalimetry",
    // "LogCalorimetry"); none until set. The store is read under the mutex.
    void setDaemonSettings(std::shared_ptr<const TPNameValuePair> settings);

    // --- The log file ---
    // Opens `path` for appending (creating its directories, never through a
    // symlink) and writes the header, on a line of its own when the file
    // ended mid-line. False, and the previous file kept, when
    // it cannot be opened.
    bool openFile(const std::string& path);
    void closeFile();
    // Moves the file aside to a timestamped archive, starts a fresh one and
    // queues the archive's compression.
    void rotate();
    // Writes the header: loaded images, versions, executable, settings.
    void logHeader();
    void flush();
    // Line buffering (true) or full buffering (false) of the file.
    void setFileFlush(bool value);
    // The path of the open log file ("" when none).
    std::string currentPath();
    // Blocks until every compression job queued so far has run. Not from a
    // compression job.
    void waitForCompression();

    // --- The ring buffer ---
    // The current ring buffer, or null.
    std::shared_ptr<TPCircularLogBuffer> ringBuffer();

    // Moves the current logs and side files into the crash-report directories.
    void dump() override;

    // --- Output seams (tests and benchmarks) ---
    // Installs a log file that is not rotated (none with nullptr). With
    // `owned` the logger closes it when it is replaced; otherwise the caller
    // keeps it open until it has been replaced.
    void setFile(FILE* file, bool owned);
    // Installs the ring-buffer stream (not owned).
    void setBufferStream(FILE* stream);

    // --- Writing ---
    // Formats one message into one line and writes it to the outputs. A
    // message that cannot be formatted is dropped.
    void vlog(const char* categoryName, bool noSyslog, int level, const char* function, const char* format,
              va_list args);
    void log(const char* categoryName, bool noSyslog, int level, const char* function, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

private:
    struct ProcessLogger {};
    explicit TPLog(ProcessLogger);

    // Writes one finished line (ending in exactly one newline) to every
    // output whose threshold allows `level`.
    void writeOutputsLocked(const char* categoryName, bool noSyslog, int level, const char* function,
                            const char* line, size_t length) TP_REQUIRES(mutex_);
    // The file output: prefix, line, stack dump, rotation check.
    void writeFileLineLocked(const char* categoryName, int level, const char* function, const char* line,
                             size_t length) TP_REQUIRES(mutex_);
    void installFileLocked(FILE* file, bool owned) TP_REQUIRES(mutex_);
    // Queues the recovery of what a killed logger left in the log directory
    // (see TPLogRecoverLeftovers).
    void queueLeftoverRecoveryLocked() TP_REQUIRES(mutex_);
    void applyFileFlushLocked() TP_REQUIRES(mutex_);
    // A name in `directory` for prefix + "_" + stamp + suffix that no file
    // holds yet; later names of the same second sort after earlier ones.
    std::string uniqueArchiveBaseLocked(const std::string& directory, const std::string& stamp,
                                        const std::string& suffix) TP_REQUIRES(mutex_);
    std::string userReportDirectory() const;
    std::string cacheDirectory() const;
    std::string userCachesDirectory() const;
    void thresholdsChanged();

    // Thresholds: any thread.
    std::atomic<int> fileLevel_{-1};
    std::atomic<int> bufferLevel_{-1};
    std::atomic<int> consoleLevel_{0};
    std::atomic<int> stackLevel_{0};
    std::atomic<bool> showError_{false};
    std::atomic<bool> showUI_{false};

    // Constant after construction.
    const Options options_;
    const bool isProcessLogger_;
    const std::shared_ptr<TPDispatchQueue> compressionQueue_;

    // Under TPLogBase's mutex_.
    FILE* file_ TP_GUARDED_BY(mutex_) = nullptr;
    bool closeFileOnReplace_ TP_GUARDED_BY(mutex_) = false;
    bool fileFlush_ TP_GUARDED_BY(mutex_) = false;
    uint64_t fileBytes_ TP_GUARDED_BY(mutex_) = 0;       // write position of file_
    uint64_t rotationRetryAt_ TP_GUARDED_BY(mutex_) = 0; // after a failed rename, retry once the file has grown again
    bool inRotation_ TP_GUARDED_BY(mutex_) = false;      // no rotation check while rotating or writing a header
    FILE* bufferStream_ TP_GUARDED_BY(mutex_) = nullptr;
    std::shared_ptr<TPCircularLogBuffer> ringBuffer_ TP_GUARDED_BY(mutex_);
    std::shared_ptr<const TPNameValuePair> daemonSettings_ TP_GUARDED_BY(mutex_);
    std::string systemReportDirectory_ TP_GUARDED_BY(mutex_) = "/var/log/terrapos";
    std::string lastArchiveStamp_ TP_GUARDED_BY(mutex_);
    int archiveCounter_ TP_GUARDED_BY(mutex_) = 0;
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
