/*
 * Carries position fixes from a configured source, a simulation or direct pushes to the sessions
 * that subscribed. A source fix is recorded, then delivered: it becomes the latest fix and is
 * offered to each subscriber, where subscription, authorization and distance filter decide, and
 * the sessions that take it share one encoded frame. While a simulation runs, source fixes are
 * recorded but held back, and stopping it returns to the last one. The code takes no lock of its
 * own: the source is started with the engine's queue, playback steps are posted to it, and stop()
 * clears the subscribers on it.
 */
#include "Daemon/terraposd/TPLocationEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Protocol/TPProtocolNames.h"
#include "Client/TPClientRecords.h"
#include "Daemon/Core/TPConnection.h"
#include "Daemon/Sources/TPGpsdSource.h"
#include "Daemon/Sources/TPReplaySource.h"
#include "Daemon/terraposd/TPDaemonSessionRegistry.h"
#include "Daemon/terraposd/TPRegistrationService.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/Time/TPClock.h"

namespace {
constexpr const char* kNoSource = "no source";
constexpr const char* kNotAuthorized = "not authorized";

unsigned long long idOf(const TPDaemonSession& session) { return static_cast<unsigned long long>(session.id()); }

constexpr const char* kServicesOff = "location services are off";

// Null means that no source is configured, which start() accepts as a normal way to run.
std::unique_ptr<TPLocationSource> makeSource(const TPDaemonConfig& config) {
    switch (config.source) {
        case TPDaemonSourceKind::Fixed: return std::make_unique<TPFixedLocationSource>(config.fixed);
        case TPDaemonSourceKind::GPX: return std::make_unique<TPGPXReplaySource>(config.trackPath, config.replay);
        case TPDaemonSourceKind::NMEA: return std::make_unique<TPNMEAReplaySource>(config.trackPath, config.replay);
        case TPDaemonSourceKind::Gpsd: return std::make_unique<TPGpsdSource>(config.gpsd);
        case TPDaemonSourceKind::None: break;
    }
    return nullptr;
}

TPSimulationPlayback playbackOf(const TPSimulationState& state) {
    TPSimulationPlayback p;
    p.deliveryBehavior = state.locationDeliveryBehavior;
    p.distance = state.locationDistance;
    p.interval = state.locationInterval;
    p.speed = state.locationSpeed;
    p.repeatBehavior = state.locationRepeatBehavior;
    return p;
}
}  // namespace

// Location messages of one fix differ only in the fix's bytes, so the frame
// is encoded in full once and later fixes are copied into that frame in
// place of the first fix's bytes. At the start a probe checks that this gives
// exactly the bytes a full encoding gives; if it does not (or the first fix's
// bytes are not found exactly once), every fix is encoded in full.
class TPLocationEngine::FrameEncoder {
public:
    // The first successful call encodes in full and decides the mode for all later ones. A failed
    // encoding leaves the mode unknown, so the next fix tries again.
    bool encode(const TPClientLocation& fix, TPIPCPreparedMessage& out) {
        if (mode_ == Mode::Patch) {
            // Each fix gets its own copy of the template, because frames handed out earlier are
            // shared and must not change under their holders.
            auto frame = std::make_shared<std::vector<uint8_t>>(template_);
            std::memcpy(frame->data() + at_, &fix, sizeof fix);
            out.frame = std::move(frame);
            // A reused message could still hold descriptors from an earlier encoding; the patched
            // frame has none to pass.
            out.fds.clear();
            return true;
        }
        if (!encodeFully(fix, out)) return false;
        if (mode_ == Mode::Unknown) learn(fix, *out.frame);
        return true;
    }

private:
    enum class Mode { Unknown, Patch, Full };

