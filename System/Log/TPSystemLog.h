// The structured system log: messages carry a subsystem, a category and a
// type. Records go to the journal (fields TERRAPOS_SUBSYSTEM,
// TERRAPOS_CATEGORY, TERRAPOS_LOG_TYPE, PRIORITY, MESSAGE and, when the
// writer named it, CODE_FILE, CODE_LINE and CODE_FUNC of the call site) when
// its socket exists, else one line on stderr; TPSystemLogSetOutput can force
// either. A test can install a capture sink that receives every record
// instead.
//
// Which types are recorded: default, error and fault always; info as well when
// TERRAPOS_LOG_LEVEL is "info", info and debug when it is "debug" (read once,
// on first use). While a capture sink is installed every type is recorded.
//
// Thread rule: every function here may be called from any thread.
#pragma once

#include <cstdarg>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

enum class TPSystemLogType { Default, Info, Debug, Error, Fault };

// The stable name of a type ("default", "info", "debug", "error", "fault").
const char* TPSystemLogTypeName(TPSystemLogType type);
// The syslog priority the journal records a type with.
int TPSystemLogTypePriority(TPSystemLogType type);

namespace tp_system_log_detail {
// Bit (1 << type) set: records of that type are written. kUnconfigured means
// the settings have not been read yet; TPSystemLogTypeEnabled then reads them.
inline constexpr uint32_t kUnconfigured = 0x80000000u;
extern std::atomic<uint32_t> gEnabledTypes;
bool configureAndTest(TPSystemLogType type);
}  // namespace tp_system_log_detail

// Whether records of `type` are written at all. Cheap: one relaxed load.
inline bool TPSystemLogTypeEnabled(TPSystemLogType type) {
    uint32_t mask = tp_system_log_detail::gEnabledTypes.load(std::memory_order_relaxed);
    if (__builtin_expect((mask & tp_system_log_detail::kUnconfigured) != 0, 0))
        return tp_system_log_detail::configureAndTest(type);
    return (mask >> static_cast<unsigned>(type)) & 1u;
}

// A subsystem + category handle. Handles are created once and never destroyed
// by their owners; they hold only their two names.
class TPSystemLog {
public:
    TPSystemLog(std::string subsystem, std::string category);
    TPSystemLog(const TPSystemLog&) = delete;
    TPSystemLog& operator=(const TPSystemLog&) = delete;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Whether this handle accepts records of `type`.
    bool isEnabled(TPSystemLogType type) const { return TPSystemLogTypeEnabled(type); }
    // Writes one record with the already formatted `message`. A trailing
    // newline is dropped (the journal and the stderr line add their own).
    void write(TPSystemLogType type, const char* message) const;
    // Formats with printf rules into a bounded buffer (511 characters) and
    // writes one record; nothing is formatted when the type is disabled.
    void writeFormatV(TPSystemLogType type, const char* format, va_list args) const;

private:
    const std::string subsystem_;  // constant after construction
    const std::string category_;   // constant after construction
};

// The call site of a record: the logging macros name theirs with a
// TPSystemLogSiteScope around the write, so that the journal gets the real
// file, line and function rather than the log front end's.
struct TPSystemLogSite {
    const char* file;
    int line;
    const char* function;
};
// While it lives, records written on this thread carry `site`. Scopes nest.
class TPSystemLogSiteScope {
public:
    explicit TPSystemLogSiteScope(const TPSystemLogSite& site);
    ~TPSystemLogSiteScope();
    TPSystemLogSiteScope(const TPSystemLogSiteScope&) = delete;
    TPSystemLogSiteScope& operator=(const TPSystemLogSiteScope&) = delete;

private:
    const TPSystemLogSite* previous_;
};
// The site of the innermost scope on this thread, or null.
const TPSystemLogSite* TPSystemLogCurrentSite();

// Names the caller's site for the statement that follows in the same block.
#define TP_SYSTEM_LOG_SITE_SCOPE()                                              \
    const TPSystemLogSite tpSystemLogSite_{__FILE__, __LINE__, __func__};      \
    TPSystemLogSiteScope tpSystemLogSiteScope_(tpSystemLogSite_)

// Where records go while no capture sink is installed: the journal when its
// socket exists and stderr otherwise (Automatic, the default), or always one
// of them. Choosing an output never changes which types are recorded.
enum class TPSystemLogOutput { Automatic, Journal, Stderr };
void TPSystemLogSetOutput(TPSystemLogOutput output);
// Whether the journal's socket exists and this build can write to it.
bool TPSystemLogJournalAvailable();

// One record as a capture sink receives it.
struct TPSystemLogRecord {
    std::string subsystem;
    std::string category;
    TPSystemLogType type;
    std::string message;
};
using TPSystemLogSink = std::function<void(const TPSystemLogRecord&)>;

// Installs (or, with an empty function, removes) the capture sink. While one
// is installed, records go only to it. The sink is called under a lock and
// must not install or remove a sink itself.
void TPSystemLogSetCaptureSink(TPSystemLogSink sink);

// Overrides the enabled types (bits 1 << TPSystemLogType); for tools and tests.
void TPSystemLogSetEnabledTypes(uint32_t mask);
// The bit mask the environment asks for (see the banner).
uint32_t TPSystemLogDefaultEnabledTypes();
