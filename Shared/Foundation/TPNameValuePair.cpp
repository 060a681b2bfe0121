/*
 * Turns typed reads and writes into operations on one dictionary of property-list values. A
 * C-string key is first made into a string key; a write then converts its argument with toPlType
 * and ends in setInternal or insertInternal, while a read fetches through copyInternal and
 * converts with a fromPlType overload. The virtual primitives do the work on dictionary_ and call
 * changed() after a modification. dictionary_ may be null when its creation failed, so the code
 * here tests it before use. Serialization hands the whole dictionary to the property-list code,
 * and Base64 text for data values is made with libxml2.
 */
#include "Shared/Foundation/TPNameValuePair.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <libxml/xmlwriter.h>

#include "Shared/Logging/TPLogSite.h"
#include "System/PropertyList/TPPropertyList.h"

// ---------------------------------------------------------------------------
// Log sites: each message text of the store is quoted once, here (those of
// its files and renderings beside their code).
namespace {

void logCouldNotCreateDictionary() { TP_LOG_ERROR(kTPLogCategoryGeneric, "could not create new mutable dictionary"); }
void logCouldNotGetValue() { TP_LOG_ERROR(kTPLogCategoryGeneric, "could not get value"); }
// A found ID of 0 stands for a null value, since the converters pass 0 when there is no object to
// ask for its type.
void logTypeMismatch(unsigned long found, unsigned long expected) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "type IDs do not match - %lu vs %lu", found, expected);
}
void logTypeMismatchForKey(const char* key, unsigned long found, unsigned long expected) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "type IDs do not match for key %s - %lu vs %lu", key, found, expected);
}
void logCannotConvertDataBytes(unsigned int length) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "can't convert %u data bytes", length);
}
void logIndexNotApplicable(int index, unsigned long type, const char* key) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "specified index %d not applicable to type %lu for key %s", index, type, key);
}
// The index printed is the one actually looked up, so a caller's -1 shows as 0.
void logIndexOutOfRange(const char* key, int index, long count) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "specified index is out of range for key %s (%d of %ld)", key, index, count);
}
void logNoElementInNonArray(const char* key, int index, unsigned long type) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "key %s does not have element %d in non-array type %lu", key, index, type);
}
void logNoElementInArray(const char* key, int index, long size) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "key %s does not have element %d in array of size %ld", key, index, size);
}
void logCouldNotCreatePlType(const char* key) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "could not create pl type for key %s", key);
}
void logCouldNotCreateWriteStream() { TP_LOG_ERROR(kTPLogCategoryGeneric, "could not create write stream"); }
void logCouldNotOpenWriteStream() { TP_LOG_ERROR(kTPLogCategoryGeneric, "could not open write stream"); }
void logCouldNotWriteData(const char* error) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "could not write data - %s", error);
}
void logCouldNotCreateIntermediate(const char* error) {
    TP_LOG_ERROR(kTPLogCategoryGeneric, "could not create intermediate property list - %s", error);
}
void logProcessedBase64(const void* text, int length, const char* textChars) {
    TP_LOG_DEBUG(kTPLogCategoryGeneric, "processed %p %d to (%s)", text, length, textChars);
}

// The result may point into the given string, so it is valid only while that string lives
// unchanged.
const char* orUnknown(const std::string& error) { return error.empty() ? "unknown error" : error.c_str(); }

