// The log front end: one site into the system log, the legacy logger, the
// test observer and, for errors, a user notice.
#include "Shared/Logging/TPLogSite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Shared/Logging/TPLog.h"
#include "Shared/Logging/TPLogFormat.h"
#include "Shared/Logging/TPLogRedact.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Log/TPSystemLog.h"

namespace {
constexpr const char* kLegacyPrefix = "Terrapos: ";
// Must stay equal to the length of kLegacyPrefix without its terminator: legacyWrite copies
// exactly this many bytes and puts the format right behind them.
constexpr size_t kLegacyPrefixLength = 10;

// The observer, called under its (recursive) lock so that removing it waits
// for a running call and an observer may log.
TPStdRecursiveMutex gObserverMutex;
TPLogObserver gObserver TP_GUARDED_BY(gObserverMutex);
// Mirrors whether gObserver is set, so that a site can skip the mutex when there is no observer.
// It can be out of date by the time it is acted on, which is why notifyObserver tests gObserver
// again under the lock.
std::atomic<bool> gHasObserver{false};

constexpr uint32_t wordBit(TPLogLevelWord word) { return 1u << static_cast<unsigned>(word); }

// Builds the set of level words that some output wants, one bit per word. A word is in when its
// level is at or below the highest of the three thresholds: with -1, -1 and 0, just the words of
// level 0 or lower. An observer wants everything, so it sets all bits, including that of
// SystemLogOnly, which the loop leaves out.
constexpr uint32_t computeSiteMask(int fileLevel, int bufferLevel, int consoleLevel, bool notices, bool observer) {
    if (observer) return ~0u;
    uint32_t mask = 0;
    for (TPLogLevelWord word : {TPLogLevelWord::Error, TPLogLevelWord::ErrorNewStyle, TPLogLevelWord::Fault,
                                TPLogLevelWord::Warning, TPLogLevelWord::Status, TPLogLevelWord::Info,
                                TPLogLevelWord::Debug}) {
        int level = TPLogLevelOfWord(word);
        if (level <= fileLevel || level <= bufferLevel || level <= consoleLevel) mask |= wordBit(word);
    }
    // The user notice for an Error does not depend on the log levels, so its bit is needed even
    // when no threshold admits the word.
    if (notices) mask |= wordBit(TPLogLevelWord::Error);
    return mask;
}

// A formatted message: in a stack buffer when short, on the heap when long.
class FormattedText {
public:
    // Measures and formats in one pass, and makes a second pass only when the text does not fit:
    // 511 characters stay in stack_, 512 need a heap block of 513 bytes. Each pass reads its own
    // va_copy, because vsnprintf uses up the list it is given. On every failure text_ stays null,
    // which ok() reports.
    FormattedText(const char* format, va_list args) {
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(stack_, sizeof stack_, format, copy);
        va_end(copy);
        if (n < 0) return;
        length_ = static_cast<size_t>(n);
        if (length_ < sizeof stack_) {
            text_ = stack_;
            return;
        }
        heap_.reset(new (std::nothrow) char[length_ + 1]);
        // Out of memory loses this one message instead of throwing into the code that logs.
        if (!heap_) return;
        va_copy(copy, args);
        int again = vsnprintf(heap_.get(), length_ + 1, format, copy);
        va_end(copy);
        // A different length on the second pass means the arguments changed in between, so the
        // text is not used.
        if (again == n) text_ = heap_.get();
    }
    bool ok() const { return text_ != nullptr; }
    const char* c_str() const { return text_; }

private:
    char stack_[512];
    std::unique_ptr<char[]> heap_;
    // Points into stack_ or heap_ of this same object, so the object has to stay where it was
    // built for as long as the text is in use.
    const char* text_ = nullptr;
    size_t length_ = 0;
};

void notifyObserver(int category, TPLogLevelWord word, const char* text) {
    TPLockGuard lock(gObserverMutex);
    if (gObserver) gObserver(category, word, std::string(text));
}

// Writes the system-log record and feeds the observer: both see the
// annotation-free text.
void emitSystemLog(int category, TPLogLevelWord observerWord, TPSystemLogType type, const char* format,
                   va_list args) {
    // The handle is used without a check, so callers must bring the category into range first, as
    // TPLogSiteWriteV and TPLogSystemOnlyV do.
    const TPSystemLog* handle = TPLogGetHandle(category);
    const bool toSystem = handle->isEnabled(type);
    const bool toObserver = gHasObserver.load(std::memory_order_acquire);
    // Leaves before any formatting when neither the system log nor an observer wants the message.
    if (!toSystem && !toObserver) return;
    std::string storage;
    FormattedText text(TPLogSystemFormat(format, storage), args);
    if (!text.ok()) return;  // a message that cannot be formatted is dropped
    if (toSystem) {
        // Private values never reach the system log in the clear.
        std::string redacted;
        // The text already formatted serves when there is nothing to hide. Otherwise the message
        // is formatted anew from the annotated format, since the annotations are gone from the
        // plain text. A refused format skips only the system record; the observer is still called
        // below.
        if (!TPLogFormatHasPrivate(format) || !TPLogRedactsPrivateValues())
            handle->write(type, text.c_str());
        else if (TPLogFormatRedactedV(format, args, redacted))
            handle->write(type, redacted.c_str());
    }
    if (toObserver) notifyObserver(category, observerWord, text.c_str());
}

void legacyWrite(const char* categoryName, bool noSyslog, bool shimFormat, int level, const char* function,
                 const char* format, va_list args) {
    // "Terrapos: " + format, on the stack for the usual short formats.
    size_t formatLength = std::strlen(format);
    char stackFormat[kTPLogShimBufferSize];
    std::string heapFormat;
    const char* prefixed;
    // The strict comparison keeps one byte for the terminator, which the second memcpy brings
    // along by copying formatLength + 1 bytes. The prefix contains no percent sign, so the
    // arguments still match their conversions.
    if (kLegacyPrefixLength + formatLength < sizeof stackFormat) {
        std::memcpy(stackFormat, kLegacyPrefix, kLegacyPrefixLength);
        std::memcpy(stackFormat + kLegacyPrefixLength, format, formatLength + 1);
        prefixed = stackFormat;
    } else {
        // heapFormat is declared outside this branch because prefixed points into it until
        // TPLogWriteV returns.
        heapFormat.assign(kLegacyPrefix).append(format);
        prefixed = heapFormat.c_str();
    }
    TPLogWriteV(categoryName, noSyslog, shimFormat, level, function, prefixed, args);
}
}  // namespace

