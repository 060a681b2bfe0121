/*
 * Keeps the daemon's persistent settings, client authorizations, last location and per-client
 * bookkeeping in one dictionary, root_, which is stored as a binary property list. The constructor
 * loads the file, falling back to the previous generation for what it cannot read, and then starts
 * a flusher thread. Settings go through commitLocked, which writes the whole dictionary at once
 * and rolls the change back if the write fails. Client records and the last location change in
 * memory first and reach the disk later, through the flusher, the next write of any kind, or the
 * destructor. mutex_ guards this state; methods ending in Locked expect the caller to hold it.
 */
#include "Daemon/terraposd/TPDaemonState.h"

#include "System/File/TPAtomicFile.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Daemon/terraposd/TPDaemonIdentity.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/Time/TPClock.h"

namespace {
// Top-level keys of the state file.
constexpr const char* kVersionKey = "Version";
constexpr const char* kLocationServicesKey = "LocationServicesEnabled";
constexpr const char* kPrivateModeKey = "PrivateMode";
constexpr const char* kGestureKey = "GestureServiceEnabled";
constexpr const char* kAuthByIdentifierKey = "AuthorizationsByIdentifier";
constexpr const char* kAuthByPathKey = "AuthorizationsByPath";
constexpr const char* kDefaultsKey = "Defaults";
constexpr const char* kAutopauseKey = "AutopauseState";
constexpr const char* kStatusBarKey = "StatusBarIconEnabled";
constexpr const char* kBeaconKey = "BeaconAdvertising";
constexpr const char* kRouteHintKey = "RouteHint";
constexpr const char* kLastLocationKey = "LastLocation";
constexpr const char* kClientsKey = "Clients";
constexpr const char* kRegionsKey = "MonitoredRegions";
// writeLocked stamps this number into the file on each write. On loading, only its type is
// checked, so a file with a different number is read like any other.
constexpr int64_t kStateVersion = 1;

constexpr const char* kBundlePrefix = "com.orvane.terraposd.bundle-";
constexpr const char* kExecutablePrefix = "com.orvane.terraposd.executable-";
constexpr const char* kPreviousSuffix = ".previous";
// 64 << 20 is 67,108,864 bytes, the bound readStateFile passes when it reads a state file into
// memory.
constexpr size_t kMaxFileBytes = 64u << 20;

// A null dictionary, a missing key and a value of another type all give the fallback, so callers
// can pass the result of a failed getAs directly.
bool boolAt(const TPDictionaryRef& d, const char* key, bool fallback) {
    auto b = d ? d->getAs<TPBoolean>(key) : nullptr;
    return b ? b->value() : fallback;
}

int64_t intAt(const TPDictionaryRef& d, const char* key, int64_t fallback) {
    auto n = d ? d->getAs<TPNumber>(key) : nullptr;
    return n ? n->int64Value() : fallback;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that does not exist
// or cannot be examined counts as not a directory.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasPrefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A service's time keys: "LocationTimeStarted" and "LocationTimeStopped".
std::string timeKey(TPDaemonState::Service service, bool started) {
    return std::string(TPDaemonState::serviceKeyPrefix(service)) + (started ? "TimeStarted" : "TimeStopped");
}
}  // namespace

// These strings become part of the stored keys through timeKey, so changing one orphans the times
// already recorded under the old name.
const char* TPDaemonState::serviceKeyPrefix(Service service) {
    switch (service) {
        case Service::Location: return "Location";
        case Service::Fence: return "Fence";
        case Service::Significant: return "Significant";
        case Service::Range: return "Range";
        case Service::BeaconRegion: return "BeaconRegion";
    }
    // Reached only by a value outside the enumeration; each named service returns from the switch.
    return "Location";
}

// The identifier wins when both are given. With a path only, the key depends on the file system at
// the time of the call: "/opt/maps" gives "com.orvane.terraposd.bundle-/opt/maps" while it is a
// directory, and the executable prefix otherwise, also when nothing exists there. Both empty gives
// an empty key.
std::string TPDaemonState::entryKey(const std::string& identifier, const std::string& path) {
    if (!identifier.empty()) return identifier;
    if (path.empty()) return std::string();
    return (isDirectory(path) ? kBundlePrefix : kExecutablePrefix) + path;
}

std::string TPDaemonState::entryKey(uid_t uid, const std::string& identifier, const std::string& path) {
    return TPDaemonScopedKey(uid, entryKey(identifier, path));
}

// An explicit directory comes first, then XDG_STATE_HOME, then HOME. Environment values count only
// when absolute, so the result never depends on the working directory through them. With
// HOME=/home/u the result is /home/u/.local/state/terraposd; without a usable HOME it is
// /var/lib/.local/state/terraposd.
std::string TPDaemonState::directoryForStateDirectory(const std::string& stateDirectory) {
    if (!stateDirectory.empty()) return stateDirectory + "/state";
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/terraposd";
    const char* home = std::getenv("HOME");
    return std::string(home && *home == '/' ? home : "/var/lib") + "/.local/state/terraposd";
}

// path_ is built from directory_, so directory_ must stay declared before it in the class, since
// members are initialized in declaration order. clock_ must also be ready before load, which may
// write a recovered state and then reads the clock.
TPDaemonState::TPDaemonState(std::string directory, std::function<double()> clock)
    : directory_(std::move(directory)),
      path_(directory_ + "/" + kFileName),
      clock_(clock ? std::move(clock) : std::function<double()>([] { return TPAbsoluteTimeGetCurrent(); })),
      root_(TPDictionary::create()) {
    load();
    // Started last, so that the flusher sees a loaded root_ and fully constructed members.
    flusher_ = std::thread([this] { flushLoop(); });
}

TPDaemonState::~TPDaemonState() {
    {
        // The flag is set under the mutex so that the flusher cannot test it, miss the
        // notification and then go to sleep. The lock is released before the join because the
        // flusher needs the mutex to leave its wait.
        TPLockGuard lock(mutex_);
        stopping_ = true;
    }
    flushWanted_.notify_all();
    flusher_.join();
    TPLockGuard lock(mutex_);
    // The flusher returns without writing when told to stop, so changes still held in memory are
    // saved here, after it is gone.
    if (lastLocationDirty_ || bookkeepingDirty_) writeLocked();
}

// Sleeps until the first bookkeeping change, then waits one full interval and writes once for
// everything that gathered meanwhile. If that write fails the dirty flag stays set, so the next
// round waits another interval and tries again.
void TPDaemonState::flushLoop() {
    TPUniqueLock lock(mutex_);
    for (;;) {
        while (!stopping_ && !bookkeepingDirty_) lock.wait(flushWanted_);
        if (stopping_) return;
        // Whatever else changes in the interval goes out with this write.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(kBookkeepingWriteInterval));
        // The deadline is computed once, so a wakeup before it resumes the same wait instead of
        // extending it. A steady stream of changes therefore cannot postpone the write.
        while (!stopping_ && lock.waitUntil(flushWanted_, deadline)) {
        }
        if (stopping_) return;
        // A setting committed during the interval has already written the whole dictionary and
        // cleared the flag; a second write would then add nothing.
        if (bookkeepingDirty_) writeLocked();
    }
}

// Only the change from unmarked to marked wakes the flusher. Later changes are covered by the wait
// it has already begun.
void TPDaemonState::bookkeepingChangedLocked() {
    if (bookkeepingDirty_) return;
    bookkeepingDirty_ = true;
    flushWanted_.notify_all();
}

// A null value means that the key is removed. The values passed in must be new objects, not ones
// from root_ edited in place: the rollback puts back the old references, and could not undo an
// edit made inside them.
bool TPDaemonState::commitLocked(const std::vector<std::pair<const char*, TPObjectRef>>& changes) {
    std::vector<std::pair<const char*, TPObjectRef>> before;
    for (const auto& [key, value] : changes) {
        // A null here records that the key was absent, so that the rollback removes it again
        // rather than storing an empty value. Undoing in reverse order restores the first value
        // even if a key is listed twice.
        before.emplace_back(key, root_->get(key));
        if (value)
            root_->set(key, value);
        else
            root_->remove(key);
    }
    if (writeLocked()) return true;
    // Not written: not applied either, so that what the caller is told (a
    // failure) is what the daemon keeps, now and after a restart.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (it->second)
            root_->set(it->first, it->second);
        else
            root_->remove(it->first);
    }
    return false;
}

