// The daemon's simulated peer-ranging responder. There is no radio: the
// peers and their distances are configured through the control service
// ("ConfigurePeer"), and a ranging request is answered from that table.
//
// A request ("kTPConnectionMessagePeerRanging" with subscribe true) carries a
// secure keyed archive of an array of _TPRangingPeer under
// "kTPConnectionMessageRangingPeersKey". Peers are matched by MAC address.
// The answer is at most two messages:
//   - "kTPConnectionMessagePeerRanging" with "kTPConnectionMessageRangingPeersKey":
//     a keyed archive of an array of _TPRangingPeerDistance (the requested
//     peer, now, the configured distance and accuracy, the request's
//     initiator flag), for the configured peers without an error;
//   - "kTPConnectionMessagePeerRangingError" with
//     "kTPConnectionMessageRangingPeersKey" (array of _TPRangingPeer) and
//     "kTPConnectionMessageErrorsKey" (array of error objects, same order,
//     domain "kTPErrorDomain"): kErrorUnknownPeer for a peer that is not
//     configured, the configured code for a peer configured to fail.
// A request whose peers archive is missing or does not decode gets one error
// message with empty arrays, so the requester's pending request ends. A
// request with subscribe false (a stop) gets no answer. This class answers
// one request once; TPRegionServices repeats continuous ranging.
//
// Thread rule: not thread-safe; the daemon uses it on its queue only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Daemon/terraposd/TPRegionEngine.h"  // TPDaemonOutboundMessage
#include "Shared/Foundation/TPNameValuePair.h"

class TPRangingResponder {
public:
    // The daemon's error code for a peer that does not answer.
    static constexpr int kErrorUnknownPeer = 16;
    static constexpr size_t kMaxPeers = 1024;
    static constexpr double kDefaultAccuracy = 0.5;  // metres

    struct Peer {
        double distance = 0;                // metres
        double accuracy = kDefaultAccuracy;  // metres
        int error = 0;                      // nonzero: ranging this peer fails with it
    };

    // Adds or replaces a peer. False with `errorOut` for an address above 48 bits,
    // a distance or accuracy that is negative or not finite, or a full table.
    bool configurePeer(uint64_t macAddress, const Peer& peer, std::string* errorOut);
    // False when the peer was not configured.
    bool removePeer(uint64_t macAddress);
    const std::map<uint64_t, Peer>& peers() const { return peers_; }

    std::vector<TPDaemonOutboundMessage> handleRequest(uint64_t session, const TPNameValuePair& payload) const;

private:
    std::map<uint64_t, Peer> peers_;
};