// Keys given as C strings become string values on every call; null or
// invalid UTF-8 gives null, which every operation treats as a failure.
TPStringRef makeKey(const char* key) { return TPString::create(key); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TPNameValuePair::TPNameValuePair() : dictionary_(TPDictionary::create()) {
    // A store without a dictionary stays usable: reads behave as if it were empty, and setInternal
    // tries again to create one.
    if (!dictionary_) logCouldNotCreateDictionary();
}

// The store works on its own copy, so keys set or removed here do not change the caller's
// dictionary.
TPNameValuePair::TPNameValuePair(const TPDictionaryRef& dictionary)
    : dictionary_(dictionary ? dictionary->mutableCopy() : TPDictionary::create()) {
    if (!dictionary_) logCouldNotCreateDictionary();
}

TPNameValuePair::TPNameValuePair(const TPNameValuePair& other)
    : dictionary_(other.dictionary_ ? other.dictionary_->mutableCopy() : TPDictionary::create()) {
    if (!dictionary_) logCouldNotCreateDictionary();
}

TPNameValuePair& TPNameValuePair::operator=(const TPNameValuePair& other) {
    // Without this test the reset below would also drop the source's dictionary, and
    // self-assignment would leave an empty store.
    if (this == &other) return *this;
    dictionary_.reset();
    dictionary_ = other.dictionary_ ? other.dictionary_->mutableCopy() : TPDictionary::create();
    if (!dictionary_) logCouldNotCreateDictionary();
    return *this;
}

TPNameValuePair::~TPNameValuePair() = default;

// ---------------------------------------------------------------------------
// Primitives

void TPNameValuePair::changed() {}

long TPNameValuePair::sizeInternal() const { return dictionary_ ? static_cast<long>(dictionary_->count()) : 0; }

// The size of an array is its element count, so a key holding an empty array gives 0, which
// differs from the -1 of an absent key. A dictionary value counts as 1 whatever it contains.
long TPNameValuePair::countInternal(const TPStringRef& key) const {
    TPObjectRef value;
    if (!copyValueInternal(key, value)) return -1;
    if (auto array = TPCast<TPArray>(value)) return static_cast<long>(array->count());
    return 1;
}

void TPNameValuePair::clearAllInternal() {
    if (dictionary_) dictionary_->removeAll();
    changed();
}

// Removes a whole key or one array element. With the key holding [a, b], index -1 drops the key,
// index 0 leaves [b], and index 2 is logged and changes nothing. An absent key is ignored without
// a message.
void TPNameValuePair::clearInternal(const TPStringRef& key, int index) {
    if (!key) return;
    if (index < 0) {
        removeInternal(key);
        return;
    }
    TPObjectRef value;
    if (!copyValueInternal(key, value)) return;
    auto array = TPCast<TPArray>(value);
    if (!array) {
        // A single value is treated as an array of one, so index 0 means the value itself and
        // takes the key with it.
        if (index == 0)
            removeInternal(key);
        else
            logNoElementInNonArray(key->c_str(), index, value->typeID());
        return;
    }
    // The cast to size_t is sound because negative indexes have already returned above.
    if (static_cast<size_t>(index) >= array->count()) {
        logNoElementInArray(key->c_str(), index, static_cast<long>(array->count()));
        return;
    }
    // The array is edited in place and not stored again. Removing its last element leaves the key
    // present with an empty array, so contains() stays true while count() gives 0.
    array->removeAt(static_cast<size_t>(index));
    changed();
}

void TPNameValuePair::removeInternal(const TPStringRef& key) {
    if (dictionary_ && key) dictionary_->remove(key->str());
    changed();
}

// The single point through which values are put under a key, replacing what was there; both the
// setters and the inserters reach it.
void TPNameValuePair::setInternal(const TPStringRef& key, const TPObjectRef& value) {
    // Makes up for a dictionary that could not be created earlier, so that a store can recover on
    // its next write.
    if (!dictionary_) {
        dictionary_ = TPDictionary::create();
        if (!dictionary_) {
            logCouldNotCreateDictionary();
            return;
        }
    }
    if (key && value) dictionary_->set(key->str(), value);
    changed();
}

// On a failed lookup out may have been set to null, so callers must test the result before using
// it. An array comes back whole here; picking an element is the job of copyInternal.
bool TPNameValuePair::copyValueInternal(const TPStringRef& key, TPObjectRef& out) const {
    if (!dictionary_ || !key) return false;
    out = dictionary_->get(key->str());
    return out != nullptr;
}

bool TPNameValuePair::containsInternal(const TPStringRef& key) const {
    return dictionary_ && key && dictionary_->contains(key->str());
}

// Resolves key and index to one value for the getters. With [a, b] under the key, -1 and 0 give a,
// 1 gives b, and 2 fails with a message. With a single value, -1 and 0 give it and 1 or more
// fails. An absent key fails without a message, and out is written only on success.
bool TPNameValuePair::copyInternal(const TPStringRef& key, TPObjectRef& out, int index) const {
    TPObjectRef value;
    if (!copyValueInternal(key, value)) return false;
    if (auto array = TPCast<TPArray>(value)) {
        // An index of -1 means the first element, so the whole array cannot be obtained through
        // this method.
        int element = std::max(index, 0);
        TPObjectRef item = array->at(static_cast<size_t>(element));
        // A null element is taken as out of range. An empty array therefore fails even for the
        // default index and is logged as 0 of 0.
        if (!item) {
            logIndexOutOfRange(key->c_str(), element, static_cast<long>(array->count()));
            return false;
        }
        out = std::move(item);
        return true;
    }
    if (index >= 1) {
        logIndexNotApplicable(index, value->typeID(), key->c_str());
        return false;
    }
    out = std::move(value);
    return true;
}

// Appends to what the key holds. Inserting [2, 3] under a key holding 1 gives [1, 2, 3]; the
// elements are added one by one, so the inserted array does not become nested.
void TPNameValuePair::insertInternal(const TPStringRef& key, const TPObjectRef& value) {
    if (!key || !value) return;
    // Elements are taken before anything changes, so that inserting an array
    // into itself appends its old elements once.
    std::vector<TPObjectRef> items;
    if (auto source = TPCast<TPArray>(value))
        items = source->items();
    else
        items.push_back(value);

    TPObjectRef existing;
    if (!copyValueInternal(key, existing)) {
        // With nothing to append to, the value is stored as given: a single value stays single,
        // and an array is stored as that array object.
        setInternal(key, value);
    } else if (auto array = TPCast<TPArray>(existing)) {
        // The stored array grows in place, so a holder of a reference to the same array sees the
        // new elements.
        for (auto& item : items) array->append(item);
    } else {
        // The old value goes in first, so it keeps index 0 and a getter with the default index
        // still returns it.
        TPArrayRef created = TPArray::create();
        created->append(existing);
        for (auto& item : items) created->append(item);
        setInternal(key, created);
    }
    // Needed for the in-place append, which bypasses setInternal. On the other two paths
    // setInternal has already called the hook, so an override must cope with being called twice
    // for one insert.
    changed();
}

// ---------------------------------------------------------------------------
// Conversions from property-list values

bool TPNameValuePair::fromPlType(const TPObjectRef& value, bool& out) {
    // Booleans and numbers convert, and other kinds are refused without a message.
    if (auto b = TPCast<TPBoolean>(value)) {
        out = b->value();
        return true;
    }
    if (auto n = TPCast<TPNumber>(value)) {
        // Reals are compared as reals, so 0.5 is true; cut to an integer it would become 0 and
        // read as false. Negative integers are nonzero as unsigned values too, so they are true.
        out = n->isReal() ? n->doubleValue() != 0.0 : n->uint64Value() != 0;
        return true;
    }
    return false;
}

namespace {
// Integer conversions share one shape: exact from numbers, 1/0 from booleans.
template <class T, class Getter>
bool integerFromPlType(const TPObjectRef& value, T& out, Getter getter) {
    // The getter reports whether the number fits T: 70000 read as a short is logged and refused,
    // not shortened. A value that is neither number nor boolean fails without a message.
    if (auto n = TPCast<TPNumber>(value)) {
        if (!getter(*n, out)) {
            logCouldNotGetValue();
            return false;
        }
        return true;
    }
    if (auto b = TPCast<TPBoolean>(value)) {
        out = b->value() ? 1 : 0;
        return true;
    }
    return false;
}
}  // namespace

// The local of fixed width is what the number class fills; out is assigned only after that
// succeeded, so a refused number leaves the caller's variable as it was.
bool TPNameValuePair::fromPlType(const TPObjectRef& value, short& out) {
    return integerFromPlType(value, out, [](const TPNumber& n, short& o) {
        int16_t v;
        if (!n.getInt16(v)) return false;
        o = v;
        return true;
    });
}

bool TPNameValuePair::fromPlType(const TPObjectRef& value, int& out) {
    return integerFromPlType(value, out, [](const TPNumber& n, int& o) {
        int32_t v;
        if (!n.getInt32(v)) return false;
        o = v;
        return true;
    });
}

bool TPNameValuePair::fromPlType(const TPObjectRef& value, long& out) {
    return integerFromPlType(value, out, [](const TPNumber& n, long& o) {
        int64_t v;
        if (!n.getInt64(v)) return false;
        o = v;
        return true;
    });
}

// Goes through the long overload, which has the same 64-bit range here, so nothing is lost in the
// assignment.
bool TPNameValuePair::fromPlType(const TPObjectRef& value, long long& out) {
    long v = 0;
    if (!fromPlType(value, v)) return false;
    out = v;
    return true;
}

// Only numbers are accepted. Unlike the integer conversions, a boolean is a type mismatch here and
// is logged as one.
bool TPNameValuePair::fromPlType(const TPObjectRef& value, double& out) {
    auto n = TPCast<TPNumber>(value);
    if (!n) {
        logTypeMismatch(value ? value->typeID() : 0, kTPTypeIDNumber);
        return false;
    }
    if (!n->getDouble(out)) {
        logCouldNotGetValue();
        return false;
    }
    return true;
}

bool TPNameValuePair::fromPlType(const TPObjectRef& value, TPNameValuePair& out) {
    auto dictionary = TPCast<TPDictionary>(value);
    if (!dictionary) {
        logTypeMismatch(value ? value->typeID() : 0, kTPTypeIDDictionary);
        return false;
    }
    // The target takes a copy and has its own changed() called, so a target that reacts to changes
    // will do so from a read.
    out.setDictionary(dictionary);
    return true;
}

// Accepts strings and data. Numbers and booleans are not turned into text; they give false and an
// empty out.
bool TPNameValuePair::fromPlType(const TPObjectRef& value, std::string& out) {
    out.clear();
    if (auto s = TPCast<TPString>(value)) {
        // Strings of the value model are valid UTF-8 by construction, so the
        // conversion failure ("could not convert to C string") cannot occur.
        out = s->str();
        return true;
    }
    if (auto d = TPCast<TPData>(value)) return encodeBase64(d->bytes(), d->length(), out);
    return false;
}

bool TPNameValuePair::fromPlType(const TPObjectRef& value, const uint8_t*& bytes, unsigned int& length) {
    auto d = TPCast<TPData>(value);
    if (!d) {
        logTypeMismatch(value ? value->typeID() : 0, kTPTypeIDData);
        return false;
    }
    // Data without bytes (empty) or too long for the 32-bit length is refused.
    if (d->length() == 0 || d->length() > UINT_MAX) {
        logCannotConvertDataBytes(static_cast<unsigned int>(d->length()));
        return false;
    }
    // The pointer is borrowed from the data object and no bytes are copied. The caller must keep
    // that object alive, as the local reference ends with this call.
    bytes = d->bytes();
    length = static_cast<unsigned int>(d->length());
    return true;
}

// ---------------------------------------------------------------------------
// Typed getters

template <class T>
bool TPNameValuePair::getConverted(const TPStringRef& key, T& out, int index) const {
    // T selects the fromPlType overload at compile time. The lookup goes through the virtual
    // copyInternal, so a subclass that overrides it also serves the typed getters.
    TPObjectRef value;
    if (!copyInternal(key, value, index)) return false;
    return fromPlType(value, out);
}

bool TPNameValuePair::get(const TPStringRef& key, TPObjectRef& out, int index) const {
    return copyInternal(key, out, index);
}
bool TPNameValuePair::get(const TPStringRef& key, bool& out, int index) const { return getConverted(key, out, index); }
bool TPNameValuePair::get(const TPStringRef& key, uint16_t& out, int index) const {
    // Read through int because the setter stores this type as a 32-bit number: 40000 is a valid
    // uint16_t but does not fit a 16-bit signed integer.
    int v = 0;
    if (!getConverted(key, v, index)) return false;
    out = static_cast<uint16_t>(v);
    return true;
}
bool TPNameValuePair::get(const TPStringRef& key, short& out, int index) const { return getConverted(key, out, index); }
bool TPNameValuePair::get(const TPStringRef& key, uint32_t& out, int index) const {
    // Read through long for the same reason: values from 2147483648 to 4294967295 would be refused
    // by the int conversion.
    long v = 0;
    if (!getConverted(key, v, index)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}
bool TPNameValuePair::get(const TPStringRef& key, long& out, int index) const { return getConverted(key, out, index); }
bool TPNameValuePair::get(const TPStringRef& key, int& out, int index) const { return getConverted(key, out, index); }
bool TPNameValuePair::get(const TPStringRef& key, long long& out, int index) const {
    return getConverted(key, out, index);
}
// Has no index parameter; for an array the fixed -1 gives the first element. The narrowing from
// double can round, so 0.1 does not come back as the same double.
bool TPNameValuePair::get(const TPStringRef& key, float& out) const {
    double v = 0;
    if (!get(key, v, -1)) return false;
    out = static_cast<float>(v);
    return true;
}
bool TPNameValuePair::get(const TPStringRef& key, double& out, int index) const {
    return getConverted(key, out, index);
}
bool TPNameValuePair::get(const TPStringRef& key, std::string& out, int index) const {
    // Cleared before the lookup, so that an absent key also leaves an empty string and not the
    // caller's old text.
    out.clear();
    return getConverted(key, out, index);
}
// Returns the stored string object and accepts strings only; data, which the std::string form
// turns into Base64, is a mismatch here.
bool TPNameValuePair::get(const TPStringRef& key, TPStringRef& out, int index) const {
    TPObjectRef value;
    if (!copyInternal(key, value, index)) return false;
    auto s = TPCast<TPString>(value);
    if (!s) {
        logTypeMismatchForKey(key->c_str(), value->typeID(), kTPTypeIDString);
        return false;
    }
    out = std::move(s);
    return true;
}
// Written without getConverted because there are two outputs. The local reference is gone on
// return, so the bytes last only as long as something else holds the value.
bool TPNameValuePair::get(const TPStringRef& key, const uint8_t*& bytes, unsigned int& length, int index) const {
    TPObjectRef value;
    if (!copyInternal(key, value, index)) return false;
    return fromPlType(value, bytes, length);
}
bool TPNameValuePair::get(const TPStringRef& key, TPNameValuePair& out, int index) const {
    return getConverted(key, out, index);
}

// C-string key forms: convert the key, then the string-key form.
#define TP_NVP_GET_CSTR(T)                                                        \
    bool TPNameValuePair::get(const char* key, T& out, int index) const {         \
        TPStringRef k = makeKey(key);                                             \
        if (!k) return false;                                                     \
        return get(k, out, index);                                                \
    }
// Each expansion calls the virtual string-key form, so overriding that form covers both kinds of
// key. The float and byte forms have other parameter lists and are written out below.
TP_NVP_GET_CSTR(TPObjectRef)
TP_NVP_GET_CSTR(bool)
TP_NVP_GET_CSTR(uint16_t)
TP_NVP_GET_CSTR(short)
TP_NVP_GET_CSTR(uint32_t)
TP_NVP_GET_CSTR(long)
TP_NVP_GET_CSTR(int)
TP_NVP_GET_CSTR(long long)
TP_NVP_GET_CSTR(double)
TP_NVP_GET_CSTR(std::string)
TP_NVP_GET_CSTR(TPStringRef)
TP_NVP_GET_CSTR(TPNameValuePair)
#undef TP_NVP_GET_CSTR

bool TPNameValuePair::get(const char* key, float& out) const {
    TPStringRef k = makeKey(key);
    if (!k) return false;
    return get(k, out);
}
bool TPNameValuePair::get(const char* key, const uint8_t*& bytes, unsigned int& length, int index) const {
    TPStringRef k = makeKey(key);
    if (!k) return false;
    return get(k, bytes, length, index);
}

// ---------------------------------------------------------------------------
// Setters and inserters

namespace {
TPObjectRef toPlType(bool v) { return TPBoolean::create(v); }
// Widened because 65535 does not fit a signed 16-bit number; uint32_t goes to 64 bits for the same
// reason. The uint16_t and uint32_t getters read through matching widths.
TPObjectRef toPlType(uint16_t v) { return TPNumber::createInt32(v); }
TPObjectRef toPlType(short v) { return TPNumber::createInt16(v); }
TPObjectRef toPlType(uint32_t v) { return TPNumber::createInt64(v); }
TPObjectRef toPlType(long v) { return TPNumber::createInt64(v); }
TPObjectRef toPlType(int v) { return TPNumber::createInt32(v); }
TPObjectRef toPlType(long long v) { return TPNumber::createInt64(v); }
TPObjectRef toPlType(double v) { return TPNumber::createDouble(v); }
// Text that cannot become a string value gives null, which setValue and insertValue log and
// refuse.
TPObjectRef toPlType(const char* v) { return TPString::create(v); }
TPObjectRef toPlType(const std::string& v) { return TPString::create(v.c_str()); }
// A snapshot: nested containers are copied too, so that in-place changes to
// the source store's arrays are not seen through the stored value either.
// Its leaves are made again, so that a stored part of a received message
// does not keep the whole decoded message alive. Shared subtrees stay shared,
// and a value too large as a tree (or holding a cycle) is refused rather than
// copied.
TPObjectRef toPlType(const TPNameValuePair& v) {
    // Null here ends as a refused set or insert, so a store without a dictionary is not stored as
    // an empty one.
    if (!v.getDictionary()) return nullptr;
    std::string why;
    // The copy is finished before the destination changes, so a store can be set into itself: {a:
    // 1} set under key b gives {a: 1, b: {a: 1}} and no cycle.
    TPObjectRef copy = TPValueCopyTree(v.getDictionary(), TPValueTreeLimits{}, &why, TPValueLeaves::Fresh);
    if (!copy) TP_LOG_ERROR(kTPLogCategoryGeneric, "refusing to copy a dictionary value: %s", why.c_str());
    return copy;
}
}  // namespace

// Common end of the converting setters. A null value means that the conversion failed; it is
// logged with the key, and the old value under the key stays.
bool TPNameValuePair::setValue(const TPStringRef& key, const TPObjectRef& value) {
    if (!key) return false;
    if (!value) {
        logCouldNotCreatePlType(key->c_str());
        return false;
    }
    setInternal(key, value);
    return true;
}

bool TPNameValuePair::insertValue(const TPStringRef& key, const TPObjectRef& value) {
    if (!key) return false;
    if (!value) {
        logCouldNotCreatePlType(key->c_str());
        return false;
    }
    insertInternal(key, value);
    return true;
}

// The value is stored by reference without conversion, and a null one is refused without the
// message that setValue logs.
bool TPNameValuePair::set(const TPStringRef& key, const TPObjectRef& value) {
    if (!key || !value) return false;
    setInternal(key, value);
    return true;
}
bool TPNameValuePair::set(const TPStringRef& key, const TPStringRef& value) {
    if (!key || !value) return false;
    setInternal(key, value);
    return true;
}
bool TPNameValuePair::insert(const TPStringRef& key, const TPObjectRef& value) {
    if (!key || !value) return false;
    insertInternal(key, value);
    return true;
}
bool TPNameValuePair::insert(const TPStringRef& key, const TPStringRef& value) {
    if (!key || !value) return false;
    insertInternal(key, value);
    return true;
}

// The static type of the argument picks the toPlType overload and so the stored width: the literal
// 5 is stored as 32 bits and 5L as 64. Object and string references need no conversion and have
// their own definitions above.
#define TP_NVP_CONVERTING(T)                                                                                 \
    bool TPNameValuePair::set(const TPStringRef& key, T value) { return setValue(key, toPlType(value)); }       \
    bool TPNameValuePair::insert(const TPStringRef& key, T value) { return insertValue(key, toPlType(value)); }
// The const char* form in this list matters: without it a string literal would convert to bool in
// preference to std::string and be stored as true.
TP_NVP_CONVERTING(bool)
TP_NVP_CONVERTING(uint16_t)
TP_NVP_CONVERTING(short)
TP_NVP_CONVERTING(uint32_t)
TP_NVP_CONVERTING(long)
TP_NVP_CONVERTING(int)
TP_NVP_CONVERTING(long long)
TP_NVP_CONVERTING(double)
TP_NVP_CONVERTING(const char*)
TP_NVP_CONVERTING(const std::string&)
TP_NVP_CONVERTING(const TPNameValuePair&)
#undef TP_NVP_CONVERTING

#define TP_NVP_SET_CSTR(T)                                                    \
    bool TPNameValuePair::set(const char* key, T value) {                     \
        TPStringRef k = makeKey(key);                                         \
        return k ? set(k, value) : false;                                     \
    }                                                                         \
    bool TPNameValuePair::insert(const char* key, T value) {                  \
        TPStringRef k = makeKey(key);                                         \
        return k ? insert(k, value) : false;                                  \
    }
TP_NVP_SET_CSTR(const TPObjectRef&)
TP_NVP_SET_CSTR(bool)
TP_NVP_SET_CSTR(uint16_t)
TP_NVP_SET_CSTR(short)
TP_NVP_SET_CSTR(uint32_t)
TP_NVP_SET_CSTR(long)
TP_NVP_SET_CSTR(int)
TP_NVP_SET_CSTR(long long)
TP_NVP_SET_CSTR(double)
TP_NVP_SET_CSTR(const char*)
TP_NVP_SET_CSTR(const std::string&)
TP_NVP_SET_CSTR(const TPStringRef&)
TP_NVP_SET_CSTR(const TPNameValuePair&)
#undef TP_NVP_SET_CSTR

// ---------------------------------------------------------------------------
// Clearing, membership, sizes

void TPNameValuePair::clear() { clearAllInternal(); }
// A key that cannot be converted is ignored, as there is no result to report it with.
void TPNameValuePair::clear(const char* key, int index) {
    TPStringRef k = makeKey(key);
    if (k) clear(k, index);
}
void TPNameValuePair::clear(const TPStringRef& key, int index) { clearInternal(key, index); }

// Reads dictionary_ directly and not through a primitive, as the serializers also do, so a
// subclass that keeps its values elsewhere has to override these methods as well.
bool TPNameValuePair::getKeys(std::vector<std::string>& out) const {
    out.clear();
    if (dictionary_)
        for (const auto& entry : dictionary_->entries()) out.push_back(entry.first);
    return true;
}

bool TPNameValuePair::contains(const char* key) const {
    TPStringRef k = makeKey(key);
    return k && contains(k);
}
bool TPNameValuePair::contains(const TPStringRef& key) const { return containsInternal(key); }

long TPNameValuePair::size() const { return sizeInternal(); }
long TPNameValuePair::count(const char* key) const {
    TPStringRef k = makeKey(key);
    return k ? count(k) : -1;
}
long TPNameValuePair::count(const TPStringRef& key) const { return countInternal(key); }
bool TPNameValuePair::empty() const { return size() < 1; }
// True both for an absent key, whose count is -1, and for a key holding an empty array, whose
// count is 0.
bool TPNameValuePair::empty(const char* key) const { return count(key) < 1; }
bool TPNameValuePair::empty(const TPStringRef& key) const { return count(key) < 1; }

void TPNameValuePair::setDictionary(const TPDictionaryRef& dictionary) {
    // Null goes through the virtual primitive, so a subclass clears its own storage too; that
    // primitive also calls changed().
    if (!dictionary) {
        clearAllInternal();
        return;
    }
    dictionary_.reset();
    dictionary_ = dictionary->mutableCopy();
    if (!dictionary_) logCouldNotCreateDictionary();
    changed();
}

// Overwriting replaces values key by key, and keys found only in this store stay. Without
// overwrite the values are appended: {a: 1} merged with {a: 2} gives {a: [1, 2]}, and merging a
// store into itself doubles its values.
void TPNameValuePair::merge(const TPNameValuePair& other, bool overwrite) {
    if (other.dictionary_) {
        // Iterate over a copy: merging a store into itself changes the entries.
        std::vector<TPDictionary::Entry> entries = other.dictionary_->entries();
        for (const auto& [name, value] : entries) {
            TPStringRef key = TPString::createTrusted(name);
            if (overwrite)
                setInternal(key, value);
            else
                insertInternal(key, value);
        }
    }
    // Called even when there was nothing to merge. The primitives have already called the hook for
    // the entries, so one merge can trigger it many times.
    changed();
}

// ---------------------------------------------------------------------------
// Serialization

bool TPNameValuePair::serialize(Data& out) const {
    if (!dictionary_) return false;
    return TPPropertyListCreateData(dictionary_, TPPropertyListFormat::XML, out, nullptr);
}

// Writes into a memory stream and assigns out only after the whole write succeeded, so a failure
// leaves the caller's buffer as it was.
bool TPNameValuePair::serializeBinary(Data& out) const {
    std::unique_ptr<TPMemoryWriteStream> stream = TPMemoryWriteStream::create();
    if (!stream) {
        logCouldNotCreateWriteStream();
        return false;
    }
    if (!stream->open()) {
        logCouldNotOpenWriteStream();
        return false;
    }
    std::string error;
    TPObjectRef root = dictionary_;
    // A missing dictionary takes the same failure path as a write error; its error text is empty
    // and is logged as unknown.
    if (!root || !TPPropertyListWrite(*stream, root, TPPropertyListFormat::Binary, &error)) {
        logCouldNotWriteData(orUnknown(error));
        stream->close();
        return false;
    }
    stream->close();
    // The data is taken only once the stream is closed.
    out = stream->takeData();
    return true;
}

// Parsing and the type check both finish before dictionary_ is touched, which is what keeps the
// old contents on failure.
bool TPNameValuePair::deserialize(const Data& data) {
    std::string error;
    TPObjectRef root = TPPropertyListCreateWithData(data.data(), data.size(), nullptr, &error);
    if (!root) {
        logCouldNotCreateIntermediate(orUnknown(error));
        return false;
    }
    auto dictionary = TPCast<TPDictionary>(root);
    if (!dictionary) {
        // The store holds a dictionary only; any other top-level value is refused.
        logCouldNotCreateIntermediate("top-level value is not a dictionary");
        return false;
    }
    dictionary_ = std::move(dictionary);  // freshly parsed, so already mutable and unshared
    changed();
    return true;
}

// ---------------------------------------------------------------------------
// Base64 through libxml2's text writer

bool TPNameValuePair::encodeBase64(const void* bytes, unsigned long length, std::string& out) {
    // The writer takes a 32-bit count; longer input is refused rather than cut.
    if (length > static_cast<unsigned long>(INT_MAX) || (!bytes && length > 0)) return false;
    // Owned, so that both are freed when copying the text out throws
    // std::bad_alloc; the writer goes first, as it writes into the buffer.
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> bufferOwner(xmlBufferCreate(), xmlBufferFree);
    xmlBufferPtr buffer = bufferOwner.get();
    if (!buffer) return false;
    std::unique_ptr<xmlTextWriter, decltype(&xmlFreeTextWriter)> writerOwner(xmlNewTextWriterMemory(buffer, 0),
                                                                             xmlFreeTextWriter);
    xmlTextWriterPtr writer = writerOwner.get();
    if (!writer) return false;
    // The Base64 text is written as the content of a scratch element; only
    // the text after the start tag is kept.
    static const char kStartTag[] = "<b>";
    // The writer puts content only inside an element, hence the scratch one. It is not ended, so
    // no end tag follows the text in the buffer.
    bool ok = xmlTextWriterStartElement(writer, BAD_CAST "b") >= 0;
    // Empty input skips the write and is a success with empty text.
    if (ok && length > 0)
        ok = xmlTextWriterWriteBase64(writer, static_cast<const char*>(bytes), 0, static_cast<int>(length)) >= 0;
    // The writer buffers its output, so the text must be flushed before the buffer is read.
    if (ok) ok = xmlTextWriterFlush(writer) >= 0;
    if (ok) {
        const char* content = reinterpret_cast<const char*>(xmlBufferContent(buffer));
        int total = xmlBufferLength(buffer);
        // sizeof counts the terminating zero, so this is 4 - 1 = 3 characters.
        size_t startLength = sizeof kStartTag - 1;
        if (content && total >= 1 && content[0] == '<') {
            // With no content the element may still be open ("<b"), or
            // closed by the tag ("<b>").
            std::string text(content, static_cast<size_t>(total));
            // For the two bytes of "Hi" the buffer holds <b>SGk= and the text from position 3 on
            // is SGk=. For empty input it holds only <b, the comparison fails, and starting at the
            // end of the text gives an empty result.
            size_t start = text.compare(0, startLength, kStartTag) == 0 ? startLength : text.size();
            out.assign(text, start, std::string::npos);
        } else {
            ok = false;
        }
    }
    // Both can go now because out has its own copy of the text. The order matters, since freeing
    // the writer may still write to the buffer.
    writerOwner.reset();
    bufferOwner.reset();
    if (!ok) return false;
    logProcessedBase64(out.c_str(), static_cast<int>(out.size()), out.c_str());
    return true;
}