// Builds a replacement section for commitLocked with one entry set, or removed when value is null.
// It starts from an empty dictionary when the section is absent. Only the outer dictionary is new;
// the entries are the same objects and must not be edited through the copy.
TPObjectRef TPDaemonState::withEntryLocked(const char* section, const std::string& key, const TPObjectRef& value) const {
    // A new dictionary sharing the other entries: the one in root_ stays as
    // it was until the write succeeded.
    auto copy = TPDictionary::create();
    if (auto old = root_->getAs<TPDictionary>(section))
        for (const auto& [k, v] : old->entries()) copy->set(k, v);
    if (value)
        copy->set(key, value);
    else
        copy->remove(key);
    return copy;
}

// Ends in one of four ways: the current file as it is, the current file with damaged sections
// filled from the previous generation, the previous generation alone, or the empty dictionary from
// the constructor, which makes the getters return their defaults.
void TPDaemonState::load() {
    TPLockGuard lock(mutex_);
    if (!TPIPCEnsureDirectory(directory_, 0700)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot create the state directory %s: %s\n", directory_.c_str(),
                     std::strerror(errno));
        return;
    }
    if (size_t stale = TPAtomicFileRemoveStaleTemporaries(path_))
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Removed %zu temporary files an interrupted write left beside %s\n",
                       stale, path_.c_str());
    std::string why;
    bool missing = false;
    TPDictionaryRef root = readStateFile(path_, &why, missing);
    // No file at all is a normal first start, so root_ stays empty and nothing is logged. The
    // previous generation is consulted only for a file that exists but cannot be used in full.
    if (!root && missing) return;
    const std::string previousPath = path_ + kPreviousSuffix;
    if (!root) {
        // A name of its own: an earlier set-aside copy is never replaced.
        const std::string aside = TPFileSetAside(path_);
        TP_LOG_ERROR(kTPLogCategoryGeneric, "State file %s is unreadable (%s); kept as %s\n", path_.c_str(),
                     why.c_str(), aside.empty() ? "nothing (it cannot be moved)" : aside.c_str());
    }
    std::vector<std::string> dropped = root ? dropUnreadableSections(root) : std::vector<std::string>();
    if (root && dropped.empty()) {
        root_ = root;
        return;
    }
    // What the current file lacks comes from the generation before it, when
    // that one can be read: everything but the last change.
    std::string previousWhy;
    bool previousMissing = false;
    TPDictionaryRef previous = readStateFile(previousPath, &previousWhy, previousMissing);
    if (previous) dropUnreadableSections(previous);
    if (!root) {
        if (previous) {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "State: recovered from %s; changes after it are lost\n",
                         previousPath.c_str());
            // Once the damaged file has been moved aside, keepPreviousGenerationLocked finds
            // nothing to link during this write, so the copy just recovered from also stays in
            // place.
            root_ = previous;
            // The recovered state becomes the current file again at once.
            writeLocked();
        } else {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "State: starting from defaults (no readable earlier copy)\n");
        }
        return;
    }
    // A section is replaced whole, even when only some of its entries were bad. If the previous
    // generation lacks it, whatever survived in the current file remains. The repaired dictionary
    // is not written here; it reaches the disk with the next write.
    for (const auto& key : dropped)
        if (TPObjectRef section = previous ? previous->get(key) : nullptr) {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "State: %s taken from %s\n", key.c_str(), previousPath.c_str());
            root->set(key, section);
        }
    root_ = root;
}

