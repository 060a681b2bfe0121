/*
 * Builds, compares, describes and archives circular and beacon regions, each held as one flat
 * TPClientRegion record. Initialisers fill a zeroed record, pass the identifier through
 * copyIdentifier and hand the record to initWithClientRegion, which wraps it in the class asked
 * for; a refused identifier gives none. A plain TPRegion archives in the older format, while the
 * two subclasses write a shared base part and then their own fields. Sequential decoders have to
 * read in exactly the order the encoders wrote. The flags can change after construction, and their
 * accessors take the region's mutex.
 */
#include "Framework/Terrapos/TPRegion.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPValueFormat.h"
#include "Framework/Terrapos/TPValueTypesArchive.h"

// Identifier of the shared region that TPBeaconRegion::any() returns.
const char* const TPBeaconRegionAnyIdentifier = "TPBeaconRegionAnyIdentifier";

// Older format (TPRegion itself).
#define kTPRegionCodingKeyCenterLatitude "kTPRegionCodingKeyCenterLatitude"
#define kTPRegionCodingKeyCenterLongitude "kTPRegionCodingKeyCenterLongitude"
#define kTPRegionCodingKeyRadius "kTPRegionCodingKeyRadius"
// Both formats.
#define kTPRegionCodingKeyIdentifier "kTPRegionCodingKeyIdentifier"
// The older decoder treats both flags as optional and defaults them to on, while the newer one
// decodes them without asking whether they are there.
#define kTPRegionCodingKeyNotifyOnEntry "kTPRegionCodingKeyNotifyOnEntry"
#define kTPRegionCodingKeyNotifyOnExit "kTPRegionCodingKeyNotifyOnExit"
// Newer format, circular part.
#define kTPCircularRegionCodingKeyCenterLatitude "kTPCircularRegionCodingKeyCenterLatitude"
// These strings are the field names inside the archive. Changing one would leave values stored
// under the old name unread.
#define kTPCircularRegionCodingKeyCenterLongitude "kTPCircularRegionCodingKeyCenterLongitude"
#define kTPCircularRegionCodingKeyRadius "kTPCircularRegionCodingKeyRadius"
// Newer format, beacon part.
#define kTPBeaconRegionCodingKeyProximityUUID "kTPBeaconRegionCodingKeyProximityUUID"
#define kTPBeaconRegionCodingKeyMajor "kTPBeaconRegionCodingKeyMajor"
#define kTPBeaconRegionCodingKeyMinor "kTPBeaconRegionCodingKeyMinor"
// The name does not follow the pattern of its neighbours, but it is the stored key and has to keep
// this spelling.
#define kTPBeaconRegionNotifyEntryStateOnDisplay "kTPBeaconRegionNotifyEntryStateOnDisplay"

// Bits of definitionMask, telling which beacon fields are defined. They add up: a UUID with a
// major gives 1 + 2 = 3, and all three give 7.
enum : int32_t { kMaskUUID = 1, kMaskMajor = 2, kMaskMinor = 4 };

