// MAC address texts through the ranging peer's text reader and the
// non-throwing reader for outside input, and six raw octets through the data
// initializer. The first input byte picks the path; the rest is the text or
// the octets (whose first eight bytes also go to the formatter as one 64-bit
// value).
//
// The non-throwing reader never raises and accepts exactly the texts the
// peer's reader converts to a value of at most 48 bits, with that value.
//
// The reader raises only for a length outside 11..17 characters, and the
// initializer only where the value it read reaches bit 48. Every other text
// either fails (the all-ones value, no peer) or yields a value that the
// formatter writes as a canonical text which reads back to the same value, and
// a peer with that value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Framework/Terrapos/TPException.h"
#include "Framework/Terrapos/TPRangingPeer.h"
#include "Shared/Foundation/TPMacAddressText.h"

namespace {

// Characters as the object interface counts them (UTF-16 units).
size_t utf16Length(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

bool fitsAddress(uint64_t value) { return (value & 0xFFFF000000000000ull) == 0; }

// The canonical text reads back to the value it was written from.
void roundTrip(uint64_t value) {
    const std::string canonical = _TPRangingPeer::hexStringMacAddressFromUInt(value);
    if (canonical.size() != 17) std::abort();
    if (_TPRangingPeer::uintMacAddressFromString(TPStr(canonical)) != value) std::abort();
    _TPRangingPeerRef peer = _TPRangingPeer::initWithMacAddressAsString(TPStr(canonical), nullptr);
    if (!peer || peer->macAddress() != value || peer->getMacAddressAsString() != canonical) std::abort();
}

void text(const uint8_t* data, size_t size) {
    TPStringRef string = TPStr(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!string) return;  // not UTF-8: no text object to read
    const size_t len = utf16Length(string->str());
    const bool lengthOk = len >= 11 && len <= 17;

    uint64_t parsed = 0;
    const bool accepted = TPMacAddressFromText(string->str(), parsed);

    uint64_t value = 0;
    try {
        value = _TPRangingPeer::uintMacAddressFromString(string);
    } catch (const TPInternalInconsistencyException&) {
        if (lengthOk) std::abort();  // raised for a text of a valid length
        if (accepted) std::abort();  // the reader for outside input took it
        return;
    }
    if (!lengthOk) std::abort();  // a length outside the range must raise
    const bool address = value != kTPRangingPeerInvalidMacAddress && fitsAddress(value);
    if (accepted != address || (accepted && parsed != value)) std::abort();

    _TPRangingPeerRef peer;
    try {
        peer = _TPRangingPeer::initWithMacAddressAsString(string, nullptr);
    } catch (const TPInternalInconsistencyException&) {
        // Only a converted value beyond 48 bits reaches the designated
        // initializer's check.
        if (value == kTPRangingPeerInvalidMacAddress || fitsAddress(value)) std::abort();
        return;
    }
    if (value == kTPRangingPeerInvalidMacAddress) {
        if (peer) std::abort();
        return;
    }
    if (!fitsAddress(value) || !peer || peer->macAddress() != value) std::abort();
    roundTrip(value);
}

// The formatter takes any 64-bit value and raises exactly for one beyond 48 bits.
void format(const uint8_t* data, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size && i < 8; ++i) value = (value << 8) | data[i];
    try {
        std::string text = _TPRangingPeer::hexStringMacAddressFromUInt(value);
        if (!fitsAddress(value)) std::abort();
    } catch (const TPInternalInconsistencyException&) {
        if (fitsAddress(value)) std::abort();
    }
}

void octets(const uint8_t* data, size_t size) {
    format(data, size);
    TPDataRef bytes = TPData::create(data, size);
    _TPRangingPeerRef peer = _TPRangingPeer::initWithMacAddressAsData(bytes, nullptr);
    if (size < 6) {
        if (peer) std::abort();
        return;
    }
    uint64_t expected = 0;
    for (size_t i = 0; i < 6; ++i) expected = (expected << 8) | data[i];
    if (!peer || peer->macAddress() != expected) std::abort();
    roundTrip(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        octets(data + 1, size - 1);
    else
        text(data + 1, size - 1);
    return 0;
}
