// Where terraposd's fixes come from and who gets them.
//
// Sources. The engine owns the configured source (fixed, GPX or NMEA
// replay, gpsd; TPDaemonConfig.h). While the simulation service's location
// simulation runs, simulated fixes (TPSimulationPlayer.h) replace the
// source: the source keeps running but its fixes are not delivered; when
// the simulation stops, the source's latest fix is delivered at once.
// Locations pushed through the control service are delivered like source
// fixes, unchanged.
//
// Sessions. A registered session is sent "kTPConnectionMessageAuthorizationStatus"
// right after its registration answer. While it is subscribed to
// "kTPConnectionMessageLocation" and authorized it gets each fix as a
// location payload of one record, thinned per session:
//   - the first fix after a subscription is sent at once: the latest known
//     fix when there is one, even under a distance filter;
//   - a later fix closer than the session's distance filter (metres; <= 0
//     or kTPClientDistanceFilterNone means none) to the last fix sent to it
//     is not sent;
//   - desired accuracy never withholds a fix: the daemon has one source and
//     no better fix to offer, so a fix less accurate than desired is still
//     sent (the client compares accuracies itself); fixes with a negative
//     horizontal accuracy (invalid) are never sent.
// A session that is not authorized gets the status (denied, or what the
// configuration says) and, when it subscribes, "kTPConnectionMessageError"
// instead of fixes.
//
// Deferred updates. Every "kTPConnectionMessageBatch" request is answered
// with "kTPConnectionMessageBatch" carrying the refusal code (see the enum).
//
// Errors. "kTPConnectionMessageError" carries "kTPConnectionMessageErrorKey"
// (0: location unknown, for "no source" and "source lost"; 1: denied, for
// "not authorized") and "kTPConnectionMessageErrorReasonKey", the failing
// step in words; the same words go to the log.
//
// Authorization. The status for a session's identity comes from the
// provider when one is set (the daemon's one authorization table, which also
// answers denied while location services are off), else from the
// configuration's table (bundle identifier first, then bundle path) and its
// default. authorizationChanged() re-reads it for every session: a status
// that changed is sent, a subscriber that lost it gets the denial error and
// no further fixes, one that regained it the latest fix at once.
//
// Thread rule: start() and stop() from any thread other than the queue;
// every other method on the daemon's queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Protocol/TPClientTypes.h"
#include "Daemon/Services/TPSimulationService.h"
#include "Daemon/Sources/TPLocationSource.h"
#include "Daemon/terraposd/TPDaemonConfig.h"
#include "Daemon/terraposd/TPDaemonIdentity.h"
#include "Daemon/terraposd/TPSimulationPlayer.h"

class TPRegistrationService;
class TPDaemonSession;

enum : int {
    kTPDaemonErrorLocationUnknown = 0,
    kTPDaemonErrorDenied = 1,
    // Answers to "kTPConnectionMessageBatch" ("kTPConnectionMessageErrorKey"):
    // deferred updates are not supported on this platform, so a request fails
    // and a stop reports the deferral cancelled.
    kTPDaemonErrorDeferredFailed = 11,
    kTPDaemonErrorDeferredCanceled = 15,
};

// Whether `fix` passes a session's distance filter, given the last fix sent
// to it (none: the first fix always passes). Pure.
bool TPLocationEngineAccepts(const TPClientLocation* lastSent, const TPClientLocation& fix, double distanceFilter);

class TPLocationEngine {
public:
    // Gives the status of a client (bundle identifier, bundle path), or
    // nothing to fall back on the configuration.
    using AuthorizationProvider = std::function<std::optional<int>(const TPDaemonIdentity& identity)>;

    TPLocationEngine(std::shared_ptr<TPDispatchQueue> queue, TPRegistrationService& registration,
                     TPDaemonConfig config);
    ~TPLocationEngine();
    TPLocationEngine(const TPLocationEngine&) = delete;
    TPLocationEngine& operator=(const TPLocationEngine&) = delete;

