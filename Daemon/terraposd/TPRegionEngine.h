// The daemon's region monitoring: per client, the circular regions it asked
// to watch, their inside/outside state decided from the location stream, and
// the messages that report setup, entry, exit, state and refusals.
//
// Clients. A client is known by its bundle identity: the bundle identifier it
// registered with, else its bundle path (identityOf()). Regions belong to the
// identity, so that a client that reconnects after a daemon restart (with a
// new session id) finds its regions again; every live session of the identity
// receives its events. A session that registered with neither gets a private
// identity ("session:<id>") whose regions are neither saved nor kept after the
// session ends.
//
// Transitions. A fix is used when its horizontal accuracy is 0 or more and its
// coordinate is a valid one; a fix older than the last one a region used is
// ignored. Containment is the circular rule: distance to the centre (the
// high-precision geodesic distance) not above the radius. To keep GPS noise at
// the border from flapping, the engine enters at the plain rule but leaves
// only when the distance exceeds radius + margin, margin = 10 % of the radius
// clamped to [5 m, 100 m] (hysteresisMargin()). So a reported entry carries a
// location inside the region and a reported exit one outside it.
//   unknown → inside: entry; unknown → outside: nothing (the first fix only
//   sets the state); inside ↔ outside: exit / entry. A state is changed, and
//   saved, once per transition, before its message is handed out, so no
//   transition is reported twice, also not after a restart. Events go only
//   to regions whose identity has a live session; while a client is away its
//   regions are not evaluated, so it gets the transition when it is back.
//   notifyOnEntry / notifyOnExit false suppress the message, not the state.
//
// Refusals ("kTPConnectionMessageRegionMonitoringError", error code 5, the
// request's region keys echoed): beacon regions (not supported on this
// platform), other region types, an empty identifier, a centre that is not a
// valid coordinate, a radius that is negative, not finite or above
// kMaximumRadius, and a new region past kMaxRegionsPerClient (20) for its
// identity. Starting a region whose identifier is already monitored replaces
// it (its state is kept when the centre and radius are the same).
//
// Lookup. Regions sit in a grid of 0.05° cells by the box that holds them
// and their exit margin; a region larger than 64 cells is on a short list
// checked with every fix. A fix evaluates the regions of its cell, that
// list, and the regions not known to be outside (inside or undecided), so
// its cost follows the regions near it, not all of them. A region outside
// whose box does not hold the fix cannot change and is not touched.
//
// Persistence. With a state path, the regions live in one snapshot file
// (a binary property list, replaced atomically) and a journal beside it
// ("<path>.journal") of batches appended since: each batch is a length, a
// CRC-32 and a property list of the regions it changed (whole regions, or
// their removal), so replaying it is idempotent and a torn batch at the end
// is recognised and dropped. Once the journal is larger than twice the
// snapshot (at least 256 KiB) it is folded into a new snapshot.
//
// Commits. A change is applied in memory and marked; commit() makes every
// marked change durable in one batch (one write, one fsync). By default each
// call that changes something commits before it returns; with deferred
// commits the daemon commits once per burst of requests. When a commit
// fails, the requests since the last commit are undone and each requester
// gets a refusal instead of its confirmation: a region is never confirmed
// and then lost. State transitions stay applied (their events are sent),
// and are written with the next commit that succeeds.
//
// Session-private identities are not saved.
//
// Thread rule: not thread-safe; the daemon uses it on its queue only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Value/TPValue.h"

// One message for one session.
struct TPDaemonOutboundMessage {
    uint64_t session = 0;
    std::string name;
    TPNameValuePair payload;
};

class TPRegionEngine {
public:
    static constexpr double kMaximumRadius = 2128000.0;  // metres
    static constexpr size_t kMaxRegionsPerClient = 20;
    // The daemon's error code for a region it refuses.
    static constexpr int kErrorRegionRefused = 5;

    // States as the protocol numbers them.
    enum State : int { kStateUnknown = 0, kStateInside = 1, kStateOutside = 2 };
    // Event kinds of "kTPConnectionMessageRegionMonitoring".
    enum Event : int { kEventEntry = 0, kEventExit = 1 };

