/*
 * Builds, reads, transforms and archives location fixes, each wrapping one client record. The
 * factories, the decoders and the snap and propagate operations all end in initWithClientLocation,
 * which makes a new object around a copy of the record. Operations, texts and encoders first take
 * a locked snapshot and then work on that copy without holding the lock. Horizontal accuracy is
 * the one record field that changes after construction, so only it and whole-record reads need the
 * mutex. Both archive forms carry the same twelve fields, so a field added to one encoder needs
 * its decoder and the other form changed too.
 */
#include "Framework/Terrapos/TPLocation.h"

#include <langinfo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "Client/TPClientRecords.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPValueFormat.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"

// Keyed-archive keys, in the order they are written.
#define kTPLocationCodingKeyCoordinateLatitude "kTPLocationCodingKeyCoordinateLatitude"
// The quoted text is what ends up in an archive, so changing it cuts the link to archives already
// written. Encoder and decoder share the macro, so a misspelt name fails to compile instead of
// silently missing its field.
#define kTPLocationCodingKeyCoordinateLongitude "kTPLocationCodingKeyCoordinateLongitude"
#define kTPLocationCodingKeyHorizontalAccuracy "kTPLocationCodingKeyHorizontalAccuracy"
#define kTPLocationCodingKeyAltitude "kTPLocationCodingKeyAltitude"
#define kTPLocationCodingKeyVerticalAccuracy "kTPLocationCodingKeyVerticalAccuracy"
#define kTPLocationCodingKeySpeed "kTPLocationCodingKeySpeed"
#define kTPLocationCodingKeyCourse "kTPLocationCodingKeyCourse"
#define kTPLocationCodingKeyTimestamp "kTPLocationCodingKeyTimestamp"
#define kTPLocationCodingKeyType "kTPLocationCodingKeyType"
#define kTPLocationCodingKeyLifespan "kTPLocationCodingKeyLifespan"
#define kTPLocationCodingKeyFloor "kTPLocationCodingKeyFloor"
#define kTPLocationCodingKeyIntegrity "kTPLocationCodingKeyIntegrity"

TPFloorRef TPFloor::initWithLevel(int32_t level) { return std::make_shared<TPFloor>(Token{}, level); }

std::unique_ptr<TPLocationInternal> TPLocationInternal::initWithClientLocation(const TPClientLocation& location) {
    auto internal = std::make_unique<TPLocationInternal>();
    // A raw byte copy keeps each bit pattern, such as -0.0 or a NaN payload. It requires
    // TPClientLocation to stay trivially copyable.
    std::memcpy(&internal->fLocation, &location, sizeof location);
    return internal;
}

// Reads the record without a lock, since the companion has no mutex. TPLocation::copy goes through
// snapshot() instead, so that it cannot race with setHorizontalAccuracy.
std::unique_ptr<TPLocationInternal> TPLocationInternal::copyWithZone() const {
    return initWithClientLocation(fLocation);
}

// Takes ownership of internal, which must not be null: the getters dereference it unchecked.
TPLocation::TPLocation(Token, std::unique_ptr<TPLocationInternal> internal)
    : internal_(std::move(internal)), mutex_("TPLocation", true) {}

// ---- Initialisers ---------------------------------------------------------------

TPLocationRef TPLocation::init() { return initWithLatitude(0.0, 0.0); }

// Sets altitude and horizontal accuracy to 0 and vertical accuracy to -1, and stamps the current
// time; the next step sets course and speed to -1. init() therefore gives a fix at 0,0, which
// counts as a valid coordinate.
TPLocationRef TPLocation::initWithLatitude(double latitude, double longitude) {
    return initWithCoordinate(TPLocationCoordinate2D{latitude, longitude}, 0.0, 0.0, -1.0, TPDate::now());
}

TPLocationRef TPLocation::initWithCoordinate(TPLocationCoordinate2D coordinate, double altitude,
                                             double horizontalAccuracy, double verticalAccuracy,
                                             const TPDateRef& timestamp) {
    return _initWithCoordinate(coordinate, altitude, horizontalAccuracy, verticalAccuracy, -1.0, -1.0, timestamp);
}

// Course comes before speed here. Both are doubles, so swapping them at a call compiles without
// complaint.
TPLocationRef TPLocation::initWithCoordinate(TPLocationCoordinate2D coordinate, double altitude,
                                             double horizontalAccuracy, double verticalAccuracy, double course,
                                             double speed, const TPDateRef& timestamp) {
    return _initWithCoordinate(coordinate, altitude, horizontalAccuracy, verticalAccuracy, course, speed, timestamp);
}

