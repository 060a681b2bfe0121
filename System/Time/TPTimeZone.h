// A time zone known to this system by its zoneinfo name ("Europe/Paris").
//
// A name is known when it is a relative path without "." or ".." parts whose
// file under the zoneinfo directory ($TZDIR, else /usr/share/zoneinfo) is a
// regular file starting with the "TZif" magic. Nothing else of the zone is
// read: callers that need offsets use the C library with the name.
//
// Thread rule: immutable; any thread.
#pragma once

#include "System/Base/TPExport.h"

#include <memory>
#include <string>
#include <string_view>

#include "System/Value/TPObject.h"

class TPTimeZone;
using TPTimeZoneRef = std::shared_ptr<TPTimeZone>;

class TP_EXPORT TPTimeZone final : public TPObject {
public:
    // Null when `name` is not a zone known to this system.
    static TPTimeZoneRef timeZoneWithName(std::string_view name);
    // Whether `name` has the form of a zone name (no file system access).
    static bool isWellFormedName(std::string_view name);

    const std::string& name() const { return name_; }

    std::string className() const override { return "TPTimeZone"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override { return name_; }

    struct Token {};
    TPTimeZone(Token, std::string name) : name_(std::move(name)) {}

private:
    std::string name_;  // constant after construction
};