namespace {
// Clears the whole object, padding and unused identifier bytes included, so nothing indeterminate
// is carried along when records are copied as raw bytes.
TPClientRegion zeroRecord() {
    TPClientRegion r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// The stored identifier bytes, up to the terminator (or the whole field when
// a record from elsewhere has none).
std::string_view storedIdentifier(const TPClientRegion& r) {
    // strnlen stops at the field size, so a record with no terminator is not read past its end.
    return std::string_view(r.identifier, strnlen(r.identifier, sizeof r.identifier));
}

// Sets the type and the whole circular part but leaves identifier and flags alone, so it may run
// after copyIdentifier or after the base part has been decoded.
void setCircular(TPClientRegion& r, TPLocationCoordinate2D center, double radius) {
    r.type = kTPClientRegionTypeCircular;
    r.circularAttributes.center = center;
    r.circularAttributes.radius = radius;
    r.circularAttributes.desiredAccuracy = -1.0;
}
}  // namespace

// ---- TPRegionInternal ----------------------------------------------------------

TPRegionInternal::TPRegionInternal() : _clientRegion(zeroRecord()) {}
TPRegionInternal::TPRegionInternal(const TPClientRegion& region) {
    std::memcpy(&_clientRegion, &region, sizeof region);
}
std::unique_ptr<TPRegionInternal> TPRegionInternal::copyWithZone() const {
    // The record is held by value, so later flag changes on one side do not show in the other.
    return std::make_unique<TPRegionInternal>(_clientRegion);
}

// ---- TPRegion --------------------------------------------------------------------

TPRegion::TPRegion(Token, std::unique_ptr<TPRegionInternal> internal)
    : internal_(std::move(internal)), mutex_("TPRegion", true) {}

// Stores the identifier, or returns false and leaves the record untouched when it is missing or
// too long. The limit counts bytes, not characters: with 511 bytes allowed, 256 characters of two
// bytes each come to 512 and are refused. An empty text is accepted, as only a missing one counts
// as no identifier.
bool TPRegion::copyIdentifier(const TPStringRef& identifier, TPClientRegion& record) {
    if (!identifier) return false;
    const std::string& text = identifier->str();
    if (text.size() > kTPRegionIdentifierMaxLength) return false;
    // Clearing the full field first removes any longer identifier left there and provides the
    // terminator that storedIdentifier looks for.
    std::memset(record.identifier, 0, sizeof record.identifier);
    std::memcpy(record.identifier, text.data(), text.size());
    return true;
}

TPRegionRef TPRegion::initWithIdentifier(const TPStringRef& identifier) {
    TPClientRegion record = zeroRecord();
    // New regions report both entry and exit until a setter says otherwise.
    record.notifyOnEntry = true;
    record.notifyOnExit = true;
    // The check comes before any object is made, so a refused identifier simply yields none.
    if (!copyIdentifier(identifier, record)) return nullptr;
    return initWithClientRegion(record);
}

TPRegionRef TPRegion::initCircularRegionWithCenter(TPLocationCoordinate2D center, double radius,
                                                   const TPStringRef& identifier) {
    TPClientRegion record = zeroRecord();
    record.notifyOnEntry = true;
    record.notifyOnExit = true;
    if (!copyIdentifier(identifier, record)) return nullptr;
    // Center and radius are stored as given. A negative or NaN radius is not refused here; it
    // makes containsCoordinate answer false.
    setCircular(record, center, radius);
    return initWithClientRegion(record);
}

// Takes the record as it is, with no check of type, identifier or geometry. Whoever passes a
// record is responsible for its contents.
TPRegionRef TPRegion::initWithClientRegion(const TPClientRegion& region) {
    return std::make_shared<TPRegion>(Token{}, std::make_unique<TPRegionInternal>(region));
}

TPClientRegion TPRegion::clientRegion() const {
    TPMutexLocker lock(mutex_);
    // Returns a copy made under the lock. The encoders work from such a copy, so the two flags
    // they write belong to the same moment.
    return internal_->_clientRegion;
}

// Takes no lock: the identifier goes into the record before the region is built, and the setters
// here leave it alone.
TPStringRef TPRegion::identifier() const { return TPString::create(storedIdentifier(internal_->_clientRegion)); }

bool TPRegion::notifyOnEntry() const {
    TPMutexLocker lock(mutex_);
    return internal_->_clientRegion.notifyOnEntry;
}
void TPRegion::setNotifyOnEntry(bool notify) {
    TPMutexLocker lock(mutex_);
    internal_->_clientRegion.notifyOnEntry = notify;
}
bool TPRegion::notifyOnExit() const {
    TPMutexLocker lock(mutex_);
    return internal_->_clientRegion.notifyOnExit;
}
void TPRegion::setNotifyOnExit(bool notify) {
    TPMutexLocker lock(mutex_);
    internal_->_clientRegion.notifyOnExit = notify;
}

bool TPRegion::containsCoordinate(TPLocationCoordinate2D coordinate) const {
    TPLocationCoordinate2D c = center();
    double distance = TPCommonGetDistance(true, coordinate.latitude, coordinate.longitude, c.latitude, c.longitude);
    // The boundary belongs to the region: with a radius of 100, a distance of exactly 100 is
    // inside. Rewriting this as a negated "radius() < distance" would turn the NaN case into true.
    return radius() >= distance;  // false when either is NaN
}

// Regions are equal when their identifiers are equal; geometry, flags and beacon values do not
// take part. Two circular regions named "home" with radii of 100 and 200 therefore compare equal.
bool TPRegion::isEqual(const TPObject& other) const {
    if (this == &other) return true;
    const std::type_info& mine = typeid(*this);
    const std::type_info& theirs = typeid(other);
    // Exact classes are compared. TPRegion and TPCircularRegion may be mixed, and both directions
    // are listed so that a == b and b == a agree. A beacon region matches only another beacon
    // region, even under the same identifier.
    bool comparable = mine == theirs || (mine == typeid(TPRegion) && theirs == typeid(TPCircularRegion)) ||
                      (mine == typeid(TPCircularRegion) && theirs == typeid(TPRegion));
    if (!comparable) return false;
    // The cast relies on the class check above, which has limited the other object to a region.
    const auto& region = static_cast<const TPRegion&>(other);
    return storedIdentifier(internal_->_clientRegion) == storedIdentifier(region.internal_->_clientRegion);
}

// Hashes the same bytes that isEqual compares. Adding the class or the geometry would give equal
// regions different hashes and lose them in hashed containers.
size_t TPRegion::hash() const { return std::hash<std::string_view>{}(storedIdentifier(internal_->_clientRegion)); }

std::string TPRegion::describe(const char* prefix) const {
    TPStringRef id = identifier();
    TPLocationCoordinate2D c = center();
    // Coordinates carry an explicit sign and eight decimals, the radius two: 37.5 prints as
    // +37.50000000 and 100 as 100.00m.
    return TPValueFormat("%s (identifier:'%s', center:<%+.8f,%+.8f>, radius:%.2fm)", prefix,
                         id ? id->c_str() : "(null)", c.latitude, c.longitude, radius());
}

std::string TPRegion::description() const { return describe("TPRegion"); }

TPObjectRef TPRegion::makeWithRecord(const TPClientRegion& record) const { return initWithClientRegion(record); }

// The record is copied under the lock and then wrapped by makeWithRecord, which each region class
// defines to return its own type.
TPObjectRef TPRegion::copy() const { return makeWithRecord(clientRegion()); }

// Lists the class itself first and its parent after it, for example TPBeaconRegion and then
// TPRegion. The base class has no parent to list.
std::vector<std::string> TPRegion::archiveClassChain() const {
    if (className() == "TPRegion") return {"TPRegion"};
    return {className(), "TPRegion"};
}

// ---- Older format ------------------------------------------------------------------

void TPRegion::encodeWithCoder(TPKeyedArchiver& coder) const {
    // One snapshot supplies all the fields, so a setter running meanwhile cannot mix old and new
    // flags in the archive.
    TPClientRegion r = clientRegion();
    coder.encodeDouble(r.circularAttributes.center.latitude, kTPRegionCodingKeyCenterLatitude);
    coder.encodeDouble(r.circularAttributes.center.longitude, kTPRegionCodingKeyCenterLongitude);
    coder.encodeDouble(r.circularAttributes.radius, kTPRegionCodingKeyRadius);
    coder.encodeObject(TPString::create(storedIdentifier(r)), kTPRegionCodingKeyIdentifier);
    coder.encodeBool(r.notifyOnEntry, kTPRegionCodingKeyNotifyOnEntry);
    coder.encodeBool(r.notifyOnExit, kTPRegionCodingKeyNotifyOnExit);
}

// The record the older format decodes into: circular, both flags on, the
// fields it does not carry zero and desiredAccuracy -1.0 (as the circular
// initialisers set it).
static TPClientRegion olderFormatBase() {
    TPClientRegion r = zeroRecord();
    r.type = kTPClientRegionTypeCircular;
    r.notifyOnEntry = true;
    r.notifyOnExit = true;
    r.circularAttributes.desiredAccuracy = -1.0;
    return r;
}

// Starts from the defaults and overwrites what the archive holds. Decode failures are looked at
// once, after all the reads, and nothing built so far leaves the method if one occurred.
TPRegionRef TPRegion::initWithCoder(TPKeyedUnarchiver& coder) {
    TPClientRegion r = olderFormatBase();
    r.circularAttributes.center.latitude = coder.decodeDoubleForKey(kTPRegionCodingKeyCenterLatitude);
    r.circularAttributes.center.longitude = coder.decodeDoubleForKey(kTPRegionCodingKeyCenterLongitude);
    r.circularAttributes.radius = coder.decodeDoubleForKey(kTPRegionCodingKeyRadius);
    TPStringRef identifier = coder.decodeObjectOfClassForKey<TPString>("TPString", kTPRegionCodingKeyIdentifier);
    // Asking for the key first keeps the default of true when the flag is absent; decoding it
    // regardless would replace that default.
    if (coder.containsValueForKey(kTPRegionCodingKeyNotifyOnEntry))
        r.notifyOnEntry = coder.decodeBoolForKey(kTPRegionCodingKeyNotifyOnEntry);
    if (coder.containsValueForKey(kTPRegionCodingKeyNotifyOnExit))
        r.notifyOnExit = coder.decodeBoolForKey(kTPRegionCodingKeyNotifyOnExit);
    // Tested before the identifier, so a decoding failure keeps its own error and is not reported
    // as a missing identifier.
    if (coder.failed()) return nullptr;
    // A region needs an identifier that fits, as in the newer format.
    if (!copyIdentifier(identifier, r)) {
        coder.failWithError(identifier ? "region identifier is longer than 511 bytes" : "region has no identifier");
        return nullptr;
    }
    return initWithClientRegion(r);
}

void TPRegion::encodeWithSequentialCoder(TPSequentialArchiver& coder) const {
    TPClientRegion r = clientRegion();
    // The sequential form has no keys, so the order is the format: three doubles, the identifier,
    // then two flags. The pointers must match the type string in number and type.
    coder.encodeValuesOfTypes("ddd", &r.circularAttributes.center.latitude, &r.circularAttributes.center.longitude,
                              &r.circularAttributes.radius);
    coder.encodeObject(TPString::create(storedIdentifier(r)));
    coder.encodeValuesOfTypes("cc", &r.notifyOnEntry, &r.notifyOnExit);
}

TPRegionRef TPRegion::initWithSequentialCoder(TPSequentialUnarchiver& coder) {
    TPClientRegion r = olderFormatBase();
    double latitude, longitude, radius;
    if (!coder.decodeValuesOfTypes("ddd", &latitude, &longitude, &radius)) return nullptr;
    // The object has to be read here even though it is examined last, because the flags come after
    // it in the stream.
    TPObjectRef object = coder.decodeObject();
    bool entry, exit;
    // The locals have no initial values and are used only after the read that fills them has
    // succeeded.
    if (!coder.decodeValuesOfTypes("cc", &entry, &exit)) return nullptr;
    r.circularAttributes.center = {latitude, longitude};
    r.circularAttributes.radius = radius;
    r.notifyOnEntry = entry;
    r.notifyOnExit = exit;
    // An object that is not a string becomes none in the cast and is then refused like a missing
    // identifier.
    if (!copyIdentifier(TPCast<TPString>(object), r)) return nullptr;
    return initWithClientRegion(r);
}

TPRegionRef TPRegion::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    // The cast turns a decoded object of an unrelated class into none.
    return TPCast<TPRegion>(TPValueTypeUnarchive("TPRegion", bytes, length, errorOut));
}

