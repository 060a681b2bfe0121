// Regions a caller asks the daemon to watch: TPRegion (the common base and,
// for older callers, a circular region itself), TPCircularRegion and
// TPBeaconRegion. Each wraps one TPClientRegion record held by its
// TPRegionInternal companion.
//
// Archives: instances of TPRegion itself use the older circular format;
// TPCircularRegion and TPBeaconRegion the newer one (a base part, then their
// own part). Both exist keyed and sequential.
//
// Thread rule: the record snapshot (clientRegion), the two notification flags
// and notifyEntryStateOnDisplay are read and written under the region's own
// recursive lock, from any thread. The other fields do not change after
// initialisation, except the plain object properties (conservativeEntry,
// referenceFrame, onBehalfOfBundleId), which one thread sets at a time.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <memory>
#include <string>

#include "Protocol/TPClientTypes.h"
#include "Shared/Foundation/TPMutex.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/Archive/TPSequentialArchive.h"
#include "System/Value/TPValue.h"

// The identifier of the shared "any beacon" region.
TP_EXPORT extern const char* const TPBeaconRegionAnyIdentifier;  // "TPBeaconRegionAnyIdentifier"

// The longest identifier, in UTF-8 bytes (the record holds 512 with the
// terminating NUL).
inline constexpr size_t kTPRegionIdentifierMaxLength = kTPClientRegionStringSize - 1;

class TPRegionInternal {
public:
    // An all-zero record.
    TPRegionInternal();
    explicit TPRegionInternal(const TPClientRegion& region);
    std::unique_ptr<TPRegionInternal> copyWithZone() const;

    TPClientRegion _clientRegion;
};

class TPRegion;
class TPCircularRegion;
class TPBeaconRegion;
using TPRegionRef = std::shared_ptr<TPRegion>;
using TPCircularRegionRef = std::shared_ptr<TPCircularRegion>;
using TPBeaconRegionRef = std::shared_ptr<TPBeaconRegion>;

class TP_EXPORT TPRegion : public TPObject, public TPCoding, public TPSequentialCoding {
public:
    // Null when `identifier` is none or longer than 511 UTF-8 bytes.
    static TPRegionRef initWithIdentifier(const TPStringRef& identifier);
    static TPRegionRef initCircularRegionWithCenter(TPLocationCoordinate2D center, double radius,
                                                    const TPStringRef& identifier);
    static TPRegionRef initWithClientRegion(const TPClientRegion& region);

    static bool supportsSecureCoding() { return true; }
    // The older circular format.
    static TPRegionRef initWithCoder(TPKeyedUnarchiver& coder);
    static TPRegionRef initWithSequentialCoder(TPSequentialUnarchiver& coder);
    static TPRegionRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    // A copy of the record, under the lock. Any thread.
    TPClientRegion clientRegion() const;
    // Decoded from the record on each call; none when the stored bytes are not
    // UTF-8 (a record from elsewhere).
    TPStringRef identifier() const;
    bool notifyOnEntry() const;
    void setNotifyOnEntry(bool notify);
    bool notifyOnExit() const;
    void setNotifyOnExit(bool notify);
    TPLocationCoordinate2D center() const { return internal_->_clientRegion.circularAttributes.center; }
    double radius() const { return internal_->_clientRegion.circularAttributes.radius; }
    // radius >= the high-precision distance from `coordinate` to the centre.
    bool containsCoordinate(TPLocationCoordinate2D coordinate) const;

    bool conservativeEntry() const { return conservativeEntry_; }
    void setConservativeEntry(bool value) { conservativeEntry_ = value; }
    int32_t referenceFrame() const { return referenceFrame_; }
    void setReferenceFrame(int32_t frame) { referenceFrame_ = frame; }
    TPStringRef onBehalfOfBundleId() const { return onBehalfOfBundleId_; }
    void setOnBehalfOfBundleId(const TPStringRef& bundleId) { onBehalfOfBundleId_ = bundleId; }

    // ---- TPObject ----
    std::string className() const override { return "TPRegion"; }
    // Identity, or equal identifiers for the same class and for a plain and a
    // circular region (either way round).
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;  // of the identifier only
    std::string description() const override;
    // Same class, same record; object fields at their initial values.
    TPObjectRef copy() const override;

    // ---- Archives ----
    std::string archiveClassName() const override { return className(); }
    std::vector<std::string> archiveClassChain() const override;
    void encodeWithCoder(TPKeyedArchiver& coder) const override;  // older format
    std::string sequentialClassName() const override { return className(); }
    void encodeWithSequentialCoder(TPSequentialArchiver& coder) const override;

