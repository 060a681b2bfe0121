/*
 * Turns queries, pre-cache hints and notification registrations into IPC dictionaries for the
 * service, and its answers into calls of the caller's block. A request is checked, deep-copied and
 * sent on the current connection; the reply handler then builds a response and posts it to the
 * caller's queue. Service notifications take another path: the connection's event handler looks
 * the name up in the handler map, and the handler found there does the posting. reconnect() swaps
 * the connection and replays that map, so the map, not the connection, is the lasting record of
 * what is registered.
 */
#include "Framework/Terrapos/TPTilesManagerClient.h"

#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/Notify/TPNotify.h"

namespace {

using QueueRef = std::shared_ptr<TPDispatchQueue>;

// A response holding nothing but "rc"; used where no field of the reply is passed on.
TPDictionaryRef returnCode(const char* rc) {
    TPDictionaryRef d = TPDictionary::create();
    d->set(TPTilesManagerClientKeyReturnCode, TPStr(rc));
    return d;
}

// A null dictionary, a missing key and a value of another type all give false, so the public calls
// can refuse a bad request with this one test.
bool hasString(const TPDictionaryRef& d, const char* key) { return d && d->getAs<TPString>(key) != nullptr; }

// A caller's coordinate or radius: any number.
TPNumberRef numberIn(const TPDictionaryRef& d, const char* key) { return d ? d->getAs<TPNumber>(key) : nullptr; }

// Accepts a boolean or a number, where any nonzero number counts as true (0.5 gives true, 0 gives
// false); other types give false. Unlike numberIn, it needs a non-null dictionary.
bool boolIn(const TPDictionaryRef& d, const char* key) {
    TPObjectRef v = d->get(key);
    if (auto b = TPCast<TPBoolean>(v)) return b->value();
    if (auto n = TPCast<TPNumber>(v)) return n->doubleValue() != 0;
    return false;
}

// A missing or non-numeric value becomes 0.0, so the caller of the block cannot tell it from a
// real zero.
double doubleIn(const TPDictionaryRef& d, const char* key) {
    auto n = d->getAs<TPNumber>(key);
    return n ? n->doubleValue() : 0.0;
}

// The fault record of a failed structured assertion, without ending the
// process (for a reply without "rc", which only the service can cause).
void faultRecord(const char* msg, const char* condition) {
    TP_LOG_SYSTEM(kTPLogCategoryClient, TPSystemLogType::Fault,
                  "{\"msg\":\"%{public}s\", \"event\":\"%{public}s\", \"condition\":\"%{private}s\"}", msg, "assert",
                  condition);
}

// The block and both dictionaries are captured by value, so they outlive the IPC callback that
// called this. Queue and block must not be null; the public calls check both before sending.
void post(const QueueRef& queue, const TPTilesManagerBlock& block, const TPDictionaryRef& request,
          const TPDictionaryRef& response, bool success) {
    queue->async([block, request, response, success] { block(request, response, success); });
}

// The response to a query reply, on fQueue.
void answerQuery(const TPDictionaryRef& query, const QueueRef& queue, const TPTilesManagerBlock& block,
                 const TPDictionaryRef& reply, const TPErrorRef& error) {
    // A failed exchange gives a response of only {"rc": "rc.error"}, without the query's own keys
    // that a coded reply would carry.
    if (error || !reply) {
        post(queue, block, query, returnCode(TPTilesManagerClientReturnCode_ERROR), false);
        return;
    }
    auto rc = reply->getAs<TPString>(TPTilesManagerClientKeyReturnCode);
    if (!rc) {
        faultRecord("No return code found", "rc != nil");
        post(queue, block, query, returnCode(TPTilesManagerClientReturnCode_ERROR), false);
        return;
    }
    // The response starts as the query's copy and gains the service's code. A query {"dataType":
    // X, "lat": 1.5} answered with "rc.na" yields {"dataType": X, "lat": 1.5, "rc": "rc.na"} and
    // success false.
    TPDictionaryRef response = query->mutableCopy();
    response->set(TPTilesManagerClientKeyReturnCode, rc);
    // Only "rc.ok" is success; any other code still reaches the caller unchanged in the response.
    const bool success = rc->str() == TPTilesManagerClientReturnCode_OK;
    auto dataType = reply->getAs<TPString>(TPTilesManagerClientKeyDataType);
    // The type is read from the reply, not from the query, and a failed reply adds no fields
    // beyond the code.
    if (success && dataType && dataType->str() == TPTilesManagerClientKeyDataType_AppsAvailability) {
        for (const char* key :
             {TPTilesManagerClientKeyLocalAppsAvailable_age_4plus, TPTilesManagerClientKeyLocalAppsAvailable_age_9plus,
              TPTilesManagerClientKeyLocalAppsAvailable_age_12plus,
              TPTilesManagerClientKeyLocalAppsAvailable_age_17plus})
            response->set(key, TPBoolean::create(boolIn(reply, key)));
        // These overwrite the query's own "lat" and "lon" with the reply's. If the reply has no
        // "lat", a queried 1.5 becomes 0.0 here.
        for (const char* key : {TPTilesManagerClientKeyLatitude, TPTilesManagerClientKeyLongitude,
                                TPTilesManagerClientKeyHorizontalUncertainty, TPTilesManagerClientKeyTimestamp})
            response->set(key, TPNumber::createDouble(doubleIn(reply, key)));
        if (auto details = reply->getAs<TPString>(kTPTilesManagerKeyDetails))
            response->set(kTPTilesManagerKeyDetails, details);
    }
    post(queue, block, query, response, success);
}

}  // namespace

