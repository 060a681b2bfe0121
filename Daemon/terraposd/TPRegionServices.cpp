#include "Daemon/terraposd/TPRegionServices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <utility>

#include "Protocol/TPProtocolNames.h"
#include "Daemon/Core/TPConnectionMessage.h"
#include "Daemon/terraposd/TPDaemonIdentity.h"
#include "Daemon/terraposd/TPDaemonIntake.h"
#include "Daemon/terraposd/TPDaemonSession.h"
#include "Daemon/terraposd/TPRegistrationService.h"
#include "Shared/Foundation/TPMacAddressText.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"

namespace {
std::atomic<TPRegionServices*> gInstalled{nullptr};


TPDictionaryRef errorReply(const std::string& text) {
    auto reply = TPDictionary::create();
    reply->set("Error", TPString::createTrusted(text));
    return reply;
}

// A MAC address given as text or as an integer; false when it is neither.
bool macAddressOf(const TPObjectRef& value, uint64_t& out) {
    if (auto number = TPCast<TPNumber>(value)) return !number->isReal() && number->getUInt64(out);
    auto text = TPCast<TPString>(value);
    return text && TPMacAddressFromText(text->str(), out);
}

bool doubleOf(const TPDictionaryRef& request, const char* key, double& out) {
    auto number = request->getAs<TPNumber>(key);
    if (!number) return false;
    out = number->doubleValue();
    return true;
}
}  // namespace

TPRegionServices::TPRegionServices(TPRegistrationService& registration, std::string statePath)
    : registration_(registration),
      queue_(TPDispatchQueue::create("com.orvane.terraposd.regions")),
      outbox_(TPDaemonIntake::create(registration.queue())),
      alive_(std::make_shared<bool>(true)),
      engine_(std::move(statePath)) {
    std::string why;
    if (!engine_.load(&why)) TP_LOG_ERROR(kTPLogCategoryGeneric, "Regions: %s\n", why.c_str());
    engine_.setDeferredCommits(true);
    for (const auto& identity : engine_.identities()) publish(identity);
}

TPRegionServices::~TPRegionServices() {
    TPRegionServices* self = this;
    gInstalled.compare_exchange_strong(self, nullptr);
    queue_->sync([this] {
        commitNow();
        *alive_ = false;
    });
    // The last messages are written before the registration service they
    // go through can go.
    while (outbox_->waiting() > 0) registration_.queue()->sync([] {});
}