// Returns null on failure with the reason in errorOut, which must not be null. missing is set only
// when the file does not exist, which lets load tell a first start from a read error or damaged
// contents.
TPDictionaryRef TPDaemonState::readStateFile(const std::string& path, std::string* errorOut, bool& missing) {
    std::vector<uint8_t> bytes;
    missing = false;
    if (!TPFileReadBounded(path, kMaxFileBytes, bytes)) {
        // errno is read straight away, before logging or other calls can change it.
        missing = errno == ENOENT;
        *errorOut = std::strerror(errno);
        if (!missing) TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot read %s: %s\n", path.c_str(), errorOut->c_str());
        return nullptr;
    }
    auto root = TPCast<TPDictionary>(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, errorOut));
    // Data that parses but has something else at its top level, such as an array, leaves no parser
    // message, so a reason is supplied for the log.
    if (!root && errorOut->empty()) *errorOut = "not a dictionary";
    return root;
}

// Edits root in place and returns the names of the sections that lost something. An absent section
// is not an error, because the getters have defaults for it. The same check runs on the previous
// generation, so that its damage is not copied into the current state.
std::vector<std::string> TPDaemonState::dropUnreadableSections(const TPDictionaryRef& root) const {
    std::vector<std::string> dropped;
    // The two DictionaryOf kinds are checked at two levels: the section itself and then each
    // entry. One client record of the wrong type is removed alone, while the other records stay.
    enum Kind { Number, Boolean, Dictionary, DictionaryOfBooleans, DictionaryOfDictionaries, Data };
    const struct {
        const char* key;
        Kind kind;
    } sections[] = {
        {kVersionKey, Number},          {kLocationServicesKey, Boolean},
        {kPrivateModeKey, Number},      {kGestureKey, Boolean},
        {kAuthByIdentifierKey, DictionaryOfBooleans}, {kAuthByPathKey, DictionaryOfBooleans},
        {kDefaultsKey, Dictionary},     {kAutopauseKey, Dictionary},
        {kStatusBarKey, DictionaryOfBooleans},        {kBeaconKey, Dictionary},
        {kRouteHintKey, Data},          {kLastLocationKey, Data},
        {kClientsKey, DictionaryOfDictionaries},
    };
    for (const auto& section : sections) {
        TPObjectRef value = root->get(section.key);
        if (!value) continue;
        const bool fits = section.kind == Number    ? TPCast<TPNumber>(value) != nullptr
                          : section.kind == Boolean ? TPCast<TPBoolean>(value) != nullptr
                          : section.kind == Data    ? TPCast<TPData>(value) != nullptr
                                                    : TPCast<TPDictionary>(value) != nullptr;
        if (!fits) {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "State file %s: %s has the wrong type; dropped\n", path_.c_str(),
                         section.key);
            root->remove(section.key);
            dropped.push_back(section.key);
            continue;
        }
        if (section.kind != DictionaryOfBooleans && section.kind != DictionaryOfDictionaries) continue;
        auto dictionary = TPCast<TPDictionary>(value);
        // Bad keys are collected first, so that the dictionary is not changed while its entries
        // are being walked.
        std::vector<std::string> bad;
        for (const auto& [key, entry] : dictionary->entries())
            if (section.kind == DictionaryOfBooleans ? !TPCast<TPBoolean>(entry) : !TPCast<TPDictionary>(entry))
                bad.push_back(key);
        for (const auto& key : bad) {
            TP_LOG_ERROR(kTPLogCategoryGeneric, "State file %s: %s entry %s has the wrong type; dropped\n",
                         path_.c_str(), section.key, key.c_str());
            dictionary->remove(key);
        }
        if (!bad.empty()) dropped.push_back(section.key);
    }
    // Regions are kept by the region engine in a file of their own; a copy
    // an earlier version wrote here is not kept twice.
    if (root->remove(kRegionsKey))
        TP_LOG_STATUS(kTPLogCategoryGeneric, "State file %s: monitored regions now live in their own file\n",
                      path_.c_str());
    // The removed regions are not listed, so their presence alone does not make load turn to the
    // previous generation.
    return dropped;
}

