/*
 * Turns each log call into a single line of text and offers it to three outputs: a log file, an
 * in-memory ring buffer's stream and the console, each with its own level threshold.
 * applySettings() sets the thresholds and then opens, keeps or closes the file and the buffer to
 * match. A message passes from log() through vlog(), which formats it, to writeOutputsLocked(),
 * and a file line that brings the file to the rotation size triggers rotate(). File, buffer and
 * paths are guarded by one mutex, which has to be recursive because methods holding it call others
 * that lock it again. The thresholds are atomics, so they can be set without it.
 */
#include "Shared/Logging/TPLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Shared/Foundation/TPCommonFile.h"
#include "System/File/TPExecutablePath.h"
#include "Shared/Logging/TPLogFile.h"
#include "Shared/Logging/TPLogPrintf.h"
#include "Shared/Logging/TPLogSite.h"
#include "Shared/Platform/TPPlatformInfo.h"
#include "System/Debug/TPStackCapture.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/Log/TPConsoleLog.h"

namespace {
// The common case formats into this much stack space without allocating.
constexpr size_t kStackLineSize = 511;
// Seconds between 1970-01-01 and 2001-01-01.
constexpr double kAbsoluteTimeEpoch = 978307200.0;
// Return addresses of the logging frames left out of a stack dump.
constexpr int kStackSkipFrames = 4;
// The largest ring buffer the settings may ask for.
constexpr int32_t kMaxBufferSize = 10485760;
constexpr const char* kCompressionQueueLabel = "com.orvane.terraposd.log.compression";
}  // namespace

TPLog& TPLog::instance() {
    // Never destroyed: log sites may run during static destruction.
    static TPLog* const logger = new TPLog(ProcessLogger{});
    return *logger;
}

// The base class is initialized before the members, so options.center is read before options is
// moved from.
TPLog::TPLog(Options options)
    : TPLogBase(options.center),
      options_(std::move(options)),
      isProcessLogger_(false),
      compressionQueue_(TPDispatchQueue::create(kCompressionQueueLabel, TPDispatchQueue::background())) {}

TPLog::TPLog(ProcessLogger)
    : TPLogBase(nullptr),
      isProcessLogger_(true),
      compressionQueue_(TPDispatchQueue::create(kCompressionQueueLabel, TPDispatchQueue::background())) {}

TPLog::~TPLog() {
    // The wait happens before the mutex is taken, so queued work that needs the mutex can still
    // finish. The file and the buffer are closed after that, under the lock.
    stopObservingDump();
    waitForCompression();
    TPMutexLocker lock(mutex_);
    closeFile();
    if (ringBuffer_) ringBuffer_->close();
}

// Levels 4 and 5 share a name. Any other value gives NONE, including a negative one such as -1,
// which becomes a huge unsigned number. The results are string literals, so callers have nothing
// to free.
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