// ---- Newer format, base part -------------------------------------------------------

void TPRegion::_encodeWithCoder(TPKeyedArchiver& coder) const {
    // The base part holds the identifier and flags but no geometry, which each subclass adds under
    // its own keys.
    TPClientRegion r = clientRegion();
    coder.encodeObject(TPString::create(storedIdentifier(r)), kTPRegionCodingKeyIdentifier);
    coder.encodeBool(r.notifyOnEntry, kTPRegionCodingKeyNotifyOnEntry);
    coder.encodeBool(r.notifyOnExit, kTPRegionCodingKeyNotifyOnExit);
}

// Fills in the identifier and both flags and leaves the type and geometry to the caller. On false
// the record may be partly written, so callers drop it.
bool TPRegion::_initWithCoder(TPKeyedUnarchiver& coder, TPClientRegion& record) {
    TPStringRef identifier = coder.decodeObjectOfClassForKey<TPString>("TPString", kTPRegionCodingKeyIdentifier);
    // Unlike the older format, there is no test for the key and no default of true; the decoded
    // value is taken directly.
    record.notifyOnEntry = coder.decodeBoolForKey(kTPRegionCodingKeyNotifyOnEntry);
    record.notifyOnExit = coder.decodeBoolForKey(kTPRegionCodingKeyNotifyOnExit);
    if (coder.failed()) return false;
    if (!copyIdentifier(identifier, record)) {
        coder.failWithError(identifier ? "region identifier is longer than 511 bytes" : "region has no identifier");
        return false;
    }
    return true;
}

