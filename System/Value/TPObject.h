// The common base of every object of the object interface. Objects live in
// std::shared_ptr; "none" is a null pointer. Value objects are immutable
// unless their class says otherwise (arrays, dictionaries and sets are
// mutable, as the stores need to edit them in place).
//
// Thread rule: an immutable object may be read from any thread; a mutable one
// is used by one thread at a time.
#pragma once

#include "System/Base/TPExport.h"

#include <cstddef>
#include <memory>
#include <string>

// Kind identifiers, printed by the "type ID" log messages. Custom classes
// (locations, regions, ...) all report kTPTypeIDObject and are told apart by
// className().
enum : unsigned long {
    kTPTypeIDObject = 1,
    kTPTypeIDBoolean = 2,
    kTPTypeIDNumber = 3,
    kTPTypeIDString = 4,
    kTPTypeIDData = 5,
    kTPTypeIDDate = 6,
    kTPTypeIDArray = 7,
    kTPTypeIDDictionary = 8,
    kTPTypeIDNull = 9,
    kTPTypeIDUUID = 10,
    kTPTypeIDSet = 11,
    kTPTypeIDError = 12,
    kTPTypeIDArchiveUID = 13,
    kTPTypeIDFileDescriptor = 14,
};

class TP_EXPORT TPObject : public std::enable_shared_from_this<TPObject> {
public:
    virtual ~TPObject() = default;

    virtual unsigned long typeID() const { return kTPTypeIDObject; }
    virtual std::string className() const = 0;
    // Value equality; the default is identity.
    virtual bool isEqual(const TPObject& other) const { return this == &other; }
    virtual size_t hash() const { return reinterpret_cast<size_t>(this); }
    virtual std::string description() const;
    // A copy that the caller may change independently. Immutable objects may
    // return themselves.
    virtual std::shared_ptr<TPObject> copy() const;

protected:
    TPObject() = default;
    TPObject(const TPObject&) = default;
    TPObject& operator=(const TPObject&) = default;
};

using TPObjectRef = std::shared_ptr<TPObject>;

// Null-safe equality of two references.
TP_EXPORT bool TPEqual(const TPObjectRef& a, const TPObjectRef& b);

// Checked downcast: null when `object` is null or of another class. Classes
// with a fixed kind compare the kind (no RTTI walk); others use dynamic_cast.
template <class T>
std::shared_ptr<T> TPCast(const TPObjectRef& object) {
    if (!object) return nullptr;
    if constexpr (requires { T::kTypeID; }) {
        if constexpr (T::kTypeID != kTPTypeIDObject) {
            return object->typeID() == T::kTypeID ? std::static_pointer_cast<T>(object) : nullptr;
        }
    }
    return std::dynamic_pointer_cast<T>(object);
}

template <class T>
const T* TPCastRaw(const TPObject* object) {
    if (!object) return nullptr;
    if constexpr (requires { T::kTypeID; }) {
        if constexpr (T::kTypeID != kTPTypeIDObject) {
            return object->typeID() == T::kTypeID ? static_cast<const T*>(object) : nullptr;
        }
    }
    return dynamic_cast<const T*>(object);
}
