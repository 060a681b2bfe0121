/*
 * Builds, compares, prints and copies the value objects that a map request carries. Factories hand
 * out shared pointers, and a traits object holds its location and region through such pointers, so
 * copying it has to clone them too. An unset coordinate is NaN throughout, which the validity
 * check turns down.
 */
#include "Karta/KRTTypes.h"

#include <cstdio>

#include "System/Value/TPValue.h"

bool KRTCoordinateIsValid(KRTCoordinate c) {
    // NaN fails every comparison, so a default-constructed coordinate is invalid.
    return c.latitude >= -90.0 && c.latitude <= 90.0 && c.longitude >= -180.0 && c.longitude <= 180.0;
}

KRTLocationRef KRTLocation::initWithKRTCoordinate(KRTCoordinate coordinate) {
    return std::make_shared<KRTLocation>(coordinate);
}

std::string KRTLocation::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<%+.8f,%+.8f> +/- %.2fm heading %.1f", coordinate_.latitude, coordinate_.longitude,
                  horizontalAccuracy_, heading_);
    return buf;
}

KRTMapRegionRef KRTMapRegion::init() { return std::make_shared<KRTMapRegion>(); }

KRTCoordinate KRTMapRegion::center() const {
    if (!isComplete()) return {};
    double lon;
    if (west_ > east_) {
        // East is unwrapped by 360 before halving: west 170, east -160 gives 170 + (200 - 170) / 2
        // = 185, wrapped below to -175.
        lon = west_ + (east_ + 360 - west_) / 2;
        if (lon > 180) lon -= 360;
    } else {
        lon = (west_ + east_) / 2;
    }
    return {(north_ + south_) / 2, lon};
}

std::string KRTMapRegion::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "KRTMapRegion N %.6f S %.6f W %.6f E %.6f", north_, south_, west_, east_);
    return buf;
}

bool KRTMapRegion::isEqual(const TPObject& other) const {
    auto* o = dynamic_cast<const KRTMapRegion*>(&other);
    // Comparing the flags keeps an edge set to 0 distinct from an unset one.
    return o && o->hasNorth_ == hasNorth_ && o->hasSouth_ == hasSouth_ && o->hasEast_ == hasEast_ &&
           o->hasWest_ == hasWest_ && o->north_ == north_ && o->south_ == south_ && o->east_ == east_ &&
           o->west_ == west_;
}

KRTTimeZoneRef KRTTimeZone::timeZoneWithName(std::string name) {
    if (name.empty()) return nullptr;
    return std::make_shared<KRTTimeZone>(std::move(name));
}

bool KRTTimeZone::isEqual(const TPObject& other) const {
    auto* o = dynamic_cast<const KRTTimeZone*>(&other);
    // hash() also uses only the name, so equal zones hash alike.
    return o && o->name_ == name_;
}

std::shared_ptr<TPObject> KRTMapServiceTraits::copy() const {
    auto t = std::make_shared<KRTMapServiceTraits>();
    t->languages_ = languages_;
    // Cloned, so later setter calls on the original's location don't reach the copy; null stays
    // null.
    if (deviceLocation_) t->deviceLocation_ = std::make_shared<KRTLocation>(*deviceLocation_);
    if (mapRegion_) t->mapRegion_ = std::make_shared<KRTMapRegion>(*mapRegion_);
    return t;
}