// Leaves the queues, observer and connection empty; init() must fill them before the client is
// used.
TPTilesManagerClient::TPTilesManagerClient(Token) : internal_(std::make_unique<TPTilesManagerClientInternal>()) {}

// Each member may be null here, since init() drops a half-built client when a queue cannot be
// made.
TPTilesManagerClient::~TPTilesManagerClient() {
    if (internal_->observer) internal_->observer->cancel();
    std::shared_ptr<TPIPCConnection> connection;
    {
        // The connection is moved out under the mutex but cancelled after its release, so cancel()
        // does not run with the lock held.
        TPLockGuard lock(internal_->connectionMutex);
        connection = std::move(internal_->fIpcConnection);
    }
    if (connection) connection->cancel();
}

// The reference is kept through a heap pointer that is not deleted, so no static destructor tears
// the client down at exit. A null from init() is kept as well: the once flag is spent, and later
// calls return the same null.
const TPTilesManagerClientRef& TPTilesManagerClient::sharedClient() {
    static TPDispatchOnceFlag once;
    static TPTilesManagerClientRef* shared = nullptr;
    // Lives for the whole process.
    TPDispatchOnce(once, [] { shared = new TPTilesManagerClientRef(init()); });
    return *shared;
}

// Setup is a separate step from the constructor because reconnect() calls shared_from_this(),
// which works only once a shared_ptr owns the object.
TPTilesManagerClientRef TPTilesManagerClient::init() {
    auto client = std::make_shared<TPTilesManagerClient>(Token{});
    TPTilesManagerClientInternal& in = *client->internal_;
    in.fQueue = TPDispatchQueue::create(kTPTilesManagerServiceName);
    in.observerQueue = TPDispatchQueue::create(std::string(kTPTilesManagerServiceName) + ".reconnect");
    if (!in.fQueue || !in.observerQueue) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: fatal error, cleanup!");
        return nullptr;
    }
    // The client owns the observer and the observer holds this callback, so a strong reference
    // would form a cycle and the client would not be destroyed. After the client is gone, lock()
    // gives null and _onServerIsUp just logs.
    std::weak_ptr<TPTilesManagerClient> weak = client;
    in.observer = TPNotifyObserver::create(kTPTilesManagerReconnectNotification, true, in.observerQueue,
                                           [weak](const std::string&) { _onServerIsUp(weak.lock()); });
    if (!in.observer)
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: cannot observe %{public}s",
                         kTPTilesManagerReconnectNotification);
    // The first connection takes the same path as later ones; with no handlers yet, the replay
    // sends nothing. A missing observer does not stop setup, but the client then won't hear of
    // service starts.
    client->reconnect();
    return client;
}

