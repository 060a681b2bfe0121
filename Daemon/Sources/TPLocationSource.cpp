/*
 * Holds what the location sources share: names for types and errors, a bearing calculation, the
 * starting record, and the delivery of events to the owner's queue. Each begin() creates a session
 * with the queue, the handlers and a live flag. Events take a reference to the current session and
 * test the flag just before calling a handler, so blocks still queued when the session ends do
 * nothing.
 */
#include "Daemon/Sources/TPLocationSource.h"

#include <cmath>

#include "Client/TPClientRecords.h"

const char* TPLocationSourceTypeName(int32_t type) {
    switch (type) {
        case kTPLocationSourceTypeGNSS: return "gnss";
        case kTPLocationSourceTypeFixed: return "fixed";
        case kTPLocationSourceTypeReplay: return "replay";
        case kTPLocationSourceTypeSimulation: return "simulation";
        default: return "unknown";
    }
}

const char* TPLocationSourceErrorReason(TPLocationSourceError error) {
    switch (error) {
        case TPLocationSourceError::NoSource: return "no source";
        case TPLocationSourceError::SourceLost: return "source lost";
    }
    // Reached for a value outside the enumeration, so callers get a printable word in that case
    // too.
    return "no source";
}

double TPLocationSourceBearing(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRad = 0.017453292519943295;
    const double p1 = lat1 * kRad, p2 = lat2 * kRad, dl = (lon2 - lon1) * kRad;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    double degrees = std::atan2(y, x) / kRad;
    if (!std::isfinite(degrees)) return 0.0;
    // atan2 gives -180 to 180; due west comes out as -90 and becomes 270. The check below catches
    // a result rounded up to 360.
    degrees = std::fmod(degrees + 360.0, 360.0);
    return degrees >= 360.0 ? 0.0 : degrees;
}

TPClientLocation TPLocationSourceMakeRecord(int32_t type) {
    TPClientLocation r = kTPClientLocationInvalid;
    r.suitability = 0;
    r.type = type;
    return r;
}

void TPLocationSourceDelivery::begin(std::shared_ptr<TPDispatchQueue> queue, TPLocationSourceHandlers handlers) {
    auto session = std::make_shared<Session>();
    session->queue = std::move(queue);
    session->handlers = std::move(handlers);
    TPLockGuard lock(mutex_);
    // Blocks already posted for the previous session hold their own reference to it; clearing its
    // flag silences them.
    if (session_) session_->live.store(false);
    session_ = std::move(session);
}

void TPLocationSourceDelivery::end() {
    std::shared_ptr<Session> ended;
    {
        // The lock covers just the hand-over. The wait below happens without it, because a running
        // handler may call back into this object and need the mutex.
        TPLockGuard lock(mutex_);
        ended = std::move(session_);
        session_.reset();
    }
    if (!ended) return;
    ended->live.store(false);
    // A handler may be running on the delivery queue right now; from any
    // other thread, wait for it, so that after stop() none runs at all.
    if (ended->queue && !ended->queue->isCurrent()) ended->queue->sync([] {});
}

bool TPLocationSourceDelivery::active() const { return current() != nullptr; }

std::shared_ptr<TPLocationSourceDelivery::Session> TPLocationSourceDelivery::current() const {
    TPLockGuard lock(mutex_);
    return session_;
}

void TPLocationSourceDelivery::location(const TPClientLocation& record) {
    auto s = current();
    if (!s || !s->queue) return;
    if (s->queue->isCurrent()) {  // a source working on the delivery queue: no hop
        if (s->live.load() && s->handlers.onLocation) s->handlers.onLocation(record);
        return;
    }
    s->queue->async([s, record] {
        if (s->live.load() && s->handlers.onLocation) s->handlers.onLocation(record);
    });
}

void TPLocationSourceDelivery::locations(const TPClientLocation* records, size_t count) {
    if (count == 0) return;
    auto s = current();
    if (!s || !s->queue) return;
    if (!s->handlers.onLocations || !s->queue->isCurrent()) {
        // Goes through location() one by one, which looks up the session anew, so a handler that
        // stops the source cuts off the rest.
        for (size_t i = 0; i < count; ++i) location(records[i]);
        return;
    }
    if (s->live.load()) s->handlers.onLocations(records, count);
}

void TPLocationSourceDelivery::error(TPLocationSourceError error, const std::string& detail) {
    auto s = current();
    if (!s || !s->queue) return;
    // Posted even when already on the queue, unlike location(), so the caller regains control
    // before onError runs.
    s->queue->async([s, error, detail] {
        if (s->live.load() && s->handlers.onError) s->handlers.onError(error, detail);
    });
}

void TPLocationSourceDelivery::finished() {
    auto s = current();
    if (!s || !s->queue) return;
    if (s->queue->isCurrent()) {
        if (s->live.load() && s->handlers.onFinished) s->handlers.onFinished();
        return;
    }
    // Queued behind the fixes posted earlier, so onFinished follows the last of them.
    s->queue->async([s] {
        if (s->live.load() && s->handlers.onFinished) s->handlers.onFinished();
    });
}
