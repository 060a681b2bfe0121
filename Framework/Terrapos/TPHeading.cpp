/*
 * Wraps a plain heading struct in a shared, copyable value object that can print itself and be
 * saved and restored in two formats. Creation, copying and both decoders go through the same
 * struct-copying factory, so each object owns its own data. The keyed format finds values by name,
 * while the sequential one relies on position alone. Both carry the same seven doubles, so a
 * restored heading loses its other fields.
 */
#include "Framework/Terrapos/TPHeading.h"

#include <cmath>
#include <cstring>

#include "Framework/Terrapos/TPValueFormat.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"

// These strings are part of the saved format: encoder and decoder share them, and changing one
// leaves existing archives without a match for that key.
#define kTPHeadingCodingKeyMagneticHeading "kTPHeadingCodingKeyMagneticHeading"
#define kTPHeadingCodingKeyTrueHeading "kTPHeadingCodingKeyTrueHeading"
#define kTPHeadingCodingKeyAccuracy "kTPHeadingCodingKeyAccuracy"
#define kTPHeadingCodingKeyX "kTPHeadingCodingKeyX"
#define kTPHeadingCodingKeyY "kTPHeadingCodingKeyY"
#define kTPHeadingCodingKeyZ "kTPHeadingCodingKeyZ"
#define kTPHeadingCodingKeyTimestamp "kTPHeadingCodingKeyTimestamp"

std::unique_ptr<TPHeadingInternal> TPHeadingInternal::initWithClientHeading(const TPClientHeading& heading) {
    auto internal = std::make_unique<TPHeadingInternal>();
    // A bytewise copy is valid only while TPClientHeading stays trivially copyable; adding a
    // member such as std::string would break it.
    std::memcpy(&internal->fHeading, &heading, sizeof heading);
    return internal;
}

std::unique_ptr<TPHeadingInternal> TPHeadingInternal::copyWithZone() const { return initWithClientHeading(fHeading); }

TPHeadingRef TPHeading::initWithClientHeading(const TPClientHeading& heading) {
    return std::make_shared<TPHeading>(Token{}, TPHeadingInternal::initWithClientHeading(heading));
}

// Duplicates the internal struct instead of sharing the pointer, so the copy does not depend on
// the original's lifetime.
TPObjectRef TPHeading::copy() const { return std::make_shared<TPHeading>(Token{}, internal_->copyWithZone()); }

std::string TPHeading::description() const {
    const TPClientHeading& h = internal_->fHeading;
    return TPValueFormat("magneticHeading %.2f trueHeading %.2f accuracy %.2f x %+.3f y %+.3f z %+.3f @ ",
                         h.magneticHeading, h.trueHeading, h.accuracy, h.x, h.y, h.z) +
           TPDate::create(h.timestamp)->description();
}

std::string TPHeading::shortDescription() const {
    const TPClientHeading& h = internal_->fHeading;
    // A negative true heading selects the magnetic one: trueHeading -1 with magneticHeading 90
    // prints "90.00m", while trueHeading 0 prints "0.00t".
    bool useTrue = !(h.trueHeading < 0);  // NaN counts as a true heading
    return TPValueFormat("%.2f%c %s%.2f\u00b0 %d (%.1f,%.1f,%.1f) %.1f\u00b5T %.1f\u00b0",
                         useTrue ? h.trueHeading : h.magneticHeading, useTrue ? 't' : 'm',
                         h.accuracy < 0 ? "" : "\u00b1", h.accuracy, h.calibration, h.x, h.y, h.z, h.magnitude,
                         h.inclination);
}

void TPHeading::encodeWithCoder(TPKeyedArchiver& coder) const {
    const TPClientHeading& h = internal_->fHeading;
    coder.encodeDouble(h.magneticHeading, kTPHeadingCodingKeyMagneticHeading);
    coder.encodeDouble(h.trueHeading, kTPHeadingCodingKeyTrueHeading);
    coder.encodeDouble(h.accuracy, kTPHeadingCodingKeyAccuracy);
    coder.encodeDouble(h.x, kTPHeadingCodingKeyX);
    coder.encodeDouble(h.y, kTPHeadingCodingKeyY);
    coder.encodeDouble(h.z, kTPHeadingCodingKeyZ);
    coder.encodeDouble(h.timestamp, kTPHeadingCodingKeyTimestamp);
}

// Fields no archive carries (temperature, magnitude, inclination,
// calibration) decode as 0.
static TPClientHeading decodeBase() {
    TPClientHeading h;
    std::memset(&h, 0, sizeof h);
    return h;
}

TPHeadingRef TPHeading::initWithCoder(TPKeyedUnarchiver& coder) {
    TPClientHeading h = decodeBase();
    h.magneticHeading = coder.decodeDoubleForKey(kTPHeadingCodingKeyMagneticHeading);
    h.trueHeading = coder.decodeDoubleForKey(kTPHeadingCodingKeyTrueHeading);
    h.accuracy = coder.decodeDoubleForKey(kTPHeadingCodingKeyAccuracy);
    h.x = coder.decodeDoubleForKey(kTPHeadingCodingKeyX);
    h.y = coder.decodeDoubleForKey(kTPHeadingCodingKeyY);
    h.z = coder.decodeDoubleForKey(kTPHeadingCodingKeyZ);
    h.timestamp = coder.decodeDoubleForKey(kTPHeadingCodingKeyTimestamp);
    // Checked after the reads, so a reported failure discards the partly filled struct and yields
    // null.
    if (coder.failed()) return nullptr;
    return initWithClientHeading(h);
}

void TPHeading::encodeWithSequentialCoder(TPSequentialArchiver& coder) const {
    const TPClientHeading& h = internal_->fHeading;
    // Each "d" stands for one double passed by address. Count and order must match
    // initWithSequentialCoder, since no keys exist to catch a swap of, say, x and y.
    coder.encodeValuesOfTypes("ddddddd", &h.magneticHeading, &h.trueHeading, &h.accuracy, &h.x, &h.y, &h.z,
                              &h.timestamp);
}

TPHeadingRef TPHeading::initWithSequentialCoder(TPSequentialUnarchiver& coder) {
    TPClientHeading h = decodeBase();
    double magnetic, trueHeading, accuracy, x, y, z, timestamp;
    // The locals are copied into the struct only after decoding succeeds; on failure they may be
    // unset and are not read.
    if (!coder.decodeValuesOfTypes("ddddddd", &magnetic, &trueHeading, &accuracy, &x, &y, &z, &timestamp))
        return nullptr;
    h.magneticHeading = magnetic;
    h.trueHeading = trueHeading;
    h.accuracy = accuracy;
    h.x = x;
    h.y = y;
    h.z = z;
    h.timestamp = timestamp;
    return initWithClientHeading(h);
}

TPHeadingRef TPHeading::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    return TPCast<TPHeading>(TPValueTypeUnarchive("TPHeading", bytes, length, errorOut));
}
