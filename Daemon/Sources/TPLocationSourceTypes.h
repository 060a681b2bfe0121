// The values terraposd puts in a location record's `type` field, so that a
// client can tell real fixes from made-up ones. They are the daemon's own
// convention (the record carries them unchanged); 0 is the invalid-record
// template's value and never marks a delivered fix.
#pragma once

#include <cstdint>

enum : int32_t {
    kTPLocationSourceTypeGNSS = 1,        // a receiver read through gpsd
    kTPLocationSourceTypeFixed = 2,       // a configured fixed position
    kTPLocationSourceTypeReplay = 3,      // replay of a recorded GPX track or NMEA 0183 log
    kTPLocationSourceTypeSimulation = 4,  // the simulation service's locations
};

// "gnss", "fixed", "replay", "simulation", or "unknown".
const char* TPLocationSourceTypeName(int32_t type);
