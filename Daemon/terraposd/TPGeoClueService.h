// terraposd's GeoClue2-compatible D-Bus service: desktop applications that
// ask for location through GeoClue2's published interface (directly, through
// libgeoclue, or through the desktop portal) get Terrapos fixes unchanged.
//
// On the system bus (or the bus $DBUS_SYSTEM_BUS_ADDRESS names) it owns
// "org.freedesktop.GeoClue2" and serves:
//   /org/freedesktop/GeoClue2/Manager   org.freedesktop.GeoClue2.Manager:
//       GetClient() -> o, CreateClient() -> o, DeleteClient(o), AddAgent(s);
//       properties InUse (b), AvailableAccuracyLevel (u)
//   /org/freedesktop/GeoClue2/Client/N  org.freedesktop.GeoClue2.Client:
//       Start(), Stop(), signal LocationUpdated(o old, o new); properties
//       Location (o), DesktopId (s), RequestedAccuracyLevel (u),
//       DistanceThreshold (u, metres), TimeThreshold (u, seconds), Active (b)
//   /org/freedesktop/GeoClue2/Location/N org.freedesktop.GeoClue2.Location:
//       Latitude, Longitude, Accuracy, Altitude, Speed, Heading (d; unknown
//       values are -DBL_MAX, as GeoClue2 has it), Description (s),
//       Timestamp ((tt): Unix seconds and microseconds)
//
// Each client object that is started becomes one ordinary session of the
// daemon (a library client inside terraposd) under the client's desktop id,
// so the authorization table, the distance filter and the location-services
// switch apply as for any application. A client object belongs to the bus
// name that made it: only that name may use it, and it goes away with that
// name. The desktop id must be a plain id ([A-Za-z0-9._-]); a caller running
// in a sandbox that names its application (/proc/PID/root/.flatpak-info) may
// only use that application's id.
//
// Bounds: at most `maxClientsPerPeer` client objects per bus name and
// `maxClients` in all; each location object kept is the newest two per client.
//
// Thread rule: start() and the destructor from one thread; the service runs
// on a thread of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct TPGeoClueOptions {
    unsigned availableAccuracyLevel = 8;  // exact; 0 when the daemon has no source
    size_t maxClientsPerPeer = 8;
    size_t maxClients = 256;
};

class TPGeoClueService {
public:
    // Connects to the bus and takes the name; null with `errorOut` when either
    // fails (no bus, or the name is owned by another program).
    static std::unique_ptr<TPGeoClueService> start(const TPGeoClueOptions& options, std::string* errorOut);
    ~TPGeoClueService();
    TPGeoClueService(const TPGeoClueService&) = delete;
    TPGeoClueService& operator=(const TPGeoClueService&) = delete;

    struct Impl;

private:
    explicit TPGeoClueService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
