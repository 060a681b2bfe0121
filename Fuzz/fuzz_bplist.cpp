// Binary property lists from untrusted bytes: the reader must reject or
// accept without crashing, and whatever it accepts must write and read back
// to an equal value. Tighter limits may only refuse: a list read under them
// is the same value, and one refused without them is refused with them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Fuzz/fuzz_plist_roundtrip_compare.h"
#include "System/PropertyList/TPPropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6 || std::memcmp(data, "bplist", 6) != 0) return 0;
    TPPropertyListLimits limits;
    limits.maxDepth = 64;
    std::string error;
    TPPropertyListFormat format;
    TPObjectRef value = TPPropertyListCreateWithData(data, size, &format, &error, limits);

    TPPropertyListLimits tight = limits;
    tight.maxObjects = 4;
    tight.maxDepth = 2;
    std::string tightError;
    TPObjectRef limited = TPPropertyListCreateWithData(data, size, nullptr, &tightError, tight);
    if (limited ? !value || !TPFuzzSameValue(value, limited) : tightError.empty()) std::abort();
    tight.maxInputBytes = size - 1;
    if (TPPropertyListCreateWithData(data, size, nullptr, &tightError, tight)) std::abort();
    if (TPPropertyListCreateWithData(nullptr, size, nullptr, nullptr)) std::abort();  // no bytes, no list

    if (!value) {
        if (error.empty()) std::abort();  // a failure always says why
        return 0;
    }
    std::vector<uint8_t> bytes;
    if (!TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, &error)) std::abort();
    TPObjectRef again = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error, limits);
    if (!again || !TPFuzzSameValue(value, again)) std::abort();
    return 0;
}