void TPRegionServices::deliver(std::vector<TPDaemonOutboundMessage> messages) {
    if (held_.empty() && !engine_.hasUncommittedChanges()) {
        send(std::move(messages));
        return;
    }
    held_.insert(held_.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    if (commitQueued_) return;
    commitQueued_ = true;
    // Behind the region work already queued: one commit for the whole burst.
    queue_->async([this, alive = alive_] {
        if (*alive) commitNow();
    });
}

void TPRegionServices::commitNow() {
    commitQueued_ = false;
    std::vector<TPDaemonOutboundMessage> held;
    held.swap(held_);
    send(engine_.commit(std::move(held)));
    std::set<std::string> touched;
    touched.swap(touched_);
    for (const auto& identity : touched) publish(identity);
}

void TPRegionServices::send(std::vector<TPDaemonOutboundMessage> messages) {
    // Encoded here, so that the daemon's queue only writes them, and written
    // there through the paced outbox, so that the confirmations of a large
    // burst do not hold up the locations due meanwhile. In order.
    for (auto& m : messages) {
        auto message = std::make_shared<TPConnectionMessage>(m.name, m.payload);
        outbox_->add([registration = &registration_, session = m.session, message,
                      payload = std::move(m.payload)] {
            TPDaemonSession* target = registration->session(session);
            if (!target || !target->send(*message, payload))
                TP_LOG_WARNING(kTPLogCategoryGeneric, "Regions: %s could not be sent to session %llu\n",
                               message->getName().c_str(), static_cast<unsigned long long>(session));
        });
    }
}

void TPRegionServices::publish(const std::string& identity) {
    TPDictionaryRef regions = engine_.monitoredRegionsDictionary(identity).getDictionary();
    TPLockGuard lock(mutex_);
    published_[identity] = regions;
}

void TPRegionServices::sessionMessage(TPDaemonSession& session, const std::string& name) {
    const uint64_t id = session.id();
    if (name == kTPConnectionMessageRegistration) {
        // The session's identity, however it registered (an agent
        // registration has no payload).
        const TPDaemonIdentity& identity = session.identity();
        openFixes_.reset();  // later fixes come after this
        queue_->async([this, alive = alive_, id, key = identityKey(identity.uid, identity.identifier, identity.path)] {
            if (*alive) engine_.attachSession(id, key);
        });
        return;
    }
    if (name != kTPConnectionMessageRegionMonitoring && name != kTPConnectionMessageRegionState &&
        name != kTPConnectionMessagePeerRanging)
        return;
    // The payload as the session keeps it: a message's payload is not
    // changed once received (a newer one replaces it), so the region queue
    // may read it.
    TPObjectRef stored;
    if (!session.subscriptions().get(name.c_str(), stored)) return;
    TPDictionaryRef payload = TPCast<TPDictionary>(stored);
    if (!payload) return;
    openFixes_.reset();  // later fixes come after this
    queue_->async([this, alive = alive_, id, name, payload = std::move(payload)] {
        if (*alive) handle(id, name, TPNameValuePair(payload));
    });
}

void TPRegionServices::handle(uint64_t id, const std::string& name, const TPNameValuePair& payload) {
    if (name == kTPConnectionMessageRegionMonitoring) {
        touched_.insert(engine_.identityOfSession(id));
        deliver(engine_.handleMonitoring(id, payload));
    } else if (name == kTPConnectionMessageRegionState) {
        deliver(engine_.requestState(id, payload));
    } else if (name == kTPConnectionMessagePeerRanging) {
        deliver(ranging_.handleRequest(id, payload));
        scheduleRanging(id, payload);
    }
}

void TPRegionServices::scheduleRanging(uint64_t session, const TPNameValuePair& request) {
    bool subscribe = false;
    double interval = 0;
    request.get(kTPConnectionMessageSubscribeKey, subscribe);
    request.get(kTPConnectionMessageRangingPeerTimeoutKey, interval);
    // Any new request or stop ends the run before it.
    rangingRuns_.erase(session);
    if (!subscribe || !std::isfinite(interval) || interval <= 0) return;
    RangingRun& run = rangingRuns_[session];
    run.request = request;
    run.interval = std::max(interval, kMinRangingInterval);
    run.generation = ++rangingGeneration_;
    queue_->after(run.interval, [this, alive = alive_, session, generation = run.generation] {
        if (*alive) rangingTick(session, generation);
    });
}

void TPRegionServices::rangingTick(uint64_t session, uint64_t generation) {
    auto it = rangingRuns_.find(session);
    // A session that closed has no run left (closed()).
    if (it == rangingRuns_.end() || it->second.generation != generation) return;
    const double interval = it->second.interval;
    deliver(ranging_.handleRequest(session, it->second.request));
    queue_->after(interval, [this, alive = alive_, session, generation] {
        if (*alive) rangingTick(session, generation);
    });
}

void TPRegionServices::sessionClosed(uint64_t id) {
    openFixes_.reset();  // later fixes come after this
    queue_->async([this, alive = alive_, id] {
        if (*alive) closed(id);
    });
}

void TPRegionServices::closed(uint64_t id) {
    rangingRuns_.erase(id);
    const std::string identity = engine_.identityOfSession(id);
    engine_.detachSession(id);
    if (engine_.regionCount(identity) == 0) {
        TPLockGuard lock(mutex_);
        published_.erase(identity);
    }
}

void TPRegionServices::fix(const TPClientLocation& location) {
    // Fixes that follow one another with no other region work between them
    // travel to the region queue in one block: one hand-off per run of
    // fixes, not per fix, and the same order of work.
    if (openFixes_) {
        TPLockGuard lock(openFixes_->mutex);
        if (!openFixes_->taken) {
            openFixes_->fixes.push_back(location);
            return;
        }
    }
    auto batch = std::make_shared<FixBatch>();
    {
        TPLockGuard lock(batch->mutex);  // not yet shared: the analysis wants it all the same
        batch->fixes.push_back(location);
    }
    openFixes_ = batch;
    queue_->async([this, alive = alive_, batch] {
        std::vector<TPClientLocation> fixes;
        {
            TPLockGuard lock(batch->mutex);
            batch->taken = true;
            fixes.swap(batch->fixes);
        }
        if (!*alive) return;
        for (const TPClientLocation& fix : fixes) onFix(fix);
    });
}

void TPRegionServices::onFix(const TPClientLocation& location) {
    std::vector<TPDaemonOutboundMessage> messages = engine_.onLocation(location);
    // Transitions go out before their new states are committed: a crash
    // between the two makes the restarted daemon report them again (clients
    // drop a repeat of a region's last event) instead of never. Behind
    // requests still waiting for their commit they keep their place.
    if (held_.empty()) {
        send(std::move(messages));
        messages.clear();
    }
    deliver(std::move(messages));
}

TPDictionaryRef TPRegionServices::command(const std::string& name, const TPDictionaryRef& request) {
    if (name != "ConfigurePeer") return nullptr;
    uint64_t mac = 0;
    if (!macAddressOf(request->get("MacAddress"), mac)) return errorReply("MacAddress is not a MAC address");
    if (auto remove = request->getAs<TPBoolean>("Remove"); remove && remove->value()) {
        bool removed = false;
        queue_->sync([&] { removed = ranging_.removePeer(mac); });
        if (!removed) return errorReply("no such peer");
        return TPDictionary::create();
    }
    TPRangingResponder::Peer peer;
    if (!doubleOf(request, "Distance", peer.distance)) return errorReply("missing Distance");
    if (request->get("Accuracy") && !doubleOf(request, "Accuracy", peer.accuracy))
        return errorReply("Accuracy is not a number");
    if (TPObjectRef value = request->get("Error")) {
        auto code = TPCast<TPNumber>(value);
        int64_t c = code && !code->isReal() ? code->int64Value() : 0;
        if (!code || code->isReal() || c < INT32_MIN || c > INT32_MAX) return errorReply("Error is not an integer");
        peer.error = static_cast<int>(c);
    }
    std::string why;
    bool configured = false;
    queue_->sync([&] { configured = ranging_.configurePeer(mac, peer, &why); });
    if (!configured) return errorReply(why);
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Ranging: peer %s at %.2f m%s\n",
                  TPMacAddressToText(mac).c_str(), peer.distance,
                  peer.error ? " (fails)" : "");
    return TPDictionary::create();
}

void TPRegionServices::install(TPRegionServices* services) { gInstalled.store(services); }
TPRegionServices* TPRegionServices::installed() { return gInstalled.load(); }

std::string TPRegionServices::identityKey(uid_t uid, const std::string& bundleIdentifier,
                                         const std::string& bundlePath) {
    return TPDaemonScopedKey(uid, TPRegionEngine::identityOf(bundleIdentifier, bundlePath));
}

TPDictionaryRef TPRegionServices::monitoredRegions(uid_t uid, const std::string& bundleIdentifier,
                                                   const std::string& bundlePath) const {
    const std::string identity = identityKey(uid, bundleIdentifier, bundlePath);
    if (identity.empty()) return TPRegionEngine().monitoredRegionsDictionary(identity).getDictionary();
    {
        TPLockGuard lock(mutex_);
        auto it = published_.find(identity);
        if (it != published_.end() && it->second) return it->second->deepCopy();
    }
    return TPRegionEngine().monitoredRegionsDictionary(identity).getDictionary();
}