namespace tp_log_detail {
// Initialised at compile time, so a site that logs during static initialisation already finds a
// usable mask. Until the first refresh it stands for file and buffer levels of -1, console level
// 0, no notices and no observer.
constinit std::atomic<uint32_t> gSiteWordMask{computeSiteMask(-1, -1, 0, false, false)};

void refreshSiteMask() {
    static std::mutex refreshMutex;
    // Held across both reading the settings and storing the mask. Otherwise a slower refresh could
    // overwrite a newer mask with one computed from older settings.
    std::lock_guard<std::mutex> lock(refreshMutex);
    TPLog& log = TPLog::instance();
    gSiteWordMask.store(computeSiteMask(log.fileLevel(), log.bufferLevel(), log.consoleLevel(),
                                        log.showError() && log.showUI(),
                                        gHasObserver.load(std::memory_order_acquire)),
                        std::memory_order_relaxed);
}
}  // namespace tp_log_detail

// --- Legacy logger interface ---

bool TPLogIsEnabled(int, int level) { return TPLog::instance().wantsLevel(level); }
bool TPLogShowErrors() { return TPLog::instance().showError(); }
bool TPLogShowUI() { return TPLog::instance().showUI(); }
void TPLogFlush() { TPLog::instance().flush(); }

void TPLogWrite(const char* categoryName, bool noSyslog, bool shimFormat, int level, const char* function,
                const char* format, ...) {
    va_list args;
    va_start(args, format);
    TPLogWriteV(categoryName, noSyslog, shimFormat, level, function, format, args);
    va_end(args);
}

void TPLogWriteV(const char* categoryName, bool noSyslog, bool shimFormat, int level, const char* function,
                 const char* format, va_list args) {
    if (!format) return;
    // Without shimming the format goes to the logger as it stands. With it, the format is first
    // rewritten into a buffer of fixed size; that size bounds the format, not the finished
    // message.
    if (!shimFormat) {
        TPLog::instance().vlog(categoryName, noSyslog, level, function, format, args);
        return;
    }
    char shimmed[kTPLogShimBufferSize];
    if (!TPLogShimFormat(format, shimmed))
        TP_LOG_SYSTEM(kTPLogCategoryCore, TPSystemLogType::Error,
                      "Failed parse sysrec format specifier for shimming:missing closing brace,format,%{public}s",
                      format);
    TPLog::instance().vlog(categoryName, noSyslog, level, function, shimmed, args);
}

// --- Sites ---

void TPLogSiteWrite(int category, TPLogLevelWord word, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TPLogSiteWriteV(category, word, function, format, args);
    va_end(args);
}

// Takes the same path as TPLogSiteWrite: TPLogSiteWriteV looks for annotations in the format
// itself and does not depend on which entry was called.
void TPLogSiteWriteAnnotated(int category, TPLogLevelWord word, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TPLogSiteWriteV(category, word, function, format, args);
    va_end(args);
}