// Stores the arguments unchecked, so an out-of-range coordinate is kept as given.
TPLocationRef TPLocation::_initWithCoordinate(TPLocationCoordinate2D coordinate, double altitude,
                                              double horizontalAccuracy, double verticalAccuracy, double course,
                                              double speed, const TPDateRef& timestamp) {
    // Fields these arguments do not give keep the invalid-location template's
    // "not given" values (suitability 65535, raw fields -1/0, floor unknown).
    TPClientLocation record = kTPClientLocationInvalid;
    record.coordinate = coordinate;
    record.altitude = altitude;
    record.horizontalAccuracy = horizontalAccuracy;
    record.verticalAccuracy = verticalAccuracy;
    record.course = course;
    record.speed = speed;
    // A null timestamp becomes absolute time 0, the start of 2001 UTC, and not the current time.
    record.timestamp = timestamp ? timestamp->absoluteTime() : 0.0;
    // Set outright so that these four do not depend on what the template holds.
    record.confidence = 0;
    record.lifespan = -1.0;
    record.type = 0;
    record.integrity = 0;
    return initWithClientLocation(record);
}

// Fields kept outside the record, such as referenceFrame_, start at their defaults in the new
// object. A snapped or propagated location therefore does not inherit the reference frame of its
// source.
TPLocationRef TPLocation::initWithClientLocation(const TPClientLocation& location) {
    return std::make_shared<TPLocation>(Token{}, TPLocationInternal::initWithClientLocation(location));
}

// ---- Properties -------------------------------------------------------------------

TPClientLocation TPLocation::snapshot() const {
    // The returned copy is complete before the locker is destroyed, so callers can use it at
    // leisure with the mutex already free.
    TPMutexLocker lock(mutex_);
    return internal_->fLocation;
}

// Fields that never change after initialisation are read without the lock.
TPLocationCoordinate2D TPLocation::coordinate() const { return internal_->fLocation.coordinate; }
TPLocationCoordinate2D TPLocation::rawCoordinate() const { return internal_->fLocation.rawCoordinate; }
double TPLocation::altitude() const { return internal_->fLocation.altitude; }
double TPLocation::verticalAccuracy() const { return internal_->fLocation.verticalAccuracy; }
double TPLocation::speed() const { return internal_->fLocation.speed; }
double TPLocation::course() const { return internal_->fLocation.course; }
double TPLocation::rawCourse() const { return internal_->fLocation.rawCourse; }
uint32_t TPLocation::integrity() const { return internal_->fLocation.integrity; }
int32_t TPLocation::type() const { return internal_->fLocation.type; }
TPDateRef TPLocation::timestamp() const { return TPDate::create(internal_->fLocation.timestamp); }
// Goes through snapshot() because the whole record includes the changeable accuracy.
TPClientLocation TPLocation::clientLocation() const { return snapshot(); }

double TPLocation::horizontalAccuracy() const {
    TPMutexLocker lock(mutex_);
    return internal_->fLocation.horizontalAccuracy;
}

// The change is seen by every holder of this shared object, while copies and snapshots taken
// earlier keep the old value. The number is stored without a range check.
void TPLocation::setHorizontalAccuracy(double accuracy) {
    TPMutexLocker lock(mutex_);
    internal_->fLocation.horizontalAccuracy = accuracy;
}

std::string TPLocation::iso6709Notation() const {
    TPClientLocation record = snapshot();
    // Owned, so that it is freed when copying it out throws std::bad_alloc.
    std::unique_ptr<char, decltype(&std::free)> text(TPClientCreateIso6709Notation(&record), std::free);
    // Building a std::string from a null pointer is undefined, so a missing text becomes an empty
    // string.
    if (!text) return std::string();
    return std::string(text.get());
}

// ---- Operations -------------------------------------------------------------------

double TPLocation::distanceFromLocation(const TPLocationRef& other) const {
    // A real distance is not negative, so -1.0 cannot be mistaken for one.
    if (!other) return -1.0;
    // The snapshots are taken one after the other and the two locks are never held together. Two
    // threads measuring a to b and b to a therefore cannot deadlock.
    TPClientLocation a = snapshot();
    TPClientLocation b = other->snapshot();
    return TPClientGetDistanceHighPrecision(&a, &b);
}

TPLocationRef TPLocation::snapToResolution(double resolution) const {
    TPClientLocation record = snapshot();
    // The local copy is both input and output, so this location stays unchanged and the result is
    // a new object.
    TPClientLocationSnapToResolution(&record, &record, resolution);
    return initWithClientLocation(record);
}

TPLocationRef TPLocation::propagateLocationToTime(double interval) const {
    TPClientLocation record = snapshot();
    // Works in place on the local copy, as in snapToResolution.
    TPClientLocationPropagate(&record, &record, interval);
    return initWithClientLocation(record);
}