// Wall clock time in seconds since 2001: a Unix time of 978307201.5 gives 1.5. It follows changes
// to the system clock, so later calls can return smaller values.
double TPLogAbsoluteTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) - kAbsoluteTimeEpoch + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {
// Appends `text` to out[pos..capacity); returns the new position.
size_t appendText(char* out, size_t capacity, size_t pos, const char* text) {
    size_t n = std::strlen(text);
    // One byte is kept back for the terminator, which the caller writes. With capacity 8 and pos
    // 5, a four-letter text is cut to 2 letters and the result is 7. This needs a capacity of at
    // least 1 and pos below it.
    if (pos + n >= capacity) n = capacity - 1 - pos;
    std::memcpy(out + pos, text, n);
    return pos + n;
}

// "%08.3f" of a non-negative time below 10^15 s, without printf: the
// millisecond value in decimal, at least four digits before the point.
size_t appendTime(char* out, size_t capacity, size_t pos, double time) {
    // Written as a negated range so that NaN, for which both comparisons are false, takes the
    // printf path as well.
    if (!(time >= 0.0 && time < 1e15)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%08.3f", time);
        return appendText(out, capacity, pos, buffer);
    }
    // Below 10^15 seconds the product stays below about 10^18, which fits a long long.
    unsigned long long ms = static_cast<unsigned long long>(std::llround(time * 1000.0));
    char digits[24];
    int n = 0;
    // Digits come out lowest first, and n < 7 pads short values with zeros. A time of 1.5 is 1500
    // ms and is stored as 0,0,5,1,0,0,0.
    for (unsigned long long v = ms; v != 0 || n < 7; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    char text[32];
    int t = 0;
    // Reads the digits backwards: everything from index 3 up is whole seconds and the lowest three
    // are milliseconds, so 1.5 becomes 0001.500.
    for (int i = n - 1; i >= 3; --i) text[t++] = digits[i];
    text[t++] = '.';
    for (int i = 2; i >= 0; --i) text[t++] = digits[i];
    text[t] = '\0';
    return appendText(out, capacity, pos, text);
}
}  // namespace

// Builds the start of a file line, for example ERROR,Generic,Time,0001.500,Function,"f", and
// returns its length without the terminator. A prefix that does not fit is cut short but still
// terminated.
size_t TPLogFormatFilePrefix(char* out, size_t capacity, const char* levelName, const char* categoryName,
                             double time, const char* function) {
    // With no capacity there is no room even for the terminator, and capacity - 1 in appendText
    // would wrap around.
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

// --- Thresholds ---

void TPLog::setFileLevel(int level) {
    // Relaxed order is enough because each level stands alone and no other data is published
    // through it. The mask refresh comes after the store so that it can see the new value.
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
// Needs no mask refresh: the stack level is consulted only for a line that is already being
// written to the file.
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
    // A level passes when it is at or below the threshold, so -1 turns the file and the buffer off
    // while 0 still lets errors through to the console. The fields are stored first and the mask
    // is refreshed once at the end.
    fileLevel_.store(-1, std::memory_order_relaxed);
    bufferLevel_.store(-1, std::memory_order_relaxed);
    consoleLevel_.store(0, std::memory_order_relaxed);
    stackLevel_.store(0, std::memory_order_relaxed);
    showError_.store(false, std::memory_order_relaxed);
    showUI_.store(false, std::memory_order_relaxed);
    thresholdsChanged();
}

// Only the process logger feeds the front end's per-site enable mask.
void TPLog::thresholdsChanged() {
    if (isProcessLogger_) tp_log_detail::refreshSiteMask();
}

// --- Settings ---

void TPLog::setDaemonSettings(std::shared_ptr<const TPNameValuePair> settings) {
    TPMutexLocker lock(mutex_);
    daemonSettings_ = std::move(settings);
}

// Runs under the mutex from start to end, so no message is written halfway through a change. The
// levels come first because the later steps read them, and the file precedes the ring buffer so
// that the old buffer can still be dumped into a newly opened file.
void TPLog::applySettings() {
    TPMutexLocker lock(mutex_);
    const TPNameValuePair& s = *settings_;

    // 1. The keys of the table; an absent key leaves its field alone, the
    // keys read fresh fall back to their defaults.
    bool flag = false;
    int value = 0;
    if (s.get("ShowError", flag)) setShowError(flag);
    if (s.get("LogShowUI", flag)) setShowUI(flag);
    if (s.get("LogFileLevel", value)) setFileLevel(value);
    if (s.get("LogBufferLevel", value)) setBufferLevel(value);
    if (s.get("LogConsoleLevel", value)) setConsoleLevel(value);
    if (s.get("LogStackLevel", value)) setStackLevel(value);
    std::string text;
    if (s.get("LogFileDirectory", text)) logDirectory_ = text;
    if (s.get("LogFilePrefix", text)) logPrefix_ = text;
    if (s.get("LogFileFlush", flag)) fileFlush_ = flag;
    int bufferSize = 0;
    // A missing size counts as 0, and step 3 then drops a ring buffer that already exists.
    if (!s.get("LogBufferSize", bufferSize)) bufferSize = 0;
    std::string explicitPath;
    // Read afresh each time, so removing the key returns the choice to the directory and prefix.
    if (!s.get("LogFile", explicitPath)) explicitPath.clear();
    std::string systemDirectory;
    if (!s.get("LogCrashReportDirectory", systemDirectory) || systemDirectory.empty())
        systemDirectory = "/var/log/terrapos";
    systemReportDirectory_ = systemDirectory;

    // 2. The file.
    std::string path;
    // An explicit path wins; otherwise both directory and prefix are required. A negative file
    // level leaves the path empty, which closes the file below.
    if (fileLevel() >= 0) {
        if (!explicitPath.empty())
            path = explicitPath;
        else if (!logDirectory_.empty() && !logPrefix_.empty())
            path = logDirectory_ + "/" + logPrefix_ + logSuffix_;
    }
    if (path.empty()) {
        closeFile();
    } else {
        // An unchanged path keeps the open file, so applying the same settings again adds no
        // second header. A file given to setFile() has no path recorded and is replaced here.
        if (!(file_ && currentPath_ == path)) {
            const bool hadFile = file_ != nullptr;
            if (openFile(path)) {
                // Buffered lines are copied only when logging to a file starts, not when one file
                // replaces another. The returned count is held at 0 or above, since a negative one
                // would wrap in the unsigned byte total.
                if (!hadFile && ringBuffer_)
                    fileBytes_ += static_cast<uint64_t>(std::max<int32_t>(ringBuffer_->dumpTo(file_), 0));
                queueLeftoverRecoveryLocked();
            }
        }
        // Also done when the file was kept, because the flush setting may have changed on its own.
        applyFileFlushLocked();
        TPLogConsoleNotice(LOG_NOTICE, "%s,%s,logging locations to %s%s\n", "NOTICE", "TPLog", path.c_str(),
                           fileFlush_ ? " and flushing immediately" : " no flush");
    }

    // 3. The ring buffer.
    if (bufferLevel() < 0 || bufferSize < 1) {
        // Closed explicitly because ringBuffer() hands out shared pointers, so dropping this one
        // need not destroy the buffer. The stream pointer is cleared along with it.
        if (ringBuffer_) ringBuffer_->close();
        ringBuffer_.reset();
        bufferStream_ = nullptr;
    } else {
        // Clamped before the capacity comparison, so repeated requests for 20000000 compare as
        // 10485760 and do not ask for a new buffer each time.
        bufferSize = std::min(bufferSize, kMaxBufferSize);
        if (!ringBuffer_ || ringBuffer_->capacity() != bufferSize) {
            auto fresh = std::make_shared<TPCircularLogBuffer>(bufferSize);
            FILE* stream = fresh->stream();
            if (ringBuffer_) {
                // The old contents move into the new buffer before the old one is closed. If the
                // new buffer has no stream, the old one is closed all the same and buffering ends.
                if (stream) ringBuffer_->dumpTo(stream);
                ringBuffer_->close();
            }
            ringBuffer_ = stream ? fresh : nullptr;
        }
        bufferStream_ = ringBuffer_ ? ringBuffer_->stream() : nullptr;
        TPLogConsoleNotice(LOG_NOTICE, "%s,%s,logging locations to an internal buffer with capacity %d\n", "NOTICE",
                           "TPLog", bufferSize);
    }
}

// --- The log file ---

namespace {
// Whether the file `opened` (already open at `path`) ends in a newline. The
// byte is read through a second descriptor, checked to be the same file.
// True when it cannot be read: nothing is added on a guess.
bool endsWithNewline(const std::string& path, const struct stat& opened) {
    // A second descriptor is needed because the log's own is write-only. O_NONBLOCK keeps the open
    // from hanging if the path has become a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat st {};
    // Starting from a newline makes each failed check below answer true. The size test also keeps
    // the read offset from becoming -1.
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino && st.st_size > 0 &&
        ::pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    ::close(fd);
    return last == '\n';
}
}  // namespace

// On failure it returns false before touching the logger's state, so a file that was open before
// stays in use.
bool TPLog::openFile(const std::string& path) {
    TPMutexLocker lock(mutex_);
    TPCommonCreateDirectoriesForPath(path.c_str(), getuid(), getgid());
    // Never through a symlink planted at the log path.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!file) {
        // Saved at once, because close() and the notice may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        TPLogConsoleNotice(LOG_ERR, "%s,%s,could not open locations log %s, errno %d\n", "ERROR", "TPLog",
                           path.c_str(), err);
        return false;
    }
    struct stat st {};
    // Existing content counts towards the rotation size. If fstat fails, counting starts from 0.
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A writer killed mid-line leaves the file without its last newline; the
    // header starts on a line of its own rather than glued to that fragment.
    if (size > 0 && !endsWithNewline(path, st)) {
        // Written straight to the descriptor while the stream has nothing buffered, so it lands
        // ahead of the header. The count grows only if the byte was really written.
        if (::write(fd, "\n", 1) == 1) ++size;
    }
    // The order matters: logHeader() writes to file_ and adds to fileBytes_, so both must be set
    // before it, and the buffering mode is chosen before the first output.
    installFileLocked(file, true);
    currentPath_ = path;
    fileBytes_ = size;
    rotationRetryAt_ = 0;
    applyFileFlushLocked();
    logHeader();
    return true;
}

