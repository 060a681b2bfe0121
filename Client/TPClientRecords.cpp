/*
 * Moves location records between TPClientLocation and a name-value payload, and defines the
 * invalid template that a failed decode leaves behind. The struct's own bytes are the wire format,
 * so both codec directions copy whole records without any conversion of single fields. Decoding
 * picks the last of N records, while encoding writes exactly one. The remaining functions turn
 * result codes into names and compare a record's raw fields with the template's values.
 */
#include "Client/TPClientRecords.h"

#include <cstring>
#include <limits>

#include "Shared/Foundation/TPNameValuePair.h"

const double kTPClientDistanceFilterNone = -1.0;
const double kTPClientHeadingFilterNone = -1.0;
const double kTPClientMaximumRegionMonitoringDistance = 2128000.0;
const char* const kTPClientEventKey = "kTPClientEventKey";

// The initialisers are positional and the names beside them are only comments, so the list must
// follow the field order of the struct, or values land in the wrong fields.
const TPClientLocation kTPClientLocationInvalid = {
    /* suitability */ 65535,
    /* coordinate */ {0.0, 0.0},
    /* horizontalAccuracy */ -1.0,
    /* altitude */ 0.0,
    /* verticalAccuracy */ -1.0,
    /* speed */ -1.0,
    /* speedAccuracy */ -1.0,
    /* course */ -1.0,
    /* courseAccuracy */ -1.0,
    /* timestamp */ -1.0,
    /* confidence */ 0,
    /* lifespan */ -1.0,
    /* type */ 0,
    /* rawCoordinate */ {0.0, 0.0},
    /* rawCourse */ -1.0,
    /* floor */ 2147483647,
    /* integrity */ 0,
    /* referenceFrame */ 0,
    /* rawReferenceFrame */ 0,
};

// The records travel as their in-memory bytes; the protocol is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "location records are sent as little-endian bytes");

bool TPClientDecodeLocationPayload(TPClientLocation* record, const TPNameValuePair& payload) {
    if (!record) return false;
    std::memcpy(record, &kTPClientLocationInvalid, sizeof *record);
    const uint8_t* bytes = nullptr;
    unsigned int length = 0;
    if (!payload.get(kTPClientLocationPayloadLocationsKey, bytes, length, -1)) return false;
    int count = 0;
    if (!payload.get(kTPClientLocationPayloadCountKey, count, -1)) return false;
    // Must precede the casts below: a count of -1 would become a huge unsigned value, and a count
    // of 0 would make the record offset wrap.
    if (count < 1) return false;
    // count is at most INT_MAX, so the product fits in 64 bits.
    uint64_t needed = static_cast<uint64_t>(count) * sizeof(TPClientLocation);
    if (static_cast<uint64_t>(length) < needed) return false;
    // The last counted record is the newest. With three records and a count of 2, 280 bytes are
    // needed and the copy starts at byte 140; data after the counted records is ignored.
    std::memcpy(record, bytes + (static_cast<size_t>(count) - 1) * sizeof(TPClientLocation), sizeof *record);
    return true;
}

bool TPClientEncodeLocationPayload(const TPClientLocation* record, TPNameValuePair& payload) {
    if (!record) return false;
    TPDataRef data = TPData::create(record, sizeof *record);
    if (!data) return false;
    if (!payload.set(kTPClientLocationPayloadLocationsKey, TPObjectRef(data))) return false;
    return payload.set(kTPClientLocationPayloadCountKey, 1);
}

const char* TPClientRegistrationResultToString(int32_t result) {
    // The cast turns -1 into 4294967295, which matches no case and so yields UNKNOWN.
    switch (static_cast<uint32_t>(result)) {
        case kTPClientRegistrationResultAllowedAlways: return "kTPClientRegistrationResultAllowedAlways";
        case kTPClientRegistrationResultFailedUserDenied: return "kTPClientRegistrationResultFailedUserDenied";
        case kTPClientRegistrationResultFailedBlacklisted: return "kTPClientRegistrationResultFailedBlacklisted";
        case kTPClientRegistrationResultFailedUnavailable: return "kTPClientRegistrationResultFailedUnavailable";
        case kTPClientRegistrationResultRequiresAgent: return "kTPClientRegistrationResultRequiresAgent";
        case kTPClientRegistrationResultMissing: return "kTPClientRegistrationResultMissing";
        default: return "UNKNOWN";
    }
}

const char* TPClientAuthorizationStatusToString(int32_t status) {
    switch (static_cast<uint32_t>(status)) {
        case kTPClientAuthorizationStatusNotDetermined: return "kTPClientAuthorizationStatusNotDetermined";
        case kTPClientAuthorizationStatusRestricted: return "kTPClientAuthorizationStatusRestricted";
        case kTPClientAuthorizationStatusDenied: return "kTPClientAuthorizationStatusDenied";
        case kTPClientAuthorizationStatusAuthorized: return "kTPClientAuthorizationStatusAuthorized";
        default: return "UNKNOWN";
    }
}

// One differing field is enough: a zero raw coordinate with a raw course of 90 gives true. A raw
// coordinate of exactly 0, 0 with course -1 cannot be told from unset.
bool TPClientLocationHasRawFields(const TPClientLocation& record) {
    return !(record.rawCoordinate.latitude == 0.0 && record.rawCoordinate.longitude == 0.0 &&
             record.rawCourse == -1.0);
}
