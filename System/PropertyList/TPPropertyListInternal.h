// Internal interface between the property-list entry points and the two
// codecs. Not for use outside System/PropertyList.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "System/PropertyList/TPPropertyList.h"

namespace tp_plist {

// Binary format ("bplist00"). With an `owner` that keeps `bytes` alive and
// unchanged, data values of kTPPropertyListViewMinBytes or more are views of
// the input rather than copies.
TPObjectRef readBinary(const uint8_t* bytes, size_t length, const TPPropertyListLimits& limits, std::string* errorOut,
                       std::shared_ptr<const void> owner = nullptr);
bool writeBinary(const TPObjectRef& plist, std::vector<uint8_t>& out, std::string* errorOut);

// XML format, version 1.0.
TPObjectRef readXML(const uint8_t* bytes, size_t length, const TPPropertyListLimits& limits, std::string* errorOut);
bool writeXML(const TPObjectRef& plist, std::vector<uint8_t>& out, std::string* errorOut);

// Deepest nesting the writers produce; the readers' default limit, so that
// whatever we write we can read back.
inline constexpr size_t kWriterMaxDepth = TPPropertyListLimits{}.maxDepth;

}  // namespace tp_plist
