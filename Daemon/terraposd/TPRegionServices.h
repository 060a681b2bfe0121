// Region monitoring and peer ranging as the daemon hosts them: the region
// engine and the ranging responder, fed by the registration sessions and the
// location stream, answering through the registration service.
//
// Control command it adds:
//   "ConfigurePeer" {"MacAddress" ("12:34:56:78:9A:BC" or an integer),
//                    "Distance" metres, "Accuracy" metres (optional, 0.5),
//                    "Error" nonzero code to fail with (optional),
//                    "Remove" bool (optional)} → {} or {"Error": text}
//
// The regions are kept in `statePath` (the daemon's state directory), read
// at construction. Region changes are committed in groups: a request applies
// at once and its confirmation waits, with every message after it, until a
// commit queued behind the messages already waiting on the daemon's queue
// has made the burst durable in one write. A request whose commit fails is
// undone and refused (TPRegionEngine::commit). The destructor commits what
// is left.
//
// Thread rule: every method on the daemon's queue, except
// monitoredRegions(), which any thread may call (the monitored-regions RPC).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Daemon/terraposd/TPRangingResponder.h"
#include "Daemon/terraposd/TPRegionEngine.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Value/TPValue.h"

class TPDaemonSession;
class TPRegistrationService;

class TPRegionServices {
public:
    // Continuous ranging repeats: a ranging request with a positive interval
    // ("kTPConnectionMessageRangingPeerTimeoutKey", at least
    // kMinRangingInterval) is answered again every interval, on the daemon's
    // queue, until the session stops it, sends another request, or goes. A
    // one-shot request ends the same way: its client sends the stop after
    // the first answer.
    TPRegionServices(TPRegistrationService& registration, std::string statePath);
    static constexpr double kMinRangingInterval = 0.1;  // seconds
    // Uninstalls itself when installed; commits on the queue (call it from
    // another thread).
    ~TPRegionServices();
    TPRegionServices(const TPRegionServices&) = delete;
    TPRegionServices& operator=(const TPRegionServices&) = delete;

    // ---- On the daemon's queue ----
    // A message the session acted on (its payload is in subscriptions()).
    void sessionMessage(TPDaemonSession& session, const std::string& name);
    void sessionClosed(uint64_t id);
    // Every fix the daemon delivers.
    void fix(const TPClientLocation& location);
    // A control command; null when it is not one of these.
    TPDictionaryRef command(const std::string& name, const TPDictionaryRef& request);

    TPRegionEngine& engine() { return engine_; }
    TPRangingResponder& ranging() { return ranging_; }

    // ---- Any thread ----
    // The instance the daemon runs (for the RPC services, which have their
    // own queue); null when none.
    static void install(TPRegionServices* services);
    static TPRegionServices* installed();
    // The monitored-regions reply for a client of `uid` (identifier, else
    // path): only that uid's regions.
    TPDictionaryRef monitoredRegions(uid_t uid, const std::string& bundleIdentifier,
                                     const std::string& bundlePath) const;
    // The region engine's identity of a client: scoped by uid
    // (TPDaemonIdentity.h), so that regions belong to (uid, identity).
    static std::string identityKey(uid_t uid, const std::string& bundleIdentifier, const std::string& bundlePath);

private:
    void send(const std::vector<TPDaemonOutboundMessage>& messages);
    // Sends now, or after the pending commit when one is pending (so that
    // nothing overtakes a confirmation that waits).
    void deliver(std::vector<TPDaemonOutboundMessage> messages);
    void commitNow();
    void publish(const std::string& identity);
    void scheduleRanging(uint64_t session, const TPNameValuePair& request);
    void rangingTick(uint64_t session, uint64_t generation);

    TPRegistrationService& registration_;
    const std::shared_ptr<bool> alive_;  // cleared on the queue by the destructor
    TPRegionEngine engine_;        // on the queue
    TPRangingResponder ranging_;   // on the queue
    std::vector<TPDaemonOutboundMessage> held_;  // on the queue: waiting for the commit
    struct RangingRun {
        TPNameValuePair request;
        double interval = 0;
        uint64_t generation = 0;
    };
    std::map<uint64_t, RangingRun> rangingRuns_;  // on the queue, by session
    uint64_t rangingGeneration_ = 0;              // on the queue
    std::set<std::string> touched_;              // on the queue: identities to publish after it
    bool commitQueued_ = false;                  // on the queue

    mutable TPStdMutex mutex_;
    std::map<std::string, TPDictionaryRef> published_ TP_GUARDED_BY(mutex_);
};