    struct Token {};
    TPRegion(Token, std::unique_ptr<TPRegionInternal> internal);

protected:
    // The base part of the newer format.
    void _encodeWithCoder(TPKeyedArchiver& coder) const;
    void _encodeWithSequentialCoder(TPSequentialArchiver& coder) const;
    // Reads the base part into `record` (flags and identifier); false when the
    // identifier is missing, not a string or too long.
    static bool _initWithCoder(TPKeyedUnarchiver& coder, TPClientRegion& record);
    static bool _initWithSequentialCoder(TPSequentialUnarchiver& coder, TPClientRegion& record);
    // Copies the identifier into the record; false when it does not fit.
    static bool copyIdentifier(const TPStringRef& identifier, TPClientRegion& record);
    // A new region of the receiver's class holding `record`.
    virtual TPObjectRef makeWithRecord(const TPClientRegion& record) const;
    std::string describe(const char* prefix) const;

    std::unique_ptr<TPRegionInternal> internal_;
    mutable BasicMutex mutex_;  // guards the flags in internal_ (see the thread rule)

private:
    bool conservativeEntry_ = false;
    int32_t referenceFrame_ = 0;
    TPStringRef onBehalfOfBundleId_;
};

class TP_EXPORT TPCircularRegion : public TPRegion {
public:
    static TPCircularRegionRef initWithCenter(TPLocationCoordinate2D center, double radius,
                                              const TPStringRef& identifier);
    static TPCircularRegionRef initWithClientRegion(const TPClientRegion& region);

    static TPCircularRegionRef initWithCoder(TPKeyedUnarchiver& coder);
    static TPCircularRegionRef initWithSequentialCoder(TPSequentialUnarchiver& coder);
    static TPCircularRegionRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    std::string className() const override { return "TPCircularRegion"; }
    std::string description() const override;
    void encodeWithCoder(TPKeyedArchiver& coder) const override;
    void encodeWithSequentialCoder(TPSequentialArchiver& coder) const override;

    using TPRegion::TPRegion;

protected:
    TPObjectRef makeWithRecord(const TPClientRegion& record) const override;
};

class TP_EXPORT TPBeaconRegion : public TPRegion {
public:
    // Null when `proximityUUID` is none (or the identifier is refused).
    static TPBeaconRegionRef initWithProximityUUID(const TPUUIDRef& proximityUUID, const TPStringRef& identifier);
    static TPBeaconRegionRef initWithProximityUUID(const TPUUIDRef& proximityUUID, uint16_t major,
                                                   const TPStringRef& identifier);
    static TPBeaconRegionRef initWithProximityUUID(const TPUUIDRef& proximityUUID, uint16_t major, uint16_t minor,
                                                   const TPStringRef& identifier);
    // No UUID, major or minor.
    static TPBeaconRegionRef initWithIdentifier(const TPStringRef& identifier);
    static TPBeaconRegionRef initWithClientRegion(const TPClientRegion& region);
    // The shared region that matches any beacon, made once.
    static TPBeaconRegionRef any();

    static TPBeaconRegionRef initWithCoder(TPKeyedUnarchiver& coder);
    static TPBeaconRegionRef initWithSequentialCoder(TPSequentialUnarchiver& coder);
    static TPBeaconRegionRef unarchive(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);

    // Sets type 0, the UUID text, major, minor (0 when none), the display flag
    // and the definition mask, under the lock.
    void setGutsWithProximityUUID(const TPUUIDRef& proximityUUID, const TPNumberRef& major,
                                  const TPNumberRef& minor, bool notifyOnDisplay);
    TPUUIDRef proximityUUID() const;
    TPNumberRef major() const;
    TPNumberRef minor() const;
    bool notifyEntryStateOnDisplay() const;
    void setNotifyEntryStateOnDisplay(bool notify);

    // This device's measured power at one metre, dBm.
    int8_t _measuredPowerForDevice() const { return -59; }
    // The 21-byte advertisement: UUID, major and minor (big-endian), power.
    TPDataRef peripheralDataWithMeasuredPower(const TPNumberRef& measuredPower) const;

    std::string className() const override { return "TPBeaconRegion"; }
    std::string description() const override;
    void encodeWithCoder(TPKeyedArchiver& coder) const override;
    void encodeWithSequentialCoder(TPSequentialArchiver& coder) const override;

    using TPRegion::TPRegion;

protected:
    TPObjectRef makeWithRecord(const TPClientRegion& record) const override;

private:
    static TPBeaconRegionRef decodeBeaconPart(TPClientRegion& record, const TPUUIDRef& uuid,
                                              const TPNumberRef& major, const TPNumberRef& minor, bool display);
};