void TPLog::installFileLocked(FILE* file, bool owned) {
    // A replaced file is closed if the logger owns it and merely flushed if it belongs to a
    // caller. Installing the same stream again leaves it open and just updates the ownership.
    if (file_ && file_ != file) {
        if (closeFileOnReplace_)
            std::fclose(file_);
        else
            std::fflush(file_);
    }
    file_ = file;
    closeFileOnReplace_ = file && owned;
}

// Clearing the path as well makes the next applySettings() open the file again even if the path is
// the same.
void TPLog::closeFile() {
    TPMutexLocker lock(mutex_);
    installFileLocked(nullptr, false);
    currentPath_.clear();
    fileBytes_ = 0;
}

void TPLog::setFile(FILE* file, bool owned) {
    TPMutexLocker lock(mutex_);
    installFileLocked(file, owned);
    currentPath_.clear();  // a file of the caller's is never rotated
    fileBytes_ = 0;
}

// The logger does not close this stream, so it must stay valid while installed. The next
// applySettings() replaces it, either with the ring buffer's stream or with null.
void TPLog::setBufferStream(FILE* stream) {
    TPMutexLocker lock(mutex_);
    bufferStream_ = stream;
}

void TPLog::flush() {
    TPMutexLocker lock(mutex_);
    if (file_) std::fflush(file_);
}

