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
// commit queued behind the region work already waiting has made the burst
// durable in one write. A request whose commit fails is undone and refused
// (TPRegionEngine::commit). The destructor commits what is left.
//
// Region queue. The engine, the ranging responder and their commits run on
// a serial queue of their own, so that a long run of region requests (and
// their journal writes) never holds up the location fan-out on the daemon's
// queue. The session hooks copy what they need and hand it over in the order
// they are called; outgoing messages are encoded on the region queue and
// written on the daemon's queue through a paced outbox (TPDaemonIntake.h) in
// the order they were made, so one client's region messages keep their order.
//
// Thread rule: the session hooks and command() on the daemon's queue;
// monitoredRegions() on any thread (the monitored-regions RPC).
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

class TPDaemonIntake;
class TPDaemonSession;
class TPDispatchQueue;
class TPRegistrationService;

class TPRegionServices {
public:
    // Continuous ranging repeats: a ranging request with a positive interval
    // ("kTPConnectionMessageRangingPeerTimeoutKey", at least
    // kMinRangingInterval) is answered again every interval, on the region
    // queue, until the session stops it, sends another request, or goes. A
    // one-shot request ends the same way: its client sends the stop after
    // the first answer.
    TPRegionServices(TPRegistrationService& registration, std::string statePath);
    static constexpr double kMinRangingInterval = 0.1;  // seconds
    // Uninstalls itself when installed; commits on the region queue and waits
    // until the daemon's queue has written what that sends (call it from a
    // thread other than the daemon's and the region queue).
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
    // ---- On the region queue ----
    void handle(uint64_t session, const std::string& name, const TPNameValuePair& payload);
    void closed(uint64_t session);
    void onFix(const TPClientLocation& location);
    // Encodes the messages here and sends them on the daemon's queue.
    void send(std::vector<TPDaemonOutboundMessage> messages);
    // Sends now, or after the pending commit when one is pending (so that
    // nothing overtakes a confirmation that waits).
    void deliver(std::vector<TPDaemonOutboundMessage> messages);
    void commitNow();
    void publish(const std::string& identity);
    void scheduleRanging(uint64_t session, const TPNameValuePair& request);
    void rangingTick(uint64_t session, uint64_t generation);

    TPRegistrationService& registration_;
    const std::shared_ptr<TPDispatchQueue> queue_;  // the region queue
    // Paces the writes of region messages on the daemon's queue.
    const std::shared_ptr<TPDaemonIntake> outbox_;
    const std::shared_ptr<bool> alive_;  // cleared on the region queue by the destructor
    // Everything below until the mutex: on the region queue.
    TPRegionEngine engine_;
    TPRangingResponder ranging_;
    std::vector<TPDaemonOutboundMessage> held_;  // waiting for the commit
    struct RangingRun {
        TPNameValuePair request;
        double interval = 0;
        uint64_t generation = 0;
    };
    std::map<uint64_t, RangingRun> rangingRuns_;  // by session
    uint64_t rangingGeneration_ = 0;
    std::set<std::string> touched_;  // identities to publish after the commit
    bool commitQueued_ = false;

    // Fixes on their way to the region queue: appended on the daemon's queue
    // until the region queue takes them.
    struct FixBatch {
        TPStdMutex mutex;
        std::vector<TPClientLocation> fixes TP_GUARDED_BY(mutex);
        bool taken TP_GUARDED_BY(mutex) = false;
    };
    std::shared_ptr<FixBatch> openFixes_;  // on the daemon's queue

    mutable TPStdMutex mutex_;
    std::map<std::string, TPDictionaryRef> published_ TP_GUARDED_BY(mutex_);
};
