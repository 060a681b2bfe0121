/*
 * Answers IPC requests about which app age tiers are available at a coordinate, and pushes named
 * notifications to the clients registered for them. start() opens the listener, accept() tracks
 * each admitted connection, and its event handler passes messages to answer() and calls forget()
 * on invalidation. setAreas() swaps the area table and then broadcasts through notify(). The
 * listener, peer map, areas, data time and hint counter are shared state under mutex_, while
 * stop() and notify() release it before they cancel or message peers.
 */
#include "Daemon/Services/TPTilesManagerService.h"

#include <cmath>

#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "Framework/Terrapos/TPTilesManagerKeys.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCListener.h"
#include "System/Notify/TPNotify.h"
#include "System/Time/TPClock.h"

namespace {

TPDictionaryRef withCode(const char* rc) {
    TPDictionaryRef d = TPDictionary::create();
    d->set(TPTilesManagerClientKeyReturnCode, TPStr(rc));
    return d;
}

// False means the key is absent, not a number, or NaN or infinite. In the non-finite case out has
// already been overwritten, so callers must check the result before using it.
bool finiteNumber(const TPDictionaryRef& d, const char* key, double& out) {
    auto n = d->getAs<TPNumber>(key);
    if (!n) return false;
    out = n->doubleValue();
    return std::isfinite(out);
}

// Index order must match the available array in TPTilesArea, because answer() pairs the two by
// position. The JP row {true, true, true, false} therefore reports 4+, 9+ and 12+ as available and
// 17+ as not.
const char* const kAgeKeys[4] = {
    TPTilesManagerClientKeyLocalAppsAvailable_age_4plus, TPTilesManagerClientKeyLocalAppsAvailable_age_9plus,
    TPTilesManagerClientKeyLocalAppsAvailable_age_12plus, TPTilesManagerClientKeyLocalAppsAvailable_age_17plus};

}  // namespace

std::vector<TPTilesArea> TPTilesManagerService::defaultAreas() {
    // Coarse boxes; where boxes overlap the first one listed answers.
    return {
        {"CH", 45.82, 47.81, 5.96, 10.49, {true, true, true, true}},
        {"DE", 47.27, 55.06, 5.87, 15.04, {true, true, true, true}},
        {"FR", 41.33, 51.09, -5.14, 9.56, {true, true, true, true}},
        {"GB", 49.90, 60.85, -8.65, 1.77, {true, true, true, true}},
        {"JP", 24.04, 45.55, 122.93, 153.99, {true, true, true, false}},
        {"KR", 33.11, 38.61, 124.61, 131.87, {true, true, true, false}},
        {"US", 24.52, 49.38, -124.77, -66.95, {true, true, true, true}},
        {"AU", -43.64, -10.67, 113.34, 153.57, {true, true, true, true}},
        {"BR", -33.75, 5.27, -73.99, -34.79, {true, true, false, false}},
    };
}

std::shared_ptr<TPTilesManagerService> TPTilesManagerService::create(std::shared_ptr<TPDispatchQueue> queue,
                                                                     std::vector<TPTilesArea> areas) {
    if (!queue) return nullptr;
    // Shared ownership is required, since start() and accept() call shared_from_this(). An empty
    // area list is accepted; valid queries then get DataNotAvailable.
    return std::make_shared<TPTilesManagerService>(Token{}, std::move(queue), std::move(areas));
}

TPTilesManagerService::TPTilesManagerService(Token, std::shared_ptr<TPDispatchQueue> queue,
                                             std::vector<TPTilesArea> areas)
    : queue_(std::move(queue)) {
    areas_ = std::move(areas);
    dataTime_ = TPAbsoluteTimeGetCurrent();
}

TPTilesManagerService::~TPTilesManagerService() { stop(); }

bool TPTilesManagerService::start(bool privileged, TPErrorRef* error) {
    // The listener callback holds only a weak reference, so an open listener does not keep the
    // service alive. A connection that arrives once the service is gone is cancelled.
    std::weak_ptr<TPTilesManagerService> weak = shared_from_this();
    auto listener = TPIPCListener::create(
        kTPTilesManagerServiceName, privileged, queue_,
        [weak](const TPIPCConnectionRef& peer) {
            if (auto self = weak.lock()) self->accept(peer);
            else peer->cancel();
        },
        error);
    if (!listener) return false;
    {
        TPLockGuard lock(mutex_);
        listener_ = listener;
        privileged_ = privileged;
    }
    // Posted only after listener_ is stored, because accept() turns connections away while it is
    // null and clients may reconnect as soon as they hear this.
    TPNotifyPost(kTPTilesManagerReconnectNotification, privileged);
    return true;
}