    static bool encodeFully(const TPClientLocation& fix, TPIPCPreparedMessage& out) {
        TPNameValuePair payload;
        return TPClientEncodeLocationPayload(&fix, payload) &&
               TPConnection::prepare(TPConnectionMessage(kTPConnectionMessageLocation, payload), out);
    }
    void learn(const TPClientLocation& fix, const std::vector<uint8_t>& frame) {
        // Set before the checks, so each early return below leaves the full encoding in use and
        // learning is not repeated.
        mode_ = Mode::Full;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&fix);
        auto found = std::search(frame.begin(), frame.end(), bytes, bytes + sizeof fix);
        // The second search starts one byte after the first match, so overlapping matches count
        // too. With two matches there would be no telling which one is the payload.
        if (found == frame.end() || std::search(found + 1, frame.end(), bytes, bytes + sizeof fix) != frame.end())
            return;
        const size_t at = static_cast<size_t>(found - frame.begin());
        // A fix unlike the first in every byte must come out as the patch says.
        TPClientLocation probe;
        auto* probeBytes = reinterpret_cast<uint8_t*>(&probe);
        // Inverting changes each byte, for example 0x0F to 0xF0. If any other part of the frame
        // depended on the fix, such as a checksum, the full encoding would then differ from the
        // patched one and patching would stay off.
        for (size_t i = 0; i < sizeof probe; ++i) probeBytes[i] = static_cast<uint8_t>(~bytes[i]);
        TPIPCPreparedMessage full;
        if (!encodeFully(probe, full)) return;
        std::vector<uint8_t> patched = frame;
        std::memcpy(patched.data() + at, &probe, sizeof probe);
        if (patched != *full.frame) return;
        template_ = frame;
        at_ = at;
        mode_ = Mode::Patch;
    }

    Mode mode_ = Mode::Unknown;
    // The first fix's complete frame. It and the offset `at_` mean something only in Patch mode.
    std::vector<uint8_t> template_;
    size_t at_ = 0;
};

bool TPLocationEngineAccepts(const TPClientLocation* lastSent, const TPClientLocation& fix, double distanceFilter) {
    // The negated test also refuses a NaN accuracy.
    if (!(fix.horizontalAccuracy >= 0)) return false;
    // Nothing sent yet, or a filter that is zero, negative or NaN, lets any valid fix through.
    if (!lastSent || !(distanceFilter > 0)) return true;
    double moved = TPCommonGetDistance(true, lastSent->coordinate.latitude, lastSent->coordinate.longitude,
                                       fix.coordinate.latitude, fix.coordinate.longitude);
    // The distance runs from the last fix sent, not the last one seen, so small moves add up: with
    // a filter of 10, steps of 4 in one direction are held at 4 and 8 and pass at 12. A move equal
    // to the filter passes.
    return moved >= distanceFilter;
}

TPLocationEngine::TPLocationEngine(std::shared_ptr<TPDispatchQueue> queue, TPRegistrationService& registration,
                                   TPDaemonConfig config)
    : queue_(std::move(queue)),
      registration_(registration),
      config_(std::move(config)),
      alive_(std::make_shared<bool>(true)),
      frames_(std::make_unique<FrameEncoder>()) {}

TPLocationEngine::~TPLocationEngine() { stop(); }

// Running without a source counts as success. On failure the reason is written through `errorOut`,
// which must therefore point to a string.
bool TPLocationEngine::start(std::string* errorOut) {
    source_ = makeSource(config_);
    if (!source_) {
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Location: no source configured; fixes come from simulation and pushes\n");
        return true;
    }
    // The handlers share ownership of this flag, so they can test it before touching `this`, even
    // when the engine is already gone.
    auto alive = alive_;
    TPLocationSourceHandlers handlers;
    handlers.onLocation = [this, alive](const TPClientLocation& fix) {
        if (*alive) sourceFix(fix);
    };
    handlers.onLocations = [this, alive](const TPClientLocation* fixes, size_t count) {
        // Each session's share of the burst leaves in as few writes as its
        // latest-wins run allows, not one write (and client wake-up) per fix.
        TPIPCWriteBatch batch;
        // The flag is tested again before each fix, so a stop in the middle of a burst ends the
        // burst.
        for (size_t i = 0; i < count && *alive; ++i) sourceFix(fixes[i]);
    };
    handlers.onError = [this, alive](TPLocationSourceError error, const std::string& detail) {
        if (*alive) sourceError(error, detail);
    };
    std::string name = source_->name();
    // Captures only a copy of the name, so it needs neither the engine nor the flag.
    handlers.onFinished = [name] {
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Location: %s finished; the last fix stays the position\n", name.c_str());
    };
    std::string error;
    if (!source_->start(queue_, std::move(handlers), &error)) {
        *errorOut = std::string(kNoSource) + ": " + name + ": " + error;
        // Other methods read a null source as having none, so one that failed to start must not
        // stay.
        source_.reset();
        return false;
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Location: source %s started\n", name.c_str());
    capable_ = true;
    return true;
}

// The flag turns false on the queue while the caller waits, and handlers or playback steps that
// run later return at once. Nothing sets the flag again, so a stopped engine cannot be restarted.
// A second call, as from the destructor, finds no source and an empty map.
void TPLocationEngine::stop() {
    if (source_) source_->stop();
    source_.reset();
    capable_ = false;
    queue_->sync([this] {
        *alive_ = false;
        ++playbackGeneration_;
        subscribers_.clear();
    });
}

// The provider decides first. If it has no answer, the configured table is searched by identifier,
// then by path, and the default comes last. An identity listed under both keys gets the status of
// its identifier.
int TPLocationEngine::authorizationOf(const TPDaemonSession& session) const {
    const TPDaemonIdentity& identity = session.identity();
    if (provider_)
        if (std::optional<int> status = provider_(identity)) return *status;
    const std::string& identifier = identity.identifier;
    const std::string& path = identity.path;
    for (const std::string* key : {&identifier, &path}) {
        if (key->empty()) continue;
        if (auto it = config_.authorizations.find(*key); it != config_.authorizations.end()) return it->second;
    }
    return config_.defaultAuthorization;
}

void TPLocationEngine::sendAuthorization(TPDaemonSession& session, Subscriber& subscriber) {
    int status = authorizationOf(session);
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageStatusKey, status);
    session.send(kTPConnectionMessageAuthorizationStatus, payload);
    // offer() tests this recorded value, not the current one, so a session gets fixes only after
    // it has been sent the authorized status.
    subscriber.authorization = status;
}

