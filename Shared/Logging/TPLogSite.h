// The log front end as the rest of the library calls it. Every log site names
// a category (index into the 35-entry table) and a level word; the front end
// maps the word to a system-log type and a legacy level, writes the system
// log, hands the line to the legacy logger (TPLog) when its threshold allows,
// and for errors may show a user notice. Each message text is quoted at
// exactly one site; sites pass the text without the "Terrapos: " prefix.
//
// Kinds of site:
//  - legacy-style (TP_LOG_ERROR, TP_LOG_WARNING, TP_LOG_STATUS): plain printf
//    conversions, usually ending in a newline; the legacy line also goes to
//    the console; TP_LOG_ERROR may show a user notice.
//  - new-style (TP_LOG_ERROR_NEW, TP_LOG_FAULT, TP_LOG_INFO, TP_LOG_DEBUG):
//    no trailing newline; the format may carry system-log annotations
//    ("%{public}s", "%{private}d"). The legacy mirror is shimmed (see
//    TPLogFormat.h) and never written to the console.
//  - system-log only (TP_LOG_SYSTEM): a structured one-line text.
//  - assertions (TP_ASSERT, TP_ASSERT_STRUCTURED): log, then abort.
// Annotations are removed before the system log formats a message; a
// legacy-style site whose format carries one anyway is shimmed like a
// new-style site, so no annotated format ever reaches vsnprintf.
//
// Thread rule: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "Shared/Logging/TPUserNotice.h"
#include "System/Log/TPSystemLog.h"

class TPSystemLog;

enum TPLogCategory : int {
    kTPLogCategoryAOP = 0, kTPLogCategoryCalorimetry, kTPLogCategorySwimming, kTPLogCategoryActivity,
    kTPLogCategoryMotion, kTPLogCategoryPocket, kTPLogCategoryOrientation, kTPLogCategoryEarGesture,
    kTPLogCategoryWakeGesture, kTPLogCategoryDeviceMotion, kTPLogCategorySensors, kTPLogCategoryCompass,
    kTPLogCategoryGyro, kTPLogCategoryAccel, kTPLogCategoryPressure, kTPLogCategoryFall,
    kTPLogCategoryPosition = 16, kTPLogCategoryProximity, kTPLogCategoryGeneralTPX,
    kTPLogCategoryWifiPosition, kTPLogCategoryGeoFencing, kTPLogCategoryGnss, kTPLogCategoryEmergency,
    kTPLogCategoryClient = 23, kTPLogCategoryHarvester, kTPLogCategoryRoutine, kTPLogCategoryCore,
    kTPLogCategoryDatabase = 27, kTPLogCategoryNetwork, kTPLogCategoryUtility,
    kTPLogCategoryGeneric = 30, kTPLogCategoryDirect, kTPLogCategoryLocation, kTPLogCategorySensor,
    kTPLogCategoryFence,
    kTPLogCategoryCount = 35
};

// The level words sites are quoted with.
enum class TPLogLevelWord {
    Error,          // system log default, legacy ERROR, user notice when enabled
    ErrorNewStyle,  // system log error, legacy ERROR without console, format shimmed
    Fault,          // system log fault, legacy ERROR (new-style)
    Warning,        // system log debug, legacy WARNING
    Status,         // system log default, legacy STATUS
    Info,           // system log info, legacy STATUS (new-style)
    Debug,          // system log debug, legacy STATUS (new-style)
    SystemLogOnly,  // system log only; only the observer sees this word
};

