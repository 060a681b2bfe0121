// Private helpers of the value types: printf-style formatting into std::string for descriptions, and archive slot parsing.
#pragma once

#include <string>

std::string TPValueFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "(null)" for none, else the object's description.
#include "System/Value/TPValue.h"
inline std::string TPValueDescribe(const TPObject* object) {
    return object ? object->description() : std::string("(null)");
}

// A sequential archive's UUID slot: none, or a string that must parse as a
// UUID. False for anything else (a present text that is not a UUID is a
// damaged archive, not "no UUID").
bool TPValueTypeParseUUIDObject(const TPObjectRef& object, TPUUIDRef& out);