// Writes all of root_, including changes that were waiting for a later write. The data is
// serialized before any file is touched, so a value that cannot be encoded leaves both generations
// on disk as they were.
bool TPDaemonState::writeLocked() {
    root_->set(kVersionKey, TPNumber::createInt64(kStateVersion));
    std::vector<uint8_t> bytes;
    std::string why;
    // Logs a failure only when the last write succeeded or the reason differs, so that repeated
    // attempts on, say, a full disk give one message instead of one per attempt.
    auto fail = [&](const std::string& text) TP_REQUIRES(mutex_) {
        if (lastWriteOk_ || lastWriteError_ != text)
            TP_LOG_ERROR(kTPLogCategoryGeneric, "Cannot write %s: %s\n", path_.c_str(), text.c_str());
        lastWriteOk_ = false;
        lastWriteError_ = text;
        return false;
    };
    if (!TPPropertyListCreateData(root_, TPPropertyListFormat::Binary, bytes, &why)) return fail(why);
    // Checked on each write and not only at startup, so a directory removed while the daemon runs
    // is created again.
    if (!TPIPCEnsureDirectory(directory_, 0700)) return fail(std::strerror(errno));
    keepPreviousGenerationLocked();
    if (!TPAtomicFileWrite(path_, bytes.data(), bytes.size(), 0600)) return fail(std::strerror(errno));
    // Both dirty flags can be cleared whatever caused the write, because the file now holds the
    // complete dictionary. A failed write returns before this point and leaves them set for a
    // later attempt.
    lastWriteOk_ = true;
    lastWriteError_.clear();
    lastLocationDirty_ = false;
    bookkeepingDirty_ = false;
    lastLocationWritten_ = clock_();
    return true;
}

void TPDaemonState::keepPreviousGenerationLocked() {
    // The file about to be replaced stays under a second name (a hard link:
    // no data is copied), the fallback for a current file that is later
    // found damaged. Best effort: without it only that fallback is missing.
    const std::string link = path_ + kPreviousSuffix + ".link";
    // link fails if its target exists, so a leftover from an interrupted run is cleared first. The
    // temporary name allows rename to replace the previous generation in one step, without a
    // moment in which there is none.
    unlink(link.c_str());
    if (::link(path_.c_str(), link.c_str()) != 0) return;
    if (rename(link.c_str(), (path_ + kPreviousSuffix).c_str()) != 0) unlink(link.c_str());
}

bool TPDaemonState::lastWriteSucceeded() const {
    TPLockGuard lock(mutex_);
    return lastWriteOk_;
}

std::string TPDaemonState::lastWriteError() const {
    TPLockGuard lock(mutex_);
    return lastWriteError_;
}