// The system-log type, legacy level and kind of a word.
constexpr TPSystemLogType TPLogSystemTypeOfWord(TPLogLevelWord word) {
    switch (word) {
        case TPLogLevelWord::ErrorNewStyle: return TPSystemLogType::Error;
        case TPLogLevelWord::Fault: return TPSystemLogType::Fault;
        case TPLogLevelWord::Warning: return TPSystemLogType::Debug;
        case TPLogLevelWord::Info: return TPSystemLogType::Info;
        case TPLogLevelWord::Debug: return TPSystemLogType::Debug;
        default: return TPSystemLogType::Default;
    }
}
constexpr int TPLogLevelOfWord(TPLogLevelWord word) {
    switch (word) {
        case TPLogLevelWord::Error:
        case TPLogLevelWord::ErrorNewStyle:
        case TPLogLevelWord::Fault: return 0;
        case TPLogLevelWord::Warning: return 1;
        case TPLogLevelWord::Status:
        case TPLogLevelWord::Info:
        case TPLogLevelWord::Debug: return 2;
        case TPLogLevelWord::SystemLogOnly: return -1;
    }
    return -1;
}
constexpr bool TPLogWordIsNewStyle(TPLogLevelWord word) {
    return word == TPLogLevelWord::ErrorNewStyle || word == TPLogLevelWord::Fault || word == TPLogLevelWord::Info ||
           word == TPLogLevelWord::Debug;
}

namespace tp_log_detail {
// Bit (1 << word): the legacy logger, a user notice or the observer wants a
// site of this word. Starts with the logger's initial thresholds (only the
// ERROR words, for the console) and is recomputed when they change.
extern std::atomic<uint32_t> gSiteWordMask;
void refreshSiteMask();
}  // namespace tp_log_detail

// Cheap test: would a site of this word write anything at all? A disabled
// site costs two relaxed loads and a branch, and no formatting.
inline bool TPLogSiteEnabled(int category, TPLogLevelWord word) {
    (void)category;
    if ((tp_log_detail::gSiteWordMask.load(std::memory_order_relaxed) >> static_cast<unsigned>(word)) & 1u)
        return true;
    return word != TPLogLevelWord::SystemLogOnly && TPSystemLogTypeEnabled(TPLogSystemTypeOfWord(word));
}
// The same test for a system-log-only site of type `type`.
inline bool TPLogSystemSiteEnabled(TPSystemLogType type) {
    return ((tp_log_detail::gSiteWordMask.load(std::memory_order_relaxed) >>
             static_cast<unsigned>(TPLogLevelWord::SystemLogOnly)) & 1u) ||
           TPSystemLogTypeEnabled(type);
}