// Moves the listener and peers out under the lock, then cancels them without it, since an
// invalidation event leads to forget(), which takes the same mutex. Calling it twice is harmless:
// the second call finds nothing to cancel.
void TPTilesManagerService::stop() {
    std::shared_ptr<TPIPCListener> listener;
    decltype(peers_) peers;
    {
        TPLockGuard lock(mutex_);
        listener = std::move(listener_);
        peers = std::move(peers_);
        // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
        peers_.clear();
    }
    if (listener) listener->cancel();
    for (auto& entry : peers) entry.second.first->cancel();
}

void TPTilesManagerService::accept(const TPIPCConnectionRef& peer) {
    {
        TPLockGuard lock(mutex_);
        // A null listener_ means the service is stopped, and a peer added now would miss the
        // cancellation in stop().
        if (!listener_) {
            peer->cancel();
            return;
        }
        peers_[peer.get()] = {peer, {}};
    }
    std::weak_ptr<TPTilesManagerService> weak = shared_from_this();
    // The handler belongs to the peer, so capturing the peer strongly would form a reference
    // cycle. The raw key serves only for map lookup and is not dereferenced.
    std::weak_ptr<TPIPCConnection> weakPeer = peer;
    const TPIPCConnection* key = peer.get();
    peer->setEventHandler([weak, weakPeer, key](const TPIPCEvent& event) {
        auto self = weak.lock();
        if (!self) return;
        if (event.type == TPIPCEventType::Invalidated) {
            self->forget(key);
            return;
        }
        if (event.type != TPIPCEventType::Message || !event.message) return;
        TPDictionaryRef reply = self->answer(event.message, weakPeer.lock());
        if (event.reply) event.reply->sendReply(reply);
    });
    // Resumed last, so the peer is already in the map and has its handler before events are
    // processed.
    peer->resume();
}

void TPTilesManagerService::forget(const TPIPCConnection* peer) {
    TPIPCConnectionRef keep;  // released outside the lock
    TPLockGuard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    keep = std::move(it->second.first);
    peers_.erase(it);
}