bool TPDaemonState::save() {
    TPLockGuard lock(mutex_);
    return writeLocked();
}

// Returns the live section and creates an empty one in root_ if needed. It can do so although the
// method is const, because root_ is a reference to a dictionary that is not. Edits made through
// the result take effect at once and have no rollback.
TPDictionaryRef TPDaemonState::sectionLocked(const char* key) const {
    auto section = root_->getAs<TPDictionary>(key);
    if (!section) {
        section = TPDictionary::create();
        root_->set(key, section);
    }
    return section;
}

// ---- Authorization ----

std::optional<TPClientAuthorizationStatus> TPDaemonState::explicitLocked(uid_t uid, const std::string& identifier,
                                                                         const std::string& path) const {
    // Authorizations are stored per user: the same identifier under two uids gives two scoped
    // keys, and one user's decision does not apply to another. An empty name finds nothing.
    auto find = [&](const char* section, const std::string& key) TP_REQUIRES(mutex_) -> TPObjectRef {
        auto d = root_->getAs<TPDictionary>(section);
        return d && !key.empty() ? d->get(TPDaemonScopedKey(uid, key)) : nullptr;
    };
    // The identifier takes precedence, and the path is tried only if the identifier has no entry.
    // With the identifier denied and the path authorized, the result is denied.
    TPObjectRef entry = find(kAuthByIdentifierKey, identifier);
    if (!entry) entry = find(kAuthByPathKey, path);
    // Booleans are the user's decisions; numbers the statuses set by hand.
    if (auto flag = TPCast<TPBoolean>(entry))
        return flag->value() ? kTPClientAuthorizationStatusAuthorized : kTPClientAuthorizationStatusDenied;
    if (auto number = TPCast<TPNumber>(entry)) {
        int64_t status = number->int64Value();
        if (status >= 0 && status <= 3) return static_cast<TPClientAuthorizationStatus>(status);
    }
    // No entry, or a value that is neither a boolean nor a number from 0 to 3, counts as no
    // decision and leaves the answer to the fallback.
    return std::nullopt;
}

std::optional<TPClientAuthorizationStatus> TPDaemonState::explicitAuthorization(uid_t uid,
                                                                                const std::string& identifier,
                                                                                const std::string& path) const {
    TPLockGuard lock(mutex_);
    return explicitLocked(uid, identifier, path);
}

TPClientAuthorizationStatus TPDaemonState::authorizationStatus(uid_t uid, const std::string& identifier,
                                                               const std::string& path) const {
    TPLockGuard lock(mutex_);
    return statusLocked(uid, identifier, path);
}

// The global switch overrides everything: with location services off, even an authorized client
// gets denied. Then comes the stored decision and last the fallback, whose answer is not stored. A
// fallback result outside 0 to 3, such as 7, becomes not determined.
TPClientAuthorizationStatus TPDaemonState::statusLocked(uid_t uid, const std::string& identifier,
                                                        const std::string& path) const {
    if (!boolAt(root_, kLocationServicesKey, true)) return kTPClientAuthorizationStatusDenied;
    if (auto status = explicitLocked(uid, identifier, path)) return *status;
    // The fallback reads only the configuration, never this state.
    if (!authorizationFallback_) return kTPClientAuthorizationStatusNotDetermined;
    int status = authorizationFallback_(identifier, path);
    return status >= 0 && status <= 3 ? static_cast<TPClientAuthorizationStatus>(status)
                                      : kTPClientAuthorizationStatusNotDetermined;
}

bool TPDaemonState::setAuthorization(uid_t uid, const std::string& identifier, const std::string& path,
                                     bool authorized) {
    return setAuthorizationStatus(uid, identifier, path,
                                  authorized ? kTPClientAuthorizationStatusAuthorized : kTPClientAuthorizationStatusDenied);
}

bool TPDaemonState::setAuthorizationStatus(uid_t uid, const std::string& identifier, const std::string& path,
                                           int status) {
    if ((identifier.empty() && path.empty()) || status < 0 || status > 3) return false;
    // Authorized and denied stay booleans, as files written before hold them.
    TPObjectRef value = status == kTPClientAuthorizationStatusAuthorized ? TPObjectRef(TPBoolean::create(true))
                        : status == kTPClientAuthorizationStatusDenied   ? TPObjectRef(TPBoolean::create(false))
                                                                         : TPObjectRef(TPNumber::createInt32(status));
    TPUniqueLock lock(mutex_);
    // Both sections go into one commit, so a client known by identifier and path never ends up
    // with only one of them updated.
    std::vector<std::pair<const char*, TPObjectRef>> changes;
    if (!identifier.empty())
        changes.emplace_back(kAuthByIdentifierKey,
                             withEntryLocked(kAuthByIdentifierKey, TPDaemonScopedKey(uid, identifier), value));
    if (!path.empty())
        changes.emplace_back(kAuthByPathKey, withEntryLocked(kAuthByPathKey, TPDaemonScopedKey(uid, path), value));
    const bool written = commitLocked(changes);
    // The observer runs without the mutex, so it can ask this object for the new status, which
    // takes the lock again.
    lock.unlock();
    // Sessions hear of a change only once it is kept.
    if (written) notifyAuthorizationObserver();
    return written;
}

