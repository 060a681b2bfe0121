// Keyed archives: an object graph stored as a binary property list with the
// keys "$archiver", "$version", "$top" and "$objects", where objects refer to
// each other by archive UID and each object of a class names a class
// descriptor ("$classname", "$classes"). Property-list values archive as
// themselves (strings, numbers, data, dates, booleans) or as the built-in
// container classes; other classes implement TPCoding and register a decoder
// by name.
//
// The work is split in two layers: the object graph <-> the archive
// dictionary value (archivedPlist / unarchivedObjectFromPlist), and that
// dictionary <-> bytes (the binary property-list codec).
//
// Built-in classes and their stored form (besides "$class"):
//   TPArray       "TP.objects": [UID]
//   TPDictionary  "TP.keys": [UID of string], "TP.objects": [UID]
//   TPSet         "TP.objects": [UID]
//   TPUUID        "TP.uuidbytes": 16-byte data
//   TPNull        nothing
//   TPError       "TP.domain": UID of string, "TP.code": integer,
//                 "TP.userInfo": UID of a dictionary (absent when none)
//
// Secure decoding checks every decoded object against a list of allowed class
// names before it is built; property-list leaves are checked by their class
// names ("TPString", "TPNumber", "TPData", "TPDate", "TPBoolean").
//
// Failure policy: decoding never throws. The first failure (bad structure, a
// class that is not allowed or not registered, a value of the wrong type, a
// decoder that returns null or calls failWithError) ends the whole decode:
// every later coder call answers 0/null and the top-level call returns null
// with that failure's text. Graphs with cycles are refused in both directions
// (objects are immutable once built, so a cycle cannot be restored).
//
// Thread rule: an archiver or unarchiver is used by one thread; the class
// registry may be used from any thread.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "System/Value/TPValue.h"
#include "System/Value/TPValueTree.h"

class TPKeyedArchiver;
class TPKeyedUnarchiver;

// Implemented by classes that can be keyed-archived.
class TP_EXPORT TPCoding {
public:
    virtual ~TPCoding() = default;
    // The class name written to the archive and looked up on decoding.
    virtual std::string archiveClassName() const = 0;
    // The class chain written as "$classes", most derived first; defaults to
    // the class name alone.
    virtual std::vector<std::string> archiveClassChain() const { return {archiveClassName()}; }
    virtual void encodeWithCoder(TPKeyedArchiver& coder) const = 0;
};

// Builds an object of a registered class from the coder positioned on it;
// null when the encoded fields do not make a valid object (which fails the
// whole decode).
using TPKeyedDecoder = std::function<TPObjectRef(TPKeyedUnarchiver& coder)>;

// Bounds applied to both directions.
inline constexpr size_t kTPKeyedArchiveMaxDepth = 512;  // nested objects
// Decoding also bounds the decoded graph as a tree (TPValueTree.h): an object
// referred to many times counts in full each time, so that a small archive
// cannot stand for an exponentially large value.

class TP_EXPORT TPKeyedArchiver {
public:
    // Archives the graph rooted at `root` under the key "root". False with
    // `errorOut` set when an object cannot be archived.
    static bool archivedData(const TPObjectRef& root, std::vector<uint8_t>& out, std::string* errorOut = nullptr);
    // The same archive as a dictionary value, before serialization; null with
    // `errorOut` set on failure.
    static TPDictionaryRef archivedPlist(const TPObjectRef& root, std::string* errorOut = nullptr);

    // Coder calls, used inside TPCoding::encodeWithCoder. Keys must not be
    // empty nor start with '$' (reserved for the archive); such a key, or an
    // object that cannot be archived, fails the archive.
    void encodeObject(const TPObjectRef& object, std::string_view key);  // a UID; none → UID 0
    void encodeString(std::string_view utf8, std::string_view key);
    void encodeBool(bool value, std::string_view key);
    void encodeInt32(int32_t value, std::string_view key);
    void encodeInt64(int64_t value, std::string_view key);
    void encodeDouble(double value, std::string_view key);
    void encodeFloat(float value, std::string_view key);
    void encodeBytes(const void* bytes, size_t length, std::string_view key);  // stored as data under the key
    // Keyed coders always allow keys (for value types that also speak the
    // sequential archive).
    bool allowsKeyedCoding() const { return true; }
    // Fails the archive with `message` (for encoders that find their state
    // unarchivable).
    void failWithError(std::string message);
    bool failed() const { return !error_.empty(); }

    TPKeyedArchiver(const TPKeyedArchiver&) = delete;
    TPKeyedArchiver& operator=(const TPKeyedArchiver&) = delete;

private:
    TPKeyedArchiver();
    // The UID of `object` in $objects (0 for none), archiving it on first use.
    uint64_t encodeObjectReference(const TPObjectRef& object);
    uint64_t classReference(const std::string& name, const std::vector<std::string>& chain);
    const TPArchiveUIDRef& uidObject(uint64_t uid);
    bool checkKey(std::string_view key);
    void put(std::string_view key, TPObjectRef value);

    TPArrayRef objects_;
    std::unordered_map<const TPObject*, uint64_t> uids_;  // identity map
    std::vector<TPObjectRef> retained_;  // non-leaf objects in uids_, kept alive (leaves live in objects_)
    std::unordered_map<const TPObject*, bool> inProgress_;
    std::unordered_map<std::string, uint64_t> classUIDs_;
    std::unordered_map<std::string, uint64_t> strings_;  // strings are shared by value
    std::vector<TPArchiveUIDRef> uidObjects_;            // by index
    TPDictionaryRef current_;  // the dictionary of the object being encoded
    size_t depth_ = 0;
    std::string error_;
};

