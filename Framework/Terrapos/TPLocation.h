// TPLocation: one location fix as a value object. It wraps exactly one
// TPClientLocation record (held by its TPLocationInternal companion) and adds
// descriptions, archiving, distance, snapping, propagation and ISO 6709 text.
//
// Thread rule: a location may be shared between threads once built. The only
// mutations are setHorizontalAccuracy (under the location's own recursive
// lock) and setReferenceFrame (an object field, set before the location is
// shared). Every read of the whole record takes the same lock, so a snapshot
// never sees a half-written accuracy.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "Shared/Foundation/TPMutex.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Archive/TPSequentialArchive.h"
#include "System/Value/TPValue.h"

// A floor of a building. Nothing in the library creates one; it exists so
// that `floor` has a type.
class TP_EXPORT TPFloor final : public TPObject {
public:
    static std::shared_ptr<TPFloor> initWithLevel(int32_t level);
    int32_t level() const { return level_; }
    std::string className() const override { return "TPFloor"; }

    struct Token {};
    TPFloor(Token, int32_t level) : level_(level) {}

private:
    int32_t level_;
};
using TPFloorRef = std::shared_ptr<TPFloor>;

// The private companion: the record, by value.
class TPLocationInternal {
public:
    static std::unique_ptr<TPLocationInternal> initWithClientLocation(const TPClientLocation& location);
    std::unique_ptr<TPLocationInternal> copyWithZone() const;

    TPClientLocation fLocation;
};

class TPLocation;
using TPLocationRef = std::shared_ptr<TPLocation>;

class TP_EXPORT TPLocation : public TPObject, public TPCoding, public TPSequentialCoding {
public:
    // ---- Initialisers (each a step down to the next) ----
    static TPLocationRef init();
    static TPLocationRef initWithLatitude(double latitude, double longitude);
    static TPLocationRef initWithCoordinate(TPLocationCoordinate2D coordinate, double altitude,
                                            double horizontalAccuracy, double verticalAccuracy,
                                            const TPDateRef& timestamp);
    static TPLocationRef initWithCoordinate(TPLocationCoordinate2D coordinate, double altitude,
                                            double horizontalAccuracy, double verticalAccuracy, double course,
                                            double speed, const TPDateRef& timestamp);
    static TPLocationRef _initWithCoordinate(TPLocationCoordinate2D coordinate, double altitude,
                                             double horizontalAccuracy, double verticalAccuracy, double course,
                                             double speed, const TPDateRef& timestamp);
    // The initialiser the manager, the geocoder and the placemark use.
    static TPLocationRef initWithClientLocation(const TPClientLocation& location);

    // ---- Archives ----
    static bool supportsSecureCoding() { return true; }
    // Decoders (the registered ones); null when the archive does not make a
    // location.
    static TPLocationRef initWithCoder(TPKeyedUnarchiver& coder);
    static TPLocationRef initWithSequentialCoder(TPSequentialUnarchiver& coder);
    // Secure keyed decode of a whole archive whose root is a location.
    static TPLocationRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    // ---- Record properties ----
    TPLocationCoordinate2D coordinate() const;
    TPLocationCoordinate2D rawCoordinate() const;
    double altitude() const;
    double horizontalAccuracy() const;
    double verticalAccuracy() const;
    double speed() const;
    double course() const;
    double rawCourse() const;
    uint32_t integrity() const;
    int32_t type() const;
    // A new date on each call.
    TPDateRef timestamp() const;
    TPClientLocation clientLocation() const;
    std::string iso6709Notation() const;

    // ---- Object fields ----
    int32_t referenceFrame() const { return referenceFrame_; }
    void setReferenceFrame(int32_t frame) { referenceFrame_ = frame; }
    TPFloorRef floor() const { return floor_; }
    double trustedTimestamp() const { return trustedTimestamp_; }
    double speedAccuracy() const { return speedAccuracy_; }

    // Overwrites the record's horizontal accuracy in place, under the
    // location's lock. Any thread.
    void setHorizontalAccuracy(double accuracy);

    // ---- Operations ----
    // Metres between the coordinates (high precision); -1.0 for none.
    double distanceFromLocation(const TPLocationRef& other) const;
    double getDistanceFrom(const TPLocationRef& other) const { return distanceFromLocation(other); }
    TPLocationRef snapToResolution(double resolution) const;
    // `interval` seconds after the fix's own timestamp.
    TPLocationRef propagateLocationToTime(double interval) const;
    std::string shortDescription() const;

    // ---- TPObject ----
    std::string className() const override { return "TPLocation"; }
    std::string description() const override;
    TPObjectRef copy() const override;  // record copied; object fields at their initial values

    // ---- TPCoding / TPSequentialCoding ----
    std::string archiveClassName() const override { return "TPLocation"; }
    void encodeWithCoder(TPKeyedArchiver& coder) const override;
    std::string sequentialClassName() const override { return "TPLocation"; }
    void encodeWithSequentialCoder(TPSequentialArchiver& coder) const override;

    struct Token {};
    TPLocation(Token, std::unique_ptr<TPLocationInternal> internal);

private:
    // The whole record, read under the lock.
    TPClientLocation snapshot() const;

    // Constant after construction, except fLocation.horizontalAccuracy, which
    // is guarded by mutex_.
    std::unique_ptr<TPLocationInternal> internal_;
    mutable BasicMutex mutex_;
    // Object fields: set on the creating thread before sharing.
    int32_t referenceFrame_ = 0;
    TPFloorRef floor_;
    double trustedTimestamp_ = 0;
    double speedAccuracy_ = 0;
};

// The timestamp text of TPLocation::description: the C library's date format
// (D_FMT, the short date) and time format (T_FMT, the full time) of the
// current LC_TIME locale, in local time, joined by ", ", followed by the time
// zone name. "<invalid date>" for a time that cannot be shown.
TP_EXPORT std::string TPLocationFormatTimestamp(double absoluteTime);