// Offers one message to three outputs, each with its own condition: a message the system log does
// not want can still reach the legacy logger or raise a notice. The site mask is not consulted
// here, so a direct call is not filtered by it.
void TPLogSiteWriteV(int category, TPLogLevelWord word, const char* function, const char* format, va_list args) {
    if (!format) return;
    // An unknown category is logged as generic rather than lost, and the handle lookup gets a
    // valid index.
    if (category < 0 || category >= kTPLogCategoryCount) category = kTPLogCategoryGeneric;
    // These messages skip the legacy logger and the notice.
    if (word == TPLogLevelWord::SystemLogOnly) {
        TPLogSystemOnlyV(category, TPSystemLogType::Default, format, args);
        return;
    }
    const TPSystemLogType type = TPLogSystemTypeOfWord(word);
    const int level = TPLogLevelOfWord(word);
    const bool newStyle = TPLogWordIsNewStyle(word);

    // 1. The system log (and the observer).
    emitSystemLog(category, word, type, format, args);

    // 2. The legacy logger: "Direct" for the store dumps, "Generic" otherwise.
    const bool direct = category == kTPLogCategoryDirect;
    // TPLogIsEnabled ignores its category argument, so the level alone decides here.
    if (TPLogIsEnabled(direct ? kTPLogCategoryDirect : kTPLogCategoryGeneric, level)) {
        // New-style sites are shimmed whatever their format holds, older ones only when an
        // annotation is found. newStyle is also passed on as the noSyslog argument.
        const bool shim = newStyle || TPLogFormatHasAnnotation(format);
        legacyWrite(direct ? "Direct" : "Generic", newStyle, shim, level, function, format, args);
    }

    // 3. A user notice for errors of legacy-style sites.
    if (word == TPLogLevelWord::Error && TPLogShowErrors() && TPLogShowUI()) {
        std::string storage;
        FormattedText text(TPLogSystemFormat(format, storage), args);
        if (text.ok()) {
            char title[64];
            std::snprintf(title, sizeof title, "Location %s", TPLogLevelName(kTPLogLevelError));
            TPDisplayUserNotice(title, text.c_str());
        }
    }
}

void TPLogSystemOnly(int category, TPSystemLogType type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TPLogSystemOnlyV(category, type, format, args);
    va_end(args);
}

void TPLogSystemOnlyV(int category, TPSystemLogType type, const char* format, va_list args) {
    if (!format) return;
    if (category < 0 || category >= kTPLogCategoryCount) category = kTPLogCategoryGeneric;
    // The observer gets SystemLogOnly as the word whatever the type is; a Fault from
    // TPLogStructuredAssertFailed arrives that way too.
    emitSystemLog(category, TPLogLevelWord::SystemLogOnly, type, format, args);
}

// --- Assertions ---

void TPLogAssertFailed(const char* file, int line) { TPLogAssertFailed(file, line, ""); }

void TPLogAssertFailed(const char* file, int line, const char* function) {
    // Sends out the lines buffered before the failure first, so they are kept even if logging the
    // assertion itself goes wrong.
    TPLogFlush();
    TPLogSiteWrite(kTPLogCategoryGeneric, TPLogLevelWord::Error, function, "Assert Failed, %s, %d", file, line);
    TPLogSiteWriteAnnotated(kTPLogCategoryGeneric, TPLogLevelWord::Debug, function, "terraposd assert: %s, %d", file, line);
    TPLogFlush();  // the lines just written must reach the file before abort
    std::abort();
}

// Reports only to the system log and the observer, then ends the process. Null strings become
// empty ones because "%s" must not be given null. The condition is marked private, so with
// redaction on the record shows "<private>" in its place.
void TPLogStructuredAssertFailed(int category, const char* msg, const char* condition) {
    TPLogSystemOnly(category, TPSystemLogType::Fault,
                    "{\"msg\":\"%{public}s\", \"event\":\"%{public}s\", \"condition\":\"%{private}s\"}",
                    msg ? msg : "", "assert", condition ? condition : "");
    // Nothing of this assertion goes to the legacy logger. The flush is for earlier lines, which
    // abort may leave unwritten in their buffers.
    TPLogFlush();
    std::abort();
}

// --- Observer ---

void TPLogSetObserver(TPLogObserver observer) {
    {
        TPLockGuard lock(gObserverMutex);
        gObserver = std::move(observer);
        // Stored under the same lock as the observer, so that two concurrent setters cannot leave
        // the flag of one with the observer of the other. An empty observer clears it.
        gHasObserver.store(static_cast<bool>(gObserver), std::memory_order_release);
    }
    // Has to follow the store above, since the refresh reads the flag: setting an observer opens
    // the mask to all words, removing it brings back the thresholds. It runs after the observer
    // lock is released, so this call never holds both locks.
    tp_log_detail::refreshSiteMask();
}
