/*
 * Serves the GeoClue2 D-Bus interface on the system bus and answers it from ordinary Terrapos
 * client sessions. start() launches one thread that owns the bus connection, the run loop and all
 * client objects, and waits until that thread reports success or an error text. A peer obtains a
 * client object from the manager, sets its DesktopId and calls Start, which opens a session under
 * that id. Fixes then arrive in onEvent(), and publish() turns each into a Location object and
 * signals its path. Since the callbacks run on that one thread there are no locks; the destructor
 * stops the loop and joins. Without D-Bus support start() just returns an error.
 */
#include "Daemon/terraposd/TPGeoClueService.h"

#ifdef TERRAPOS_HAVE_JOURNAL
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "Client/TPClient.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/RunLoop/TPRunLoop.h"
#include "System/RunLoop/TPRunLoopTimer.h"
#include "System/Time/TPClock.h"

namespace {

// Names fixed by the GeoClue2 interface; applications look them up literally, so they cannot be
// changed here.
constexpr const char* kBusName = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";
constexpr double kPumpInterval = 0.05;  // seconds: sd-bus time-outs and queued output
constexpr double kUnknown = -DBL_MAX;   // GeoClue2's value for what a fix does not know

// A desktop id as applications name themselves: no path, no spaces.
bool plainDesktopId(const std::string& id) {
    if (id.empty() || id.size() > 255) return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold. "org.example.Maps" passes; "org/example" and "My Maps" do not.
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

// The application id a sandboxed process runs as, from its sandbox's
// information file; empty when it is not sandboxed.
std::string sandboxApplicationOf(pid_t pid) {
    // /proc/<pid>/root is the file system as that process sees it, so this reads the file inside
    // its sandbox. Without such a file the loop reads no line and the result is empty.
    std::ifstream info("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
    bool inApplication = false;
    for (std::string line; std::getline(info, line);) {
        // Tracks the current section, because a "name=" line counts only under [Application].
        // There "name=org.example.Maps" yields what follows the first five characters.
        if (!line.empty() && line[0] == '[') inApplication = line == "[Application]";
        if (inApplication && line.rfind("name=", 0) == 0) return line.substr(5);
    }
    return {};
}

}  // namespace

// Built on the caller's thread, then used by the service's thread. It outlives that thread because
// the destructor joins before impl_ is released.
struct TPGeoClueService::Impl {
    // One published fix. sd-bus holds this object's address as callback data, so it sits on the
    // heap and its slot must be released before it is destroyed.
    struct Location {
        std::string path;
        TPClientLocation fix{};
        sd_bus_slot* slot = nullptr;
    };
    // One GeoClue2 client object. Both the bus vtable and the daemon session hold its address, so
    // it must not move, and it may be freed only after the session has ended and the slots are
    // released.
    struct Client {
        Impl* service = nullptr;
        uint64_t number = 0;
        // The owner is the unique bus name of the peer that created the client; owned() compares
        // callers with it.
        std::string path, owner;
        pid_t pid = 0;
        uid_t uid = 0;
        std::string desktopId;
        uint32_t accuracyLevel = 0, distanceThreshold = 0, timeThreshold = 0;
        bool active = false;
        // Made by the first Start, kept through Stop and ended by remove().
        TPClientRef session = nullptr;
        std::unique_ptr<Location> current, previous;
        // Far enough in the past that the first fix passes any time threshold.
        double lastSentAt = -1e300;
        sd_bus_slot* slot = nullptr;
    };

    TPGeoClueOptions options;
    std::thread thread;
    // Set by serve() before it reports success, so the destructor can read it from another thread
    // once start() has returned.
    std::shared_ptr<TPRunLoop> loop;
    // Everything below lives on the service's thread.
    sd_bus* bus = nullptr;
    sd_bus_slot* managerSlot = nullptr;
    sd_bus_slot* ownerMatch = nullptr;
    uint64_t busSource = 0;
    std::shared_ptr<TPRunLoopTimer> pumpTimer;
    std::map<std::string, std::unique_ptr<Client>> clients;  // by object path
    // Counted up and not reset, so a path is not given to a second object while the service runs.
    uint64_t nextClient = 1, nextLocation = 1;
    // The value last announced on the bus; refreshInUse() compares against it.
    bool inUse = false;

    // ---- the bus ----

    bool open(std::string* errorOut) {
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            *errorOut = std::string("cannot connect to the system bus: ") + std::strerror(-r);
            return false;
        }
        // Static because sd-bus keeps a pointer to the table for as long as the object is
        // registered.
        static const sd_bus_vtable managerTable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetClient", "", "o", &Impl::getClient, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("CreateClient", "", "o", &Impl::createClient, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("DeleteClient", "o", "", &Impl::deleteClient, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("AddAgent", "s", "", &Impl::addAgent, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY("InUse", "b", &Impl::getInUse, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("AvailableAccuracyLevel", "u", &Impl::getAvailable, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_VTABLE_END,
        };
        r = sd_bus_add_object_vtable(bus, &managerSlot, kManagerPath, kManagerInterface, managerTable, this);
        if (r >= 0)
            r = sd_bus_match_signal(bus, &ownerMatch, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged", &Impl::ownerChanged, this);
        if (r < 0) {
            *errorOut = std::string("cannot serve the GeoClue2 manager: ") + std::strerror(-r);
            return false;
        }
        // Flags of 0 mean neither replacing an owner nor queueing behind one, so start-up fails
        // when another process holds the name.
        r = sd_bus_request_name(bus, kBusName, 0);
        if (r < 0) {
            *errorOut = std::string("cannot own ") + kBusName + ": " + std::strerror(-r);
            return false;
        }
        return true;
    }

    void pump() {
        if (!bus) return;
        // Each call handles at most one step, so this repeats until nothing is left. The cap of
        // 256 lets the run loop get back to its other sources under heavy traffic; what remains
        // waits for the next call. The timer matters because messages already read into sd-bus's
        // queue no longer make the descriptor readable.
        for (int i = 0; i < 256 && sd_bus_process(bus, nullptr) > 0; ++i) {
        }
        sd_bus_flush(bus);
    }

    // The body of the service's thread. It fulfils `ready` exactly once, with an empty string for
    // success or the error text. `ready` is a local of start(), which may return right afterwards,
    // so it must not be touched after set_value().
    void serve(std::promise<std::string>& ready) {
        // The loop belongs to the current thread, so it has to be fetched here and not in start().
        loop = TPRunLoop::current();
        std::string error;
        if (!open(&error)) {
            close();
            ready.set_value(error);
            return;
        }
        busSource = loop->addFileDescriptorSource(sd_bus_get_fd(bus), kTPRunLoopDefaultMode, [this] { pump(); });
        pumpTimer = TPRunLoopTimer::create(TPAbsoluteTimeGetCurrent() + kPumpInterval, kPumpInterval,
                                           [this](TPRunLoopTimer&) { pump(); });
        loop->addTimer(pumpTimer, kTPRunLoopDefaultMode);
        // Handles what came in during set-up, which may already have been read off the socket and
        // would not wake the loop.
        pump();
        ready.set_value({});
        loop->run();
        // Reached once the destructor has stopped the loop. The timer and descriptor go first so
        // that pump() is not called during the teardown; the clients go while the bus is still
        // open, because remove() emits signals and releases slots on it.
        loop->removeTimer(pumpTimer, kTPRunLoopDefaultMode);
        pumpTimer->invalidate();
        loop->removeFileDescriptorSource(busSource);
        while (!clients.empty()) remove(clients.begin()->first);
        sd_bus_release_name(bus, kBusName);
        close();
        // Handles sources that are still pending, without waiting, until a pass reports none.
        // pump() does nothing by then because close() has cleared the bus pointer.
        while (loop->runOnce(0) == TPRunLoopRunResult::HandledSource) {
        }
    }

    // Also serves a half-finished open(): releasing a null slot does nothing, and the bus is
    // checked. Output still queued is sent before the connection closes.
    void close() {
        sd_bus_slot_unref(ownerMatch);
        sd_bus_slot_unref(managerSlot);
        ownerMatch = managerSlot = nullptr;
        if (bus) sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }

    static Impl* self(void* userdata) { return static_cast<Impl*>(userdata); }

    // ---- the manager ----

    static int getInUse(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
        return sd_bus_message_append(reply, "b", static_cast<int>(self(userdata)->inUse));
    }
    static int getAvailable(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                            sd_bus_error*) {
        return sd_bus_message_append(reply, "u", self(userdata)->options.availableAccuracyLevel);
    }

    static int getClient(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        Impl* s = self(userdata);
        const char* sender = sd_bus_message_get_sender(m);
        // A peer that already has a client gets that one back, so repeated calls give the same
        // path; CreateClient makes a new one each time.
        for (auto& [path, client] : s->clients)
            if (sender && client->owner == sender) return sd_bus_reply_method_return(m, "o", path.c_str());
        return s->makeClient(m, error);
    }
    static int createClient(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return self(userdata)->makeClient(m, error);
    }

    // Checks the limits before building anything, and adds the client to the map only after the
    // bus has accepted its object. If registration fails, the unique_ptr frees the client and the
    // map is unchanged.
    int makeClient(sd_bus_message* m, sd_bus_error* error) {
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "the caller has no bus name");
        size_t mine = 0;
        // Adds one for each client this sender owns. With a limit of two per peer, a peer that
        // owns two is refused the third.
        for (auto& [path, client] : clients) mine += client->owner == sender;
        if (mine >= options.maxClientsPerPeer || clients.size() >= options.maxClients) {
            TP_LOG_WARNING(kTPLogCategoryGeneric, "GeoClue2 front: refusing another client for %s\n", sender);
            return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED, "too many clients");
        }
        auto client = std::make_unique<Client>();
        client->service = this;
        client->number = nextClient++;
        client->path = "/org/freedesktop/GeoClue2/Client/" + std::to_string(client->number);
        client->owner = sender;
        // Stays null when the query fails, which the unref below accepts.
        sd_bus_creds* creds = nullptr;
        if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID, &creds) >= 0) {
            sd_bus_creds_get_pid(creds, &client->pid);
            sd_bus_creds_get_euid(creds, &client->uid);
        }
        sd_bus_creds_unref(creds);
        static const sd_bus_vtable clientTable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Location", "o", &Impl::getLocation, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_WRITABLE_PROPERTY("DistanceThreshold", "u", &Impl::getUnsigned, &Impl::setUnsigned,
                                     0,
                                     SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_WRITABLE_PROPERTY("TimeThreshold", "u", &Impl::getUnsigned, &Impl::setUnsigned,
                                     0,
                                     SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_WRITABLE_PROPERTY("DesktopId", "s", &Impl::getDesktopId, &Impl::setDesktopId, 0,
                                     SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_WRITABLE_PROPERTY("RequestedAccuracyLevel", "u", &Impl::getUnsigned, &Impl::setUnsigned,
                                     0,
                                     SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("Active", "b", &Impl::getActive, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_METHOD("Start", "", "", &Impl::startClient, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Stop", "", "", &Impl::stopClient, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("LocationUpdated", "oo", 0),
            SD_BUS_VTABLE_END,
        };
        const int r = sd_bus_add_object_vtable(bus, &client->slot, client->path.c_str(), kClientInterface,
                                               clientTable, client.get());
        if (r < 0) return sd_bus_error_set_errno(error, r);
        // Copied because the client is moved into the map on the next line while the reply still
        // needs the path. The move leaves the Client at the same address, so the pointer just
        // given to sd-bus stays good.
        const std::string path = client->path;
        clients[path] = std::move(client);
        return sd_bus_reply_method_return(m, "o", path.c_str());
    }

    static int deleteClient(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        Impl* s = self(userdata);
        const char* path = nullptr;
        int r = sd_bus_message_read(m, "o", &path);
        if (r < 0) return r;
        auto it = s->clients.find(path);
        const char* sender = sd_bus_message_get_sender(m);
        // An unknown path and a client of another peer get the same answer.
        if (it == s->clients.end() || !sender || it->second->owner != sender)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not a client of the caller");
        s->remove(path);
        return sd_bus_reply_method_return(m, "");
    }

    static int addAgent(sd_bus_message* m, void*, sd_bus_error*) {
        // Authorization is the daemon's own table; an agent has nothing to add.
        const char* id = nullptr;
        // Read only so that a malformed call returns an error; the value is not used.
        int r = sd_bus_message_read(m, "s", &id);
        if (r < 0) return r;
        return sd_bus_reply_method_return(m, "");
    }

    static int ownerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
        // Looks only for connections that have left the bus: a unique name, which starts with ':',
        // whose new owner is empty. For example (":1.42", ":1.42", "") passes, while a well-known
        // name changing hands does not.
        if (!name || name[0] != ':' || (after && *after)) return 0;
        Impl* s = self(userdata);
        // Collected first, because remove() erases from the map this loop walks.
        std::vector<std::string> gone;
        for (auto& [path, client] : s->clients)
            if (client->owner == name) gone.push_back(path);
        for (const std::string& path : gone) s->remove(path);
        return 0;
    }

    // Frees a client in a fixed order. The session ends first so that no event reaches a freed
    // Client, then the slots are released while the objects they point to still exist, then the
    // entry is erased. `path` may refer to the map's own key, as in serve(), so it must not be
    // read after the erase.
    void remove(const std::string& path) {
        auto it = clients.find(path);
        if (it == clients.end()) return;
        Client& c = *it->second;
        endSession(c);
        for (auto* l : {c.current.get(), c.previous.get()})
            if (l) sd_bus_slot_unref(l->slot);
        sd_bus_slot_unref(c.slot);
        clients.erase(it);
        // After the erase, so that the removed client no longer counts.
        refreshInUse();
    }

    void refreshInUse() {
        bool any = false;
        for (auto& [path, client] : clients) any = any || client->active;
        if (any == inUse) return;
        // Stored before the signal goes out, because sd-bus calls getInUse() for the value to
        // send.
        inUse = any;
        sd_bus_emit_properties_changed(bus, kManagerPath, kManagerInterface, "InUse", nullptr);
    }

    // ---- a client ----

    static Client* owned(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* c = static_cast<Client*>(userdata);
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender || c->owner != sender) {
            sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "the client belongs to another caller");
            return nullptr;
        }
        return c;
    }

    static int getLocation(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
        auto* c = static_cast<Client*>(userdata);
        // The "o" type needs a valid object path, so "/" stands for no location yet.
        return sd_bus_message_append(reply, "o", c->current ? c->current->path.c_str() : "/");
    }
    static int getActive(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
        return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<Client*>(userdata)->active));
    }
    static int getDesktopId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                            sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<Client*>(userdata)->desktopId.c_str());
    }
    static int getUnsigned(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
        auto* c = static_cast<Client*>(userdata);
        return sd_bus_message_append(reply, "u", *field(c, property));
    }
    // Maps a property name to its member. Any name but the two tested means
    // RequestedAccuracyLevel, which holds because the vtable uses these accessors for exactly
    // three properties. A further one needs its own case here.
    static uint32_t* field(Client* c, const char* property) {
        if (std::strcmp(property, "DistanceThreshold") == 0) return &c->distanceThreshold;
        if (std::strcmp(property, "TimeThreshold") == 0) return &c->timeThreshold;
        return &c->accuracyLevel;
    }
    static int setUnsigned(sd_bus* bus, const char*, const char*, const char* property, sd_bus_message* value,
                           void* userdata, sd_bus_error* error) {
        // The sender is taken from the message being dispatched.
        Client* c = owned(sd_bus_get_current_message(bus), userdata, error);
        if (!c) return -EACCES;
        uint32_t v = 0;
        const int r = sd_bus_message_read(value, "u", &v);
        if (r < 0) return r;
        *field(c, property) = v;
        // The distance filter is part of the session's subscription, so a running client must
        // subscribe again for a new value to count. The time threshold needs no such step:
        // onEvent() reads it at every fix.
        if (c->active && c->session && std::strcmp(property, "DistanceThreshold") == 0) c->service->subscribe(*c);
        return 1;
    }
    static int setDesktopId(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
                            sd_bus_error* error) {
        Client* c = owned(sd_bus_get_current_message(bus), userdata, error);
        if (!c) return -EACCES;
        const char* id = nullptr;
        const int r = sd_bus_message_read(value, "s", &id);
        if (r < 0) return r;
        if (c->active) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "the client is started");
        c->desktopId = id ? id : "";
        return 1;
    }

    static int startClient(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        Client* c = owned(m, userdata, error);
        if (!c) return -EACCES;
        Impl* s = c->service;
        if (!plainDesktopId(c->desktopId))
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "'DesktopId' must be set to a plain id");
        // A sandboxed caller must use its own application's id: one that runs as org.example.A and
        // set org.example.B is refused. An empty result means no sandbox was found, and no
        // comparison is made.
        const std::string sandboxed = c->pid > 0 ? sandboxApplicationOf(c->pid) : std::string();
        if (!sandboxed.empty() && sandboxed != c->desktopId) {
            TP_LOG_WARNING(kTPLogCategoryGeneric, "GeoClue2 front: %s claims '%s' but runs as '%s'\n",
                           c->owner.c_str(), c->desktopId.c_str(), sandboxed.c_str());
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "the desktop id is not the caller's");
        }
        // Start on a client that is already started succeeds and changes nothing.
        if (!c->active) {
            if (!c->session) {
                TPClientContext context{};
                // Gives onEvent() its Client back, which is why endSession() must run before the
                // Client is freed.
                context.info = c;
                c->session = _TPClientCreateWithBundleIdentifierAndPath(nullptr, &Impl::onEvent, &context,
                                                                        c->desktopId.c_str(), nullptr);
            }
            // `active` is still false here, so a later Start tries to make the session again.
            if (!c->session) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "no session with the daemon");
            // Set before subscribing, because onEvent() drops fixes for an inactive client, and
            // before the signal, which reads the value through getActive().
            c->active = true;
            s->subscribe(*c);
            sd_bus_emit_properties_changed(s->bus, c->path.c_str(), kClientInterface, "Active", nullptr);
            s->refreshInUse();
        }
        return sd_bus_reply_method_return(m, "");
    }

    static int stopClient(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        Client* c = owned(m, userdata, error);
        if (!c) return -EACCES;
        if (c->active) {
            // Cleared before the updates are stopped, so a fix still under way is dropped by
            // onEvent(). The session itself is kept for the next Start.
            c->active = false;
            if (c->session) TPClientStopLocationUpdates(c->session);
            sd_bus_emit_properties_changed(c->service->bus, c->path.c_str(), kClientInterface, "Active", nullptr);
            c->service->refreshInUse();
        }
        return sd_bus_reply_method_return(m, "");
    }

    // Starts updates, or replaces the filter of a running subscription. A threshold of 0 means no
    // distance filter; 100 is passed on as 100.0.
    void subscribe(Client& c) {
        const double filter = c.distanceThreshold > 0 ? static_cast<double>(c.distanceThreshold)
                                                      : kTPClientDistanceFilterNone;
        TPClientStartLocationUpdates(c.session, -1, filter);
    }

    // Invalidates before releasing, then clears the pointer so that a second call does nothing. No
    // change of Active is signalled, since the object itself is about to go.
    void endSession(Client& c) {
        if (!c.session) return;
        TPClientInvalidate(c.session);
        TPClientRelease(c.session);
        c.session = nullptr;
        c.active = false;
    }

    // A fix for a client (on the service's thread, where its session was made).
    static void onEvent(TPClientRef session, TPClientEvent event, void* info) {
        if (event != kTPClientEventLocation) return;
        auto* c = static_cast<Client*>(info);
        TPClientLocation fix;
        if (!c->active || !TPClientGetLocation(session, &fix)) return;
        const double now = TPAbsoluteTimeGetCurrent();
        // With a threshold of 10 and a fix sent at 100, one at 105 is dropped and one at 110 goes
        // out. A dropped fix is not kept for later, and lastSentAt moves only when a fix is sent.
        if (c->timeThreshold > 0 && now - c->lastSentAt < static_cast<double>(c->timeThreshold)) return;
        c->lastSentAt = now;
        c->service->publish(*c, fix);
    }

    // Registers the new Location before any signal names it, so a peer can read it at once. If
    // that fails, the fix is skipped and the current and previous locations stay as they were.
    void publish(Client& c, const TPClientLocation& fix) {
        static const sd_bus_vtable locationTable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Latitude", "d", &Impl::getNumber, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Longitude", "d", &Impl::getNumber, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Accuracy", "d", &Impl::getNumber, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Altitude", "d", &Impl::getNumber, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Speed", "d", &Impl::getNumber, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Heading", "d", &Impl::getNumber, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Description", "s", &Impl::getDescription, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Timestamp", "(tt)", &Impl::getTimestamp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_VTABLE_END,
        };
        auto location = std::make_unique<Location>();
        location->path = "/org/freedesktop/GeoClue2/Location/" + std::to_string(nextLocation++);
        location->fix = fix;
        if (sd_bus_add_object_vtable(bus, &location->slot, location->path.c_str(), kLocationInterface, locationTable,
                                     location.get()) < 0)
            return;
        // The newest two are kept: a client may still read the old one the
        // signal names.
        if (c.previous) sd_bus_slot_unref(c.previous->slot);
        c.previous = std::move(c.current);
        c.current = std::move(location);
        // The first fix has no predecessor and reports "/" as the old path.
        const std::string before = c.previous ? c.previous->path : "/";
        sd_bus_emit_properties_changed(bus, c.path.c_str(), kClientInterface, "Location", nullptr);
        sd_bus_emit_signal(bus, c.path.c_str(), kClientInterface, "LocationUpdated", "oo", before.c_str(),
                           c.current->path.c_str());
        // Sends the signals now; otherwise they could wait for the next pump().
        sd_bus_flush(bus);
    }

    static int getNumber(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                         void* userdata, sd_bus_error*) {
        const TPClientLocation f = static_cast<Location*>(userdata)->fix;  // packed: by value
        // Covers all the numeric properties of a Location. A negative vertical accuracy, speed or
        // course marks that value as not known, so a course of -1 is reported as -DBL_MAX and not
        // as a heading. The finite check below does the same for NaN and infinity.
        double v = kUnknown;
        if (std::strcmp(property, "Latitude") == 0) v = f.coordinate.latitude;
        else if (std::strcmp(property, "Longitude") == 0) v = f.coordinate.longitude;
        else if (std::strcmp(property, "Accuracy") == 0) v = f.horizontalAccuracy;
        else if (std::strcmp(property, "Altitude") == 0) v = f.verticalAccuracy >= 0 ? f.altitude : kUnknown;
        else if (std::strcmp(property, "Speed") == 0) v = f.speed >= 0 ? f.speed : kUnknown;
        else if (std::strcmp(property, "Heading") == 0) v = f.course >= 0 ? f.course : kUnknown;
        if (!std::isfinite(v)) v = kUnknown;
        return sd_bus_message_append(reply, "d", v);
    }
    static int getDescription(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "s", "Terrapos");
    }
    static int getTimestamp(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                            sd_bus_error*) {
        const TPClientLocation f = static_cast<Location*>(userdata)->fix;
        // Moves the fix's time to the Unix epoch. The floor of 0 is needed because converting a
        // negative double to an unsigned integer is undefined. For example 1000.25 becomes 1000
        // seconds and 250000 microseconds.
        const double unix = std::max(0.0, f.timestamp + kTPAbsoluteTimeIntervalSince1970);
        const uint64_t seconds = static_cast<uint64_t>(unix);
        const uint64_t micros = static_cast<uint64_t>((unix - static_cast<double>(seconds)) * 1e6);
        return sd_bus_message_append(reply, "(tt)", seconds, micros);
    }
};