class TP_EXPORT TPKeyedUnarchiver {
public:
    // Registers (or replaces) the decoder for a class name. Any thread.
    // Built-in class names are always decoded by the archive itself; a
    // decoder registered for one of them is ignored.
    static void registerClass(const std::string& className, TPKeyedDecoder decoder);

    // Plain decoding of the root object; null with `errorOut` set on failure.
    static TPObjectRef unarchivedObject(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr,
                                        const TPValueTreeLimits& limits = {});
    // The same for the bytes of `data` (a received payload, say): large data
    // values inside share `data`'s bytes instead of copying them.
    static TPObjectRef unarchivedObject(const TPDataRef& data, std::string* errorOut = nullptr,
                                        const TPValueTreeLimits& limits = {});
    // Secure decoding: every object must be of one of `allowedClasses`
    // (archive class names, e.g. "TPDictionary", "TPArray", "TPString").
    static TPObjectRef unarchivedObjectOfClasses(const std::vector<std::string>& allowedClasses,
                                                 const uint8_t* bytes, size_t length,
                                                 std::string* errorOut = nullptr,
                                                 const TPValueTreeLimits& limits = {});
    // The same from the archive dictionary value; `allowedClasses` null for
    // plain decoding.
    static TPObjectRef unarchivedObjectFromPlist(const TPObjectRef& archive,
                                                 const std::vector<std::string>* allowedClasses,
                                                 std::string* errorOut = nullptr,
                                                 const TPValueTreeLimits& limits = {});

    // Coder calls, used inside a TPKeyedDecoder. A missing key reads as
    // 0/false/none. A value of the wrong kind under a key fails the decode.
    bool containsValueForKey(std::string_view key) const;
    // In secure decoding the object (and everything inside it) must be of the
    // allowed classes of the enclosing call.
    TPObjectRef decodeObjectForKey(std::string_view key);
    // The object under `key` and everything inside it must be of `classes`,
    // which replace the enclosing list for that value (also in plain
    // decoding, where they add the check).
    TPObjectRef decodeObjectOfClassesForKey(const std::vector<std::string>& classes, std::string_view key);
    // Typed form: none when absent; fails the decode when the object is not a T.
    template <class T>
    std::shared_ptr<T> decodeObjectOfClassForKey(const std::string& className, std::string_view key) {
        TPObjectRef object = decodeObjectOfClassesForKey({className}, key);
        if (!object) return nullptr;
        auto typed = TPCast<T>(object);
        if (!typed) failWithError("value for key \"" + std::string(key) + "\" is not a " + className);
        return typed;
    }
    bool decodeBoolForKey(std::string_view key);
    // Integers that do not fit keep their low 32 bits.
    int32_t decodeInt32ForKey(std::string_view key);
    int64_t decodeInt64ForKey(std::string_view key);
    double decodeDoubleForKey(std::string_view key);
    float decodeFloatForKey(std::string_view key);
    // Bytes stored with encodeBytes; the pointer stays valid while the decode
    // runs. Null (and length 0) when absent.
    const uint8_t* decodeBytesForKey(std::string_view key, size_t* lengthOut);
    bool allowsKeyedCoding() const { return true; }
    bool requiresSecureCoding() const { return secure_; }
    // Fails the whole decode with `message`.
    void failWithError(std::string message);
    bool failed() const { return !error_.empty(); }

    TPKeyedUnarchiver(const TPKeyedUnarchiver&) = delete;
    TPKeyedUnarchiver& operator=(const TPKeyedUnarchiver&) = delete;

private:
    enum class State : uint8_t { NotDecoded, Decoding, Decoded };
    TPKeyedUnarchiver() = default;

    TPObjectRef decodeReference(const TPObjectRef& reference, const std::string& what);
    TPObjectRef decodeIndex(uint64_t index);
    TPObjectRef buildObject(uint64_t index, const TPDictionaryRef& dict);
    bool uidArray(const TPDictionaryRef& dict, const char* key, const std::string& className,
                  std::vector<TPObjectRef>& out);
    TPObjectRef valueForKey(std::string_view key) const;
    // The number under `key`; null when absent, when a boolean (stored in
    // `boolOut`) or when of another kind (which fails the decode).
    const TPNumber* numberForKey(std::string_view key, bool* boolOut);

    // Allowed-class lists are interned (sorted) and named by index; list 0
    // means "unchecked" (plain decoding).
    static constexpr uint32_t kUnchecked = 0;
    uint32_t internList(const std::vector<std::string>& classes);
    bool isAllowed(const std::string& className) const;
    bool listWithin(uint32_t a, uint32_t b) const;
    // Adds a decoded object's expanded size to the object being built (or
    // the root); false, with the decode failed, past the tree limits.
    bool chargeTree(const TPValueTreeSize& size);

    const std::vector<TPObjectRef>* objects_ = nullptr;  // "$objects" of the archive
    std::vector<TPObjectRef> decoded_;                   // memo, by index
    std::vector<State> state_;
    std::vector<uint32_t> builtWith_;                    // the list decoded_[i] was checked against
    std::unordered_map<uint64_t, TPObjectRef> decodedUnder_;  // (index << 32 | list) for other lists
    std::vector<std::vector<std::string>> lists_;
    uint32_t list_ = kUnchecked;  // the active list
    bool secure_ = false;
    TPDictionaryRef current_;  // dictionary of the object being built
    size_t depth_ = 0;
    std::string error_;
    TPValueTreeLimits treeLimits_;
    std::vector<TPValueTreeSize> sizes_;     // of each decoded object, as a tree, by index
    std::vector<TPValueTreeSize> building_;  // of the objects being built, innermost last
    TPValueTreeSize rootSize_;
};
