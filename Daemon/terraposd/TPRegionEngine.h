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
// Persistence. With a state path, every change (regions added or removed,
// states changed) rewrites a binary property list there atomically (temporary
// file, fsync, rename); load() reads it back. Session-private identities are
// not saved.
//
// Thread rule: not thread-safe; the daemon uses it on its queue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Client/TPClientTypes.h"
#include "Shared/Foundation/TPNameValuePair.h"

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

    // The identity of a client registered with these (either may be empty);
    // empty when both are.
    static std::string identityOf(const std::string& bundleIdentifier, const std::string& bundlePath);
    // The margin beyond the radius a fix must reach to leave the region.
    static double hysteresisMargin(double radius);

    // ---- Persistence ----
    // Replaces the regions by those of the state file. A missing file gives
    // none (true); an unreadable one is renamed to "<path>.corrupt", leaves
    // none and returns false with `why`.
    bool load(std::string& why);
    // Writes the state file now (also done after every change).
    bool save(std::string& why) const;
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
    // removes. The messages to send (none for a removal).
    std::vector<TPDaemonOutboundMessage> handleMonitoring(uint64_t session, const TPNameValuePair& payload);
    std::vector<TPDaemonOutboundMessage> addRegion(uint64_t session, const TPNameValuePair& payload);
    void removeRegion(uint64_t session, const TPNameValuePair& payload);
    // "kTPConnectionMessageRegionState": the state of the monitored region
    // of that identifier, else of the region in the request against the last
    // fix (unknown without one); refusals as for monitoring.
    std::vector<TPDaemonOutboundMessage> requestState(uint64_t session, const TPNameValuePair& payload);

    // ---- Locations ----
    // Evaluates every region of every identity with a live session.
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
    struct Region {
        std::string identifier;
        bool notifyOnEntry = true;
        bool notifyOnExit = true;
        double latitude = 0, longitude = 0, radius = 0;
        double desiredAccuracy = -1.0;
        State state = kStateUnknown;
        double lastFixTime = -1e300;  // timestamp of the last fix used
    };
    struct Client {
        std::map<std::string, Region> regions;  // by identifier
    };

    std::vector<uint64_t> sessionsOf(const std::string& identity) const;
    static bool isPrivateIdentity(const std::string& identity);
    static void writeRegionKeys(const Region& region, TPNameValuePair& out);
    static bool readRegion(const TPNameValuePair& payload, Region& out, std::string& why);
    static bool usableFix(const TPClientLocation& location);
    // The state `location` gives a region now in `from`.
    static State decide(const Region& region, State from, const TPClientLocation& location);
    TPDaemonOutboundMessage refusal(uint64_t session, const TPNameValuePair& request, const char* why) const;
    void changed();

    // Constant after construction.
    const std::string statePath_;

    std::map<std::string, Client> clients_;      // by identity
    std::map<uint64_t, std::string> sessions_;   // live session → identity
    bool haveLastFix_ = false;
    TPClientLocation lastFix_{};
};