// Stored without taking mutex_, so the observer has to be in place before other threads use this
// object. The same goes for the fallback below.
void TPDaemonState::setAuthorizationObserver(AuthorizationObserver observer) {
    authorizationObserver_ = std::move(observer);
}

void TPDaemonState::setAuthorizationFallback(AuthorizationFallback fallback) {
    authorizationFallback_ = std::move(fallback);
}

void TPDaemonState::notifyAuthorizationObserver() const {
    if (authorizationObserver_) authorizationObserver_();
}

// ---- Switches ----

bool TPDaemonState::locationServicesEnabled() const {
    TPLockGuard lock(mutex_);
    return boolAt(root_, kLocationServicesKey, true);
}

bool TPDaemonState::setLocationServicesEnabled(bool enabled) {
    TPUniqueLock lock(mutex_);
    // Compared before the commit, since root_ holds the new value afterwards. Setting the switch
    // to its present value is still written but does not notify the observer.
    const bool changed = boolAt(root_, kLocationServicesKey, true) != enabled;
    const bool written = commitLocked({{kLocationServicesKey, TPBoolean::create(enabled)}});
    lock.unlock();
    if (written && changed) notifyAuthorizationObserver();
    return written;
}

int32_t TPDaemonState::privateMode() const {
    TPLockGuard lock(mutex_);
    return static_cast<int32_t>(intAt(root_, kPrivateModeKey, 0));
}

bool TPDaemonState::setPrivateMode(int32_t mode) {
    TPLockGuard lock(mutex_);
    return commitLocked({{kPrivateModeKey, TPNumber::createInt32(mode)}});
}

bool TPDaemonState::gestureServiceEnabled() const {
    TPLockGuard lock(mutex_);
    return boolAt(root_, kGestureKey, false);
}

bool TPDaemonState::setGestureServiceEnabled(bool enabled) {
    TPLockGuard lock(mutex_);
    return commitLocked({{kGestureKey, TPBoolean::create(enabled)}});
}

// ---- Defaults, autopause, status bar, beacon, route hint ----

TPObjectRef TPDaemonState::locationDefault(const std::string& key) const {
    TPLockGuard lock(mutex_);
    auto d = root_->getAs<TPDictionary>(kDefaultsKey);
    auto value = d ? d->get(key) : nullptr;
    return value ? value->copy() : nullptr;
}

// A null value removes the key. errorOut may be null, and is filled only on a refusal.
bool TPDaemonState::setLocationDefault(const std::string& key, const TPObjectRef& value, std::string* errorOut) {
    auto refuse = [&](const char* text) {
        if (errorOut) *errorOut = text;
        return false;
    };
    if (key.empty()) return refuse("empty key");
    std::vector<uint8_t> bytes;
    // The bytes serve only to test the value. One that cannot be serialized must not enter root_,
    // because writeLocked encodes the whole dictionary and would then fail for the other settings
    // too.
    if (value && (!TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, nullptr) ||
                  bytes.size() > kMaxDefaultBytes))
        return refuse("value too large or not a property list");
    TPLockGuard lock(mutex_);
    auto defaults = sectionLocked(kDefaultsKey);
    if (!value) {
        // Removing a key that is not there already has the wanted result, so it succeeds without a
        // write.
        if (!defaults->contains(key)) return true;
    } else if (!defaults->contains(key) && defaults->count() >= kMaxDefaults) {
        return refuse("too many defaults");
    }
    if (!commitLocked({{kDefaultsKey, withEntryLocked(kDefaultsKey, key, value ? value->copy() : nullptr)}}))
        return refuse("cannot write the state file");
    return true;
}

TPDictionaryRef TPDaemonState::autopauseState() const {
    TPLockGuard lock(mutex_);
    auto d = root_->getAs<TPDictionary>(kAutopauseKey);
    return d ? d->deepCopy() : nullptr;
}

