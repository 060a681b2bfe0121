// The log front end as the rest of the library calls it. Every log site names
// a category (index into the 35-entry table) and a level word; the front end
// maps the word to a system-log type and a legacy level, writes the system
// log, hands the line to the legacy logger when its threshold allows, and for
// errors may show a user notice. Each message text is quoted at exactly one
// site; sites pass the text without the "Terrapos: " prefix.
//
// Thread rule: every function here may be called from any thread.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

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
    Fault,          // system log fault, legacy ERROR
    Warning,        // system log debug, legacy WARNING
    Status,         // system log default, legacy STATUS
    Info,           // system log info, legacy STATUS
    Debug,          // system log debug, legacy STATUS
};

// System-log types.
enum class TPSystemLogType { Default, Info, Debug, Error, Fault };

// Cheap test: would a site of this word write anything at all? Inline so that
// a disabled site costs a branch and no formatting.
bool TPLogSiteEnabled(int category, TPLogLevelWord word);

// A legacy-style or new-style site (chosen by the word). `function` is the
// enclosing function's signature as the compiler spells it.
void TPLogSiteWrite(int category, TPLogLevelWord word, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void TPLogSiteWriteV(int category, TPLogLevelWord word, const char* function, const char* format, va_list args);

// A system-log-only site: structured one-line text, no legacy output.
void TPLogSystemOnly(int category, TPSystemLogType type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Assertion: flush, log "Assert Failed, %s, %d", then abort.
[[noreturn]] void TPLogAssertFailed(const char* file, int line);
// Structured assertion: fault-type {"msg", "event":"assert", "condition"} text, then abort.
[[noreturn]] void TPLogStructuredAssertFailed(int category, const char* msg, const char* condition);

// Test hook: receives every site's fully formatted message (no prefix, one
// call per site, before any output filtering). Pass an empty function to stop.
using TPLogObserver = std::function<void(int category, TPLogLevelWord word, const std::string& message)>;
void TPLogSetObserver(TPLogObserver observer);

#define TP_LOG(category, word, ...)                                                   \
    do {                                                                              \
        if (TPLogSiteEnabled((category), (word)))                                     \
            TPLogSiteWrite((category), (word), __PRETTY_FUNCTION__, __VA_ARGS__);    \
    } while (0)

#define TP_LOG_ERROR(category, ...) TP_LOG(category, TPLogLevelWord::Error, __VA_ARGS__)
#define TP_LOG_ERROR_NEW(category, ...) TP_LOG(category, TPLogLevelWord::ErrorNewStyle, __VA_ARGS__)
#define TP_LOG_FAULT(category, ...) TP_LOG(category, TPLogLevelWord::Fault, __VA_ARGS__)
#define TP_LOG_WARNING(category, ...) TP_LOG(category, TPLogLevelWord::Warning, __VA_ARGS__)
#define TP_LOG_STATUS(category, ...) TP_LOG(category, TPLogLevelWord::Status, __VA_ARGS__)
#define TP_LOG_INFO(category, ...) TP_LOG(category, TPLogLevelWord::Info, __VA_ARGS__)
#define TP_LOG_DEBUG(category, ...) TP_LOG(category, TPLogLevelWord::Debug, __VA_ARGS__)

#define TP_ASSERT(cond)                                        \
    do {                                                       \
        if (__builtin_expect(!(cond), 0))                      \
            TPLogAssertFailed(__FILE__, __LINE__);             \
    } while (0)