void TPRegion::_encodeWithSequentialCoder(TPSequentialArchiver& coder) const {
    TPClientRegion r = clientRegion();
    // The identifier comes first here, whereas the older sequential form begins with the three
    // doubles. The two layouts cannot be read by each other's decoder.
    coder.encodeObject(TPString::create(storedIdentifier(r)));
    coder.encodeValuesOfTypes("cc", &r.notifyOnEntry, &r.notifyOnExit);
}

bool TPRegion::_initWithSequentialCoder(TPSequentialUnarchiver& coder, TPClientRegion& record) {
    TPObjectRef object = coder.decodeObject();
    bool entry, exit;
    if (!coder.decodeValuesOfTypes("cc", &entry, &exit)) return false;
    record.notifyOnEntry = entry;
    record.notifyOnExit = exit;
    // The identifier is checked last, after the whole base part has been consumed.
    return copyIdentifier(TPCast<TPString>(object), record);
}

// ---- TPCircularRegion -----------------------------------------------------------------

TPCircularRegionRef TPCircularRegion::initWithCenter(TPLocationCoordinate2D center, double radius,
                                                     const TPStringRef& identifier) {
    TPClientRegion record = zeroRecord();
    record.notifyOnEntry = true;
    record.notifyOnExit = true;
    if (!copyIdentifier(identifier, record)) return nullptr;
    setCircular(record, center, radius);
    // Within this class the call builds a TPCircularRegion, which is what selects the newer
    // archive format later on.
    return initWithClientRegion(record);
}

