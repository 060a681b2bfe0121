// MAC address texts: colon-separated hexadecimal groups, six of them, read
// last to first (a group of one digit has its leading zero left out), 11 to
// 17 characters long, and the canonical "%02X:..." form written back.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TPMacAddressTextResult {
    Address,    // `value` holds what the groups spell (it may exceed 48 bits)
    BadLength,  // fewer than 11 or more than 17 characters (UTF-16 units)
    NotGroups,  // not six colon-separated hexadecimal groups
};

// Reads `text`; `value` is set only for Address.
TPMacAddressTextResult TPMacAddressScanText(std::string_view text, uint64_t& value);

// The reader for outside input: true with a 48-bit address in `out`; false
// (out untouched) for any text that is not one. Never throws.
bool TPMacAddressFromText(std::string_view text, uint64_t& out);

// Whether bits 48..63 are clear.
inline bool TPMacAddressFits(uint64_t value) { return (value & 0xFFFF000000000000ull) == 0; }

// "12:34:56:78:9A:BC" for a value that fits; empty for one that does not.
std::string TPMacAddressToText(uint64_t value);
