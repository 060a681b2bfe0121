/*
 * Filters log records by type and sends each accepted one to a single destination: the capture
 * sink if installed, else the journal or stderr. The inline type test in the header reads
 * gEnabledTypes, whose first use pulls the default mask from the environment. Installing a sink
 * opens the mask to every type and saves the old one, which removal puts back; gSinkMutex guards
 * that exchange. The call site travels separately, through a thread-local pointer that scopes set
 * and restore around a write.
 */
#include "System/Log/TPSystemLog.h"

#include <cstdio>

#include <mutex>
#include <string_view>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "System/Base/TPThreadAnnotations.h"

#ifdef TERRAPOS_HAVE_JOURNAL
// The records name their writers' call sites themselves (TPSystemLogSite),
// not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>
#endif

namespace tp_system_log_detail {
std::atomic<uint32_t> gEnabledTypes{kUnconfigured};
}  // namespace tp_system_log_detail

namespace {
// The enumerator's position is its bit: Error is the fourth, so 1 << 3 = 8, and all five together
// make 31.
constexpr uint32_t bit(TPSystemLogType t) { return 1u << static_cast<unsigned>(t); }
constexpr uint32_t kAllTypes = bit(TPSystemLogType::Default) | bit(TPSystemLogType::Info) |
                               bit(TPSystemLogType::Debug) | bit(TPSystemLogType::Error) |
                               bit(TPSystemLogType::Fault);

// The sink and the mask chosen before it was installed.
TPStdMutex gSinkMutex;
TPSystemLogSink gSink TP_GUARDED_BY(gSinkMutex);
// Meaningful only while a sink is installed; it is the mask that removal will restore.
uint32_t gMaskBeforeSink TP_GUARDED_BY(gSinkMutex) = 0;
std::atomic<bool> gHasSink{false};

std::atomic<TPSystemLogOutput> gOutput{TPSystemLogOutput::Automatic};
// Points at a site owned by the caller, which must outlive the scope that set it.
thread_local const TPSystemLogSite* tCurrentSite = nullptr;

bool journalAvailable() {
#ifdef TERRAPOS_HAVE_JOURNAL
    // Probed once per process, so the answer stays the same even if the socket appears or goes
    // away later.
    static const bool available = access("/run/systemd/journal/socket", F_OK) == 0;
    return available;
#else
    return false;
#endif
}

#ifdef TERRAPOS_HAVE_JOURNAL
// One native journal record; the call site's fields only when it is known.
void writeJournal(const std::string& subsystem, const std::string& category, TPSystemLogType type,
                  std::string_view message) {
    // Eight slots are the exact maximum: five fixed fields and up to three for the call site. A
    // new field needs both arrays enlarged.
    std::string fields[8];
    size_t n = 0;
    fields[n++] = std::string("MESSAGE=").append(message);
    fields[n++] = "PRIORITY=" + std::to_string(TPSystemLogTypePriority(type));
    fields[n++] = "TERRAPOS_SUBSYSTEM=" + subsystem;
    fields[n++] = "TERRAPOS_CATEGORY=" + category;
    fields[n++] = std::string("TERRAPOS_LOG_TYPE=") + TPSystemLogTypeName(type);
    if (const TPSystemLogSite* site = tCurrentSite) {
        if (site->file) fields[n++] = std::string("CODE_FILE=") + site->file;
        fields[n++] = "CODE_LINE=" + std::to_string(site->line);
        if (site->function) fields[n++] = std::string("CODE_FUNC=") + site->function;
    }
    iovec iov[8];
    // The vectors only point into the strings, so fields must stay alive and unchanged until the
    // send returns.
    for (size_t i = 0; i < n; ++i) iov[i] = {fields[i].data(), fields[i].size()};
    sd_journal_sendv(iov, static_cast<int>(n));
}
#endif

void writeStderr(const std::string& subsystem, const std::string& category, TPSystemLogType type,
                 std::string_view message) {
    // One write(2) per record so that concurrent records do not interleave.
    std::string line;
    // The punctuation and newline take 6 bytes and the longest type name 7, so 24 spare bytes
    // avoid a reallocation.
    line.reserve(subsystem.size() + category.size() + message.size() + 24);
    line.append(subsystem).append(":").append(category).append(" <").append(TPSystemLogTypeName(type));
    line.append("> ").append(message).append("\n");
    const char* p = line.data();
    size_t left = line.size();
    // A short write goes on from the first unsent byte and EINTR retries; any other failure drops
    // the rest of the record.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
}  // namespace

const char* TPSystemLogTypeName(TPSystemLogType type) {
    switch (type) {
        case TPSystemLogType::Default: return "default";
        case TPSystemLogType::Info: return "info";
        case TPSystemLogType::Debug: return "debug";
        case TPSystemLogType::Error: return "error";
        case TPSystemLogType::Fault: return "fault";
    }
    return "default";
}

int TPSystemLogTypePriority(TPSystemLogType type) {
    switch (type) {
        case TPSystemLogType::Default: return LOG_NOTICE;
        case TPSystemLogType::Info: return LOG_INFO;
        case TPSystemLogType::Debug: return LOG_DEBUG;
        case TPSystemLogType::Error: return LOG_ERR;
        case TPSystemLogType::Fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

uint32_t TPSystemLogDefaultEnabledTypes() {
    // With no level set the mask is 1 + 8 + 16 = 25; "info" gives 27 and "debug" 31. Other values
    // leave it at 25.
    uint32_t mask = bit(TPSystemLogType::Default) | bit(TPSystemLogType::Error) | bit(TPSystemLogType::Fault);
    const char* level = std::getenv("TERRAPOS_LOG_LEVEL");
    if (level && std::strcmp(level, "info") == 0) mask |= bit(TPSystemLogType::Info);
    if (level && std::strcmp(level, "debug") == 0) mask |= bit(TPSystemLogType::Info) | bit(TPSystemLogType::Debug);
    return mask;
}

bool tp_system_log_detail::configureAndTest(TPSystemLogType type) {
    uint32_t expected = kUnconfigured;
    // The exchange succeeds only while the mask is still unconfigured, so a mask stored meanwhile
    // by another thread is kept. The reload below then tests whichever value won.
    gEnabledTypes.compare_exchange_strong(expected, TPSystemLogDefaultEnabledTypes(), std::memory_order_relaxed);
    return (gEnabledTypes.load(std::memory_order_relaxed) >> static_cast<unsigned>(type)) & 1u;
}

void TPSystemLogSetEnabledTypes(uint32_t mask) {
    TPLockGuard lock(gSinkMutex);
    // Masking with kAllTypes also strips the kUnconfigured bit: a request for 0xFFFFFFFF is kept
    // as 31, where the raw value would make the next test fall back to the environment.
    if (gSink)
        gMaskBeforeSink = mask & kAllTypes;  // applies once the sink is removed
    else
        tp_system_log_detail::gEnabledTypes.store(mask & kAllTypes, std::memory_order_relaxed);
}

void TPSystemLogSetCaptureSink(TPSystemLogSink sink) {
    TPLockGuard lock(gSinkMutex);
    bool had = static_cast<bool>(gSink);
    gSink = std::move(sink);
    bool has = static_cast<bool>(gSink);
    // Only a change between no sink and some sink touches the masks. Saving again when one sink
    // replaces another would record the wide-open mask as the one to restore.
    if (has && !had) {
        uint32_t current = tp_system_log_detail::gEnabledTypes.load(std::memory_order_relaxed);
        // If no type was tested yet, the environment is read now, so that removal has a real mask
        // to put back.
        gMaskBeforeSink = (current & tp_system_log_detail::kUnconfigured) ? TPSystemLogDefaultEnabledTypes() : current;
        tp_system_log_detail::gEnabledTypes.store(kAllTypes, std::memory_order_relaxed);
    } else if (!has && had) {
        tp_system_log_detail::gEnabledTypes.store(gMaskBeforeSink, std::memory_order_relaxed);
    }
    gHasSink.store(has, std::memory_order_release);
}

// Each scope remembers the one it covers, so scopes on a thread must end in reverse order of
// creation.
TPSystemLogSiteScope::TPSystemLogSiteScope(const TPSystemLogSite& site) : previous_(tCurrentSite) {
    tCurrentSite = &site;
}
TPSystemLogSiteScope::~TPSystemLogSiteScope() { tCurrentSite = previous_; }
const TPSystemLogSite* TPSystemLogCurrentSite() { return tCurrentSite; }

void TPSystemLogSetOutput(TPSystemLogOutput output) { gOutput.store(output, std::memory_order_relaxed); }
bool TPSystemLogJournalAvailable() { return journalAvailable(); }

TPSystemLog::TPSystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void TPSystemLog::write(TPSystemLogType type, const char* message) const {
    // The type test comes before the sink is considered, so the sink too sees only enabled types.
    if (!message || !isEnabled(type)) return;
    std::string_view text(message);
    // Just one newline goes: "a\n\n" is recorded as "a\n".
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

    if (gHasSink.load(std::memory_order_acquire)) {
        TPLockGuard lock(gSinkMutex);
        // The sink may have been removed after the flag was read; the record then goes on to the
        // normal output.
        if (gSink) {
            gSink(TPSystemLogRecord{subsystem_, category_, type, std::string(text)});
            return;
        }
    }
#ifdef TERRAPOS_HAVE_JOURNAL
    const TPSystemLogOutput output = gOutput.load(std::memory_order_relaxed);
    // A forced Journal skips the socket probe; only Automatic depends on it.
    if (output == TPSystemLogOutput::Journal || (output == TPSystemLogOutput::Automatic && journalAvailable())) {
        writeJournal(subsystem_, category_, type, text);
        return;
    }
#endif
    writeStderr(subsystem_, category_, type, text);
}

void TPSystemLog::writeFormatV(TPSystemLogType type, const char* format, va_list args) const {
    // Tested before formatting to spare the work for disabled types; write() tests again for its
    // direct callers.
    if (!isEnabled(type)) return;
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    write(type, text);
}
