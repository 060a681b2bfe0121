// Decodes a location payload whose "LocationCount" and "Locations" come from
// the input: the first 8 bytes choose the count (as a 64-bit integer stored
// with the width the next byte picks), the rest is the record data. A failed
// decode must leave the output equal to the invalid-location template; a
// successful one must hold the last of the counted records.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Client/TPClientRecords.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLogSite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        TPLogSetObserver([](int, TPLogLevelWord, const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size < 9) return 0;
    int64_t count;
    std::memcpy(&count, data, sizeof count);
    uint8_t width = data[8] % 4;
    const uint8_t* records = data + 9;
    size_t length = size - 9;

    TPNameValuePair payload;
    switch (width) {
        case 0: payload.set("LocationCount", static_cast<int>(count)); break;
        case 1: payload.set("LocationCount", static_cast<long>(count)); break;
        case 2: payload.set("LocationCount", static_cast<double>(count)); break;
        default: payload.set("LocationCount", static_cast<short>(count)); break;
    }
    if (length > 0 || (count & 1)) payload.set("Locations", TPObjectRef(TPData::create(records, length)));

    TPClientLocation out;
    std::memset(&out, 0x5a, sizeof out);
    bool ok = TPClientDecodeLocationPayload(&out, payload);
    if (!ok) {
        if (std::memcmp(&out, &kTPClientLocationInvalid, sizeof out) != 0) std::abort();
    } else {
        int n = 0;
        if (!payload.get("LocationCount", n) || n < 1) std::abort();
        if (static_cast<uint64_t>(n) * sizeof(TPClientLocation) > length) std::abort();
        if (std::memcmp(&out, records + (static_cast<size_t>(n) - 1) * sizeof out, sizeof out) != 0) std::abort();
    }
    return 0;
}