// A legacy-style or new-style site (chosen by the word). `function` is the
// enclosing function's signature as the compiler spells it.
void TPLogSiteWrite(int category, TPLogLevelWord word, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void TPLogSiteWriteV(int category, TPLogLevelWord word, const char* function, const char* format, va_list args);
// The same for formats with system-log annotations, which the compiler's
// printf check cannot read (the new-style macros use it).
void TPLogSiteWriteAnnotated(int category, TPLogLevelWord word, const char* function, const char* format, ...);

// A system-log-only site: structured one-line text, no legacy output. Its
// format usually carries annotations, so it is not printf-checked.
void TPLogSystemOnly(int category, TPSystemLogType type, const char* format, ...);
void TPLogSystemOnlyV(int category, TPSystemLogType type, const char* format, va_list args);

// Assertion: flush the log, log "Assert Failed, %s, %d" (error, with notice)
// and "terraposd assert: %s, %d" (debug), then abort.
[[noreturn]] void TPLogAssertFailed(const char* file, int line);
[[noreturn]] void TPLogAssertFailed(const char* file, int line, const char* function);
// Structured assertion: fault-type {"msg", "event":"assert", "condition"} text, then abort.
[[noreturn]] void TPLogStructuredAssertFailed(int category, const char* msg, const char* condition);

// Test hook: receives every site's formatted message, one call per site,
// before any output filtering. The text is the one the system log receives:
// annotations removed ("%{public}s" formats as "%s", "%@" as "%p"), no
// "Terrapos: " prefix, the site's own trailing newline kept. System-log-only
// sites and structured assertions arrive with TPLogLevelWord::SystemLogOnly.
// The observer is called under a lock; it may log, but must not install or
// remove an observer. Pass an empty function to stop.
using TPLogObserver = std::function<void(int category, TPLogLevelWord word, const std::string& message)>;
void TPLogSetObserver(TPLogObserver observer);

// --- The interface of the log categories and the legacy logger ---

// The system-log handle of a category, created with all the others on first
// use and never destroyed. An index outside the table gives Generic's handle.
const TPSystemLog* TPLogGetHandle(int index);
// The subsystem and category names of an index (Generic's outside the table).
const char* TPLogSubsystemName(int index);
const char* TPLogCategoryName(int index);
// Whether the legacy logger wants a message of `level` (the index is unused).
bool TPLogIsEnabled(int index, int level);
// Hands a message to the legacy logger; with `shimFormat` the format is
// shimmed first. `format` already carries the "Terrapos: " prefix.
void TPLogWrite(const char* categoryName, bool noSyslog, bool shimFormat, int level, const char* function,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
void TPLogWriteV(const char* categoryName, bool noSyslog, bool shimFormat, int level, const char* function,
                 const char* format, va_list args);
const char* TPLogLevelName(int level);
// The logger's ShowError and LogShowUI settings.
bool TPLogShowErrors();
bool TPLogShowUI();
// Flushes the log file.
void TPLogFlush();

// Each site names itself (file, line, function) for the journal's CODE_*
// fields; the scope costs nothing while the site is disabled.
#define TP_LOG(category, word, ...)                                                   \
    do {                                                                              \
        if (TPLogSiteEnabled((category), (word))) {                                   \
            TP_SYSTEM_LOG_SITE_SCOPE();                                               \
            TPLogSiteWrite((category), (word), __PRETTY_FUNCTION__, __VA_ARGS__);    \
        }                                                                             \
    } while (0)

// New-style sites: the format may carry annotations.
#define TP_LOG_ANNOTATED(category, word, ...)                                                \
    do {                                                                                     \
        if (TPLogSiteEnabled((category), (word))) {                                          \
            TP_SYSTEM_LOG_SITE_SCOPE();                                                      \
            TPLogSiteWriteAnnotated((category), (word), __PRETTY_FUNCTION__, __VA_ARGS__);   \
        }                                                                                    \
    } while (0)

#define TP_LOG_ERROR(category, ...) TP_LOG(category, TPLogLevelWord::Error, __VA_ARGS__)
#define TP_LOG_ERROR_NEW(category, ...) TP_LOG_ANNOTATED(category, TPLogLevelWord::ErrorNewStyle, __VA_ARGS__)
#define TP_LOG_FAULT(category, ...) TP_LOG_ANNOTATED(category, TPLogLevelWord::Fault, __VA_ARGS__)
#define TP_LOG_WARNING(category, ...) TP_LOG(category, TPLogLevelWord::Warning, __VA_ARGS__)
#define TP_LOG_STATUS(category, ...) TP_LOG(category, TPLogLevelWord::Status, __VA_ARGS__)
#define TP_LOG_INFO(category, ...) TP_LOG_ANNOTATED(category, TPLogLevelWord::Info, __VA_ARGS__)
#define TP_LOG_DEBUG(category, ...) TP_LOG_ANNOTATED(category, TPLogLevelWord::Debug, __VA_ARGS__)

// A system-log-only site: TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Info, "{\"msg\":...}", ...).
#define TP_LOG_SYSTEM(category, type, ...)                          \
    do {                                                            \
        if (TPLogSystemSiteEnabled((type))) {                       \
            TP_SYSTEM_LOG_SITE_SCOPE();                             \
            TPLogSystemOnly((category), (type), __VA_ARGS__);       \
        }                                                           \
    } while (0)

#define TP_ASSERT(cond)                                                  \
    do {                                                                 \
        if (__builtin_expect(!(cond), 0))                                \
            TPLogAssertFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__);  \
    } while (0)

// TP_ASSERT_STRUCTURED(kTPLogCategoryGeneric, queue != nullptr, "We must have a queue")
#define TP_ASSERT_STRUCTURED(category, cond, msg)                        \
    do {                                                                 \
        if (__builtin_expect(!(cond), 0))                                \
            TPLogStructuredAssertFailed((category), (msg), #cond);       \
    } while (0)
