/*
 * Turns address texts into integers and back. The scan walks the text from its last character,
 * placing each digit four bits above the one before, and says which rule a text breaks.
 * TPMacAddressFromText adds the 48-bit check that the scan leaves out.
 */
#include "Shared/Foundation/TPMacAddressText.h"

#include <cstdio>

namespace {
// The length as the object interface counts characters (UTF-16 units), so
// that the length rule sees what callers count.
size_t utf16Length(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx belong to a character already counted, so "\xC3\x87" counts
        // as one.
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += c >= 0xF0 ? 2 : 1;            // four-byte sequences are two units
    }
    return n;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

TPMacAddressTextResult TPMacAddressScanText(std::string_view text, uint64_t& value) {
    const size_t len = utf16Length(text);
    if (len < 11 || len > 17) return TPMacAddressTextResult::BadLength;
    uint64_t result = 0;
    unsigned shift = 0;
    unsigned digits = 0;
    unsigned colons = 0;
    for (size_t i = text.size(); i-- > 0;) {
        const char c = text[i];
        const int digit = hexValue(c);
        if (digit >= 0) {
            // A digit beyond the 64 bits cannot be held: the text is no address.
            if (shift >= 64) {
                // Shifting by 64 or more is undefined, so the digit is only tested. In
                // "0234567:1:1:1:1:1" the leading 0 falls at bit 64 and passes.
                if (digit != 0) return TPMacAddressTextResult::NotGroups;
            } else {
                result += static_cast<uint64_t>(digit) << shift;
            }
            shift += 4;
            ++digits;
        } else if (c == ':') {
            ++colons;
            if (digits == 0) return TPMacAddressTextResult::NotGroups;
            // For "1:2" the 2 fills bits 0 to 3 and this skips 4 to 7, so the 1 lands at bit 8:
            // 0x0102.
            if (digits == 1) shift += 4;  // the missing leading zero
            digits = 0;
        } else {
            return TPMacAddressTextResult::NotGroups;
        }
    }
    if (colons != 5) return TPMacAddressTextResult::NotGroups;
    value = result;
    return TPMacAddressTextResult::Address;
}

bool TPMacAddressFromText(std::string_view text, uint64_t& out) {
    uint64_t value = 0;
    if (TPMacAddressScanText(text, value) != TPMacAddressTextResult::Address || !TPMacAddressFits(value))
        return false;
    // Reached only after both checks, which keeps `out` untouched on failure.
    out = value;
    return true;
}

std::string TPMacAddressToText(uint64_t value) {
    if (!TPMacAddressFits(value)) return {};
    char text[18];
    // Octet 0 is the highest: a shift by 40 takes 0x12 from 0x123456789ABC.
    auto octet = [value](int i) { return static_cast<unsigned>((value >> (40 - 8 * i)) & 0xFF); };
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", octet(0), octet(1), octet(2), octet(3),
                  octet(4), octet(5));
    return text;
}
