// The daemon's persistent state: authorizations per bundle identifier and per
// bundle path, the system switches (location services, private mode, gesture
// service), location defaults by key, the autopause, status-bar, beacon
// advertising and route-hint state, the last location, and the records of
// registered clients with the start and stop times of their services. What
// the running sessions do is kept by TPDaemonSessionRegistry, which writes
// those records here; the monitored regions are kept by the region engine in
// a file of its own.
//
// Everything lives in one dictionary that is written as a binary property
// list to <directory>/terraposd-state.plist: a temporary file in the same
// directory, fsync, rename, fsync of the directory, so that a crash leaves
// either the old or the new file and never a torn one.
//
// When it is written. A setter (authorization, switches, defaults and the
// other settings) writes before it returns; when the write fails the change
// is not applied and the setter returns false, so a caller is never told of
// a failure the daemon then keeps. Client records (registrations, service
// start and stop times) are written by a background thread at most
// kBookkeepingWriteInterval after they changed, and with any other write;
// the last location at most every 5 s. A crash may lose that much
// bookkeeping and last location, never an authorization, switch or default
// that was acknowledged.
//
// Start-up. Temporary files a crash left are removed. Each write keeps the
// file it replaces as "…plist.previous" (a hard link). A file that cannot
// be parsed is set aside under a name of its own ("…plist.corrupt-<time>",
// never replacing an earlier one) and the previous generation is loaded
// instead (defaults when there is none). In a file that parses, each section
// of the wrong type, and each entry of the wrong type in the authorization,
// status-bar and client sections, is dropped with a log line and the rest
// kept; a dropped section is taken from the previous generation when that
// one holds it readable.
//
// Thread rule: every member may be called from any thread; one mutex guards
// the state and the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Value/TPValue.h"

class TPDaemonState {
public:
    // The five services a location dictionary records, in the order the
    // manager reads them.
    enum class Service { Location, Fence, Significant, Range, BeaconRegion };

    // Limits on what any local caller can make the daemon keep.
    static constexpr size_t kMaxDefaults = 256;
    static constexpr size_t kMaxDefaultBytes = 64 * 1024;
    static constexpr size_t kMaxRouteHintSegments = 500;
    static constexpr size_t kMaxEntries = 4096;

    static constexpr const char* kFileName = "terraposd-state.plist";
    // Longest time client bookkeeping waits before it is written (seconds).
    static constexpr double kBookkeepingWriteInterval = 1.0;

    // Loads <directory>/terraposd-state.plist (creating the directory 0700
    // when missing). `clock` gives the absolute time that paces the writes
    // of the last location (the realtime clock when null).
    explicit TPDaemonState(std::string directory, std::function<double()> clock = nullptr);
    ~TPDaemonState();
    TPDaemonState(const TPDaemonState&) = delete;
    TPDaemonState& operator=(const TPDaemonState&) = delete;

    // The directory for the daemon's --state-dir (empty: $XDG_STATE_HOME or
    // ~/.local/state, then "/terraposd").
    static std::string directoryForStateDirectory(const std::string& stateDirectory);

    const std::string& path() const { return path_; }
    // Whether the last write succeeded; the text of the last failure.
    bool lastWriteSucceeded() const;
    std::string lastWriteError() const;
    // Writes the file now, whatever changed (the migration routine, and
    // pending bookkeeping).
    bool save();

    // ---- Authorization ----
    // Entries belong to (uid, identity): the keys are scoped with
    // TPDaemonScopedKey, so no uid reads or changes another's.
    //
    // The one answer every entry point gives (sessions, RPC queries, the
    // one-shot location, the apps dictionary): denied while location services
    // are switched off; else the identifier's entry when it has one, else the
    // path's; else the fallback (the configured table and default); not
    // determined when no fallback is set.
    TPClientAuthorizationStatus authorizationStatus(uid_t uid, const std::string& identifier,
                                                    const std::string& path) const;
    // The entry alone (identifier's, else path's); nothing without one.
    std::optional<TPClientAuthorizationStatus> explicitAuthorization(uid_t uid, const std::string& identifier,
                                                                     const std::string& path) const;
    using AuthorizationFallback = std::function<int(const std::string& identifier, const std::string& path)>;
    void setAuthorizationFallback(AuthorizationFallback fallback);  // before the services start
    // Called after anything that may change an answer (an entry set, the
    // switch turned), on the setter's thread without the state's lock held,
    // so that open sessions can be told.
    using AuthorizationObserver = std::function<void()>;
    void setAuthorizationObserver(AuthorizationObserver observer);
    // Sets the entry of the identifier and/or the path (at least one given)
    // for `uid`: authorized or denied, or any status 0 ... 3.
    bool setAuthorization(uid_t uid, const std::string& identifier, const std::string& path, bool authorized);
    bool setAuthorizationStatus(uid_t uid, const std::string& identifier, const std::string& path, int status);

    // ---- Switches ----
    bool locationServicesEnabled() const;  // initially true
    bool setLocationServicesEnabled(bool enabled);
    int32_t privateMode() const;  // initially 0
    bool setPrivateMode(int32_t mode);
    bool gestureServiceEnabled() const;  // initially false
    bool setGestureServiceEnabled(bool enabled);

