// The system functions that take value objects of the object interface: the
// time zone at a location and beacon advertising. They call the same RPC
// routines as the plain system functions (MiG/TPSystemFunctions.h) and follow
// its conventions.
//
// Thread rule: any thread; each call blocks until the daemon answers.
#pragma once

#include "System/Base/TPExport.h"

#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPRegion.h"
#include "System/Time/TPTimeZone.h"

// The time zone whose name the daemon returns for `location` (its record is
// sent); null for a null location (no call), a failed call or a name this
// system does not know.
TP_EXPORT TPTimeZoneRef TPTimeZoneAtLocation(const TPLocationRef& location);

// Starts advertising `region` with the measured power `power` (its integer
// value), or stops advertising when `power` is null (sent as -1). The region
// travels as its keyed archive. True only when the daemon answers exactly 1;
// false without a call for a null or unarchivable region.
TP_EXPORT bool TPStartStopAdvertisingBeacon(const TPBeaconRegionRef& region, const TPNumberRef& power);
