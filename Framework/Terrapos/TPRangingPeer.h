// Peer ranging values: _TPRangingPeer names a device by its 48-bit MAC
// address (and optionally the identifier of its secure ranging key);
// _TPRangingPeerDistance is one measurement of a peer. Both are immutable
// and keyed-archive only; their coding keys are part of the protocol with the
// daemon.
//
// Parameter checks raise TPInternalInconsistencyException with "Invalid
// parameter not satisfying: <condition>". Archives are outside input, so their
// decoders report the same conditions as decode failures instead of raising.
//
// Thread rule: immutable; any thread.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <memory>
#include <string>

#include "System/Archive/TPKeyedArchive.h"
#include "System/Value/TPValue.h"

class _TPRangingPeer;
class _TPRangingPeerDistance;
using _TPRangingPeerRef = std::shared_ptr<_TPRangingPeer>;
using _TPRangingPeerDistanceRef = std::shared_ptr<_TPRangingPeerDistance>;

// The result of a text address that does not convert.
inline constexpr uint64_t kTPRangingPeerInvalidMacAddress = ~0ull;

class _TPRangingPeerInternal {
public:
    uint64_t _macAddress = 0;         // bits 48..63 zero
    TPDataRef _secureRangingKeyID;    // or none
};

class TP_EXPORT _TPRangingPeer final : public TPObject, public TPCoding {
public:
    // Not supported: none.
    static _TPRangingPeerRef init() { return nullptr; }
    // Raises unless (macAddress & 0xFFFF000000000000) == 0.
    static _TPRangingPeerRef initWithMacAddressAsUInt(uint64_t macAddress, const TPDataRef& secureRangingKeyID);
    // Raises for a missing text or a length outside 11..17; none when the
    // text does not convert.
    static _TPRangingPeerRef initWithMacAddressAsString(const TPStringRef& macAddress,
                                                        const TPDataRef& secureRangingKeyID);
    // The first six bytes are the octets. Raises for missing data; none for
    // data shorter than six bytes.
    static _TPRangingPeerRef initWithMacAddressAsData(const TPDataRef& macAddress,
                                                      const TPDataRef& secureRangingKeyID);

    // Colon-separated hexadecimal groups, last to first; the all-ones value
    // when the text does not convert. Raises for a missing text or a length
    // outside 11..17 characters.
    static uint64_t uintMacAddressFromString(const TPStringRef& macAddress);
    // "%02X:%02X:%02X:%02X:%02X:%02X"; raises when bits 48..63 are set.
    static std::string hexStringMacAddressFromUInt(uint64_t macAddress);

    static bool supportsSecureCoding() { return true; }
    // Null (a failed decode) when the archive breaks a parameter check.
    static _TPRangingPeerRef initWithCoder(TPKeyedUnarchiver& coder);
    static _TPRangingPeerRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    uint64_t macAddress() const { return internal_._macAddress; }
    TPDataRef secureRangingKeyID() const { return internal_._secureRangingKeyID; }
    std::string getMacAddressAsString() const { return hexStringMacAddressFromUInt(internal_._macAddress); }

    bool isEqualToPeer(const _TPRangingPeer& peer) const;

    std::string className() const override { return "_TPRangingPeer"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;
    TPObjectRef copy() const override;

    std::string archiveClassName() const override { return "_TPRangingPeer"; }
    void encodeWithCoder(TPKeyedArchiver& coder) const override;

    struct Token {};
    _TPRangingPeer(Token, _TPRangingPeerInternal internal) : internal_(std::move(internal)) {}

private:
    const _TPRangingPeerInternal internal_;
};

class _TPRangingPeerDistanceInternal {
public:
    _TPRangingPeerRef _peer;
    TPDateRef _date;
    TPNumberRef _distanceMeters;
    TPNumberRef _accuracyMeters;
    bool _initiator = false;
    bool _shouldUnlock = false;
};

class TP_EXPORT _TPRangingPeerDistance final : public TPObject, public TPCoding {
public:
    static _TPRangingPeerDistanceRef init() { return nullptr; }
    // Raises, in this order, for a missing "peer", "date", "distance" or
    // "accuracy". The form with `timestamp:` in place of `date:` is this same
    // call (the timestamp is a date).
    static _TPRangingPeerDistanceRef initWithPeer(const _TPRangingPeerRef& peer, const TPDateRef& date,
                                                  const TPNumberRef& distanceMeters,
                                                  const TPNumberRef& accuracyMeters, bool initiator,
                                                  bool shouldUnlock);
    static _TPRangingPeerDistanceRef initWithPeer(const _TPRangingPeerRef& peer, const TPDateRef& date,
                                                  const TPNumberRef& distanceMeters,
                                                  const TPNumberRef& accuracyMeters, bool initiator) {
        return initWithPeer(peer, date, distanceMeters, accuracyMeters, initiator, false);
    }

    static bool supportsSecureCoding() { return true; }
    static _TPRangingPeerDistanceRef initWithCoder(TPKeyedUnarchiver& coder);
    static _TPRangingPeerDistanceRef unarchive(const uint8_t* bytes, size_t length,
                                               std::string* errorOut = nullptr);

    _TPRangingPeerRef peer() const { return internal_._peer; }
    TPDateRef date() const { return internal_._date; }
    TPDateRef timestamp() const { return internal_._date; }
    TPNumberRef distanceMeters() const { return internal_._distanceMeters; }
    TPNumberRef accuracyMeters() const { return internal_._accuracyMeters; }
    bool initiator() const { return internal_._initiator; }
    bool isInitiator() const { return internal_._initiator; }
    bool shouldUnlock() const { return internal_._shouldUnlock; }

    std::string className() const override { return "_TPRangingPeerDistance"; }
    std::string description() const override;
    TPObjectRef copy() const override;

    std::string archiveClassName() const override { return "_TPRangingPeerDistance"; }
    void encodeWithCoder(TPKeyedArchiver& coder) const override;

    struct Token {};
    _TPRangingPeerDistance(Token, _TPRangingPeerDistanceInternal internal) : internal_(std::move(internal)) {}

private:
    const _TPRangingPeerDistanceInternal internal_;
};
