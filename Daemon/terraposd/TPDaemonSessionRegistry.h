// What the daemon knows of its running sessions: which session is filed
// under which entry and which services (with their sources) it runs now, the
// monitored regions of each entry as the sessions asked for them, the
// clients the agent registered before their session connected, and the last
// few agent messages. None of it is persisted: a daemon that starts has no
// sessions. What outlives a session, its entry's registration and the first
// start and last stop of each service, is written to the TPDaemonState the
// registry was made with.
//
// The registration sessions report to the installed registry (set by the RPC
// services while they run); the RPC services answer the questions about
// what runs now from it.
//
// Thread rule: every member may be called from any thread; one mutex guards
// the sessions. It may be held while the state's mutex is taken, never the
// other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>

#include "Daemon/terraposd/TPDaemonIdentity.h"
#include "Daemon/terraposd/TPDaemonState.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Value/TPValue.h"

class TPDaemonSessionRegistry {
public:
    using Service = TPDaemonState::Service;

    // Limits on what any local caller can make the daemon keep.
    static constexpr size_t kMaxRegionsPerEntry = 512;
    static constexpr size_t kMaxAgentRegistrations = TPDaemonState::kMaxEntries;

    // Records what outlives the sessions in `state`, which outlives the
    // registry. `clock` gives the absolute time of service starts and stops
    // (the realtime clock when null).
    explicit TPDaemonSessionRegistry(TPDaemonState& state, std::function<double()> clock = nullptr);
    ~TPDaemonSessionRegistry();
    TPDaemonSessionRegistry(const TPDaemonSessionRegistry&) = delete;
    TPDaemonSessionRegistry& operator=(const TPDaemonSessionRegistry&) = delete;

    // The registry the registration sessions report to (null when none).
    static void install(TPDaemonSessionRegistry* registry);
    static TPDaemonSessionRegistry* installed();

    // ---- Sessions (called by the registration sessions) ----
    // The session's identity (TPDaemonIdentity.h); an unnamed one records
    // nothing.
    void noteClientRegistered(uint64_t session, const TPDaemonIdentity& identity);
    // A message the session acted on: location, significant-change, ranging
    // and region-monitoring subscriptions start and stop services and keep
    // the monitored regions.
    void noteSubscription(uint64_t session, const std::string& name, const TPNameValuePair& payload);
    // Any message the session acted on other than its registration (the
    // session reports that with noteClientRegistered).
    void noteSessionMessage(uint64_t session, const std::string& name, const TPNameValuePair& payload);
    // A message sent to a client: the last fix of a location message becomes
    // the state's last location.
    void noteMessageSent(const std::string& name, const TPNameValuePair& payload);
    // The same for a location message of the one fix `fix`.
    void noteLocationSent(const TPClientLocation& fix);
    // Every service the session still runs stops now.
    void noteSessionClosed(uint64_t session);
    // Service starts and stops by hand (the same bookkeeping as above).
    void noteServiceStarted(uint64_t session, Service service, const std::string& source = "");
    void noteServiceStopped(uint64_t session, Service service, const std::string& source = "");

    // ---- Agent registrations ----
    // The agent registered client `uuid` for `process` of `uid` at `path`.
    void noteAgentRegistration(const std::string& uuid, const TPDaemonPeerProcess& process, uid_t uid,
                               const std::string& path);
    bool hasAgentRegistration(int32_t pid) const;
    // A session whose client sent `uuid` from the same process (pid, start
    // time and running image) and uid takes the agent's registration: its
    // identity, and the client recorded, when there is one.
    std::optional<TPDaemonIdentity> adoptAgentRegistration(uint64_t session, const std::string& uuid,
                                                           const TPDaemonPeerProcess& process, uid_t uid);
    void noteAgentMessage(const std::string& uuid, int32_t message, const std::string& path);

    // ---- Answers ----
    // The names of the services some client runs now (and "BeaconAdvertising").
    TPArrayRef technologiesInUse() const;
    // 1 when an entry whose status-bar index is enabled uses location now
    // (location, significant change or ranging active), else 0.
    int32_t statusBarIconState() const;
    // {"kTPConnectionMessageBeaconRegionKey": {name: region},
    //  "kTPConnectionMessageCircularRegionKey": {name: region}} of the
    // identifier's entry, else the path's; null when the bundle has none.
    TPDictionaryRef monitoredRegions(uid_t uid, const std::string& identifier, const std::string& path) const;
    // The state's snapshot with what runs now ("RunningSessions",
    // "MonitoredRegions", "AgentMessages"), for diagnostics.
    TPDictionaryRef snapshot() const;

private:
    struct Running {
        std::string entry;
        std::set<std::pair<int, std::string>> sources;  // (service, source)
    };
    struct AgentRegistration {
        TPDaemonPeerProcess process;
        uid_t uid;
        std::string path;
    };

    void startLocked(uint64_t session, Service service, const std::string& source, double now) TP_REQUIRES(mutex_);
    void stopLocked(uint64_t session, Service service, const std::string& source, double now) TP_REQUIRES(mutex_);
    void regionLocked(uint64_t session, const TPNameValuePair& payload, double now) TP_REQUIRES(mutex_);

    // Constant after construction.
    TPDaemonState& state_;
    const std::function<double()> clock_;

    mutable TPStdMutex mutex_;
    std::map<uint64_t, Running> running_ TP_GUARDED_BY(mutex_);
    // (entry, service) → sources running it over all sessions: a start or
    // stop looks up whether it is the first or the last without a scan.
    std::map<std::pair<std::string, int>, size_t> active_ TP_GUARDED_BY(mutex_);
    std::map<std::string, AgentRegistration> agent_ TP_GUARDED_BY(mutex_);  // by client UUID
    TPArrayRef agentMessages_ TP_GUARDED_BY(mutex_);                        // the last few
    TPDictionaryRef regions_ TP_GUARDED_BY(mutex_);                         // entry key → regions
};
