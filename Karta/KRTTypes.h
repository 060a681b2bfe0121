// Value types of the map service: coordinates, locations, map regions, time
// zones and the per-request traits.
//
// Thread rule: objects are used by one thread at a time (the requests copy
// what they need when a ticket is made); immutable ones (KRTTimeZone) from
// any thread.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "System/Value/TPObject.h"

struct KRTCoordinate {
    double latitude = NAN;
    double longitude = NAN;
};

// True for latitudes in [-90, 90] and longitudes in [-180, 180].
bool KRTCoordinateIsValid(KRTCoordinate coordinate);

class KRTLocation;
class KRTMapRegion;
class KRTTimeZone;
class KRTMapServiceTraits;
using KRTLocationRef = std::shared_ptr<KRTLocation>;
using KRTMapRegionRef = std::shared_ptr<KRTMapRegion>;
using KRTTimeZoneRef = std::shared_ptr<KRTTimeZone>;
using KRTMapServiceTraitsRef = std::shared_ptr<KRTMapServiceTraits>;

// A location as the service takes it: a coordinate plus the optional fix
// details (-1 marks an unknown accuracy, speed, course or heading).
class KRTLocation final : public TPObject {
public:
    static KRTLocationRef initWithKRTCoordinate(KRTCoordinate coordinate);

    KRTCoordinate coordinate() const { return coordinate_; }
    double timestamp() const { return timestamp_; }  // absolute time
    int altitude() const { return altitude_; }
    double horizontalAccuracy() const { return horizontalAccuracy_; }
    double verticalAccuracy() const { return verticalAccuracy_; }
    int referenceFrame() const { return referenceFrame_; }
    double speed() const { return speed_; }
    double course() const { return course_; }
    double heading() const { return heading_; }

    void setTimestamp(double v) { timestamp_ = v; }
    void setAltitude(int v) { altitude_ = v; }
    void setHorizontalAccuracy(double v) { horizontalAccuracy_ = v; }
    void setVerticalAccuracy(double v) { verticalAccuracy_ = v; }
    void setReferenceFrame(int v) { referenceFrame_ = v; }
    void setSpeed(double v) { speed_ = v; }
    void setCourse(double v) { course_ = v; }
    void setHeading(double v) { heading_ = v; }

    std::string className() const override { return "KRTLocation"; }
    std::string description() const override;
    std::shared_ptr<TPObject> copy() const override { return std::make_shared<KRTLocation>(*this); }

    explicit KRTLocation(KRTCoordinate c) : coordinate_(c) {}
    KRTLocation(const KRTLocation&) = default;

private:
    KRTCoordinate coordinate_;
    double timestamp_ = 0;
    int altitude_ = 0;
    double horizontalAccuracy_ = -1;
    double verticalAccuracy_ = -1;
    int referenceFrame_ = 0;
    double speed_ = -1;
    double course_ = -1;
    double heading_ = -1;
};

// A latitude/longitude box; each edge is present once set. A box whose west
// edge is east of its east edge crosses the 180th meridian.
class KRTMapRegion final : public TPObject {
public:
    static KRTMapRegionRef init();

    bool hasNorthLat() const { return hasNorth_; }
    bool hasSouthLat() const { return hasSouth_; }
    bool hasEastLng() const { return hasEast_; }
    bool hasWestLng() const { return hasWest_; }
    double northLat() const { return north_; }
    double southLat() const { return south_; }
    double eastLng() const { return east_; }
    double westLng() const { return west_; }
    void setNorthLat(double v) { north_ = v, hasNorth_ = true; }
    void setSouthLat(double v) { south_ = v, hasSouth_ = true; }
    void setEastLng(double v) { east_ = v, hasEast_ = true; }
    void setWestLng(double v) { west_ = v, hasWest_ = true; }

    bool isComplete() const { return hasNorth_ && hasSouth_ && hasEast_ && hasWest_; }
    // The centre of a complete box (across the 180th meridian when west > east).
    KRTCoordinate center() const;

    std::string className() const override { return "KRTMapRegion"; }
    std::string description() const override;
    bool isEqual(const TPObject& other) const override;
    std::shared_ptr<TPObject> copy() const override { return std::make_shared<KRTMapRegion>(*this); }

    KRTMapRegion() = default;
    KRTMapRegion(const KRTMapRegion&) = default;

private:
    double north_ = 0, south_ = 0, east_ = 0, west_ = 0;
    bool hasNorth_ = false, hasSouth_ = false, hasEast_ = false, hasWest_ = false;
};

// A time zone by its IANA name ("Europe/Paris"). Immutable.
class KRTTimeZone final : public TPObject {
public:
    // Null for an empty name.
    static KRTTimeZoneRef timeZoneWithName(std::string name);
    const std::string& name() const { return name_; }

    std::string className() const override { return "KRTTimeZone"; }
    std::string description() const override { return name_; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override { return std::hash<std::string>()(name_); }

    explicit KRTTimeZone(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

// What a request is made with: display languages (the first one the data
// has names in is used for country names; English otherwise), and for
// forward requests a device location and a map region, which rank results by
// distance.
class KRTMapServiceTraits final : public TPObject {
public:
    void clearDeviceDisplayLanguages() { languages_.clear(); }
    void addDeviceDisplayLanguage(const std::string& identifier) { languages_.push_back(identifier); }
    const std::vector<std::string>& deviceDisplayLanguages() const { return languages_; }

    void setDeviceLocation(KRTLocationRef location) { deviceLocation_ = std::move(location); }
    const KRTLocationRef& deviceLocation() const { return deviceLocation_; }
    void setMapRegion(KRTMapRegionRef region) { mapRegion_ = std::move(region); }
    const KRTMapRegionRef& mapRegion() const { return mapRegion_; }

    std::string className() const override { return "KRTMapServiceTraits"; }
    std::shared_ptr<TPObject> copy() const override;

private:
    std::vector<std::string> languages_;
    KRTLocationRef deviceLocation_;
    KRTMapRegionRef mapRegion_;
};
