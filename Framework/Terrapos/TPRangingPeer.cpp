/*
 * Implements two archivable value types: a ranging peer, which is a 48-bit MAC address with an
 * optional key ID, and a distance measurement made to such a peer. Peers given as text or raw
 * bytes are turned into an integer, and construction, copying and decoding all end in the integer
 * initialiser with its range check. Measurements likewise pass through one initialiser that
 * demands a peer, a date, a distance and an accuracy. Bad arguments from a caller raise, whereas
 * bad archive contents are recorded on the coder and give null, so the decoders test the values
 * before they call an initialiser.
 */
#include "Framework/Terrapos/TPRangingPeer.h"

#include <netinet/ether.h>

#include "Framework/Terrapos/TPException.h"
#include "Framework/Terrapos/TPValueFormat.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "Shared/Foundation/TPMacAddressText.h"

// Encoding and decoding share these strings. Changing one makes that field unreadable in archives
// already written.
#define kTPCodingKeyRangingPeerMacAddress "kTPCodingKeyRangingPeerMacAddress"
#define kTPCodingKeyRangingPeerSecureRangingKeyID "kTPCodingKeyRangingPeerSecureRangingKeyID"
#define kTPCodingKeyRangingPeerDistancePeer "kTPCodingKeyRangingPeerDistancePeer"
#define kTPCodingKeyRangingPeerDistanceTimestamp "kTPCodingKeyRangingPeerDistanceTimestamp"
#define kTPCodingKeyRangingPeerDistanceDistance "kTPCodingKeyRangingPeerDistanceDistance"
#define kTPCodingKeyRangingPeerDistanceAccuracy "kTPCodingKeyRangingPeerDistanceAccuracy"
#define kTPCodingKeyRangingPeerDistanceInitiator "kTPCodingKeyRangingPeerDistanceInitiator"
#define kTPCodingKeyRangingPeerDistanceUnlock "kTPCodingKeyRangingPeerDistanceUnlock"

// The condition texts of the parameter checks.
static constexpr const char* kMacAddressUpperBitsClear = "(macAddress & 0xFFFF000000000000) == 0";
// Six groups with five separators take 11 characters when each group has one digit and 17 when
// each has two.
static constexpr const char* kMacAddressLength = "(len >= 11) && (len <= 17)";

// ---- _TPRangingPeer -----------------------------------------------------------------

_TPRangingPeerRef _TPRangingPeer::initWithMacAddressAsUInt(uint64_t macAddress, const TPDataRef& secureRangingKeyID) {
    // Only the low 48 bits may be set: 0x0000FFFFFFFFFFFF is accepted and 0x0001000000000000
    // raises. Every peer made in this file passes here, which the signed cast in the encoder
    // relies on.
    if (!TPMacAddressFits(macAddress)) TPRaiseInvalidParameter(kMacAddressUpperBitsClear);
    // Data is immutable: holding it is holding a copy.
    return std::make_shared<_TPRangingPeer>(Token{}, _TPRangingPeerInternal{macAddress, secureRangingKeyID});
}

_TPRangingPeerRef _TPRangingPeer::initWithMacAddressAsString(const TPStringRef& macAddress,
                                                             const TPDataRef& secureRangingKeyID) {
    if (!macAddress) TPRaiseInvalidParameter("macAddress");
    uint64_t value = uintMacAddressFromString(macAddress);
    // Text of a permitted length that does not split into address groups arrives here as the
    // invalid marker and gives null. A null string or a bad length has already raised by now.
    if (value == kTPRangingPeerInvalidMacAddress) return nullptr;
    return initWithMacAddressAsUInt(value, secureRangingKeyID);
}

_TPRangingPeerRef _TPRangingPeer::initWithMacAddressAsData(const TPDataRef& macAddress,
                                                           const TPDataRef& secureRangingKeyID) {
    if (!macAddress) TPRaiseInvalidParameter("macAddress");
    // Fewer than six bytes give null instead of raising; of longer data only the first six bytes
    // are read.
    if (macAddress->length() < 6) return nullptr;  // not an address
    ether_addr octets;
    for (int i = 0; i < 6; ++i) octets.ether_addr_octet[i] = macAddress->bytes()[i];
    char text[32];
    // ether_ntoa_r writes into the caller's buffer, unlike ether_ntoa with its shared static one.
    // It drops leading zeros, so the bytes 00 1a 02 03 04 05 become "0:1a:2:3:4:5", 12 characters;
    // its output stays between 11 and 17 characters and so meets the length rule of the text
    // parser.
    if (!ether_ntoa_r(&octets, text)) return nullptr;
    return initWithMacAddressAsString(TPStr(text), secureRangingKeyID);
}

