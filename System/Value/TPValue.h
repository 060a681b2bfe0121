// The value model shared by property lists, archives, IPC dictionaries and the
// name-value store: boolean, number, string, data, date, array, dictionary,
// null, UUID, set, and the archive's object reference (UID).
//
// Booleans, numbers, strings, data, dates, null and UUIDs are immutable.
// Arrays, dictionaries and sets are mutable; copy() of a container is a new
// container holding the same element references (a shallow copy), which is
// what the stores' "mutable copy" means. deepCopy() copies nested containers;
// a container shared inside the source is copied once and stays shared.
#pragma once

#include "System/Base/TPExport.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "System/Time/TPClock.h"
#include "System/Value/TPObject.h"

class TPBoolean;
class TPNumber;
class TPString;
class TPData;
class TPDate;
class TPArray;
class TPDictionary;
class TPNull;
class TPUUID;
class TPSet;
class TPArchiveUID;

using TPBooleanRef = std::shared_ptr<TPBoolean>;
using TPNumberRef = std::shared_ptr<TPNumber>;
using TPStringRef = std::shared_ptr<TPString>;
using TPDataRef = std::shared_ptr<TPData>;
using TPDateRef = std::shared_ptr<TPDate>;
using TPArrayRef = std::shared_ptr<TPArray>;
using TPDictionaryRef = std::shared_ptr<TPDictionary>;
using TPNullRef = std::shared_ptr<TPNull>;
using TPUUIDRef = std::shared_ptr<TPUUID>;
using TPSetRef = std::shared_ptr<TPSet>;
using TPArchiveUIDRef = std::shared_ptr<TPArchiveUID>;


class TP_EXPORT TPBoolean final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDBoolean;
    // The two shared instances.
    static const TPBooleanRef& trueValue();
    static const TPBooleanRef& falseValue();
    static const TPBooleanRef& create(bool value) { return value ? trueValue() : falseValue(); }

    bool value() const { return value_; }

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPBoolean"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override { return value_ ? 1 : 0; }
    std::string description() const override { return value_ ? "true" : "false"; }

    struct Token {};
    TPBoolean(Token, bool value) : value_(value) {}

private:
    bool value_;
};

// A number remembers the width it was created with, so that stores keep the
// difference between 16-, 32- and 64-bit integers and reals.
class TP_EXPORT TPNumber final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDNumber;
    enum class Kind : uint8_t { Int16, Int32, Int64, UInt64, Float32, Float64 };

    static TPNumberRef createInt16(int16_t v);
    static TPNumberRef createInt32(int32_t v);
    static TPNumberRef createInt64(int64_t v);
    static TPNumberRef createUInt64(uint64_t v);
    static TPNumberRef createFloat(float v);
    static TPNumberRef createDouble(double v);

    Kind kind() const { return kind_; }
    bool isReal() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
    // Integers above INT64_MAX are only held by the UInt64 kind.
    bool isNegative() const;

    // Lossy accessors.
    int64_t int64Value() const;
    uint64_t uint64Value() const;
    double doubleValue() const;

    // Exact conversions: false when the value cannot be represented exactly.
    bool getInt16(int16_t& out) const;
    bool getInt32(int32_t& out) const;
    bool getInt64(int64_t& out) const;
    bool getUInt64(uint64_t& out) const;
    bool getDouble(double& out) const;

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPNumber"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;

    struct Token {};
    TPNumber(Token, Kind kind, int64_t i) : kind_(kind) { value_.i = i; }
    TPNumber(Token, uint64_t u) : kind_(Kind::UInt64) { value_.u = u; }
    TPNumber(Token, Kind kind, double d) : kind_(kind) { value_.d = d; }

private:
    Kind kind_;
    union {
        int64_t i;
        uint64_t u;
        double d;
    } value_;
};

class TP_EXPORT TPString final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDString;
    // Null when `utf8` is not valid UTF-8.
    static TPStringRef create(std::string_view utf8);
    static TPStringRef create(const char* utf8) { return utf8 ? create(std::string_view(utf8)) : nullptr; }
    // For text already known to be valid UTF-8.
    static TPStringRef createTrusted(std::string utf8);

    const std::string& str() const { return text_; }
    const char* c_str() const { return text_.c_str(); }

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPString"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override { return text_; }

    struct Token {};
    TPString(Token, std::string text) : text_(std::move(text)) {}