TPCircularRegionRef TPCircularRegion::initWithClientRegion(const TPClientRegion& region) {
    return std::make_shared<TPCircularRegion>(Token{}, std::make_unique<TPRegionInternal>(region));
}

TPObjectRef TPCircularRegion::makeWithRecord(const TPClientRegion& record) const {
    return initWithClientRegion(record);
}

std::string TPCircularRegion::description() const { return describe("TPCircularRegion"); }

void TPCircularRegion::encodeWithCoder(TPKeyedArchiver& coder) const {
    // The base part uses the same identifier and flag keys as the older format, but the geometry
    // below has key names of its own.
    _encodeWithCoder(coder);
    TPLocationCoordinate2D c = center();
    coder.encodeDouble(c.latitude, kTPCircularRegionCodingKeyCenterLatitude);
    coder.encodeDouble(c.longitude, kTPCircularRegionCodingKeyCenterLongitude);
    coder.encodeDouble(radius(), kTPCircularRegionCodingKeyRadius);
}

TPCircularRegionRef TPCircularRegion::initWithCoder(TPKeyedUnarchiver& coder) {
    TPClientRegion r = zeroRecord();
    if (!_initWithCoder(coder, r)) return nullptr;
    // The archive carries neither the type nor desiredAccuracy; setCircular supplies both, so a
    // decoded region matches a newly initialised one.
    setCircular(r, {coder.decodeDoubleForKey(kTPCircularRegionCodingKeyCenterLatitude),
                    coder.decodeDoubleForKey(kTPCircularRegionCodingKeyCenterLongitude)},
                coder.decodeDoubleForKey(kTPCircularRegionCodingKeyRadius));
    // A second check is needed because the doubles are read after the one inside _initWithCoder.
    if (coder.failed()) return nullptr;
    return initWithClientRegion(r);
}

void TPCircularRegion::encodeWithSequentialCoder(TPSequentialArchiver& coder) const {
    // Must stay first, since initWithSequentialCoder reads the base part before the doubles.
    _encodeWithSequentialCoder(coder);
    TPLocationCoordinate2D c = center();
    // The encoder takes addresses, so the results of the accessors are put into locals first.
    double r = radius();
    coder.encodeValuesOfTypes("ddd", &c.latitude, &c.longitude, &r);
}

TPCircularRegionRef TPCircularRegion::initWithSequentialCoder(TPSequentialUnarchiver& coder) {
    TPClientRegion r = zeroRecord();
    if (!_initWithSequentialCoder(coder, r)) return nullptr;
    double latitude, longitude, radius;
    if (!coder.decodeValuesOfTypes("ddd", &latitude, &longitude, &radius)) return nullptr;
    // Reached once the base part and all three doubles have been read; an earlier failure returns
    // none.
    setCircular(r, {latitude, longitude}, radius);
    return initWithClientRegion(r);
}

TPCircularRegionRef TPCircularRegion::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    return TPCast<TPCircularRegion>(TPValueTypeUnarchive("TPCircularRegion", bytes, length, errorOut));
}

// ---- TPBeaconRegion ---------------------------------------------------------------------

TPBeaconRegionRef TPBeaconRegion::initWithProximityUUID(const TPUUIDRef& proximityUUID,
                                                        const TPStringRef& identifier) {
    // A region made for a UUID needs one. The form that takes an identifier alone is the way to a
    // region without it.
    if (!proximityUUID) return nullptr;
    TPBeaconRegionRef region = initWithIdentifier(identifier);
    // The null major and minor leave their mask bits clear, so the region defines the UUID alone,
    // with a mask of 1.
    if (region) region->setGutsWithProximityUUID(proximityUUID, nullptr, nullptr, false);
    return region;
}