bool TPDaemonState::setAutopauseState(bool other, bool vehicularNavigation, bool fitness) {
    auto d = TPDictionary::create();
    d->set("other", TPBoolean::create(other));
    d->set("vehicularNavigation", TPBoolean::create(vehicularNavigation));
    d->set("fitness", TPBoolean::create(fitness));
    TPLockGuard lock(mutex_);
    return commitLocked({{kAutopauseKey, d}});
}

bool TPDaemonState::statusBarIconEnabled(int32_t index) const {
    TPLockGuard lock(mutex_);
    // An index without an entry counts as enabled, so the section holds only the icons that were
    // set explicitly, keyed by the decimal index: index 3 is stored under "3".
    return boolAt(root_->getAs<TPDictionary>(kStatusBarKey), std::to_string(index).c_str(), true);
}

bool TPDaemonState::setStatusBarIconEnabled(int32_t index, bool enabled) {
    if (index < 0 || index > 5) return false;
    TPLockGuard lock(mutex_);
    return commitLocked({{kStatusBarKey, withEntryLocked(kStatusBarKey, std::to_string(index), TPBoolean::create(enabled))}});
}

bool TPDaemonState::beaconAdvertising() const {
    TPLockGuard lock(mutex_);
    return boolAt(root_->getAs<TPDictionary>(kBeaconKey), "Advertising", false);
}

bool TPDaemonState::setBeaconAdvertising(const std::vector<uint8_t>& regionArchive, int32_t power) {
    auto d = TPDictionary::create();
    // An empty archive means advertising is off. The dictionary is built anew each time, so the
    // region and power of an earlier call do not linger.
    d->set("Advertising", TPBoolean::create(!regionArchive.empty()));
    if (!regionArchive.empty()) {
        d->set("Region", TPData::create(regionArchive));
        d->set("Power", TPNumber::createInt32(power));
    }
    TPLockGuard lock(mutex_);
    return commitLocked({{kBeaconKey, d}});
}

std::vector<uint64_t> TPDaemonState::routeHint() const {
    TPLockGuard lock(mutex_);
    std::vector<uint64_t> out;
    auto data = root_->getAs<TPData>(kRouteHintKey);
    if (!data) return out;
    // Only whole 8-byte values are returned: 20 stored bytes give 2 segments and the last 4 bytes
    // are ignored. The values are kept in the machine's own byte order, as setRouteHint stores the
    // vector's memory directly.
    out.resize(data->length() / 8);
    if (!out.empty()) std::memcpy(out.data(), data->bytes(), out.size() * 8);
    return out;
}

bool TPDaemonState::setRouteHint(const std::vector<uint64_t>& segments) {
    if (segments.size() > kMaxRouteHintSegments) return false;
    TPLockGuard lock(mutex_);
    return commitLocked({{kRouteHintKey, TPData::create(segments.data(), segments.size() * sizeof(uint64_t))}});
}

// ---- Location ----

std::optional<TPClientLocation> TPDaemonState::lastLocation() const {
    TPLockGuard lock(mutex_);
    auto data = root_->getAs<TPData>(kLastLocationKey);
    // The location is stored as the raw bytes of the struct. If the struct's size changes, an
    // older record no longer matches and is treated as absent instead of being misread.
    if (!data || data->length() != sizeof(TPClientLocation)) return std::nullopt;
    TPClientLocation location;
    std::memcpy(&location, data->bytes(), sizeof location);
    return location;
}

// When nothing is written by this call, the result is that of the latest write attempt, not a
// promise that this location is on disk.
bool TPDaemonState::setLastLocation(const TPClientLocation& location) {
    TPLockGuard lock(mutex_);
    // One fix sent to many sessions is written once.
    auto previous = root_->getAs<TPData>(kLastLocationKey);
    if (previous && previous->length() == sizeof location && std::memcmp(previous->bytes(), &location, sizeof location) == 0)
        return lastWriteOk_;
    root_->set(kLastLocationKey, TPData::create(&location, sizeof location));
    // A durable write (with its fsyncs) per fix would cap delivery at about a
    // thousand fixes a second; the last location is kept in memory and
    // written at most every few seconds.
    constexpr double kLastLocationWriteInterval = 5.0;
    lastLocationDirty_ = true;
    // With the last write at 100.0, a fix at 103.0 stays in memory and one at 105.0 is written. A
    // write for any other reason also saves the location and restarts the interval. A location
    // held back does not wake the flusher.
    if (clock_() - lastLocationWritten_ < kLastLocationWriteInterval) return lastWriteOk_;
    return writeLocked();
}

// ---- Client records ----