TPObjectRef TPLocation::copy() const {
    return std::make_shared<TPLocation>(Token{}, TPLocationInternal::initWithClientLocation(snapshot()));
}

// ---- Descriptions -----------------------------------------------------------------

std::string TPLocationFormatTimestamp(double absoluteTime) {
    // Moves from the 2001 epoch to the Unix one: 0.0 becomes 978307200.
    double unixTime = absoluteTime + kTPAbsoluteTimeIntervalSince1970;
    // Converting NaN, infinity or an out-of-range double to an integer is undefined, so such times
    // are turned away before the cast. The limit of 1e15 fits easily in a 64-bit time_t.
    if (!std::isfinite(unixTime) || std::fabs(unixTime) > 1e15) return "<invalid date>";
    // floor, unlike a plain cast, also rounds down before 1970: -0.5 becomes -1, the last second
    // of 1969, and not 0.
    time_t t = static_cast<time_t>(std::floor(unixTime));
    tm parts{};
    // localtime_r fills the caller's struct, so threads do not share a result buffer. It returns
    // null when the year cannot be represented.
    if (!localtime_r(&t, &parts)) return "<invalid date>";
    // Short date style: the locale's date format. Full time style: the
    // locale's time format and the zone's name (the C library knows only the
    // abbreviated name, e.g. "CET" or "UTC").
    std::string format = nl_langinfo(D_FMT);
    // The date format is already copied into the string, which matters because the next
    // nl_langinfo call may overwrite the buffer it returned.
    format += ", ";
    format += nl_langinfo(T_FMT);
    format += " %Z";
    char buffer[256];
    size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &parts);
    // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined.
    // The format always contains ", ", so 0 cannot stand for a legitimately empty text.
    if (n == 0) return "<invalid date>";
    return std::string(buffer, n);
}

std::string TPLocation::description() const {
    TPClientLocation r = snapshot();
    // Speed and course are printed raw, so a fix built without them shows -1.00 for both.
    return TPValueFormat("<%+.8f,%+.8f> +/- %.2fm (speed %.2f mps / course %.2f) @ ", r.coordinate.latitude,
                         r.coordinate.longitude, r.horizontalAccuracy, r.speed, r.course) +
           TPLocationFormatTimestamp(r.timestamp);
}