void TPTilesManagerClient::_onServerIsUp(const TPTilesManagerClientRef& client) {
    if (!client) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: bad client");
        return;
    }
    client->reconnect();
}

// Returns its own reference, so a sender's connection object stays alive even if reconnect()
// replaces it before the send.
std::shared_ptr<TPIPCConnection> TPTilesManagerClient::connection() {
    TPLockGuard lock(internal_->connectionMutex);
    return internal_->fIpcConnection;
}

void TPTilesManagerClient::reconnect() {
    TPTilesManagerClientInternal& in = *internal_;
    TP_ASSERT_STRUCTURED(kTPLogCategoryClient, in.fQueue != nullptr, "We must have a queue");
    std::weak_ptr<TPTilesManagerClient> weak = std::static_pointer_cast<TPTilesManagerClient>(shared_from_this());
    // Waiting for the task makes the new connection ready when this returns, so init() hands out a
    // client that can send. It also keeps the by-reference captures valid.
    in.fQueue->sync([&] {
        std::shared_ptr<TPIPCConnection> old;
        {
            TPLockGuard lock(in.connectionMutex);
            old = std::move(in.fIpcConnection);
        }
        if (old) old->cancel();
        std::shared_ptr<TPIPCConnection> connection =
            TPIPCConnection::createClient(kTPTilesManagerServiceName, true, in.fQueue);
        TP_ASSERT_STRUCTURED(kTPLogCategoryClient, connection != nullptr, "We must have a connection");
        // Set before resume(), so events find a handler in place. The capture is weak because the
        // client owns the connection, which holds this handler.
        connection->setEventHandler([weak](const TPIPCEvent& event) {
            // Errors on the connection are not notifications.
            if (event.type != TPIPCEventType::Message || !event.message) return;
            if (auto client = weak.lock()) client->onNotificationReceived(event.message);
        });
        connection->resume();
        {
            // Published only after resume(), so senders are not given a connection that has yet to
            // start. The scope ends before handlersMutex is taken: registerTo holds handlersMutex
            // while it takes connectionMutex, and nesting them the other way round here could
            // deadlock.
            TPLockGuard lock(in.connectionMutex);
            in.fIpcConnection = connection;
        }
        // A name added before this lock is replayed below; one added after it is sent by
        // registerTo on the new connection. Either way the new connection learns of it.
        TPLockGuard lock(in.handlersMutex);
        for (const auto& entry : in.fNotificationHandlers) sendRegistrationLocked(connection, entry.first, true);
    });
}

void TPTilesManagerClient::onNotificationReceived(const TPDictionaryRef& event) {
    auto name = event ? event->getAs<TPString>(TPTilesManagerClientKeyNotification) : nullptr;
    if (!name) return;
    TPLockGuard lock(internal_->handlersMutex);
    // find() rather than operator[], which would insert an empty handler for an unknown name. Such
    // a notification is dropped. As unregisterFrom erases under the same mutex, no new post for a
    // name starts once it has returned, though a block already queued may still run.
    auto it = internal_->fNotificationHandlers.find(name->str());
    if (it != internal_->fNotificationHandlers.end()) it->second(name->str());
}

// Builds for example {"requestType": "requestType.register", "notificationType": name}. The
// connection is passed in so that reconnect() can name the one it has just made.
void TPTilesManagerClient::sendRegistrationLocked(const std::shared_ptr<TPIPCConnection>& connection,
                                                  const std::string& name, bool isRegister) {
    TP_ASSERT_STRUCTURED(kTPLogCategoryClient, connection != nullptr, "Wisp connection is NULL");
    TPDictionaryRef message = TPDictionary::create();
    message->set(kTPTilesManagerKeyRequestType,
                 TPStr(isRegister ? kTPTilesManagerRequestRegister : kTPTilesManagerRequestUnregister));
    message->set(TPTilesManagerClientKeyNotification, TPStr(name));
    // The service's answer carries nothing the client needs.
    connection->sendWithReply(message, [](const TPDictionaryRef&, const TPErrorRef&) {});
}