private:
    std::string text_;
};

TP_EXPORT bool TPIsValidUTF8(std::string_view text);

class TP_EXPORT TPData final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDData;
    static TPDataRef create(const void* bytes, size_t length);
    static TPDataRef create(std::vector<uint8_t> bytes);
    // `length` bytes at `bytes` inside a buffer that `owner` keeps alive and
    // nobody changes: shared, not copied (a value read out of a received
    // message, say).
    static TPDataRef createView(std::shared_ptr<const void> owner, const uint8_t* bytes, size_t length);

    const uint8_t* bytes() const { return data_; }
    size_t length() const { return length_; }
    // The bytes as a vector; a view copies them the first time.
    const std::vector<uint8_t>& vector() const;
    std::span<const uint8_t> span() const { return {data_, length_}; }

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPData"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;

    struct Token {};
    TPData(Token, std::vector<uint8_t> bytes)
        : bytes_(std::move(bytes)), data_(bytes_.data()), length_(bytes_.size()) {}
    TPData(Token, std::shared_ptr<const void> owner, const uint8_t* bytes, size_t length)
        : owner_(std::move(owner)), data_(bytes), length_(length), external_(true) {}
    // Bytes that live exactly as long as this value and never change (a copy
    // next to it in a TPValueArena block).
    struct Beside {};
    TPData(Token, Beside, const uint8_t* bytes, size_t length) : data_(bytes), length_(length), external_(true) {}

private:
    std::vector<uint8_t> bytes_;         // owned bytes; a view's copy once vector() made it
    std::shared_ptr<const void> owner_;  // keeps a view's bytes alive
    const uint8_t* data_;
    size_t length_;
    bool external_ = false;              // the bytes are not bytes_ (a view, or beside the value)
    mutable std::once_flag copied_;      // a view's vector() copy
};

// An absolute time: seconds since 2001-01-01 00:00:00 UTC.
class TP_EXPORT TPDate final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDDate;
    static TPDateRef create(double absoluteTime);
    static TPDateRef now();

    double absoluteTime() const { return time_; }

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPDate"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;

    struct Token {};
    TPDate(Token, double t) : time_(t) {}

private:
    double time_;
};

class TP_EXPORT TPNull final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDNull;
    static const TPNullRef& null();

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPNull"; }
    bool isEqual(const TPObject& other) const override { return other.typeID() == kTypeID; }
    size_t hash() const override { return 0x6e756c6c; }
    std::string description() const override { return "<null>"; }

    struct Token {};
    explicit TPNull(Token) {}
};

class TP_EXPORT TPUUID final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDUUID;
    using Bytes = std::array<uint8_t, 16>;

    // A random (version 4) UUID.
    static TPUUIDRef create();
    static TPUUIDRef create(const Bytes& bytes);
    // Canonical 8-4-4-4-12 hexadecimal text, either case; null otherwise.
    static TPUUIDRef createFromString(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    // Upper-case canonical text.
    std::string string() const;

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPUUID"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override { return string(); }

    struct Token {};
    TPUUID(Token, const Bytes& b) : bytes_(b) {}

private:
    Bytes bytes_;
};

// A reference to an object of a keyed archive ("$objects" index).
class TP_EXPORT TPArchiveUID final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDArchiveUID;
    static TPArchiveUIDRef create(uint64_t value);

    uint64_t value() const { return value_; }

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPArchiveUID"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override { return static_cast<size_t>(value_) * 0x9e3779b97f4a7c15ull; }
    std::string description() const override;

    struct Token {};
    TPArchiveUID(Token, uint64_t v) : value_(v) {}

private:
    uint64_t value_;
};