std::string TPLocation::shortDescription() const {
    // N stands at both ends, so courses from 337.5 up to 360 need no wrap-around.
    static const char* const kPoints[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW", "N"};
    TPClientLocation r = snapshot();
    // Converts metres per second to miles per hour: 10 prints as "22mph". Negative and NaN speeds
    // both print as "-1mph".
    double mph = (r.speed < 0 || std::isnan(r.speed)) ? -1.0 : r.speed * 2.23693629;
    char compass[8];
    // Adding half a sector centres each 45-degree sector on its point. 22.4 gives 44.9/45, index
    // 0, N; 22.5 gives exactly 1, NE; 350 gives 372.5/45, index 8, N again.
    double index = r.course < 0 ? -1.0 : std::trunc((r.course + 22.5) / 45.0);
    // The range test guards the table. NaN fails every comparison, and 382.5 or more gives index 9
    // or above, so these print as numbers, as do negative courses.
    if (r.course >= 0 && index >= 0 && index <= 8)
        std::snprintf(compass, sizeof compass, "%s", kPoints[static_cast<int>(index)]);
    else
        std::snprintf(compass, sizeof compass, "%.1f", r.course);
    // Age is measured at the moment of the call, so the text changes from call to call, and a
    // timestamp in the future gives a negative age.
    double age = TPDate::now()->absoluteTime() - r.timestamp;
    return TPValueFormat("<%+.5f,%+.5f> \u00b1%.2fm %.0fmph %s %.0fs", r.coordinate.latitude, r.coordinate.longitude,
                         r.horizontalAccuracy, mph, compass, age);
}

// ---- Archives ---------------------------------------------------------------------

void TPLocation::encodeWithCoder(TPKeyedArchiver& coder) const {
    TPClientLocation r = snapshot();
    coder.encodeDouble(r.coordinate.latitude, kTPLocationCodingKeyCoordinateLatitude);
    coder.encodeDouble(r.coordinate.longitude, kTPLocationCodingKeyCoordinateLongitude);
    coder.encodeDouble(r.horizontalAccuracy, kTPLocationCodingKeyHorizontalAccuracy);
    coder.encodeDouble(r.altitude, kTPLocationCodingKeyAltitude);
    coder.encodeDouble(r.verticalAccuracy, kTPLocationCodingKeyVerticalAccuracy);
    coder.encodeDouble(r.speed, kTPLocationCodingKeySpeed);
    coder.encodeDouble(r.course, kTPLocationCodingKeyCourse);
    coder.encodeDouble(r.timestamp, kTPLocationCodingKeyTimestamp);
    coder.encodeInt32(r.type, kTPLocationCodingKeyType);
    coder.encodeDouble(r.lifespan, kTPLocationCodingKeyLifespan);
    coder.encodeInt32(r.floor, kTPLocationCodingKeyFloor);
    // The unsigned value travels as a signed one with the same bits: 4294967295 is stored as -1,
    // and the cast in initWithCoder turns it back.
    coder.encodeInt32(static_cast<int32_t>(r.integrity), kTPLocationCodingKeyIntegrity);
}

// The record decoding starts from: fields no archive carries get the
// invalid-location template's values.
static TPClientLocation decodeBase() {
    TPClientLocation r = kTPClientLocationInvalid;
    // Matches _initWithCoordinate, so decoded and freshly built locations start with the same
    // confidence.
    r.confidence = 0;
    return r;
}

TPLocationRef TPLocation::initWithCoder(TPKeyedUnarchiver& coder) {
    TPClientLocation r = decodeBase();
    r.coordinate.latitude = coder.decodeDoubleForKey(kTPLocationCodingKeyCoordinateLatitude);
    r.coordinate.longitude = coder.decodeDoubleForKey(kTPLocationCodingKeyCoordinateLongitude);
    r.horizontalAccuracy = coder.decodeDoubleForKey(kTPLocationCodingKeyHorizontalAccuracy);
    r.altitude = coder.decodeDoubleForKey(kTPLocationCodingKeyAltitude);
    r.verticalAccuracy = coder.decodeDoubleForKey(kTPLocationCodingKeyVerticalAccuracy);
    r.speed = coder.decodeDoubleForKey(kTPLocationCodingKeySpeed);
    r.course = coder.decodeDoubleForKey(kTPLocationCodingKeyCourse);
    r.timestamp = coder.decodeDoubleForKey(kTPLocationCodingKeyTimestamp);
    r.type = coder.decodeInt32ForKey(kTPLocationCodingKeyType);
    r.lifespan = coder.decodeDoubleForKey(kTPLocationCodingKeyLifespan);
    r.floor = coder.decodeInt32ForKey(kTPLocationCodingKeyFloor);
    r.integrity = static_cast<uint32_t>(coder.decodeInt32ForKey(kTPLocationCodingKeyIntegrity));
    // One check after the last read is enough, because nothing uses the record before it; a partly
    // filled one is simply dropped.
    if (coder.failed()) return nullptr;
    return initWithClientLocation(r);
}

void TPLocation::encodeWithSequentialCoder(TPSequentialArchiver& coder) const {
    TPClientLocation r = snapshot();
    double latitude = r.coordinate.latitude, longitude = r.coordinate.longitude;
    double horizontal = r.horizontalAccuracy, altitude = r.altitude, vertical = r.verticalAccuracy;
    double speed = r.speed, course = r.course, timestamp = r.timestamp, lifespan = r.lifespan;
    int32_t type = r.type, floor = r.floor;
    uint32_t integrity = r.integrity;
    // Nothing but position identifies a value here, so the type string and the pointers must agree
    // one for one: eight doubles from latitude to timestamp, then type, lifespan, floor and the
    // unsigned integrity. Any change of order must be made in initWithSequentialCoder as well.
    coder.encodeValuesOfTypes("ddddddddidiI", &latitude, &longitude, &horizontal, &altitude, &vertical, &speed,
                              &course, &timestamp, &type, &lifespan, &floor, &integrity);
}

TPLocationRef TPLocation::initWithSequentialCoder(TPSequentialUnarchiver& coder) {
    TPClientLocation r = decodeBase();
    double latitude, longitude, horizontal, altitude, vertical, speed, course, timestamp, lifespan;
    int32_t type, floor;
    uint32_t integrity;
    // The locals are uninitialised until this call succeeds, so a failure has to return before any
    // of them is read.
    if (!coder.decodeValuesOfTypes("ddddddddidiI", &latitude, &longitude, &horizontal, &altitude, &vertical, &speed,
                                   &course, &timestamp, &type, &lifespan, &floor, &integrity))
        return nullptr;
    r.coordinate = {latitude, longitude};
    r.horizontalAccuracy = horizontal;
    r.altitude = altitude;
    r.verticalAccuracy = vertical;
    r.speed = speed;
    r.course = course;
    r.timestamp = timestamp;
    r.type = type;
    r.lifespan = lifespan;
    r.floor = floor;
    r.integrity = integrity;
    return initWithClientLocation(r);
}

TPLocationRef TPLocation::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    return TPCast<TPLocation>(TPValueTypeUnarchive("TPLocation", bytes, length, errorOut));
}