TPDictionaryRef TPDaemonState::entryLocked(const std::string& key, const std::string& identifier,
                                           const std::string& path) {
    auto clients = sectionLocked(kClientsKey);
    auto entry = clients->getAs<TPDictionary>(key);
    if (!entry) {
        if (clients->count() >= kMaxEntries) return nullptr;
        entry = TPDictionary::create();
        clients->set(key, entry);
    }
    if (!identifier.empty()) entry->set("BundleId", TPStr(identifier));
    if (!path.empty()) entry->set("BundlePath", TPStr(path));
    return entry;
}

bool TPDaemonState::noteEntryRegistered(const std::string& key, const std::string& identifier,
                                        const std::string& path) {
    TPLockGuard lock(mutex_);
    auto entry = entryLocked(key, identifier, path);
    if (!entry) return false;
    entry->set("Registered", TPBoolean::create(true));
    // Registration is only marked for the flusher, so true means recorded in memory, not yet
    // written.
    bookkeepingChangedLocked();
    return true;
}

void TPDaemonState::noteServiceTime(const std::string& key, Service service, bool started, double time) {
    TPLockGuard lock(mutex_);
    auto entry = sectionLocked(kClientsKey)->getAs<TPDictionary>(key);
    // Times are kept only for clients that already have a record; an unknown key is ignored and
    // does not create one.
    if (!entry) return;
    entry->set(timeKey(service, started), TPNumber::createDouble(time));
    bookkeepingChangedLocked();
}

// Returns -1 for a key that does not carry a user scope. Keys made from a path by entryKey have
// one of the two prefixes and give 2; a plain identifier gives 1.
int32_t TPDaemonState::statusBarIndex(const std::string& key) {
    uid_t owner;
    std::string unscoped;
    if (!TPDaemonUnscopeKey(key, owner, unscoped)) return -1;
    // Applications have index 1, other bundles and executables index 2.
    return hasPrefix(unscoped, kBundlePrefix) || hasPrefix(unscoped, kExecutablePrefix) ? 2 : 1;
}

// ---- Answers ----

TPDictionaryRef TPDaemonState::appsUsingLocation(uid_t uid) const {
    TPLockGuard lock(mutex_);
    auto out = TPDictionary::create();
    // The unscoped key of one of `uid`'s entries; empty for another uid's.
    auto mine = [uid](const std::string& scoped) {
        uid_t owner;
        std::string key;
        return TPDaemonUnscopeKey(scoped, owner, key) && owner == uid ? key : std::string();
    };
    if (auto clients = root_->getAs<TPDictionary>(kClientsKey))
        for (const auto& [scoped, value] : clients->entries()) {
            std::string key = mine(scoped);
            // The copy is needed because "Authorized" is set on these entries below, and that must
            // not leak into root_ and from there into the file.
            if (auto entry = TPCast<TPDictionary>(value); entry && !key.empty()) out->set(key, entry->deepCopy());
        }
    // Authorizations of bundles that never registered still make entries.
    auto merge = [&](const char* section, bool byIdentifier) TP_REQUIRES(mutex_) {
        auto d = root_->getAs<TPDictionary>(section);
        if (!d) return;
        for (const auto& [scoped, flag] : d->entries()) {
            std::string name = mine(scoped);
            if (name.empty()) continue;
            // Path authorizations are stored under the bare path, so the key is rebuilt with
            // entryKey to match the form used for client records.
            std::string key = byIdentifier ? name : entryKey(std::string(), name);
            // A registered client's record is kept as it is, since it holds more than the single
            // name that could be added here.
            if (out->getAs<TPDictionary>(key)) continue;
            auto entry = TPDictionary::create();
            entry->set(byIdentifier ? "BundleId" : "BundlePath", TPStr(name));
            out->set(key, entry);
        }
    };
    merge(kAuthByIdentifierKey, true);
    merge(kAuthByPathKey, false);
    // Every entry carries the same answer the sessions and queries give.
    for (const auto& [key, value] : out->entries()) {
        auto entry = TPCast<TPDictionary>(value);
        if (!entry) continue;
        auto identifier = entry->getAs<TPString>("BundleId");
        auto path = entry->getAs<TPString>("BundlePath");
        TPClientAuthorizationStatus status =
            statusLocked(uid, identifier ? identifier->str() : std::string(), path ? path->str() : std::string());
        // Without a decision the key is left out, so a reader can tell "not asked yet" from a
        // refusal. Every status other than authorized and not determined gives false.
        if (status == kTPClientAuthorizationStatusNotDetermined)
            entry->remove("Authorized");
        else
            entry->set("Authorized", TPBoolean::create(status == kTPClientAuthorizationStatusAuthorized));
    }
    return out;
}

// A deep copy, which the caller can use without the mutex. It includes changes that have not been
// written to disk yet.
TPDictionaryRef TPDaemonState::snapshot() const {
    TPLockGuard lock(mutex_);
    return root_->deepCopy();
}