    // `statePath` empty: nothing is saved.
    explicit TPRegionEngine(std::string statePath = std::string());
    ~TPRegionEngine();
    TPRegionEngine(const TPRegionEngine&) = delete;
    TPRegionEngine& operator=(const TPRegionEngine&) = delete;
    // The monotonic clock by default (seconds).
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

    // A region added while the last fix is at most this old (seconds since it
    // arrived) gets its state from that fix at once, with the entry it
    // implies; an older fix waits for the next one. Two intervals of the
    // slowest regular source (a fixed position repeats every 60 s).
    static constexpr double kRecentFixAge = 120.0;

    // The identity of a client registered with these (either may be empty);
    // empty when both are.
    static std::string identityOf(const std::string& bundleIdentifier, const std::string& bundlePath);
    // The margin beyond the radius a fix must reach to leave the region.
    static double hysteresisMargin(double radius);

    // ---- Persistence ----
    // Replaces the regions by those of the snapshot and the journal, and
    // removes temporary files a crash left. A missing file gives none
    // (true). An unreadable snapshot is set aside (TPFileSetAside) and false
    // returned with `errorOut`; the journal is still applied. Stored regions that
    // cannot be read are dropped one by one, each logged.
    bool load(std::string* errorOut);
    // Writes a snapshot of everything now and empties the journal.
    bool save(std::string* errorOut);
    // Deferred: changes wait for commit() (the daemon). Not deferred (the
    // default): every call that changes something commits before returning.
    void setDeferredCommits(bool deferred) { deferred_ = deferred; }
    bool hasUncommittedChanges() const { return !dirty_.empty(); }
    // Makes the marked changes durable and returns `held` (the messages
    // that waited for it). On failure the requests since the last commit
    // are undone, their "setup completed" confirmations dropped from `held`
    // and a refusal for each appended; false in `*ok`.
    std::vector<TPDaemonOutboundMessage> commit(std::vector<TPDaemonOutboundMessage> held, bool* ok = nullptr);
    const std::string& statePath() const { return statePath_; }
    // "regions.plist" in the daemon's state directory ($XDG_STATE_HOME, else
    // ~/.local/state, then "/terraposd"), which is created (0700); empty when
    // there is none.
    static std::string defaultStatePath();

    // ---- Sessions ----
    // Binds a registered session to its identity (identityOf() of its
    // registration; empty for none).
    void attachSession(uint64_t session, const std::string& identity);
    // Forgets the session; the regions of a session-private identity go too.
    void detachSession(uint64_t session);

    // ---- Requests of a session ----
    // "kTPConnectionMessageRegionMonitoring": subscribe true adds, false
    // removes. The messages to send: the confirmation or refusal of an add;
    // nothing for a removal unless it could not be saved (a refusal then,
    // and the region stays).
    std::vector<TPDaemonOutboundMessage> handleMonitoring(uint64_t session, const TPNameValuePair& payload);
    std::vector<TPDaemonOutboundMessage> addRegion(uint64_t session, const TPNameValuePair& payload);
    std::vector<TPDaemonOutboundMessage> removeRegion(uint64_t session, const TPNameValuePair& payload);
    // "kTPConnectionMessageRegionState": the state of the monitored region
    // of that identifier, else of the region in the request against the last
    // fix (unknown without one); refusals as for monitoring.
    std::vector<TPDaemonOutboundMessage> requestState(uint64_t session, const TPNameValuePair& payload);

    // ---- Locations ----
    // Evaluates the regions near the fix (and those not known to be
    // outside) of every identity with a live session.
    std::vector<TPDaemonOutboundMessage> onLocation(const TPClientLocation& location);

