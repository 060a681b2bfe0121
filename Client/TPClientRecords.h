// The location payload codec and the enumeration names of the C client.
//
// A location payload is a name-value store with "Locations" (data: N packed
// 140-byte TPClientLocation records, oldest first) and "LocationCount" (int N).
//
// Thread rule: every function here may be called from any thread; a payload
// store is used by one thread at a time.
#pragma once

#include <cstdint>

#include <terrapos/terrapos.h>

#include "Protocol/TPClientTypes.h"
#include "Protocol/TPProtocolNames.h"  // the payload keys

class TPNameValuePair;


// The invalid-location template: every field at its "not given" value. Getters
// copy it into their output before decoding, so that fields the daemon does
// not supply read as these values.
extern const TPClientLocation kTPClientLocationInvalid;

// Decodes the newest record of a location payload into `record`. `record`
// starts as the invalid-location template and stays so on failure: missing
// data, unreadable or non-positive count, or data shorter than count records.
// False for a null record.
bool TPClientDecodeLocationPayload(TPClientLocation* record, const TPNameValuePair& payload);

// Stores `record` as a one-record location payload. False for a null record
// or when a value cannot be stored.
bool TPClientEncodeLocationPayload(const TPClientLocation* record, TPNameValuePair& payload);

// TPClientRegistrationResultToString and TPClientAuthorizationStatusToString
// (the enumerator name, or "UNKNOWN" for unnamed values, negative included)
// are declared in <terrapos/terrapos.h>.

// True when the raw (before map matching) fields of `record` carry values.
bool TPClientLocationHasRawFields(const TPClientLocation& record);
