// Keyed archives: an object graph stored as a binary property list with the
// keys "$archiver", "$version", "$top" and "$objects", where objects refer to
// each other by archive UID and each object of a class names a class
// descriptor ("$classname", "$classes"). Property-list values archive as
// themselves (strings, numbers, data, dates, booleans) or as the built-in
// container classes; other classes implement TPCoding and register a decoder
// by name.
//
// Secure decoding checks every decoded object against a list of allowed class
// names before it is built.
//
// Thread rule: an archiver or unarchiver is used by one thread; the class
// registry may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "System/Value/TPValue.h"

class TPKeyedArchiver;
class TPKeyedUnarchiver;

// Implemented by classes that can be keyed-archived.
class TPCoding {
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
// null when the encoded fields do not make a valid object.
using TPKeyedDecoder = std::function<TPObjectRef(TPKeyedUnarchiver& coder)>;

class TPKeyedArchiver {
public:
    // Archives the graph rooted at `root` under the key "root". False with
    // `errorOut` set when an object cannot be archived.
    static bool archivedData(const TPObjectRef& root, std::vector<uint8_t>& out, std::string* errorOut = nullptr);
};

class TPKeyedUnarchiver {
public:
    // Registers (or replaces) the decoder for a class name. Any thread.
    static void registerClass(const std::string& className, TPKeyedDecoder decoder);

    // Plain decoding of the root object; null with `errorOut` set on failure.
    static TPObjectRef unarchivedObject(const uint8_t* bytes, size_t length, std::string* errorOut = nullptr);
    // Secure decoding: every object must be of one of `allowedClasses`
    // (archive class names, e.g. "TPDictionary", "TPArray", "TPString").
    static TPObjectRef unarchivedObjectOfClasses(const std::vector<std::string>& allowedClasses,
                                                 const uint8_t* bytes, size_t length,
                                                 std::string* errorOut = nullptr);
};