void TPLog::setFileFlush(bool value) {
    TPMutexLocker lock(mutex_);
    fileFlush_ = value;
    applyFileFlushLocked();
}

void TPLog::applyFileFlushLocked() {
    if (!file_) return;
    // Changing the buffering of a stream is only safe with nothing buffered.
    std::fflush(file_);
    // Line buffering hands each message on at its final newline, which vlog() guarantees. Full
    // buffering waits until the buffer fills or is flushed.
    std::setvbuf(file_, nullptr, fileFlush_ ? _IOLBF : _IOFBF, BUFSIZ);
}

// Empty for a file passed to setFile(), even though logging to it is active.
std::string TPLog::currentPath() {
    TPMutexLocker lock(mutex_);
    return file_ ? currentPath_ : std::string();
}

// The shared pointer keeps the object alive after a replacement, but applySettings() will have
// closed it by then.
std::shared_ptr<TPCircularLogBuffer> TPLog::ringBuffer() {
    TPMutexLocker lock(mutex_);
    return ringBuffer_;
}

void TPLog::logHeader() {
    TPMutexLocker lock(mutex_);
    if (!file_) return;
    // The header's own lines never start a rotation, however small the size.
    const bool wasRotating = inRotation_;
    // The earlier value is restored at the end rather than set to false, so a caller already
    // inside a rotation stays marked as such.
    inRotation_ = true;

    std::string images = "Binary Images:\n";
    bool first = true;
    for (const TPLogImage& image : TPLogCopyLoadedImages()) {
        images += TPLogFormatImageLine(image, first);
        first = false;
    }
    // Written directly because vlog() would turn the newlines between the images into spaces. This
    // bypasses the file level, and the bytes have to be counted by hand.
    std::fwrite(images.data(), 1, images.size(), file_);
    fileBytes_ += images.size();

    const char* function = __PRETTY_FUNCTION__;
    TPPlatformInfo& platform = TPPlatformInfo::instance();
    const std::string version = platform.getFrameworkVersion();
    // The header lines from here on are ordinary messages, so they obey the thresholds and can
    // reach the ring buffer and the console too.
    log("Generic", false, kTPLogLevelStatus, function, "Terrapos-%s\n", version.empty() ? "Unplugged!" : version.c_str());
    log("Generic", false, kTPLogLevelStatus, function, "terraposd was compiled on %s at %s\n", __DATE__, __TIME__);
    const std::string executable = TPExecutablePath();
    const std::string model = platform.getHardwareModel();
    const std::string os = platform.getOSVersion();
    if (!executable.empty()) {
        log("Generic", false, kTPLogLevelStatus, function, "%s @ system model %s / version %s\n", executable.c_str(),
            model.c_str(), os.c_str());
    } else {
        log("Generic", false, kTPLogLevelStatus, function, "/usr/libexec/terraposd @ system model %s / version %s\n",
            model.c_str(), os.c_str());
    }
    log("Generic", false, kTPLogLevelStatus, function, "HRPlatformSerialNumber: %s\n",
        platform.getSerialNumber().c_str());
    log("Generic", false, kTPLogLevelStatus, function,
        "Begin settings dump (read at construction of TPSettings or upon plinth notification "
        "'com.orvane.terraposd/prefs')\n");
    // The store's dump, line by line, as its print() writes it (category Direct).
    std::string dumpText;
    // The dump is logged one line at a time because vlog() would join it into a single line.
    settings_->print(dumpText);
    for (size_t start = 0; start < dumpText.size();) {
        // For a=1 and b=2 split by a newline, the first round takes bytes 0 to 3 and continues at
        // 4. The second finds no newline, ends at 7 and sets start to 8, which stops the loop.
        size_t end = dumpText.find('\n', start);
        if (end == std::string::npos) end = dumpText.size();
        log("Direct", false, kTPLogLevelStatus, function, "%.*s\n", static_cast<int>(end - start),
            dumpText.c_str() + start);
        start = end + 1;
    }
    log("Generic", false, kTPLogLevelStatus, function, "End settings dump\n");
    inRotation_ = wasRotating;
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
    TPMutexLocker lock(mutex_);

    // One spare byte beyond the formatting limit so that the newline of a
    // 510-character text still fits.
    char stackLine[kStackLineSize + 1];
    // The fast formatter gives printf's text for the common conversions; the
    // C library handles the rest and every text that needs the heap.
    va_list copy;
    // A va_list can be walked only once and the text may be formatted up to three times, so each
    // attempt uses its own copy and args stays untouched for the caller.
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
    // A 510-character text fits the stack line, with its newline at index 510 and the terminator
    // at 511. One of 511 characters was cut off and needs the heap, where the two extra bytes hold
    // the newline and terminator.
    if (length >= kStackLineSize) {
        heapLine.reset(new (std::nothrow) char[length + 2]);
        if (!heapLine) return;
        va_copy(copy, args);
        int again = vsnprintf(heapLine.get(), length + 1, format, copy);
        va_end(copy);
        // A different length means that the arguments changed between the two passes, for instance
        // a string altered by another thread. The message is dropped.
        if (again != n) return;
        line = heapLine.get();
    }

    // One message is one line: a final newline, inner newlines as spaces.
    if (length == 0 || line[length - 1] != '\n') line[length++] = '\n';
    line[length] = '\0';
    // The search covers all but the last byte, so the final newline survives: a and b split by a
    // newline come out as "a b" with one newline at the end.
    for (char* p = static_cast<char*>(std::memchr(line, '\n', length - 1)); p;
         p = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(line + length - 1 - p))))
        *p = ' ';

    writeOutputsLocked(categoryName ? categoryName : "", noSyslog, level, function, line, length);
}

