// Simulation scenarios: property-list files of locations that the simulation
// service plays back as the device's position.
//
// File format. A property list, XML or binary, whose root is either
//   - an array of location dictionaries, or
//   - a dictionary with the key "Locations" holding that array (other keys
//     are ignored, so a file may carry e.g. a "Name" or "Comment").
// Each location dictionary has these keys; numbers may be integers or reals
// and must be finite:
//   "Latitude"            required, degrees, -90 ... 90
//   "Longitude"           required, degrees, -180 ... 180
//   "HorizontalAccuracy"  metres, > 0; default 5
//   "Altitude"            metres; default 0
//   "VerticalAccuracy"    metres; default -1 (no altitude)
//   "Speed"               m/s; default -1 (unknown)
//   "SpeedAccuracy"       m/s; default -1
//   "Course"              degrees 0 ... 360, or -1; default -1 (unknown)
//   "CourseAccuracy"      degrees; default -1
//   "Timestamp"           absolute time (seconds since 2001-01-01 UTC) or a
//                         date; default 0: stamped when delivered
//   "Lifespan"            seconds; default -1 (not given)
//   "Type"                source type, integer 1 ... 255; default 1
//   "Floor"               integer; default 2147483647 (unknown)
// Unknown keys are ignored. A file holds at most kTPScenarioMaxLocations
// locations and kTPScenarioMaxBytes bytes. An empty list is refused: a
// scenario that moves nowhere is a mistake in the file.
//
// Thread rule: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "System/PropertyList/TPPropertyList.h"

inline constexpr size_t kTPScenarioMaxBytes = 16u << 20;
inline constexpr size_t kTPScenarioMaxLocations = 100000;

// Parses a scenario. False with `errorOut` ("location 3: \"Latitude\" is
// missing", ...) when the bytes are not a valid scenario; `out` is written
// only on success.
bool TPSimulationScenarioParse(const uint8_t* bytes, size_t length, std::vector<TPClientLocation>& out,
                               std::string* errorOut);

// The file as written by TPSimulationScenarioWrite: the dictionary form,
// every key present.
bool TPSimulationScenarioWrite(const std::vector<TPClientLocation>& locations, TPPropertyListFormat format,
                               std::vector<uint8_t>& out, std::string* errorOut);

// Reads and parses the scenario at the absolute `path` on behalf of a caller
// with `uid`/`gid`: the file is opened with the caller's own rights
// (TPOpenAsUser.h), so the kernel judges every directory on the way and the
// file as for the caller, and it must be a regular file. A caller cannot make
// the service read a file it could not read. False with `errorOut` otherwise.
bool TPSimulationScenarioReadFile(const std::string& path, uid_t uid, gid_t gid,
                                  std::vector<TPClientLocation>& out, std::string* errorOut);