    // ---- Queries ----
    // The reply of the monitored-regions query for an identity:
    // "kTPConnectionMessageBeaconRegionKey" (always empty) and
    // "kTPConnectionMessageCircularRegionKey", each a store of identifier →
    // region store (the region keys of the protocol).
    TPNameValuePair monitoredRegionsDictionary(const std::string& identity) const;
    // The identity a session is bound to ("session:<id>" when none).
    std::string identityOfSession(uint64_t session) const;
    // The identities that have regions.
    std::vector<std::string> identities() const;
    // Number of regions of an identity; state of one (unknown when absent).
    size_t regionCount(const std::string& identity) const;
    State stateOf(const std::string& identity, const std::string& identifier) const;

private:
    struct Client;
    struct Region {
        std::string identifier;
        bool notifyOnEntry = true;
        bool notifyOnExit = true;
        double latitude = 0, longitude = 0, radius = 0;
        double desiredAccuracy = -1.0;
        State state = kStateUnknown;
        double lastFixTime = -1e300;  // timestamp of the last fix used
        // Index bookkeeping (not part of the region's value).
        Client* owner = nullptr;
        uint64_t visit = 0;  // the fix that last evaluated it
    };
    struct Client {
        std::string identity;
        std::map<std::string, Region> regions;  // by identifier
    };
    // A request applied since the last commit: what to restore and whom to
    // tell when the commit fails.
    struct Undo {
        uint64_t session;
        std::string identity;
        std::string identifier;
        std::optional<Region> before;
        TPNameValuePair request;
    };

    static bool isPrivateIdentity(const std::string& identity);
    static void writeRegionKeys(const Region& region, TPNameValuePair& out);
    static bool readRegion(const TPNameValuePair& payload, Region& out, std::string* errorOut);
    static bool usableFix(const TPClientLocation& location);
    // The state `location` gives a region now in `from`.
    static State decide(const Region& region, State from, const TPClientLocation& location);
    // The new region `identifier` of `identity`, still undecided, takes its
    // state from the last fix; its entry goes to `out`.
    void decideFromLastFix(const std::string& identity, const std::string& identifier,
                           std::vector<TPDaemonOutboundMessage>& out);
    // An entry or exit message's payload (the location when given).
    static TPNameValuePair eventPayload(const Region& region, bool entry, const TPNameValuePair* location);
    TPDaemonOutboundMessage refusal(uint64_t session, const TPNameValuePair& request, const char* why) const;

    // ---- Regions and their index ----
    // Puts `region` (or, with none, removes the identifier) for `identity`;
    // keeps the index and the unsettled set in step and marks it changed.
    void put(const std::string& identity, const std::string& identifier, std::optional<Region> region);
    void indexRegion(Region& region, bool insert);
    void settle(Region& region);
    void resettle(const std::string& identity);  // after its first session came or its last went
    void clearRegions();
    // Marks a region changed for the next commit (not for private ones).
    void markDirty(const std::string& identity, const std::string& identifier);
    std::vector<TPDaemonOutboundMessage> finish(std::vector<TPDaemonOutboundMessage> out);

    // ---- Files ----
    TPDictionaryRef storeOf(const Region& region) const;
    bool regionFromStore(const TPNameValuePair& stored, Region& out) const;
    bool appendJournal(std::string* errorOut);
    void replayJournal();
    void closeJournal();

    // Constant after construction.
    const std::string statePath_;
    const std::string journalPath_;

    std::map<std::string, Client> clients_;                           // by identity, only with regions
    std::map<uint64_t, std::string> sessions_;                        // live session → identity
    std::unordered_map<std::string, std::vector<uint64_t>> live_;     // identity → its live sessions
    std::unordered_map<int64_t, std::vector<Region*>> cells_;         // grid cell → regions reaching it
    std::unordered_set<Region*> wide_;                                // regions too large for the grid
    std::unordered_set<Region*> unsettled_;                           // inside or undecided, client present
    uint64_t visits_ = 0;
    bool haveLastFix_ = false;
    TPClientLocation lastFix_{};
    double lastFixReceived_ = 0;  // clock_() when lastFix_ arrived
    std::function<double()> clock_;

    bool deferred_ = false;
    std::set<std::pair<std::string, std::string>> dirty_;  // (identity, identifier) not yet durable
    std::vector<Undo> undo_;
    int journalFd_ = -1;
    bool journalBroken_ = false;   // a failed append may have left bytes: snapshot next
    uint64_t journalBytes_ = 0;
    uint64_t snapshotBytes_ = 0;
    std::string lastCommitError_;  // logged once per distinct failure; empty after a success
    std::chrono::steady_clock::time_point lastFailure_{};
};
