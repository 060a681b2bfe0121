/*
 * Builds beacon values, prints them and moves them through two archive forms: a keyed one, where
 * each field is stored under its own name, and a sequential one, where a field is known only by
 * its position. Both decoders end in initWithProximityUUID, so the object is made in one place
 * whichever way its fields arrived. The forms differ in range: the keyed one stores proximity in
 * 32 bits, the sequential one in 64.
 */
#include "Framework/Terrapos/TPBeacon.h"

#include "Framework/Terrapos/TPValueFormat.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"

// These strings are the names stored in keyed archives; after a change to one, archives already
// written no longer yield that field.
#define kTPBeaconCodingKeyProximityUUID "kTPBeaconCodingKeyProximityUUID"
#define kTPBeaconCodingKeyMajor "kTPBeaconCodingKeyMajor"
#define kTPBeaconCodingKeyMinor "kTPBeaconCodingKeyMinor"
#define kTPBeaconCodingKeyProximity "kTPBeaconCodingKeyProximity"
#define kTPBeaconCodingKeyAccuracy "kTPBeaconCodingKeyAccuracy"
#define kTPBeaconCodingKeyRSSI "kTPBeaconCodingKeyRSSI"

TPBeaconRef TPBeacon::initWithProximityUUID(const TPUUIDRef& proximityUUID, const TPNumberRef& major,
                                            const TPNumberRef& minor, int64_t proximity, double accuracy,
                                            int64_t rssi) {
    // The objects are immutable, so holding them is holding a copy.
    TPBeaconInternal internal{proximityUUID, major, minor, proximity, accuracy, rssi};
    return std::make_shared<TPBeacon>(Token{}, std::move(internal));
}

std::string TPBeacon::description() const {
    // A null object prints as (null). Proximity is narrowed to match %d, so 0x100000003 prints as
    // 3.
    return "TPBeacon (uuid:" + TPValueDescribe(internal_.proximityUUID.get()) +
           ", major:" + TPValueDescribe(internal_.major.get()) + ", minor:" + TPValueDescribe(internal_.minor.get()) +
           TPValueFormat(", proximity:%d +/- %.2fm, rssi:%ld)", static_cast<int32_t>(internal_.proximity),
                         internal_.accuracy, static_cast<long>(internal_.rssi));
}

void TPBeacon::encodeWithCoder(TPKeyedArchiver& coder) const {
    coder.encodeObject(internal_.proximityUUID, kTPBeaconCodingKeyProximityUUID);
    coder.encodeObject(internal_.major, kTPBeaconCodingKeyMajor);
    coder.encodeObject(internal_.minor, kTPBeaconCodingKeyMinor);
    // The archive keeps the low 32 bits of the proximity class.
    coder.encodeInt32(static_cast<int32_t>(static_cast<uint32_t>(internal_.proximity)), kTPBeaconCodingKeyProximity);
    coder.encodeDouble(internal_.accuracy, kTPBeaconCodingKeyAccuracy);
    coder.encodeInt64(internal_.rssi, kTPBeaconCodingKeyRSSI);
}

TPBeaconRef TPBeacon::initWithCoder(TPKeyedUnarchiver& coder) {
    TPUUIDRef uuid = coder.decodeObjectOfClassForKey<TPUUID>("TPUUID", kTPBeaconCodingKeyProximityUUID);
    TPNumberRef major = coder.decodeObjectOfClassForKey<TPNumber>("TPNumber", kTPBeaconCodingKeyMajor);
    TPNumberRef minor = coder.decodeObjectOfClassForKey<TPNumber>("TPNumber", kTPBeaconCodingKeyMinor);
    int64_t proximity = coder.decodeInt32ForKey(kTPBeaconCodingKeyProximity);  // sign-extended
    double accuracy = coder.decodeDoubleForKey(kTPBeaconCodingKeyAccuracy);
    int64_t rssi = coder.decodeInt64ForKey(kTPBeaconCodingKeyRSSI);
    // A value of the wrong class fails the whole decode here, but an absent key does not: an
    // archive without keys gives null objects and zeros.
    if (coder.failed()) return nullptr;
    return initWithProximityUUID(uuid, major, minor, proximity, accuracy, rssi);
}

void TPBeacon::encodeWithSequentialCoder(TPSequentialArchiver& coder) const {
    // The UUID travels as text in this form. A null one still writes a null object, which keeps
    // the later values in their positions.
    coder.encodeObject(internal_.proximityUUID ? TPStr(internal_.proximityUUID->string()) : nullptr);
    coder.encodeObject(internal_.major);
    coder.encodeObject(internal_.minor);
    coder.encodeValuesOfTypes("qdq", &internal_.proximity, &internal_.accuracy, &internal_.rssi);
}

TPBeaconRef TPBeacon::initWithSequentialCoder(TPSequentialUnarchiver& coder) {
    TPObjectRef uuidObject = coder.decodeObject();
    TPObjectRef majorObject = coder.decodeObject();
    TPObjectRef minorObject = coder.decodeObject();
    int64_t proximity, rssi;
    double accuracy;
    // The three numbers have no initial values, so they may be read only once this call has
    // succeeded. The type string must match the encoder's in order and types.
    if (!coder.decodeValuesOfTypes("qdq", &proximity, &accuracy, &rssi)) return nullptr;
    TPUUIDRef uuid;
    if (!TPValueTypeParseUUIDObject(uuidObject, uuid)) return nullptr;
    TPNumberRef major = TPCast<TPNumber>(majorObject), minor = TPCast<TPNumber>(minorObject);
    // A null cast result is an error only if there was an object to cast: a null major is
    // accepted, a major that is not a number rejects the archive.
    if ((majorObject && !major) || (minorObject && !minor)) return nullptr;
    return initWithProximityUUID(uuid, major, minor, proximity, accuracy, rssi);
}

TPBeaconRef TPBeacon::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    return TPCast<TPBeacon>(TPValueTypeUnarchive("TPBeacon", bytes, length, errorOut));
}