TPBeaconRegionRef TPBeaconRegion::initWithProximityUUID(const TPUUIDRef& proximityUUID, uint16_t major,
                                                        const TPStringRef& identifier) {
    if (!proximityUUID) return nullptr;
    TPBeaconRegionRef region = initWithIdentifier(identifier);
    // A major of 0 still counts as defined, because the number object exists; the mask becomes 3.
    // It is the missing object, not the value 0, that means "no major".
    if (region) region->setGutsWithProximityUUID(proximityUUID, TPNumber::createInt32(major), nullptr, false);
    return region;
}

TPBeaconRegionRef TPBeaconRegion::initWithProximityUUID(const TPUUIDRef& proximityUUID, uint16_t major,
                                                        uint16_t minor, const TPStringRef& identifier) {
    // With all three values given the mask is 7.
    if (!proximityUUID) return nullptr;
    TPBeaconRegionRef region = initWithIdentifier(identifier);
    if (region)
        region->setGutsWithProximityUUID(proximityUUID, TPNumber::createInt32(major), TPNumber::createInt32(minor),
                                         false);
    return region;
}

TPBeaconRegionRef TPBeaconRegion::initWithIdentifier(const TPStringRef& identifier) {
    TPClientRegion record = zeroRecord();
    record.notifyOnEntry = true;
    record.notifyOnExit = true;
    if (!copyIdentifier(identifier, record)) return nullptr;
    TPBeaconRegionRef region = initWithClientRegion(record);
    // Marks the record as a beacon with an empty mask, so proximityUUID(), major() and minor()
    // answer none. The other initialisers call this one and then set their values over it.
    region->setGutsWithProximityUUID(nullptr, nullptr, nullptr, false);
    return region;
}

TPBeaconRegionRef TPBeaconRegion::initWithClientRegion(const TPClientRegion& region) {
    return std::make_shared<TPBeaconRegion>(Token{}, std::make_unique<TPRegionInternal>(region));
}

TPBeaconRegionRef TPBeaconRegion::any() {
    // Built on the first call and shared from then on. The object can be modified, so a flag set
    // through one reference is seen by every holder.
    static const TPBeaconRegionRef shared = initWithIdentifier(TPStr(TPBeaconRegionAnyIdentifier));
    return shared;
}

TPObjectRef TPBeaconRegion::makeWithRecord(const TPClientRegion& record) const { return initWithClientRegion(record); }

// A number's value as the record's 16-bit field (the low 16 bits, as a C
// conversion would give).
static uint16_t uint16Of(const TPNumber& number) {
    // Values outside 16 bits wrap: 65537 becomes 1 and -1 becomes 65535. Going through an unsigned
    // type makes that wrapping well defined for negative numbers.
    return static_cast<uint16_t>(static_cast<uint64_t>(number.int64Value()));
}

// Rewrites the beacon part in one step under the lock. The mask is built afresh, so a value passed
// as none becomes undefined even if an earlier call had set it.
void TPBeaconRegion::setGutsWithProximityUUID(const TPUUIDRef& proximityUUID, const TPNumberRef& major,
                                              const TPNumberRef& minor, bool notifyOnDisplay) {
    TPMutexLocker lock(mutex_);
    TPClientRegion& r = internal_->_clientRegion;
    r.type = kTPClientRegionTypeBeacon;
    TPClientBeaconAttributes& b = r.beaconAttributes;
    int32_t mask = 0;
    // With no UUID the text already in the record stays where it is, but its mask bit is left
    // clear and proximityUUID() does not look at it.
    if (proximityUUID) {
        // The record keeps the UUID as text, not as 16 raw bytes. The field is cleared first so
        // that the text ends in a zero byte.
        std::string text = proximityUUID->string();
        std::memset(b.proximityUUID, 0, sizeof b.proximityUUID);
        std::memcpy(b.proximityUUID, text.data(), text.size());
        mask |= kMaskUUID;
    }
    // An undefined value is stored as 0, the same as a real 0; the mask bit tells them apart.
    b.major = major ? uint16Of(*major) : 0;
    if (major) mask |= kMaskMajor;
    b.minor = minor ? uint16Of(*minor) : 0;
    if (minor) mask |= kMaskMinor;
    b.notifyEntryStateOnDisplay = notifyOnDisplay;
    b.definitionMask = mask;
}

