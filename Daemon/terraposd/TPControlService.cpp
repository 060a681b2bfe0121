/*
 * Accepts control clients on a per-user listener, turns each message into a command and sends the
 * resulting dictionary back. Connection events and commands run on one queue, the one
 * TPDaemon::run() also gives the registration service, so the handlers read its sessions and
 * change the peer list without a lock. An extension sees each command before the built-in ones.
 * start() opens the listener; stop() closes it, then clears a shared alive flag on the queue,
 * which makes later connections and events fall through.
 */
#include "Daemon/terraposd/TPControlService.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "Client/TPClientRecords.h"
#include "Daemon/terraposd/TPRegistrationService.h"
#include "Protocol/TPProtocolMessages.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"

namespace {
constexpr bool kPerUser = false;

TPDictionaryRef errorReply(const std::string& text) {
    auto reply = TPDictionary::create();
    reply->set("Error", TPString::createTrusted(text));
    return reply;
}

TPDictionaryRef countsOf(const std::map<std::string, uint64_t>& counts) {
    auto out = TPDictionary::create();
    for (const auto& [name, count] : counts) out->set(name, TPNumber::createInt64(static_cast<int64_t>(count)));
    return out;
}

// The optional "Session" id of a request: 0 for every session; false when
// the value is there but not a positive integer.
bool sessionIdOf(const TPDictionaryRef& request, uint64_t& id) {
    id = 0;
    TPObjectRef value = request->get("Session");
    if (!value) return true;
    auto number = TPCast<TPNumber>(value);
    // An explicit 0 is refused because 0 is the internal mark for every session. No "Session"
    // gives id 0 and true, 7 gives id 7 and true, 0 or 2.5 gives false.
    return number && !number->isReal() && number->getUInt64(id) && id != 0;
}
}  // namespace

TPControlService::TPControlService(std::string serviceName, std::shared_ptr<TPDispatchQueue> queue,
                                   TPRegistrationService& registration, std::function<void()> onShutdown)
    : serviceName_(std::move(serviceName)),
      queue_(std::move(queue)),
      registration_(registration),
      onShutdown_(std::move(onShutdown)),
      alive_(std::make_shared<bool>(true)) {}

TPControlService::~TPControlService() { stop(); }

// On failure errorOut is written without a null check, so callers must pass a string.
bool TPControlService::start(std::string* errorOut) {
    TPErrorRef error;
    listener_ = TPIPCListener::create(
        serviceName_, kPerUser, queue_, [this](const TPIPCConnectionRef& peer) { accept(peer); }, &error);
    if (!listener_) {
        *errorOut = error ? error->description() : "unknown error";
        return false;
    }
    return true;
}

// Must be called off the queue, since it waits for a block that runs there. A second call, such as
// the destructor's after an explicit stop, finds nothing left to close. The alive flag is not set
// back to true, so an object that was stopped cannot serve again.
void TPControlService::stop() {
    if (listener_) listener_->cancel();
    listener_.reset();
    queue_->sync([this] {
        *alive_ = false;
        for (auto& peer : peers_) {
            peer->cancel();
            // Dropping the handler also releases what it captured, including the raw pointer to
            // this service.
            peer->setEventHandler({});
        }
        peers_.clear();
    });
}

void TPControlService::accept(const TPIPCConnectionRef& peer) {
    const TPIPCPeerCredentials credentials = peer->peerCredentials();
    if (!*alive_ || credentials.uid != geteuid()) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Control: refusing a client of uid %u (pid %d)\n",
                       static_cast<unsigned>(credentials.uid), static_cast<int>(credentials.pid));
        peer->cancel();
        return;
    }
    // The handler keeps its own reference to the flag, so an event delivered after the service is
    // gone can test it before touching any member.
    auto alive = alive_;
    // A strong reference here would let the connection's own handler keep the connection alive.
    std::weak_ptr<TPIPCConnection> weak = peer;
    peer->setEventHandler([this, alive, weak](const TPIPCEvent& event) {
        if (!*alive) return;
        if (event.type == TPIPCEventType::Invalidated) {
            auto gone = weak.lock();
            peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                                        [&](const TPIPCConnectionRef& p) { return !gone || p == gone; }),
                         peers_.end());
            return;
        }
        if (event.type != TPIPCEventType::Message || !event.message) return;
        // The command runs even when the client expects no reply; the result is then dropped.
        TPDictionaryRef reply = handleCommand(event.message);
        if (event.reply && !event.reply->sendReply(reply))
            TP_LOG_WARNING(kTPLogCategoryGeneric, "Control: a reply could not be sent\n");
    });
    // The handler is set and the peer stored before resume(), so the first event finds both in
    // place.
    peers_.push_back(peer);
    peer->resume();
}