    // Starts the configured source. False with `errorOut` when it cannot start
    // at all (a track that does not parse); a source that starts but finds
    // nothing reports "no source" later.
    bool start(std::string* errorOut);
    // Stops the source and the simulation playback; blocks until done.
    void stop();

    // ---- On the queue ----
    // A message the session acted on (its payload is in subscriptions()).
    void sessionMessage(TPDaemonSession& session, const std::string& name);
    void sessionClosed(uint64_t id);
    // A fix from the control service; `sessionId` 0 for every subscriber.
    // The number of sessions it was sent to.
    size_t push(const TPClientLocation& fix, uint64_t sessionId);
    // The simulation service applied `request`; `state` is the new state.
    void simulationChanged(const TPMigSimRequest& request, const TPSimulationState& state);

    void setAuthorizationProvider(AuthorizationProvider provider);
    // Called with every fix that is delivered (sessions or not), after the
    // sessions got it: the stream region monitoring reads.
    void setFixObserver(std::function<void(const TPClientLocation&)> observer) { fixObserver_ = std::move(observer); }
    // Whether location services are switched on (null: always), for the
    // words of a denial.
    void setServicesEnabledProvider(std::function<bool()> provider);
    // The provider's answers may have changed: every session whose status
    // changed is told; a subscriber that lost its authorization gets the
    // denial and no more fixes, one that regained it the latest fix at once.
    void authorizationChanged();
    // For the control service: the source, the simulation and each session.
    TPDictionaryRef status() const;

    // Any thread: whether the engine has something to give (a source
    // running, or a simulation that runs or holds locations).
    bool capable() const { return capable_.load(); }

private:
    struct Subscriber {
        bool subscribed = false;
        int desiredAccuracy = 0;
        double distanceFilter = -1.0;
        bool hasSent = false;
        TPClientLocation lastSent{};
        uint64_t sent = 0;
        int authorization = -1;  // last status sent, -1 none
    };

    int authorizationOf(const TPDaemonSession& session) const;
    void sendAuthorization(TPDaemonSession& session, Subscriber& subscriber);
    void sendError(TPDaemonSession& session, int code, const std::string& reason);
    // One fix's message, built at its first send and reused for the rest.
    struct EncodedFix;
    class FrameEncoder;
    const char* deniedReason() const;
    void answerBatch(TPDaemonSession& session);
    // Sends `fix` to one session if it is subscribed, authorized and the
    // filter lets it through; `first` forces it past the filter.
    bool offer(TPDaemonSession& session, Subscriber& subscriber, const TPClientLocation& fix,
               EncodedFix* encoded = nullptr);
    // offer() to every subscriber with a session, the fix encoded once; the
    // number of sessions it was sent to.
    size_t offerToAll(const TPClientLocation& fix);
    void deliver(const TPClientLocation& fix);
    void sourceFix(const TPClientLocation& fix);
    void sourceError(TPLocationSourceError error, const std::string& detail);
    void schedulePlayback(double delay);
    void playbackStep(uint64_t generation);

    // Constant after construction.
    const std::shared_ptr<TPDispatchQueue> queue_;
    TPRegistrationService& registration_;
    const TPDaemonConfig config_;
    const std::shared_ptr<bool> alive_;
    const std::unique_ptr<FrameEncoder> frames_;  // on the queue

    std::unique_ptr<TPLocationSource> source_;  // set by start(), cleared by stop()

    // On the queue.
    AuthorizationProvider provider_;
    std::function<void(const TPClientLocation&)> fixObserver_;
    std::function<bool()> servicesEnabled_;
    std::map<uint64_t, Subscriber> subscribers_;
    std::optional<TPClientLocation> latest_;      // the latest fix delivered (any origin)
    std::optional<TPClientLocation> sourceLatest_;  // the source's latest fix
    std::string sourceProblem_;                   // "no source"/"source lost" while unresolved
    uint64_t sourceFixes_ = 0;
    bool simulating_ = false;
    TPSimulationPlayer player_;
    uint64_t playbackGeneration_ = 0;
    bool playbackScheduled_ = false;
    uint64_t simulatedFixes_ = 0;
    std::atomic<bool> capable_{false};  // written on the queue and by start()/stop()
};
