// TPHeading: one compass reading as an immutable value object, wrapping one
// TPClientHeading record held by its TPHeadingInternal companion.
//
// Thread rule: immutable; any thread.
#pragma once

#include "System/Base/TPExport.h"

#include <memory>
#include <string>

#include "Protocol/TPClientTypes.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Archive/TPSequentialArchive.h"
#include "System/Value/TPValue.h"

// The record is held by value, so a companion does not depend on the lifetime of the record it was
// built from.
class TPHeadingInternal {
public:
    static std::unique_ptr<TPHeadingInternal> initWithClientHeading(const TPClientHeading& heading);
    std::unique_ptr<TPHeadingInternal> copyWithZone() const;

    TPClientHeading fHeading;
};

class TPHeading;
using TPHeadingRef = std::shared_ptr<TPHeading>;

// The getters dereference internal_ unchecked, so every construction must supply a companion. They
// need no lock because no method here changes the record once it is built.
class TP_EXPORT TPHeading : public TPObject, public TPCoding, public TPSequentialCoding {
public:
    static TPHeadingRef initWithClientHeading(const TPClientHeading& heading);

    static bool supportsSecureCoding() { return true; }
    // A number missing from the archive reads as 0 and the heading is still made; a value of the
    // wrong type gives null.
    static TPHeadingRef initWithCoder(TPKeyedUnarchiver& coder);
    static TPHeadingRef initWithSequentialCoder(TPSequentialUnarchiver& coder);
    static TPHeadingRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    // The stored doubles come back as they are, with no range check or wrapping, so callers must
    // expect NaN and negative values.
    double magneticHeading() const { return internal_->fHeading.magneticHeading; }
    double trueHeading() const { return internal_->fHeading.trueHeading; }
    double headingAccuracy() const { return internal_->fHeading.accuracy; }
    double x() const { return internal_->fHeading.x; }
    double y() const { return internal_->fHeading.y; }
    double z() const { return internal_->fHeading.z; }
    // A new date on each call.
    TPDateRef timestamp() const { return TPDate::create(internal_->fHeading.timestamp); }
    // The whole record (for the manager and tests).
    TPClientHeading clientHeading() const { return internal_->fHeading; }

    // Leads with the true heading and a "t", or with the magnetic heading and an "m" when the true
    // one is negative: true -1 with magnetic 123.456 starts "123.46m".
    std::string shortDescription() const;

    std::string className() const override { return "TPHeading"; }
    std::string description() const override;
    TPObjectRef copy() const override;

    std::string archiveClassName() const override { return "TPHeading"; }
    void encodeWithCoder(TPKeyedArchiver& coder) const override;
    std::string sequentialClassName() const override { return "TPHeading"; }
    void encodeWithSequentialCoder(TPSequentialArchiver& coder) const override;

    // The constructor is public so that std::make_shared can reach it; the Token argument makes a
    // direct call stand out from the factories.
    struct Token {};
    TPHeading(Token, std::unique_ptr<TPHeadingInternal> internal) : internal_(std::move(internal)) {}

private:
    std::unique_ptr<TPHeadingInternal> internal_;  // constant after construction
};