void TPLocationEngine::sendError(TPDaemonSession& session, int code, const std::string& reason) {
    TP_LOG_WARNING(kTPLogCategoryGeneric, "Location: session %llu: %s\n", idOf(session), reason.c_str());
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageErrorKey, code);
    payload.set(kTPConnectionMessageErrorReasonKey, reason.c_str());
    session.send(kTPConnectionMessageError, payload);
}

// Holds the work done once per fix. offerToAll() passes one through its whole walk, and the first
// session that accepts the fix fills it, so a fix that nobody accepts is not encoded.
struct TPLocationEngine::EncodedFix {
    TPIPCPreparedMessage prepared;  // the fix's message, shared by every session
    bool noted = false;             // the registry has seen it sent
};

bool TPLocationEngine::offer(TPDaemonSession& session, Subscriber& subscriber, const TPClientLocation& fix,
                             EncodedFix* encoded) {
    // The cheap tests come before the encoding, and a refusal here leaves the subscriber's record
    // unchanged.
    if (!subscriber.subscribed || subscriber.authorization != kTPClientAuthorizationStatusAuthorized) return false;
    if (!TPLocationEngineAccepts(subscriber.hasSent ? &subscriber.lastSent : nullptr, fix, subscriber.distanceFilter))
        return false;
    EncodedFix local;
    // An offer to a single session has nothing to share and uses the local one.
    EncodedFix& e = encoded ? *encoded : local;
    if (!e.prepared.frame && !frames_->encode(fix, e.prepared)) return false;
    // The registry hears of a fix once per walk, however many sessions take it, and before the
    // result of the send is known.
    if (!e.noted) {
        e.noted = true;
        if (auto* registry = TPDaemonSessionRegistry::installed()) registry->noteLocationSent(fix);
    }
    // A failed send leaves `lastSent` alone, so the filter keeps measuring from the last fix that
    // went out.
    if (!session.sendLocation(e.prepared)) return false;
    subscriber.hasSent = true;
    subscriber.lastSent = fix;
    ++subscriber.sent;
    return true;
}

size_t TPLocationEngine::offerToAll(const TPClientLocation& fix) {
    // Subscribers and sessions are both ordered by id: one walk pairs them.
    EncodedFix encoded;
    size_t sent = 0;
    const auto& sessions = registration_.sessions();
    auto session = sessions.begin();
    // With subscribers 2 and 5 and sessions 1, 2, 3 and 5, the walk skips 1, pairs 2, skips 3 and
    // pairs 5. Once the sessions run out, the remaining subscribers have higher ids and cannot
    // match either.
    for (auto& [id, subscriber] : subscribers_) {
        while (session != sessions.end() && session->first < id) ++session;
        if (session == sessions.end()) break;
        if (session->first == id && session->second && offer(*session->second, subscriber, fix, &encoded)) ++sent;
    }
    return sent;
}

void TPLocationEngine::deliver(const TPClientLocation& fix) {
    // An invalid fix must not replace the latest one, which new subscribers receive at once.
    if (!(fix.horizontalAccuracy >= 0)) return;
    latest_ = fix;
    offerToAll(fix);
    // The observer sees each valid fix, even when no session took it.
    if (fixObserver_) fixObserver_(fix);
}