uint64_t _TPRangingPeer::uintMacAddressFromString(const TPStringRef& macAddress) {
    if (!macAddress) TPRaiseInvalidParameter("macAddress");
    uint64_t value = 0;
    switch (TPMacAddressScanText(macAddress->str(), value)) {
        case TPMacAddressTextResult::Address: return value;
        // There is no break because the raise is relied on to leave the function.
        case TPMacAddressTextResult::BadLength: TPRaiseInvalidParameter(kMacAddressLength);
        case TPMacAddressTextResult::NotGroups: break;
    }
    return kTPRangingPeerInvalidMacAddress;
}

std::string _TPRangingPeer::hexStringMacAddressFromUInt(uint64_t macAddress) {
    if (!TPMacAddressFits(macAddress)) TPRaiseInvalidParameter(kMacAddressUpperBitsClear);
    return TPMacAddressToText(macAddress);
}

bool _TPRangingPeer::isEqualToPeer(const _TPRangingPeer& peer) const {
    if (this == &peer) return true;
    if (internal_._macAddress != peer.internal_._macAddress) return false;
    const TPDataRef& a = internal_._secureRangingKeyID;
    const TPDataRef& b = peer.internal_._secureRangingKeyID;
    // Two peers without a key ID match on the address alone; if just one of them has a key ID they
    // differ. Only when both have one are the bytes compared.
    if (!a || !b) return !a && !b;
    return a->vector() == b->vector();
}

bool _TPRangingPeer::isEqual(const TPObject& other) const {
    if (this == &other) return true;
    // An object of another class makes the cast give null, and the answer is then false.
    const auto* peer = TPCastRaw<_TPRangingPeer>(&other);
    return peer && isEqualToPeer(*peer);
}

size_t _TPRangingPeer::hash() const {
    // The hash uses the same two parts as equality, so it must change along with isEqualToPeer. A
    // missing key ID counts as 0, leaving just the address.
    size_t keyHash = internal_._secureRangingKeyID ? internal_._secureRangingKeyID->hash() : 0;
    return keyHash ^ static_cast<size_t>(internal_._macAddress);
}

std::string _TPRangingPeer::description() const {
    // Tells whether a key ID is present but does not print its bytes.
    return "Peer:" + getMacAddressAsString() + " hasKey:" + (internal_._secureRangingKeyID ? "Yes" : "No");
}

TPObjectRef _TPRangingPeer::copy() const {
    return initWithMacAddressAsUInt(internal_._macAddress, internal_._secureRangingKeyID);
}

void _TPRangingPeer::encodeWithCoder(TPKeyedArchiver& coder) const {
    // The cast to a signed number loses nothing, because an address of at most 48 bits is never
    // negative as an int64.
    coder.encodeInt64(static_cast<int64_t>(internal_._macAddress), kTPCodingKeyRangingPeerMacAddress);
    coder.encodeObject(internal_._secureRangingKeyID, kTPCodingKeyRangingPeerSecureRangingKeyID);
}

_TPRangingPeerRef _TPRangingPeer::initWithCoder(TPKeyedUnarchiver& coder) {
    auto macAddress = static_cast<uint64_t>(coder.decodeInt64ForKey(kTPCodingKeyRangingPeerMacAddress));
    TPDataRef keyID = coder.decodeObjectOfClassForKey<TPData>("TPData", kTPCodingKeyRangingPeerSecureRangingKeyID);
    // A null key ID alone is no error, since a peer may lack one; only a failure noted by the
    // coder stops decoding here.
    if (coder.failed()) return nullptr;
    // Tested before the initialiser, which would raise on the same value. An archived -1, for
    // example, becomes 0xFFFFFFFFFFFFFFFF after the cast and is refused as a decoding error.
    if (!TPMacAddressFits(macAddress)) {
        coder.failWithError(TPInvalidParameterDescription(kMacAddressUpperBitsClear));
        return nullptr;
    }
    return initWithMacAddressAsUInt(macAddress, keyID);
}

_TPRangingPeerRef _TPRangingPeer::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    return TPCast<_TPRangingPeer>(TPValueTypeUnarchive("_TPRangingPeer", bytes, length, errorOut));
}

// ---- _TPRangingPeerDistance -------------------------------------------------------------

// The first missing argument's condition text, or null.
static const char* missingDistanceArgument(const _TPRangingPeerRef& peer, const TPDateRef& date,
                                           const TPNumberRef& distance, const TPNumberRef& accuracy) {
    // The order decides which name is reported: with both date and accuracy missing, the answer is
    // "date".
    if (!peer) return "peer";
    if (!date) return "date";
    if (!distance) return "distance";
    if (!accuracy) return "accuracy";
    return nullptr;
}

