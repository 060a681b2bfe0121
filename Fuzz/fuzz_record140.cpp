// Decodes a location payload whose "LocationCount" and "Locations" come from
// the input: the first 8 bytes choose the count (as a 64-bit integer stored
// with the width the next byte's low two bits pick; its higher bits make
// "Locations" a value of another kind now and then), the rest is the record
// data. A failed decode must leave the output equal to the invalid-location
// template; a successful one must hold the last of the counted records, and
// that record must encode and decode to the same bytes. The count also feeds
// the enumeration names, which must always name something.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Client/TPClientRecords.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "Shared/Logging/TPLog.h"
#include "System/Log/TPSystemLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Refused payloads log a line each; keep them off the fuzzer's output.
    static bool quiet = [] {
        TPSystemLogSetCaptureSink([](const TPSystemLogRecord&) {});
        TPLog::instance().setConsoleLevel(-1);
        return true;
    }();
    (void)quiet;
    if (size < 9) return 0;
    int64_t count;
    std::memcpy(&count, data, sizeof count);
    uint8_t width = data[8] % 4;
    uint8_t kind = (data[8] >> 2) % 8;
    const uint8_t* records = data + 9;
    size_t length = size - 9;

    TPNameValuePair payload;
    switch (width) {
        case 0: payload.set("LocationCount", static_cast<int>(count)); break;
        case 1: payload.set("LocationCount", static_cast<long>(count)); break;
        case 2: payload.set("LocationCount", static_cast<double>(count)); break;
        default: payload.set("LocationCount", static_cast<short>(count)); break;
    }
    if (length > 0 || (count & 1)) {
        TPObjectRef locations;
        if (kind == 5)
            locations = TPString::create(std::string(reinterpret_cast<const char*>(records), length));
        else if (kind == 6)
            locations = TPNumber::createInt64(static_cast<int64_t>(length));
        else if (kind == 7)
            locations = TPArray::create({TPData::create(records, length)});
        else
            locations = TPData::create(records, length);
        if (locations) payload.set("Locations", locations);
    }

    const auto named = [](const char* name) { return name && name[0]; };
    if (!named(TPClientRegistrationResultToString(static_cast<int32_t>(count))) ||
        !named(TPClientAuthorizationStatusToString(static_cast<int32_t>(count))))
        std::abort();

    TPNameValuePair untouched;
    if (TPClientDecodeLocationPayload(nullptr, payload) || TPClientEncodeLocationPayload(nullptr, untouched) ||
        untouched.size() != 0)
        std::abort();  // no record, no result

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
        if (kind == 5 || kind == 6) std::abort();  // only data (alone or first of an array) carries records
        (void)TPClientLocationHasRawFields(out);
        TPNameValuePair encoded;
        TPClientLocation back;
        if (!TPClientEncodeLocationPayload(&out, encoded) || !TPClientDecodeLocationPayload(&back, encoded) ||
            std::memcmp(&back, &out, sizeof out) != 0)
            std::abort();
    }
    return 0;
}
