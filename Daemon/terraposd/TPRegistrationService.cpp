#include "Daemon/terraposd/TPRegistrationService.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "Daemon/terraposd/TPDaemonIntake.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/Notify/TPNotify.h"

namespace {
constexpr bool kPrivileged = true;

// Clients register as soon as they connect and never stall inside a frame;
// the rate leaves room for thousands of region requests a second from one
// client while no single client can take the daemon's queue for itself.
TPIPCPeerPolicy peerPolicy() {
    TPIPCPeerPolicy policy;
    policy.idleTimeout = 20.0;
    policy.frameTimeout = 10.0;
    policy.messagesPerSecond = 2000;
    policy.messageBurst = 2000;
    // Two writes' worth of fixes (the kernel doubles the figure): a client
    // that falls behind finds a few fresh fixes to read, not hundreds of
    // stale ones, while the newest wait here in each session's short run.
    policy.sendBuffer = 8192;
    return policy;
}
}  // namespace

TPRegistrationService::TPRegistrationService(std::string serviceName, std::shared_ptr<TPDispatchQueue> queue)
    : serviceName_(std::move(serviceName)),
      queue_(std::move(queue)),
      alive_(std::make_shared<bool>(true)),
      intake_(TPDaemonIntake::create(queue_)) {}

TPRegistrationService::~TPRegistrationService() { stop(); }

bool TPRegistrationService::start(std::string* errorOut) {
    TPErrorRef error;
    listener_ = TPIPCListener::create(
        serviceName_, kPrivileged, queue_, [this](const TPIPCConnectionRef& peer) { accept(peer); }, &error,
        peerPolicy());
    if (!listener_) {
        *errorOut = error ? error->description() : "unknown error";
        return false;
    }
    if (!TPNotifyPost(serviceName_, kPrivileged)) {
        *errorOut = std::string("cannot post the start notification: ") + std::strerror(errno);
        listener_->cancel();
        listener_.reset();
        return false;
    }
    TP_LOG_STATUS(kTPLogCategoryGeneric, "Serving %s at %s\n", serviceName_.c_str(), listener_->path().c_str());
    return true;
}

void TPRegistrationService::stop() {
    if (listener_) listener_->cancel();
    listener_.reset();
    queue_->sync([this] {
        *alive_ = false;
        sessions_.clear();
    });
}

void TPRegistrationService::accept(const TPIPCConnectionRef& peer) {
    if (!*alive_) {
        peer->cancel();
        return;
    }
    uint64_t id = nextId_++;
    auto alive = alive_;
    auto queue = queue_;
    auto onInvalid = [this, alive, queue](uint64_t id) {
        // Not from inside the session's own handler: the removal runs next.
        queue->async([this, alive, id] {
            if (!*alive) return;
            sessions_.erase(id);
            if (observer_.onClosed) observer_.onClosed(id);
        });
    };
    sessions_[id] = std::make_unique<TPDaemonSession>(id, peer, queue_, std::move(onInvalid));
    sessions_[id]->setIntake(intake_);
    if (observer_.onMessage) sessions_[id]->setMessageObserver(observer_.onMessage);
}

TPDaemonSession* TPRegistrationService::session(uint64_t id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

size_t TPRegistrationService::send(uint64_t id, const std::string& name, const TPNameValuePair& payload,
                                   const std::function<bool(const TPDaemonSession&)>& filter) {
    size_t sent = 0;
    if (id != 0) {
        TPDaemonSession* one = session(id);
        return one && one->send(name, payload) ? 1 : 0;
    }
    for (auto& [sessionId, session] : sessions_) {
        if (!session->isRegistered() || (filter && !filter(*session))) continue;
        if (session->send(name, payload)) ++sent;
    }
    return sent;
}
