// XML property lists from untrusted bytes: the reader must reject or accept
// without crashing or loading anything, and whatever it accepts must write
// and read back to an equal value. The nesting limit is low enough for
// short inputs to reach it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Fuzz/fuzz_plist_roundtrip_compare.h"
#include "System/PropertyList/TPPropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 6 && std::string_view(reinterpret_cast<const char*>(data), 6) == "bplist") return 0;
    TPPropertyListLimits limits;
    limits.maxDepth = 32;
    std::string error;
    TPObjectRef value = TPPropertyListCreateWithData(data, size, nullptr, &error, limits);
    if (TPPropertyListRefusedEntityLoads() != 0) std::abort();  // nothing is ever fetched
    if (!value) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::vector<uint8_t> bytes;
    // Every value the XML reader produces can be written as XML again.
    if (!TPPropertyListCreateData(value, TPPropertyListFormat::XML, bytes, &error)) std::abort();
    TPObjectRef again = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error, limits);
    if (!again || !TPFuzzSameValue(value, again)) std::abort();
    return 0;
}