class TP_EXPORT TPArray final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDArray;
    static TPArrayRef create();
    static TPArrayRef create(std::vector<TPObjectRef> items);

    size_t count() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // Null when out of range.
    TPObjectRef at(size_t index) const { return index < items_.size() ? items_[index] : nullptr; }
    const std::vector<TPObjectRef>& items() const { return items_; }

    // Null elements are refused (a container never holds "none").
    bool append(TPObjectRef item);
    bool insert(size_t index, TPObjectRef item);
    bool removeAt(size_t index);
    void removeAll() { items_.clear(); }
    void reserve(size_t n) { items_.reserve(n); }

    // Shallow: a new array with the same element references.
    TPArrayRef mutableCopy() const { return create(items_); }
    // Nested arrays, dictionaries and sets are copied too; leaves are shared.
    TPArrayRef deepCopy() const;

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPArray"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;
    TPObjectRef copy() const override { return mutableCopy(); }

    struct Token {};
    TPArray(Token, std::vector<TPObjectRef> items) : items_(std::move(items)) {}
    ~TPArray() override;

private:
    std::vector<TPObjectRef> items_;
};

// A dictionary with string keys that enumerates in insertion order, so that
// every rendering and serialization of it is deterministic. Replacing the
// value of an existing key keeps the key's position.
class TP_EXPORT TPDictionary final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDDictionary;
    using Entry = std::pair<std::string, TPObjectRef>;

    static TPDictionaryRef create();

    size_t count() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Null when absent.
    TPObjectRef get(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != kNotFound; }
    const std::vector<Entry>& entries() const { return entries_; }

    // Null values are refused (use remove()).
    bool set(std::string_view key, TPObjectRef value);
    // set() for `count` entries in order, for decoders: the values are moved
    // in, and those that a repeated key replaced are moved to `replaced`
    // instead of being released.
    void setEntries(const std::string_view* keys, TPObjectRef* values, size_t count,
                    std::vector<TPObjectRef>& replaced);
    bool remove(std::string_view key);
    void removeAll();
    void reserve(size_t n) { entries_.reserve(n); }

    TPDictionaryRef mutableCopy() const;
    TPDictionaryRef deepCopy() const;

    // Typed lookups: null when absent or of another kind.
    template <class T>
    std::shared_ptr<T> getAs(std::string_view key) const {
        return TPCast<T>(get(key));
    }

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPDictionary"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;
    TPObjectRef copy() const override { return mutableCopy(); }

    struct Token {};
    explicit TPDictionary(Token) {}
    ~TPDictionary() override;

private:
    static constexpr size_t kNotFound = static_cast<size_t>(-1);
    // Linear search below this size; a hash index above it.
    static constexpr size_t kIndexThreshold = 12;

    size_t find(std::string_view key) const;
    void rebuildIndex();

    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;  // only when count() > kIndexThreshold
};

// An unordered collection of distinct objects (by isEqual); enumerates in
// insertion order.
class TP_EXPORT TPSet final : public TPObject {
public:
    static constexpr unsigned long kTypeID = kTPTypeIDSet;
    static TPSetRef create();

    size_t count() const { return items_.size(); }
    bool contains(const TPObjectRef& item) const;
    const std::vector<TPObjectRef>& items() const { return items_; }
    // False (and nothing added) for null or an item already present.
    bool add(TPObjectRef item);
    bool remove(const TPObjectRef& item);

    unsigned long typeID() const override { return kTypeID; }
    std::string className() const override { return "TPSet"; }
    bool isEqual(const TPObject& other) const override;
    size_t hash() const override;
    std::string description() const override;
    TPObjectRef copy() const override;

    struct Token {};
    explicit TPSet(Token) {}
    ~TPSet() override;

private:
    std::vector<TPObjectRef> items_;
};

// What a deep copy does with leaves: shares them, or makes each again on its
// own (Fresh: for a store that keeps decoded values for long, since a decoded
// value keeps the whole block it was decoded into alive; true, false, null
// and data over 4 KiB stay shared).
enum class TPValueLeaves { Shared, Fresh };

// The deep copy behind deepCopy(), for any value: containers copied (each
// distinct one once, so shared subtrees stay shared), leaves shared or fresh.
// Uses an explicit stack, so that a tree nested hundreds of thousands deep
// does not overflow the stack. Null for null. See TPValueTree.h for a bounded
// copy.
TPObjectRef TPValueDeepCopy(const TPObjectRef& root, TPValueLeaves leaves = TPValueLeaves::Shared);

// Convenience constructors used throughout the library.
inline TPStringRef TPStr(std::string_view utf8) { return TPString::create(utf8); }