TPUUIDRef TPBeaconRegion::proximityUUID() const {
    const TPClientBeaconAttributes& b = internal_->_clientRegion.beaconAttributes;
    // The mask decides, not the text, so bytes left over from an earlier value are not returned.
    if (!(b.definitionMask & kMaskUUID)) return nullptr;
    return TPUUID::createFromString(std::string_view(b.proximityUUID, strnlen(b.proximityUUID, sizeof b.proximityUUID)));
}

TPNumberRef TPBeaconRegion::major() const {
    const TPClientBeaconAttributes& b = internal_->_clientRegion.beaconAttributes;
    // The stored value is unsigned and reaches 65535, which a 32-bit number holds without turning
    // negative.
    return (b.definitionMask & kMaskMajor) ? TPNumber::createInt32(b.major) : nullptr;
}

TPNumberRef TPBeaconRegion::minor() const {
    const TPClientBeaconAttributes& b = internal_->_clientRegion.beaconAttributes;
    return (b.definitionMask & kMaskMinor) ? TPNumber::createInt32(b.minor) : nullptr;
}

bool TPBeaconRegion::notifyEntryStateOnDisplay() const {
    TPMutexLocker lock(mutex_);
    return internal_->_clientRegion.beaconAttributes.notifyEntryStateOnDisplay;
}

void TPBeaconRegion::setNotifyEntryStateOnDisplay(bool notify) {
    TPMutexLocker lock(mutex_);
    internal_->_clientRegion.beaconAttributes.notifyEntryStateOnDisplay = notify;
}

// Packs 21 bytes: 16 for the UUID, two for the major, two for the minor and one for the power.
// Undefined parts stay zero, so a region without a major gives the same bytes as one whose major
// is 0.
TPDataRef TPBeaconRegion::peripheralDataWithMeasuredPower(const TPNumberRef& measuredPower) const {
    uint8_t bytes[21] = {};
    if (TPUUIDRef uuid = proximityUUID()) std::memcpy(bytes, uuid->bytes().data(), 16);
    const TPClientBeaconAttributes& b = internal_->_clientRegion.beaconAttributes;
    uint16_t majorValue = (b.definitionMask & kMaskMajor) ? b.major : 0;
    uint16_t minorValue = (b.definitionMask & kMaskMinor) ? b.minor : 0;
    // High byte first, whatever the byte order of the machine: a major of 0x1234 becomes 0x12,
    // 0x34.
    bytes[16] = static_cast<uint8_t>(majorValue >> 8);
    bytes[17] = static_cast<uint8_t>(majorValue & 0xFF);
    bytes[18] = static_cast<uint8_t>(minorValue >> 8);
    bytes[19] = static_cast<uint8_t>(minorValue & 0xFF);
    // Keeps the low eight bits as a signed value: -59 becomes 0xC5, which reads back as -59.
    // Without a number, _measuredPowerForDevice() supplies the value.
    int8_t power = measuredPower ? static_cast<int8_t>(static_cast<uint64_t>(measuredPower->int64Value()) & 0xFF)
                                 : _measuredPowerForDevice();
    bytes[20] = static_cast<uint8_t>(power);
    return TPData::create(bytes, sizeof bytes);
}

std::string TPBeaconRegion::description() const {
    TPStringRef id = identifier();
    TPUUIDRef uuid = proximityUUID();
    // Parts that are not defined reach TPValueDescribe below as null pointers.
    TPNumberRef majorValue = major(), minorValue = minor();
    return "TPBeaconRegion (identifier:'" + (id ? id->str() : std::string("(null)")) +
           "', uuid:" + TPValueDescribe(uuid.get()) + ", major:" + TPValueDescribe(majorValue.get()) +
           ", minor:" + TPValueDescribe(minorValue.get()) + ")";
}

void TPBeaconRegion::encodeWithCoder(TPKeyedArchiver& coder) const {
    _encodeWithCoder(coder);
    // An undefined UUID, major or minor is passed as none, and the decoder takes none to mean
    // undefined. The mask itself is not archived.
    coder.encodeObject(proximityUUID(), kTPBeaconRegionCodingKeyProximityUUID);
    coder.encodeObject(major(), kTPBeaconRegionCodingKeyMajor);
    coder.encodeObject(minor(), kTPBeaconRegionCodingKeyMinor);
    coder.encodeBool(notifyEntryStateOnDisplay(), kTPBeaconRegionNotifyEntryStateOnDisplay);
}