TPGeoClueService::TPGeoClueService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks until the service's thread has reported. errorOut is written in every case, so it must
// not be null; it is empty on success.
std::unique_ptr<TPGeoClueService> TPGeoClueService::start(const TPGeoClueOptions& options, std::string* errorOut) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    std::promise<std::string> ready;
    auto outcome = ready.get_future();
    Impl* raw = impl.get();
    // The thread may hold a reference to the local promise because this function waits for the
    // result before it returns. It gets the raw Impl pointer, which stays valid when the
    // unique_ptr moves into the service.
    impl->thread = std::thread([raw, &ready] { raw->serve(ready); });
    *errorOut = outcome.get();
    if (!errorOut->empty()) {
        // serve() is finishing by now, but the thread must be joined before impl is destroyed:
        // destroying a joinable std::thread ends the process.
        impl->thread.join();
        return nullptr;
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "GeoClue2 front on the system bus\n");
    return std::unique_ptr<TPGeoClueService>(new TPGeoClueService(std::move(impl)));
}

TPGeoClueService::~TPGeoClueService() {
    // Makes loop->run() return in serve(), which then does its teardown on its own thread. The
    // join waits for that, so it must not be called from the service's thread.
    if (impl_->loop) impl_->loop->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

#else  // no libsystemd: no D-Bus

// An empty but complete type, so that the unique_ptr to it can be destroyed.
struct TPGeoClueService::Impl {};
TPGeoClueService::TPGeoClueService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TPGeoClueService::~TPGeoClueService() = default;
// Fails the same way as a real start-up error, with a null result and a text, so callers need no
// separate case for this build.
std::unique_ptr<TPGeoClueService> TPGeoClueService::start(const TPGeoClueOptions&, std::string* errorOut) {
    *errorOut = "this terraposd was built without D-Bus support (libsystemd)";
    return nullptr;
}

#endif