void TPLocationEngine::sessionMessage(TPDaemonSession& session, const std::string& name) {
    if (!*alive_) return;
    // Creates the record on a session's first message, whatever its name. It stays until
    // sessionClosed(), so unsubscribing does not lose the count or the known authorization.
    Subscriber& subscriber = subscribers_[session.id()];
    if (name == kTPConnectionMessageRegistration) {
        sendAuthorization(session, subscriber);
        return;
    }
    if (name == kTPConnectionMessageBatch) {
        answerBatch(session);
        return;
    }
    if (name != kTPConnectionMessageLocation) return;
    TPNameValuePair request;
    session.subscriptions().get(kTPConnectionMessageLocation, request);
    // Starts false, so only a request that says true subscribes; any other location message ends
    // the subscription.
    bool subscribe = false;
    request.get(kTPConnectionMessageSubscribeKey, subscribe);
    if (!subscribe) {
        subscriber.subscribed = false;
        return;
    }
    // Every subscription starts afresh: its first fix goes out at once.
    subscriber.subscribed = true;
    subscriber.hasSent = false;
    // Back to the defaults before reading, so that values from an earlier subscription do not
    // carry over.
    subscriber.desiredAccuracy = 0;
    subscriber.distanceFilter = -1.0;
    request.get(kTPConnectionMessageDesiredAccuracyKey, subscriber.desiredAccuracy);
    request.get(kTPConnectionMessageDistanceFilterKey, subscriber.distanceFilter);
    // An infinite filter would hold back each fix after the first. -1 turns filtering off.
    if (!std::isfinite(subscriber.distanceFilter)) subscriber.distanceFilter = -1.0;
    int status = authorizationOf(session);
    // The status may have changed since the client last heard it, and it has to arrive before the
    // error or the first fix that follows from it.
    if (status != subscriber.authorization) sendAuthorization(session, subscriber);
    // `subscribed` stays true on refusal, which lets authorizationChanged() resume the session
    // later without a new request.
    if (status != kTPClientAuthorizationStatusAuthorized) {
        sendError(session, kTPDaemonErrorDenied, deniedReason());
        return;
    }
    // A known position comes before any complaint about the source. A working source that has no
    // fix yet gets no answer here; the client simply waits for the first fix.
    if (latest_) {
        offer(session, subscriber, *latest_);
    } else if (!source_ && !simulating_) {
        sendError(session, kTPDaemonErrorLocationUnknown, kNoSource);
    } else if (!sourceProblem_.empty() && !simulating_) {
        sendError(session, kTPDaemonErrorLocationUnknown, sourceProblem_);
    }
}

void TPLocationEngine::answerBatch(TPDaemonSession& session) {
    TPNameValuePair request;
    bool allowed = false;
    session.subscriptions().get(kTPConnectionMessageBatch, request);
    request.get(kTPConnectionMessageBatchAllowedKey, allowed);
    // This platform has no deferred delivery: a request fails, a stop
    // cancels what never began. Either way the client is answered.
    const int code = allowed ? kTPDaemonErrorDeferredFailed : kTPDaemonErrorDeferredCanceled;
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Location: session %llu: deferred updates %s (code %d)\n", idOf(session),
                  allowed ? "are not supported here" : "stopped", code);
    TPNameValuePair payload;
    payload.set(kTPConnectionMessageErrorKey, code);
    session.send(kTPConnectionMessageBatch, payload);
}

void TPLocationEngine::sessionClosed(uint64_t id) { subscribers_.erase(id); }

size_t TPLocationEngine::push(const TPClientLocation& fix, uint64_t sessionId) {
    if (!(fix.horizontalAccuracy >= 0)) return 0;
    // Id 0 addresses all sessions and makes the fix the current position. A push to one session
    // changes neither the latest fix nor what the observer sees. Neither kind waits for a
    // simulation to end.
    if (sessionId == 0) {
        latest_ = fix;
        const size_t sent = offerToAll(fix);
        if (fixObserver_) fixObserver_(fix);
        return sent;
    }
    auto it = subscribers_.find(sessionId);
    TPDaemonSession* session = registration_.session(sessionId);
    // Subscription, authorization and distance filter apply to a push as well, so 0 can also mean
    // that the session's filter held the fix back.
    return it != subscribers_.end() && session && offer(*session, it->second, fix) ? 1 : 0;
}

