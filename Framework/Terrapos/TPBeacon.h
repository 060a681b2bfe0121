// TPBeacon: one ranged beacon (identity and one ranging estimate) as an
// immutable value object; its state lives in TPBeaconInternal.
//
// Thread rule: immutable; any thread.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <memory>
#include <string>

#include "System/Archive/TPKeyedArchive.h"
#include "System/Archive/TPSequentialArchive.h"
#include "System/Value/TPValue.h"

// The order of the fields matters: initWithProximityUUID fills them by position from a braced
// list. Major and minor share a type, as do proximity and rssi, so swapping either pair here would
// still compile and silently exchange the values.
class TPBeaconInternal {
public:
    TPUUIDRef proximityUUID;
    TPNumberRef major;
    TPNumberRef minor;
    int64_t proximity = 0;
    double accuracy = 0;
    int64_t rssi = 0;
};

class TPBeacon;
using TPBeaconRef = std::shared_ptr<TPBeacon>;

class TP_EXPORT TPBeacon final : public TPObject, public TPCoding, public TPSequentialCoding {
public:
    // Stores the arguments as given, without checking them: the objects may be null and the
    // numbers negative.
    static TPBeaconRef initWithProximityUUID(const TPUUIDRef& proximityUUID, const TPNumberRef& major,
                                             const TPNumberRef& minor, int64_t proximity, double accuracy,
                                             int64_t rssi);

    static bool supportsSecureCoding() { return true; }
    static TPBeaconRef initWithCoder(TPKeyedUnarchiver& coder);
    static TPBeaconRef initWithSequentialCoder(TPSequentialUnarchiver& coder);
    // Reads the keyed form only; sequential data goes through initWithSequentialCoder. The result
    // is null when decoding fails.
    static TPBeaconRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    TPUUIDRef proximityUUID() const { return internal_.proximityUUID; }
    TPNumberRef major() const { return internal_.major; }
    TPNumberRef minor() const { return internal_.minor; }
    int64_t proximity() const { return internal_.proximity; }
    double accuracy() const { return internal_.accuracy; }
    int64_t rssi() const { return internal_.rssi; }

    std::string className() const override { return "TPBeacon"; }
    std::string description() const override;
    // The receiver itself (TPObject's default): a beacon is immutable.

    std::string archiveClassName() const override { return "TPBeacon"; }
    void encodeWithCoder(TPKeyedArchiver& coder) const override;
    std::string sequentialClassName() const override { return "TPBeacon"; }
    void encodeWithSequentialCoder(TPSequentialArchiver& coder) const override;

    // std::make_shared needs a public constructor; the Token argument marks it as the factory's
    // own, so that beacons start out owned by a shared pointer.
    struct Token {};
    TPBeacon(Token, TPBeaconInternal internal) : internal_(std::move(internal)) {}

private:
    // Being const, the state cannot change after construction, which is what lets the accessors
    // work without a lock.
    const TPBeaconInternal internal_;
};
