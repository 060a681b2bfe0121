// Registration of the value types' archive decoders.
//
// Keyed and sequential unarchivers find a class's decoder by name in a
// registry filled at run time. The value types live in a static library, so a
// registration done by a static initialiser would be dropped whenever the
// linker leaves its object file out. Instead the decoders are registered once,
// through std::call_once, by TPEnsureValueTypeArchiveClassesRegistered(),
// which every decode entry of the value types calls first (TPLocation::
// unarchive, ...). Code that decodes value types through the generic
// unarchiver calls it itself before its first decode (the manager does so when
// it is created).
//
// Classes registered (keyed and, where they have one, sequential):
// TPLocation, TPHeading, TPRegion, TPCircularRegion, TPBeaconRegion,
// TPBeacon, _TPRangingPeer (keyed only), _TPRangingPeerDistance (keyed only).
//
// Thread rule: any thread, any number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Value/TPObject.h"

void TPEnsureValueTypeArchiveClassesRegistered();

// Registers every decoder now (also on repeated calls). Prefer the ensure
// function; this one exists for tests that replaced a registration.
void TPRegisterValueTypeArchiveClasses();

// Secure keyed decode of `bytes` whose root must be of `className` (and
// nothing else at the top level); null with `errorOut` set otherwise. The
// decoders are registered first.
TPObjectRef TPValueTypeUnarchive(const std::string& className, const uint8_t* bytes, size_t length,
                                 std::string* errorOut);

// Sequential decode of a root object of `className`; null with `errorOut` set
// when the bytes are not such an archive.
TPObjectRef TPValueTypeUnarchiveSequential(const std::string& className, const uint8_t* bytes, size_t length,
                                           std::string* errorOut);
