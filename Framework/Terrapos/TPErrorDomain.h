// The error domains of the object interface. Errors the library raises itself
// carry kTPErrorDomain (or kTPErrorDomainPrivate for the private codes);
// codes that come from the daemon pass through under kTPErrorDomain unchanged.
//
// Codes raised by the library itself:
//   kTPErrorDomain 0, 5, 7, 11, 17 (location manager), 2, 8, 10 (geocoder);
//   kTPErrorDomainPrivate 4 (peer ranging time-out).
#pragma once

#include "System/Base/TPExport.h"

#include <string>

TP_EXPORT extern const std::string kTPErrorDomain;         // "kTPErrorDomain"
TP_EXPORT extern const std::string kTPErrorDomainPrivate;  // "kTPErrorDomainPrivate"
