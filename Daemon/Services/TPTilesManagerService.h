// The daemon's tiles manager ("com.orvane.terraposd.desktop.TPTilesManagerClient"):
// answers apps-availability queries from a small data set, accepts pre-cache
// hints and notification registrations, and sends
// "notification.app.availability.changed" to the clients registered for it
// when its data changes.
//
// Data. A list of areas (a country's bounding box, its code and the four
// availability flags by age rating). The first area holding the queried
// point answers; a point in none is answered "rc.na". The built-in set
// (defaultAreas()) is coarse on purpose: boxes, not borders.
//
// Requests (IPC dictionaries with "requestType") and answers:
//   query      "dataType" "dataType.apps_availability", "lat", "lon"
//              [, "radius"] -> "rc" "rc.ok", "dataType", the four
//              "availability.ageN" booleans, "lat", "lon", "hUnc" (the
//              radius, or 0), "timestamp" (when the data was set) and
//              "details" (the area's code); "rc.na" outside every area;
//              "rc.error" for a missing or bad field or another data type
//   precache   needs "dataType", "lat", "lon" -> "rc.ok" (the hint is
//              counted; the data set is local, so there is nothing to fetch)
//   register / unregister
//              "notificationType" -> "rc.ok"; kept per client connection
//   anything else -> "rc.error"
//
// Thread rule: every method may be called from any thread; requests are
// handled on the service's queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "System/Base/TPThreadAnnotations.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/Value/TPValue.h"

class TPDispatchQueue;
class TPIPCListener;

struct TPTilesArea {
    std::string code;  // "DE", ...
    double minLatitude, maxLatitude, minLongitude, maxLongitude;
    bool available[4];  // applications rated 4+, 9+, 12+, 17+
};

class TPTilesManagerService : public std::enable_shared_from_this<TPTilesManagerService> {
public:
    static std::vector<TPTilesArea> defaultAreas();

    static std::shared_ptr<TPTilesManagerService> create(std::shared_ptr<TPDispatchQueue> queue,
                                                         std::vector<TPTilesArea> areas = defaultAreas());
    ~TPTilesManagerService();

    // Listens as the service (privileged directory by default) and posts the
    // reconnect notification, so that running clients connect again. False
    // with `error` when the name cannot be served.
    bool start(bool privileged = true, TPErrorRef* error = nullptr);
    // Stops listening and drops every client.
    void stop();

    // The answer to one request (pure apart from counting hints and keeping
    // registrations of `peer`, which may be null).
    TPDictionaryRef answer(const TPDictionaryRef& request, const TPIPCConnectionRef& peer);

    // Replaces the data and notifies the registered clients.
    void setAreas(std::vector<TPTilesArea> areas);
    // Sends the notification `name` to every client registered for it;
    // returns how many were sent.
    size_t notify(const std::string& name);

    size_t registrationCount(const std::string& name) const;
    uint64_t precacheHintCount() const;

    struct Token {};
    TPTilesManagerService(Token, std::shared_ptr<TPDispatchQueue> queue, std::vector<TPTilesArea> areas);

private:
    void accept(const TPIPCConnectionRef& peer);
    void forget(const TPIPCConnection* peer);

    const std::shared_ptr<TPDispatchQueue> queue_;  // constant after construction
    mutable TPStdMutex mutex_;
    std::vector<TPTilesArea> areas_ TP_GUARDED_BY(mutex_);
    double dataTime_ TP_GUARDED_BY(mutex_) = 0;
    bool privileged_ TP_GUARDED_BY(mutex_) = true;
    std::shared_ptr<TPIPCListener> listener_ TP_GUARDED_BY(mutex_);
    // Connected clients and the names each registered.
    std::map<const TPIPCConnection*, std::pair<TPIPCConnectionRef, std::set<std::string>>> peers_
        TP_GUARDED_BY(mutex_);
    uint64_t hints_ TP_GUARDED_BY(mutex_) = 0;
};
