// The daemon's RPC services: ".spi" and ".synchronous" (system-wide) and the
// per-user agent "com.orvane.Terrapos.agent", with a body for every routine
// that has a caller, answering from TPDaemonState (what is kept) and
// TPDaemonSessionRegistry (what runs now).
//
// Who may call each routine is the access table's (TPDaemonAccess.h), checked
// once for every routine before its body: system-wide switches, defaults and
// the daemon's control need an administrator; anyone else gets
// kTPDaemonRpcNotPermitted (one-way routines: nothing) and a log line
// "Refused <routine> from pid <p> uid <u>: not permitted". Routines on
// entries (authorization, the apps dictionary, monitored regions, the one-shot
// location) act only on the caller's uid (the peer's SO_PEERCRED uid); a
// query that names neither bundle identifier nor path is about the caller
// itself, filed under its checked executable as its sessions are
// (TPDaemonIdentity.h).
//
// Thread rule: start() and stop() from one thread, not from a routine body.
// Bodies run serially on the services' own queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MiG/TPMigServer.h"

class TPDaemonSessionRegistry;
class TPDaemonState;

// The daemon's non-zero RetCodes (kTPDaemonRpc...) are in MiG/TPMigMessages.h,
// where the tool reads them too.

class TPDaemonRpcServices {
public:
    TPDaemonRpcServices(TPDaemonState& state, TPDaemonSessionRegistry& sessions, std::function<void()> onShutdown);
    ~TPDaemonRpcServices();
    TPDaemonRpcServices(const TPDaemonRpcServices&) = delete;
    TPDaemonRpcServices& operator=(const TPDaemonRpcServices&) = delete;

    // Listens on the three services and installs `sessions` for the
    // registration sessions. False with `errorOut` when one cannot be offered.
    bool start(std::string* errorOut);
    void stop();

    // The routine bodies of one service (for in-process tests).
    std::shared_ptr<TPMigServer> makeServer(TPMigService service);
    // One routine's body behind the access check; null for a routine the
    // daemon does not serve.
    using Body = TPMigServer::Body;
    Body guardedBody(int32_t id);

    // Whether the daemon can give locations at all (a source configured, or
    // a simulation with locations); null: never. Set before start().
    void setCapabilityProvider(std::function<bool()> provider) { capable_ = std::move(provider); }

private:
    Body bodyFor(int32_t id);

    TPDaemonState& state_;
    TPDaemonSessionRegistry& sessions_;
    const std::function<void()> onShutdown_;
    std::function<bool()> capable_;
    std::shared_ptr<TPDispatchQueue> queue_;
    std::vector<std::unique_ptr<TPPortServer>> servers_;
};

// The IANA zone of the place nearest to (latitude, longitude): the
// gazetteer's reverse geocode when it answers, else the nearest principal
// location of tzdata's zone1970.tab. Empty when neither knows.
std::string TPDaemonTimeZoneAt(double latitude, double longitude);
// The nearest entry of a zone1970.tab file; empty when it cannot be read.
std::string TPDaemonTimeZoneFromZoneTable(const std::string& tablePath, double latitude, double longitude);
// The coarse form of a fix handed out with dynamic accuracy reduction:
// coordinates on a 0.02° grid and an accuracy of at least 3 km.
TPMigLocationRecord TPDaemonReduceAccuracy(const TPMigLocationRecord& record);
