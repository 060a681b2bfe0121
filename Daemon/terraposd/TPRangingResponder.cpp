/*
 * Answers a ranging request from a table of configured peers and returns the outbound messages to
 * the caller instead of sending them. configurePeer and removePeer edit the table, while
 * handleRequest only reads it, so an edit shows from the next request on. A request's archive is
 * decoded, its peers are split into measured and failed ones, and each group is archived into its
 * own message by the helpers at the top.
 */
#include "Daemon/terraposd/TPRangingResponder.h"

#include <cmath>

#include "Protocol/TPProtocolNames.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/Value/TPError.h"

namespace {
bool archive(const TPObjectRef& root, TPNameValuePair& payload, const char* key) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (!TPKeyedArchiver::archivedData(root, bytes, &why)) {
        TP_LOG_ERROR(kTPLogCategoryGeneric, "Ranging: cannot archive %s: %s\n", key, why.c_str());
        return false;
    }
    return payload.set(key, TPObjectRef(TPData::create(std::move(bytes))));
}

// The arrays are parallel: the error at index i belongs to the peer at index i, so a caller must
// append to both together.
TPDaemonOutboundMessage errorMessage(uint64_t session, const TPArrayRef& peers, const TPArrayRef& errors) {
    TPDaemonOutboundMessage message{session, kTPConnectionMessagePeerRangingError, {}};
    archive(peers, message.payload, kTPConnectionMessageRangingPeersKey);
    archive(errors, message.payload, kTPConnectionMessageErrorsKey);
    return message;
}
}  // namespace

bool TPRangingResponder::configurePeer(uint64_t macAddress, const Peer& peer, std::string* errorOut) {
    // The mask covers the top 16 bits: 0xFFFFFFFFFFFF passes, 0x1000000000000 is refused.
    if (macAddress & 0xFFFF000000000000ull) {
        *errorOut = "the address has more than 48 bits";
        return false;
    }
    // The finite checks are needed beside the sign checks because NaN < 0 is false. Zero is
    // accepted for both values.
    if (!std::isfinite(peer.distance) || peer.distance < 0 || !std::isfinite(peer.accuracy) || peer.accuracy < 0) {
        *errorOut = "distance and accuracy must be finite and not negative";
        return false;
    }
    // A full table still takes an address it already holds, since replacing an entry does not grow
    // it.
    if (peers_.size() >= kMaxPeers && !peers_.count(macAddress)) {
        *errorOut = "too many peers";
        return false;
    }
    peers_[macAddress] = peer;
    return true;
}

bool TPRangingResponder::removePeer(uint64_t macAddress) { return peers_.erase(macAddress) != 0; }

std::vector<TPDaemonOutboundMessage> TPRangingResponder::handleRequest(uint64_t session,
                                                                       const TPNameValuePair& payload) const {
    bool subscribe = false;
    payload.get(kTPConnectionMessageSubscribeKey, subscribe);
    if (!subscribe) return {};
    bool initiator = false;
    payload.get(kTPConnectionMessageRangingPeerInitiatorKey, initiator);

    TPEnsureValueTypeArchiveClassesRegistered();
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    TPArrayRef requested;
    // This text reaches the log when the payload has no peers entry, because the decode that would
    // overwrite it is then not run.
    std::string why = "no peers";
    if (payload.get(kTPConnectionMessageRangingPeersKey, bytes, length))
        requested = TPCast<TPArray>(
            TPKeyedUnarchiver::unarchivedObjectOfClasses({"TPArray", "_TPRangingPeer"}, bytes, length, &why));
    if (!requested) {
        TP_LOG_WARNING(kTPLogCategoryGeneric, "Ranging: session %llu: unreadable peers (%s)\n",
                       static_cast<unsigned long long>(session), why.c_str());
        return {errorMessage(session, TPArray::create(), TPArray::create())};
    }

    auto distances = TPArray::create();
    auto failedPeers = TPArray::create();
    auto errors = TPArray::create();
    // Read once, so all distances in one answer carry the same time.
    TPDateRef now = TPDate::now();
    for (const auto& item : requested->items()) {
        auto peer = TPCast<_TPRangingPeer>(item);
        if (!peer) continue;  // the secure decode admits only peers
        auto it = peers_.find(peer->macAddress());
        // Both kinds of failure become one code, with 0 meaning measured: an absent peer gives 16,
        // one configured with error 42 gives 42.
        int code = it == peers_.end() ? kErrorUnknownPeer : it->second.error;
        if (code != 0) {
            failedPeers->append(peer);
            errors->append(TPError::create(kTPErrorDomain, code));
            continue;
        }
        distances->append(_TPRangingPeerDistance::initWithPeer(peer, now, TPNumber::createDouble(it->second.distance),
                                                               TPNumber::createDouble(it->second.accuracy),
                                                               initiator));
    }
    TP_LOG_INFO(kTPLogCategoryGeneric, "Ranging: session %llu: %zu measured, %zu failed\n",
                static_cast<unsigned long long>(session), distances->count(), failedPeers->count());
    std::vector<TPDaemonOutboundMessage> out;
    if (!distances->empty()) {
        TPDaemonOutboundMessage result{session, kTPConnectionMessagePeerRanging, {}};
        if (archive(distances, result.payload, kTPConnectionMessageRangingPeersKey)) out.push_back(std::move(result));
    }
    // The second condition covers an empty request array: neither list has entries, yet the
    // requester still gets a message. With one measured and one failed peer, the distances come
    // first and the errors second.
    if (!failedPeers->empty() || distances->empty()) out.push_back(errorMessage(session, failedPeers, errors));
    return out;
}