// Malformed or unknown requests get an ERROR reply rather than silence. Register and unregister
// are handled first because they need no data type or coordinate.
TPDictionaryRef TPTilesManagerService::answer(const TPDictionaryRef& request, const TPIPCConnectionRef& peer) {
    auto type = request ? request->getAs<TPString>(kTPTilesManagerKeyRequestType) : nullptr;
    if (!type) return withCode(TPTilesManagerClientReturnCode_ERROR);
    const std::string& t = type->str();

    if (t == kTPTilesManagerRequestRegister || t == kTPTilesManagerRequestUnregister) {
        auto name = request->getAs<TPString>(TPTilesManagerClientKeyNotification);
        if (!name) return withCode(TPTilesManagerClientReturnCode_ERROR);
        // Registration is tied to the connection. If the peer has already been forgotten nothing
        // is stored, yet the reply is still OK.
        if (peer) {
            TPLockGuard lock(mutex_);
            auto it = peers_.find(peer.get());
            if (it != peers_.end()) {
                if (t == kTPTilesManagerRequestRegister) it->second.second.insert(name->str());
                else it->second.second.erase(name->str());
            }
        }
        return withCode(TPTilesManagerClientReturnCode_OK);
    }

    auto dataType = request->getAs<TPString>(TPTilesManagerClientKeyDataType);
    double lat = 0, lon = 0;
    // Evaluation stops at the first failure, so lat and lon are meaningful only when located is
    // true.
    const bool located = finiteNumber(request, TPTilesManagerClientKeyLatitude, lat) &&
                         finiteNumber(request, TPTilesManagerClientKeyLongitude, lon) &&
                         TPLocationCoordinate2DIsValid({lat, lon});
    if (t == kTPTilesManagerRequestPrecache) {
        if (!dataType || !located) return withCode(TPTilesManagerClientReturnCode_ERROR);
        TPLockGuard lock(mutex_);
        // A precache request is only counted; nothing is loaded.
        ++hints_;
        return withCode(TPTilesManagerClientReturnCode_OK);
    }
    if (t != kTPTilesManagerRequestQuery) return withCode(TPTilesManagerClientReturnCode_ERROR);
    if (!dataType || dataType->str() != TPTilesManagerClientKeyDataType_AppsAvailability || !located)
        return withCode(TPTilesManagerClientReturnCode_ERROR);
    // The radius is optional and defaults to 0, but a present value must be finite and
    // non-negative. It does not widen the area match and is only echoed back as the horizontal
    // uncertainty.
    double radius = 0;
    if (request->contains(TPTilesManagerClientKeyRadius) &&
        (!finiteNumber(request, TPTilesManagerClientKeyRadius, radius) || radius < 0))
        return withCode(TPTilesManagerClientReturnCode_ERROR);

    // Held through the loop so that the areas and dataTime_ come from the same setAreas() call.
    TPLockGuard lock(mutex_);
    // Bounds are inclusive and the first match wins. With the default table, 47.4, 8.5 lies inside
    // the CH, DE and FR boxes and returns country=CH because that row comes first.
    for (const TPTilesArea& area : areas_) {
        if (lat < area.minLatitude || lat > area.maxLatitude || lon < area.minLongitude || lon > area.maxLongitude)
            continue;
        TPDictionaryRef reply = withCode(TPTilesManagerClientReturnCode_OK);
        reply->set(TPTilesManagerClientKeyDataType, TPStr(TPTilesManagerClientKeyDataType_AppsAvailability));
        for (int i = 0; i < 4; ++i) reply->set(kAgeKeys[i], TPBoolean::create(area.available[i]));
        reply->set(TPTilesManagerClientKeyLatitude, TPNumber::createDouble(lat));
        reply->set(TPTilesManagerClientKeyLongitude, TPNumber::createDouble(lon));
        reply->set(TPTilesManagerClientKeyHorizontalUncertainty, TPNumber::createDouble(radius));
        // This is when the area table was installed, not when the query was made.
        reply->set(TPTilesManagerClientKeyTimestamp, TPNumber::createDouble(dataTime_));
        reply->set(kTPTilesManagerKeyDetails, TPStr("country=" + area.code));
        return reply;
    }
    // A valid query outside every box, such as 0, 0 with the default table, gets its own code so
    // clients can tell it from a malformed request.
    TPDictionaryRef reply = withCode(TPTilesManagerClientReturnCode_DataNotAvailable);
    reply->set(TPTilesManagerClientKeyDataType, TPStr(TPTilesManagerClientKeyDataType_AppsAvailability));
    return reply;
}

void TPTilesManagerService::setAreas(std::vector<TPTilesArea> areas) {
    {
        TPLockGuard lock(mutex_);
        areas_ = std::move(areas);
        dataTime_ = TPAbsoluteTimeGetCurrent();
    }
    // Sent after the swap, so a client that queries again on receipt sees the new areas. The lock
    // must be released by now because notify() takes it too.
    notify(TPTilesManagerClientNotificationAppAvailabilityChanged);
}

// Copies the matching connections under the lock and sends without it; the copies keep each peer
// alive meanwhile. A client that unregisters after the copy can still receive this message. The
// result counts successful sends, so it may be lower than registrationCount().
size_t TPTilesManagerService::notify(const std::string& name) {
    std::vector<TPIPCConnectionRef> targets;
    {
        TPLockGuard lock(mutex_);
        for (auto& entry : peers_)
            if (entry.second.second.count(name)) targets.push_back(entry.second.first);
    }
    size_t sent = 0;
    for (const auto& peer : targets) {
        TPDictionaryRef message = TPDictionary::create();
        message->set(TPTilesManagerClientKeyNotification, TPStr(name));
        if (peer->send(message)) ++sent;
    }
    TP_LOG_INFO(kTPLogCategoryGeneric, "Tiles manager: sent %{public}s to %zu clients", name.c_str(), sent);
    return sent;
}

size_t TPTilesManagerService::registrationCount(const std::string& name) const {
    TPLockGuard lock(mutex_);
    size_t n = 0;
    for (const auto& entry : peers_) n += entry.second.second.count(name);
    return n;
}

uint64_t TPTilesManagerService::precacheHintCount() const {
    TPLockGuard lock(mutex_);
    return hints_;
}