// Sends without touching the handler map: a name registered only this way is not replayed by
// reconnect(), and its notifications find no handler.
void TPTilesManagerClient::sendNotificationRegistrationMessage(const std::string& name, bool isRegister) {
    sendRegistrationLocked(connection(), name, isRegister);
}

// Only "dataType" is required. Latitude, longitude and radius are sent when they are numbers and
// left out otherwise; other keys of the query are not sent, but the block still sees them in its
// request copy.
bool TPTilesManagerClient::executeAsynchronousQuery(const TPDictionaryRef& query, const QueueRef& queue,
                                                    TPTilesManagerBlock responseBlock) {
    if (!hasString(query, TPTilesManagerClientKeyDataType)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient,
                         "TPTilesManagerClient: executeAsynchronousQuery, please specify, "
                         "TPTilesManagerClientKeyDataType");
        return false;
    }
    if (!responseBlock) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: executeAsynchronousQuery, responseBlock is nil");
        return false;
    }
    if (!queue) return false;

    // A deep copy, so changes the caller makes to the query while the reply is pending do not show
    // up in the block's request or response.
    TPDictionaryRef copy = query->deepCopy();
    TPDictionaryRef message = TPDictionary::create();
    message->set(kTPTilesManagerKeyRequestType, TPStr(kTPTilesManagerRequestQuery));
    message->set(TPTilesManagerClientKeyDataType, query->get(TPTilesManagerClientKeyDataType));
    if (auto lat = numberIn(query, TPTilesManagerClientKeyLatitude))
        message->set(TPTilesManagerClientKeyLatitude, TPNumber::createDouble(lat->doubleValue()));
    if (auto lon = numberIn(query, TPTilesManagerClientKeyLongitude))
        message->set(TPTilesManagerClientKeyLongitude, TPNumber::createDouble(lon->doubleValue()));
    // The radius is narrowed to float precision before it is sent as a double: 0.1 goes out as
    // about 0.1000000015, while 500 is unchanged. The block's request copy keeps the caller's
    // value.
    if (auto radius = numberIn(query, TPTilesManagerClientKeyRadius))
        message->set(TPTilesManagerClientKeyRadius,
                     TPNumber::createDouble(static_cast<double>(static_cast<float>(radius->doubleValue()))));

    std::shared_ptr<TPIPCConnection> connection = this->connection();
    TP_ASSERT_STRUCTURED(kTPLogCategoryClient, connection != nullptr, "We must have a connection");
    connection->sendWithReply(message, [copy, queue, responseBlock](const TPDictionaryRef& reply,
                                                                    const TPErrorRef& error) {
        answerQuery(copy, queue, responseBlock, reply, error);
    });
    return true;
}