_TPRangingPeerDistanceRef _TPRangingPeerDistance::initWithPeer(const _TPRangingPeerRef& peer, const TPDateRef& date,
                                                               const TPNumberRef& distanceMeters,
                                                               const TPNumberRef& accuracyMeters, bool initiator,
                                                               bool shouldUnlock) {
    if (const char* missing = missingDistanceArgument(peer, date, distanceMeters, accuracyMeters))
        TPRaiseInvalidParameter(missing);
    // The values are matched to fields by position. Distance and accuracy share a type, as do the
    // two flags, so a swapped pair would compile unnoticed.
    _TPRangingPeerDistanceInternal internal{peer, date, distanceMeters, accuracyMeters, initiator, shouldUnlock};
    return std::make_shared<_TPRangingPeerDistance>(Token{}, std::move(internal));
}

std::string _TPRangingPeerDistance::description() const {
    const auto& d = internal_;
    // The pointers are used without tests because initWithPeer lets no null through. Both numbers
    // are narrowed to float before printing, so 16777217 would show as 16777216.00. "secure" is
    // not stored with the measurement; it reflects whether the peer has a key ID.
    return "Peer: " + d._peer->getMacAddressAsString() + " time:" + d._date->description() +
           TPValueFormat(" distance[m]:%.02f accuracy[m]:%.02f unlock:%s secure:%s initiator:%s",
                         static_cast<double>(static_cast<float>(d._distanceMeters->doubleValue())),
                         static_cast<double>(static_cast<float>(d._accuracyMeters->doubleValue())),
                         d._shouldUnlock ? "Yes" : "No", d._peer->secureRangingKeyID() ? "Yes" : "No",
                         d._initiator ? "Yes" : "No");
}

TPObjectRef _TPRangingPeerDistance::copy() const {
    const auto& d = internal_;
    // The new measurement refers to the same peer, date and numbers as this one; they are not
    // duplicated.
    return initWithPeer(d._peer, d._date, d._distanceMeters, d._accuracyMeters, d._initiator, d._shouldUnlock);
}

void _TPRangingPeerDistance::encodeWithCoder(TPKeyedArchiver& coder) const {
    const auto& d = internal_;
    // The peer is written as a nested object through its own encoder, so its key ID travels with
    // the measurement.
    coder.encodeObject(d._peer, kTPCodingKeyRangingPeerDistancePeer);
    coder.encodeObject(d._date, kTPCodingKeyRangingPeerDistanceTimestamp);
    coder.encodeObject(d._distanceMeters, kTPCodingKeyRangingPeerDistanceDistance);
    coder.encodeObject(d._accuracyMeters, kTPCodingKeyRangingPeerDistanceAccuracy);
    coder.encodeBool(d._initiator, kTPCodingKeyRangingPeerDistanceInitiator);
    coder.encodeBool(d._shouldUnlock, kTPCodingKeyRangingPeerDistanceUnlock);
}

_TPRangingPeerDistanceRef _TPRangingPeerDistance::initWithCoder(TPKeyedUnarchiver& coder) {
    auto peer = coder.decodeObjectOfClassForKey<_TPRangingPeer>("_TPRangingPeer", kTPCodingKeyRangingPeerDistancePeer);
    auto date = coder.decodeObjectOfClassForKey<TPDate>("TPDate", kTPCodingKeyRangingPeerDistanceTimestamp);
    auto distance = coder.decodeObjectOfClassForKey<TPNumber>("TPNumber", kTPCodingKeyRangingPeerDistanceDistance);
    auto accuracy = coder.decodeObjectOfClassForKey<TPNumber>("TPNumber", kTPCodingKeyRangingPeerDistanceAccuracy);
    bool initiator = coder.decodeBoolForKey(kTPCodingKeyRangingPeerDistanceInitiator);
    bool unlock = coder.decodeBoolForKey(kTPCodingKeyRangingPeerDistanceUnlock);
    // One test after all six reads is enough to catch a failure in any of them, including a nested
    // peer that was refused.
    if (coder.failed()) return nullptr;
    // A value that is absent without a coder failure is caught here and becomes a decoding error;
    // passing it on would make initWithPeer raise.
    if (const char* missing = missingDistanceArgument(peer, date, distance, accuracy)) {
        coder.failWithError(TPInvalidParameterDescription(missing));
        return nullptr;
    }
    return initWithPeer(peer, date, distance, accuracy, initiator, unlock);
}

_TPRangingPeerDistanceRef _TPRangingPeerDistance::unarchive(const uint8_t* bytes, size_t length,
                                                            std::string* errorOut) {
    return TPCast<_TPRangingPeerDistance>(TPValueTypeUnarchive("_TPRangingPeerDistance", bytes, length, errorOut));
}