void TPLocationEngine::sourceFix(const TPClientLocation& fix) {
    ++sourceFixes_;
    // Kept apart from `latest_`, which may hold a simulated or pushed position, so that ending a
    // simulation can return to the source.
    sourceLatest_ = fix;
    if (!sourceProblem_.empty()) {
        TP_LOG_STATUS(kTPLogCategoryGeneric, "Location: the source delivers again\n");
        sourceProblem_.clear();
    }
    if (!simulating_) deliver(fix);
}

void TPLocationEngine::sourceError(TPLocationSourceError error, const std::string& detail) {
    // Recorded even during a simulation, but clients are not told then, since their positions do
    // not come from the source.
    sourceProblem_ = TPLocationSourceErrorReason(error);
    TP_LOG_ERROR(kTPLogCategoryGeneric, "Location: %s: %s\n", sourceProblem_.c_str(), detail.c_str());
    if (simulating_) return;
    for (auto& [id, subscriber] : subscribers_) {
        TPDaemonSession* session = registration_.session(id);
        if (session && subscriber.subscribed && subscriber.authorization == kTPClientAuthorizationStatusAuthorized)
            sendError(*session, kTPDaemonErrorLocationUnknown, sourceProblem_);
    }
}

void TPLocationEngine::simulationChanged(const TPMigSimRequest& request, const TPSimulationState& state) {
    if (!*alive_) return;
    capable_ = source_ || state.locationSimulationRunning || !state.locations.empty();
    // Applied on each message before the switch, so a start already plays with the settings it
    // came with.
    player_.setPlayback(playbackOf(state));
    switch (request.id) {
        case kTPSimStartLocationSimulation:
            if (!simulating_) TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: location simulation takes over\n");
            // Must be set before schedulePlayback(), which does nothing while no simulation runs.
            simulating_ = true;
            player_.restart();
            // Disowns a step still queued from the earlier run. That step will return without
            // clearing the pending flag, so it is cleared here; otherwise the new run could not be
            // scheduled.
            ++playbackGeneration_;
            playbackScheduled_ = false;
            schedulePlayback(0);
            break;
        case kTPSimStopLocationSimulation:
            if (simulating_) {
                TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: location simulation stopped; back to the source\n");
                simulating_ = false;
                ++playbackGeneration_;
                playbackScheduled_ = false;
                // Clients move back at once instead of staying at the last simulated position
                // until the source speaks again. The distance filter still applies to this fix.
                if (sourceLatest_) deliver(*sourceLatest_);
            }
            break;
        case kTPSimClearLocations:
            // The simulation stays on without locations, so source fixes remain held back until it
            // is stopped.
            player_.reset({});
            break;
        case kTPSimAppendLocations:
        case kTPSimLoadScenario: {
            // The state carries only what this message added.
            if (request.id == kTPSimLoadScenario)
                player_.reset(state.locations);
            else
                player_.append(state.locations);
            // Wakes a playback that had run out of locations. If a step is already pending this
            // does nothing, so the pace does not double.
            if (simulating_) schedulePlayback(0);
            break;
        }
        case kTPSimAppendCells:
            // From here on the cases only write to the log and do not affect positions. The last
            // entry is described only if the list has one and it is not null.
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: cells appended (%zu held): %s\n", state.cells.size(),
                          state.cells.empty() || !state.cells.back() ? "" : state.cells.back()->description().c_str());
            break;
        case kTPSimAppendWifiScanResults:
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: Wi-Fi scan results appended (%zu held): %s\n",
                          state.wifiScanResults.size(),
                          state.wifiScanResults.empty() || !state.wifiScanResults.back()
                              ? ""
                              : state.wifiScanResults.back()->description().c_str());
            break;
        case kTPSimClearCells: TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: cells cleared\n"); break;
        case kTPSimStartCellSimulation:
        case kTPSimStopCellSimulation:
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: cell simulation %s\n",
                          state.cellSimulationRunning ? "started" : "stopped");
            break;
        case kTPSimSetCellRegistrationStatus:
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: cell registration status %d\n",
                          state.cellRegistrationStatus);
            break;
        case kTPSimStartWifiSimulation:
        case kTPSimStopWifiSimulation:
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: Wi-Fi simulation %s\n",
                          state.wifiSimulationRunning ? "started" : "stopped");
            break;
        case kTPSimSetWifiPower:
            TP_LOG_STATUS(kTPLogCategoryGeneric, "Simulation: Wi-Fi power %d\n", state.wifiPower);
            break;
        default: break;
    }
}