TPBeaconRegionRef TPBeaconRegion::decodeBeaconPart(TPClientRegion& record, const TPUUIDRef& uuid,
                                                   const TPNumberRef& major, const TPNumberRef& minor,
                                                   bool display) {
    TPBeaconRegionRef region = initWithClientRegion(record);
    // The record arrives with identifier and flags. This call adds the type and works out the mask
    // from which values are present, so the mask cannot disagree with the decoded fields.
    region->setGutsWithProximityUUID(uuid, major, minor, display);
    return region;
}

TPBeaconRegionRef TPBeaconRegion::initWithCoder(TPKeyedUnarchiver& coder) {
    TPClientRegion r = zeroRecord();
    if (!_initWithCoder(coder, r)) return nullptr;
    // A missing UUID is not an error here, so a region made from an identifier alone can be
    // archived and restored.
    TPUUIDRef uuid = coder.decodeObjectOfClassForKey<TPUUID>("TPUUID", kTPBeaconRegionCodingKeyProximityUUID);
    TPNumberRef majorValue = coder.decodeObjectOfClassForKey<TPNumber>("TPNumber", kTPBeaconRegionCodingKeyMajor);
    TPNumberRef minorValue = coder.decodeObjectOfClassForKey<TPNumber>("TPNumber", kTPBeaconRegionCodingKeyMinor);
    bool display = coder.decodeBoolForKey(kTPBeaconRegionNotifyEntryStateOnDisplay);
    // Covers the four reads since the base part. A value of the wrong class ends here instead of
    // passing as undefined.
    if (coder.failed()) return nullptr;
    return decodeBeaconPart(r, uuid, majorValue, minorValue, display);
}

void TPBeaconRegion::encodeWithSequentialCoder(TPSequentialArchiver& coder) const {
    _encodeWithSequentialCoder(coder);
    TPUUIDRef uuid = proximityUUID();
    // The sequential form stores the UUID as a string, where the keyed form stores the UUID
    // object. Its decoder therefore has to parse text.
    coder.encodeObject(uuid ? TPStr(uuid->string()) : nullptr);
    coder.encodeObject(major());
    coder.encodeObject(minor());
    bool display = notifyEntryStateOnDisplay();
    coder.encodeValueOfType("c", &display);
}

// Separates three cases: no object is valid and leaves out as none, a string must parse as a UUID,
// and anything else is refused. Since out is cleared first, it holds no earlier value after a
// failure.
bool TPValueTypeParseUUIDObject(const TPObjectRef& object, TPUUIDRef& out) {
    out = nullptr;
    if (!object) return true;
    auto text = TPCast<TPString>(object);
    if (!text) return false;
    out = TPUUID::createFromString(text->str());
    return out != nullptr;
}

// A sequential number slot: none or a number.
static bool numberObject(const TPObjectRef& object, TPNumberRef& out) {
    out = TPCast<TPNumber>(object);
    // True for an empty slot or a real number. An object of another class leaves out as none while
    // the object exists, and that makes the result false.
    return !object || out;
}

TPBeaconRegionRef TPBeaconRegion::initWithSequentialCoder(TPSequentialUnarchiver& coder) {
    TPClientRegion r = zeroRecord();
    if (!_initWithSequentialCoder(coder, r)) return nullptr;
    // The three slots are read in the encoder's order and kept undecided until the display flag
    // has been read too. Their types are checked afterwards, so the stream is followed in one
    // pass.
    TPObjectRef uuidObject = coder.decodeObject();
    TPObjectRef majorObject = coder.decodeObject();
    TPObjectRef minorObject = coder.decodeObject();
    bool display;
    if (!coder.decodeValueOfType("c", &display)) return nullptr;
    TPUUIDRef uuid;
    TPNumberRef majorValue, minorValue;
    // An empty slot passes as undefined, while a slot holding the wrong type rejects the whole
    // region.
    if (!TPValueTypeParseUUIDObject(uuidObject, uuid) || !numberObject(majorObject, majorValue) ||
        !numberObject(minorObject, minorValue))
        return nullptr;
    return decodeBeaconPart(r, uuid, majorValue, minorValue, display);
}

TPBeaconRegionRef TPBeaconRegion::unarchive(const uint8_t* bytes, size_t length, std::string* errorOut) {
    return TPCast<TPBeaconRegion>(TPValueTypeUnarchive("TPBeaconRegion", bytes, length, errorOut));
}