    // ---- Defaults, autopause, status bar, beacon, route hint ----
    TPObjectRef locationDefault(const std::string& key) const;  // null when unset
    // A null value removes the key. False with `errorOut` when refused (limits).
    bool setLocationDefault(const std::string& key, const TPObjectRef& value, std::string* errorOut = nullptr);
    TPDictionaryRef autopauseState() const;  // null when never set
    bool setAutopauseState(bool other, bool vehicularNavigation, bool fitness);
    // Per status-bar entity index (0..5); initially enabled.
    bool statusBarIconEnabled(int32_t index) const;
    bool setStatusBarIconEnabled(int32_t index, bool enabled);
    bool beaconAdvertising() const;
    // Starts advertising `regionArchive` at `power`, or stops (empty archive).
    bool setBeaconAdvertising(const std::vector<uint8_t>& regionArchive, int32_t power);
    std::vector<uint64_t> routeHint() const;
    bool setRouteHint(const std::vector<uint64_t>& segments);

    // ---- Location ----
    std::optional<TPClientLocation> lastLocation() const;
    bool setLastLocation(const TPClientLocation& location);

    // ---- Client records (written by TPDaemonSessionRegistry) ----
    // Marks the entry under the scoped key `key` registered, recording the
    // identifier and path it was registered with. False when it is not
    // recorded: a new entry beyond kMaxEntries.
    bool noteEntryRegistered(const std::string& key, const std::string& identifier, const std::string& path);
    // Records the absolute `time` at which `service` of the entry `key`
    // started (or stopped); nothing when the entry is not recorded.
    void noteServiceTime(const std::string& key, Service service, bool started, double time);

    // ---- Answers ----
    // Entry key → location dictionary ("BundleId", "BundlePath",
    // "Authorized", "Registered", "<Service>TimeStarted/Stopped").
    // Only the entries of `uid`, under their unscoped keys.
    TPDictionaryRef appsUsingLocation(uid_t uid) const;
    // A deep copy of what the file holds, for diagnostics.
    TPDictionaryRef snapshot() const;

    // The key of a bundle's entry: the identifier, else the path with the
    // "com.orvane.terraposd.bundle-" (a directory) or
    // "com.orvane.terraposd.executable-" prefix; empty with neither.
    static std::string entryKey(const std::string& identifier, const std::string& path);
    // The same, scoped for `uid`.
    static std::string entryKey(uid_t uid, const std::string& identifier, const std::string& path);
    static const char* serviceKeyPrefix(Service service);
    // The status-bar entity index of the entry under the scoped key `key`
    // (1 for an application, 2 for another bundle or an executable); -1
    // for a key that is not an entry's.
    static int32_t statusBarIndex(const std::string& key);

private:
    void load();
    // Drops the wrong-typed sections and entries (logged); the keys of the sections it changed.
    std::vector<std::string> dropUnreadableSections(const TPDictionaryRef& root) const;
    static TPDictionaryRef readStateFile(const std::string& path, std::string* errorOut, bool& missing);
    void keepPreviousGenerationLocked() TP_REQUIRES(mutex_);
    bool writeLocked() TP_REQUIRES(mutex_);
    // Sets (null: removes) the top-level keys and writes; puts the old values
    // back when the write fails.
    bool commitLocked(const std::vector<std::pair<const char*, TPObjectRef>>& changes) TP_REQUIRES(mutex_);
    // A copy of a section with one entry set (null: removed), sharing the rest.
    TPObjectRef withEntryLocked(const char* section, const std::string& key, const TPObjectRef& value) const
        TP_REQUIRES(mutex_);
    // Client bookkeeping changed: the flusher writes it soon.
    void bookkeepingChangedLocked() TP_REQUIRES(mutex_);
    void flushLoop() TP_EXCLUDES(mutex_);
    TPDictionaryRef sectionLocked(const char* key) const TP_REQUIRES(mutex_);  // creates it
    TPDictionaryRef entryLocked(const std::string& key, const std::string& identifier, const std::string& path)
        TP_REQUIRES(mutex_);
    std::optional<TPClientAuthorizationStatus> explicitLocked(uid_t uid, const std::string& identifier,
                                                              const std::string& path) const
        TP_REQUIRES(mutex_);
    void notifyAuthorizationObserver() const;
    TPClientAuthorizationStatus statusLocked(uid_t uid, const std::string& identifier,
                                             const std::string& path) const TP_REQUIRES(mutex_);

    // Constant after construction.
    const std::string directory_;
    const std::string path_;
    const std::function<double()> clock_;

    mutable TPStdMutex mutex_;
    AuthorizationObserver authorizationObserver_;  // set before the services start
    AuthorizationFallback authorizationFallback_;  // set before the services start
    TPDictionaryRef root_ TP_GUARDED_BY(mutex_);  // what the file holds
    bool lastWriteOk_ TP_GUARDED_BY(mutex_) = true;
    // The last location changes with every fix; it is written at most every
    // kLastLocationWriteInterval seconds (and with any other write, and at
    // destruction), not once per fix.
    bool lastLocationDirty_ TP_GUARDED_BY(mutex_) = false;
    double lastLocationWritten_ TP_GUARDED_BY(mutex_) = 0;
    std::string lastWriteError_ TP_GUARDED_BY(mutex_);
    bool bookkeepingDirty_ TP_GUARDED_BY(mutex_) = false;
    bool stopping_ TP_GUARDED_BY(mutex_) = false;
    std::condition_variable flushWanted_;
    std::thread flusher_;  // started last in the constructor, joined first in the destructor
};