void TPLocationEngine::schedulePlayback(double delay) {
    // At most one step is pending at a time, so repeated calls cannot start parallel playbacks.
    if (!simulating_ || playbackScheduled_) return;
    playbackScheduled_ = true;
    uint64_t generation = playbackGeneration_;
    auto alive = alive_;
    auto run = [this, alive, generation] {
        if (*alive) playbackStep(generation);
    };
    // Even an immediate step goes through the queue instead of being called directly, so a run of
    // steps without delay does not nest.
    if (delay <= 0) queue_->async(std::move(run));
    else queue_->after(delay, std::move(run));
}

void TPLocationEngine::playbackStep(uint64_t generation) {
    // A step queued under generation 3 must do nothing once a restart has made it 4. It returns
    // before touching the pending flag, which by then belongs to the newer step.
    if (generation != playbackGeneration_) return;
    playbackScheduled_ = false;
    if (!simulating_) return;
    std::optional<TPSimulationPlayer::Step> step = player_.next(TPAbsoluteTimeGetCurrent());
    if (!step) return;  // played out: waits for more locations or a stop
    ++simulatedFixes_;
    // The fix goes out before the next step is scheduled. If delivering it ends the simulation,
    // the call below schedules nothing.
    deliver(step->fix);
    schedulePlayback(step->delay);
}

void TPLocationEngine::setAuthorizationProvider(AuthorizationProvider provider) { provider_ = std::move(provider); }

void TPLocationEngine::setServicesEnabledProvider(std::function<bool()> provider) {
    servicesEnabled_ = std::move(provider);
}

const char* TPLocationEngine::deniedReason() const {
    // Without a provider the services count as on, and the refusal is put down to authorization.
    return servicesEnabled_ && !servicesEnabled_() ? kServicesOff : kNotAuthorized;
}

void TPLocationEngine::authorizationChanged() {
    if (!*alive_) return;
    for (auto& [id, subscriber] : subscribers_) {
        TPDaemonSession* session = registration_.session(id);
        // Sessions that have not registered are skipped; they are sent their status in answer to
        // the registration message.
        if (!session || !session->isRegistered()) continue;
        // Saved because sendAuthorization() overwrites it, and the choice of the error below
        // depends on the old status.
        int before = subscriber.authorization;
        if (authorizationOf(*session) == before) continue;
        sendAuthorization(*session, subscriber);
        if (!subscriber.subscribed) continue;
        if (subscriber.authorization == kTPClientAuthorizationStatusAuthorized) {
            // Resumed: the latest fix goes out at once, as for a new subscription.
            subscriber.hasSent = false;
            if (latest_) offer(*session, subscriber, *latest_);
        } else if (before == kTPClientAuthorizationStatusAuthorized || before == -1) {
            // A change from one refused status to another sends only the new status, without
            // repeating the error.
            sendError(*session, kTPDaemonErrorDenied, deniedReason());
        }
    }
}

TPDictionaryRef TPLocationEngine::status() const {
    auto out = TPDictionary::create();
    out->set("Source", TPStr(source_ ? source_->name() : std::string("none")));
    out->set("SourceFixes", TPNumber::createInt64(static_cast<int64_t>(sourceFixes_)));
    // The key is present only while the source has a problem; the next source fix clears it.
    if (!sourceProblem_.empty()) out->set("SourceProblem", TPStr(sourceProblem_));
    out->set("Simulating", TPBoolean::create(simulating_));
    out->set("SimulatedFixes", TPNumber::createInt64(static_cast<int64_t>(simulatedFixes_)));
    auto sessions = TPArray::create();
    // Lists each session that has a record, including those that unsubscribed or were refused.
    for (const auto& [id, s] : subscribers_) {
        auto entry = TPDictionary::create();
        entry->set("Id", TPNumber::createUInt64(id));
        entry->set("Subscribed", TPBoolean::create(s.subscribed));
        entry->set("Authorization", TPNumber::createInt64(s.authorization));
        entry->set("DesiredAccuracy", TPNumber::createInt64(s.desiredAccuracy));
        entry->set("DistanceFilter", TPNumber::createDouble(s.distanceFilter));
        entry->set("Sent", TPNumber::createInt64(static_cast<int64_t>(s.sent)));
        sessions->append(entry);
    }
    out->set("Sessions", sessions);
    return out;
}