// Stricter than a query: both coordinates must be present as numbers, and each missing item is
// logged by name. A radius in the hint is not sent.
bool TPTilesManagerClient::precacheHint(const TPDictionaryRef& hint, const QueueRef& queue,
                                        TPTilesManagerBlock responseBlock) {
    if (!hasString(hint, TPTilesManagerClientKeyDataType)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient,
                         "TPTilesManagerClient: precacheHint, please specify, TPTilesManagerClientKeyDataType");
        return false;
    }
    auto lat = numberIn(hint, TPTilesManagerClientKeyLatitude);
    if (!lat) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient,
                         "TPTilesManagerClient: precacheHint, please specify, TPTilesManagerClientKeyLatitude");
        return false;
    }
    auto lon = numberIn(hint, TPTilesManagerClientKeyLongitude);
    if (!lon) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient,
                         "TPTilesManagerClient: precacheHint, please specify, TPTilesManagerClientKeyLongitude");
        return false;
    }
    if (!responseBlock) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: precacheHint, responseBlock is nil");
        return false;
    }
    if (!queue) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: precacheHint, queue is nil");
        return false;
    }
    TPDictionaryRef copy = hint->deepCopy();
    TPDictionaryRef message = TPDictionary::create();
    message->set(kTPTilesManagerKeyRequestType, TPStr(kTPTilesManagerRequestPrecache));
    message->set(TPTilesManagerClientKeyDataType, hint->get(TPTilesManagerClientKeyDataType));
    message->set(TPTilesManagerClientKeyLatitude, TPNumber::createDouble(lat->doubleValue()));
    message->set(TPTilesManagerClientKeyLongitude, TPNumber::createDouble(lon->doubleValue()));

    std::shared_ptr<TPIPCConnection> connection = this->connection();
    TP_ASSERT_STRUCTURED(kTPLogCategoryClient, connection != nullptr, "Wisp connection is NULL");
    connection->sendWithReply(message, [copy, queue, responseBlock](const TPDictionaryRef& reply,
                                                                    const TPErrorRef& error) {
        // Any reply without an error counts as success; its contents, including a return code, are
        // not read. The response holds only "rc".
        const bool success = !error && reply;
        post(queue, responseBlock, copy,
             returnCode(success ? TPTilesManagerClientReturnCode_OK : TPTilesManagerClientReturnCode_ERROR), success);
    });
    return true;
}

// One block is kept per name: registering the same name again replaces the earlier block and its
// queue, and sends the registration once more.
bool TPTilesManagerClient::registerTo(const TPDictionaryRef& info, const QueueRef& queue, TPTilesManagerBlock block) {
    if (!hasString(info, TPTilesManagerClientKeyNotification)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient,
                         "TPTilesManagerClient: registerTo, please specify, TPTilesManagerClientKeyNotification");
        return false;
    }
    if (!block) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: registerTo, responseBlock is nil");
        return false;
    }
    if (!queue) {
        TP_LOG_ERROR_NEW(kTPLogCategoryClient, "TPTilesManagerClient: registerTo, queue is nil");
        return false;
    }
    const std::string name = info->getAs<TPString>(TPTilesManagerClientKeyNotification)->str();
    TPDictionaryRef copy = info->deepCopy();
    // Held across both the map change and the send, so messages for a name are sent in the order
    // the map changed, even when one thread registers while another unregisters.
    TPLockGuard lock(internal_->handlersMutex);
    // The stored handler only posts, which matters because it runs under handlersMutex: calling
    // registerTo from it directly would lock that mutex twice.
    internal_->fNotificationHandlers[name] = [copy, queue, block](const std::string& notification) {
        TPDictionaryRef response = TPDictionary::create();
        response->set(TPTilesManagerClientKeyNotification, TPStr(notification));
        post(queue, block, copy, response, true);
    };
    sendRegistrationLocked(connection(), name, true);
    return true;
}

// A name that was not registered is no error: the erase does nothing, the message is still sent
// and the result is true.
bool TPTilesManagerClient::unregisterFrom(const TPDictionaryRef& info) {
    if (!hasString(info, TPTilesManagerClientKeyNotification)) {
        TP_LOG_ERROR_NEW(kTPLogCategoryUtility,
                         "TPTilesManagerClient: unregisterFrom, please specify, TPTilesManagerClientKeyNotification");
        return false;
    }
    const std::string name = info->getAs<TPString>(TPTilesManagerClientKeyNotification)->str();
    TPLockGuard lock(internal_->handlersMutex);
    internal_->fNotificationHandlers.erase(name);
    sendRegistrationLocked(connection(), name, false);
    return true;
}

// Counts names, not calls: registering one name twice gives 1.
size_t TPTilesManagerClient::registrationCount() const {
    TPLockGuard lock(internal_->handlersMutex);
    return internal_->fNotificationHandlers.size();
}