void TPLog::writeOutputsLocked(const char* categoryName, bool noSyslog, int level, const char* function,
                               const char* line, size_t length) {
    // Lower numbers are more severe, so a threshold of 2 takes levels 0 to 2. The three outputs
    // are tested independently, and one message may go to several.
    if (file_ && level <= fileLevel()) writeFileLineLocked(categoryName, level, function, line, length);

    if (bufferStream_ && level <= bufferLevel()) {
        // Unlike the file's prefix, this one has no function field, and it takes its own time
        // stamp.
        std::fprintf(bufferStream_, "%s,%s,Time,%08.3f,", TPLogLevelName(level), categoryName, TPLogAbsoluteTime());
        std::fwrite(line, 1, length, bufferStream_);
    }

    // The console gets the bare message without level name, category or time. Level 0 maps to the
    // error priority and the others share notice.
    if (!noSyslog && level <= consoleLevel()) TPConsoleLogWrite(level == 0 ? LOG_ERR : LOG_NOTICE, line);
}

void TPLog::writeFileLineLocked(const char* categoryName, int level, const char* function, const char* line,
                                size_t length) {
    const double now = TPLogAbsoluteTime();
    const char* levelName = TPLogLevelName(level);
    const char* fn = function ? function : "";
    // The logger's mutex serialises every write to its file.
    char stackPrefix[512];
    std::unique_ptr<char[]> heapPrefix;
    // The fixed parts of the prefix and its terminator take 21 bytes, which leaves 43 of the 64
    // for the time.
    size_t capacity = std::strlen(levelName) + std::strlen(categoryName) + std::strlen(fn) + 64;
    char* prefix = stackPrefix;
    if (capacity > sizeof stackPrefix) {
        heapPrefix.reset(new (std::nothrow) char[capacity]);
        // Skips just the file's copy of the message; the ring buffer and console are still served
        // by the caller.
        if (!heapPrefix) return;
        prefix = heapPrefix.get();
    } else {
        capacity = sizeof stackPrefix;
    }
    size_t n = TPLogFormatFilePrefix(prefix, capacity, levelName, categoryName, now, fn);
    fwrite_unlocked(prefix, 1, n, file_);
    fwrite_unlocked(line, 1, length, file_);
    // The line is counted before the rotation check, so the one that reaches the limit stays in
    // the current file: with a size of 1000, 990 bytes and a 40-byte line give 1030 and rotate()
    // is called.
    fileBytes_ += n + length;

    if (level <= stackLevel()) {
        TPStackWriteDump(file_, TPLogLevelName(kTPLogLevelStatus), "STACK", now, kStackSkipFrames);
        // The dump goes straight into the stream without reporting its size here, so the total is
        // taken from the stream position. If that is unavailable, as on a pipe, the running count
        // is kept.
        const off_t position = ftello(file_);
        if (position >= 0) fileBytes_ = static_cast<uint64_t>(position);
    }

    // The rotation check.
    if (rotationSize_ >= 1 && !inRotation_ && !currentPath_.empty() && !logDirectory_.empty() &&
        fileBytes_ >= static_cast<uint64_t>(rotationSize_) && fileBytes_ >= rotationRetryAt_)
        rotate();
}