TPDictionaryRef TPControlService::handleCommand(const TPDictionaryRef& request) {
    auto command = request ? request->getAs<TPString>("Command") : nullptr;
    if (!command) return errorReply("missing Command");
    const std::string& name = command->str();
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "Control: %s", name.c_str());
    if (extension_)
        if (TPDictionaryRef reply = extension_(name, request)) return reply;
    if (name == "ListSessions") return listSessions();
    if (name == "SendMessage") return sendMessage(request);
    if (name == "PushLocation") return pushLocation(request);
    if (name == "Shutdown") {
        // The callback must only ask for the shutdown and return. The daemon's writes to an
        // eventfd, and run() later calls stop() from its own thread; calling stop() here would
        // wait on the queue this command occupies.
        if (onShutdown_) onShutdown_();
        return TPDictionary::create();
    }
    return errorReply("unknown command " + name);
}

TPDictionaryRef TPControlService::listSessions() {
    auto sessions = TPArray::create();
    for (const auto& [id, session] : registration_.sessions()) {
        auto entry = TPDictionary::create();
        entry->set("Id", TPNumber::createUInt64(id));
        entry->set("Pid", TPNumber::createInt64(session->credentials().pid));
        entry->set("Uid", TPNumber::createInt64(session->credentials().uid));
        entry->set("Registered", TPBoolean::create(session->isRegistered()));
        if (auto uuid = TPStr(session->clientUUID())) entry->set("UUID", uuid);
        entry->set("Received", countsOf(session->receivedCounts()));
        entry->set("Ignored", countsOf(session->ignoredCounts()));
        auto recent = TPArray::create();
        for (const auto& n : session->recentNames())
            if (auto s = TPStr(n)) recent->append(s);
        entry->set("Recent", recent);
        // Payloads go as property lists: they may hold values (dates) that
        // the IPC dictionary cannot carry.
        auto subscriptions = TPDictionary::create();
        std::vector<std::string> names;
        session->subscriptions().getKeys(names);
        for (const auto& n : names) {
            TPNameValuePair payload;
            TPNameValuePair::Data bytes;
            // A payload that cannot be read or serialized is left out, and the rest of the listing
            // still goes through.
            if (session->subscriptions().get(n.c_str(), payload) && payload.serializeBinary(bytes))
                subscriptions->set(n, TPData::create(std::move(bytes)));
        }
        entry->set("Subscriptions", subscriptions);
        sessions->append(entry);
    }
    auto reply = TPDictionary::create();
    reply->set("Sessions", sessions);
    return reply;
}

// Name, payload and session are all checked before anything is sent, so an error reply means no
// session got the message. Without "Payload" the message goes out with an empty one.
TPDictionaryRef TPControlService::sendMessage(const TPDictionaryRef& request) {
    auto name = request->getAs<TPString>("Name");
    if (!name) return errorReply("missing Name");
    if (!TPProtocolFindMessage(name->str(), kTPProtocolToClient)) return errorReply("not a message the daemon sends: " + name->str());
    TPNameValuePair payload;
    if (TPObjectRef value = request->get("Payload")) {
        if (auto dictionary = TPCast<TPDictionary>(value)) {
            payload.setDictionary(dictionary);
        } else if (auto data = TPCast<TPData>(value)) {
            // The data form lets a caller send property-list values, such as dates, that the IPC
            // dictionary cannot carry.
            if (!payload.deserialize(data->vector())) return errorReply("Payload is not a property-list dictionary");
        } else {
            return errorReply("Payload is neither a dictionary nor data");
        }
    }
    uint64_t id = 0;
    if (!sessionIdOf(request, id)) return errorReply("Session is not a session id");
    size_t sent = registration_.send(id, name->str(), payload);
    auto reply = TPDictionary::create();
    reply->set("Sent", TPNumber::createInt64(static_cast<int64_t>(sent)));
    return reply;
}

TPDictionaryRef TPControlService::pushLocation(const TPDictionaryRef& request) {
    auto record = request->getAs<TPData>("Record");
    // The exact length matters because the copy below fills the whole struct from these bytes.
    if (!record || record->length() != sizeof(TPClientLocation))
        return errorReply("Record is not a 140-byte location record");
    TPClientLocation location;
    std::memcpy(&location, record->bytes(), sizeof location);
    TPNameValuePair payload;
    if (!TPClientEncodeLocationPayload(&location, payload)) return errorReply("the record cannot be encoded");
    uint64_t id = 0;
    if (!sessionIdOf(request, id)) return errorReply("Session is not a session id");
    // Unlike SendMessage, this passes a filter that picks sessions wanting locations. A count of 0
    // is a normal reply, not an error.
    size_t sent = registration_.send(id, kTPConnectionMessageLocation, payload,
                                     [](const TPDaemonSession& s) { return s.wantsLocations(); });
    auto reply = TPDictionary::create();
    reply->set("Sent", TPNumber::createInt64(static_cast<int64_t>(sent)));
    return reply;
}
