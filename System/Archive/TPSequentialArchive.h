// Sequential archives: a typed stream of values, written and read back in the
// same order, each tagged with its one-letter type code:
//
//   "c" int8 (or bool)  "C" uint8   "s" int16  "S" uint16  "i" int32
//   "I" uint32          "q" int64   "Q" uint64 "f" float   "d" double
//   "*" C string        "@" object
//
// Byte format: the magic "TPSA" and a version byte (1), then per value its
// type code byte and the value, little-endian. A C string is a presence byte
// (0 for a null pointer) and, when present, a uint32 length and the bytes. An
// object is a uint32-length class name (empty for none) and the class's
// payload: strings and data as uint32 length and bytes, numbers as a kind
// byte and 8 bytes, dates as a double, booleans as a byte, UUIDs as 16 bytes,
// arrays and sets as a uint32 count and objects, dictionaries as a uint32
// count and (key string, object) pairs; other classes implement
// TPSequentialCoding and write their own values into the same stream.
//
// Reading checks each code against what the caller asks for; a mismatch,
// truncation or bad payload fails the unarchiver for good (every later call
// fails too) and leaves the caller's outputs untouched.
//
// Thread rule: an archiver or unarchiver is used by one thread; the class
// registry may be used from any thread.
#pragma once

#include "System/Base/TPExport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "System/Value/TPValue.h"

class TPSequentialArchiver;
class TPSequentialUnarchiver;

// Implemented by classes that can be written into a sequential archive.
class TP_EXPORT TPSequentialCoding {
public:
    virtual ~TPSequentialCoding() = default;
    virtual std::string sequentialClassName() const = 0;
    virtual void encodeWithSequentialCoder(TPSequentialArchiver& coder) const = 0;
};

// Reads an object of a registered class; null fails the unarchive.
using TPSequentialDecoder = std::function<TPObjectRef(TPSequentialUnarchiver& coder)>;

namespace tp_sequential_detail {
// Whether a value of type T may be written or read with `code`.
template <class T>
constexpr bool matches(char code) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) return code == 'c';
    else if constexpr (std::is_same_v<U, double>) return code == 'd';
    else if constexpr (std::is_same_v<U, float>) return code == 'f';
    else if constexpr (std::is_same_v<U, TPObjectRef>) return code == '@';
    else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, const char*>) return code == '*';
    else if constexpr (std::is_integral_v<U>) {
        constexpr bool s = std::is_signed_v<U>;
        switch (sizeof(U)) {
            case 1: return code == (s ? 'c' : 'C');
            case 2: return code == (s ? 's' : 'S');
            case 4: return code == (s ? 'i' : 'I');
            case 8: return code == (s ? 'q' : 'Q');
        }
        return false;
    } else {
        return false;
    }
}
}  // namespace tp_sequential_detail

class TP_EXPORT TPSequentialArchiver {
public:
    TPSequentialArchiver();

    // Writes one value; `type` is a single code matching T (see the table
    // above; strings are written from const char*). False, and the archive
    // failed, on a mismatch.
    template <class T>
    bool encodeValueOfType(const char* type, const T* value) {
        if (!type || !type[0] || type[1]) return fail("a single type code is expected");
        return encodeOne<T>(type[0], value);
    }
    // Writes several values, one code per pointer: encodeValuesOfTypes("ddi", &a, &b, &c).
    template <class... T>
    bool encodeValuesOfTypes(const char* types, const T*... values) {
        if (!types || std::char_traits<char>::length(types) != sizeof...(T))
            return fail("type codes and values differ in number");
        size_t i = 0;
        return (encodeOne<T>(types[i++], values) && ...);
    }
    // Writes "@" and the object (none allowed).
    bool encodeObject(const TPObjectRef& object);

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // The archive bytes; empty once the archive has failed.
    std::vector<uint8_t> data() const { return failed() ? std::vector<uint8_t>() : bytes_; }

private:
    template <class T>
    bool encodeOne(char code, const T* value) {
        if (failed()) return false;
        if (!value) return fail(std::string("no value for type code '") + code + "'");
        if (!tp_sequential_detail::matches<T>(code))
            return fail(std::string("type code '") + code + "' does not match the value's type");
        if constexpr (std::is_same_v<std::remove_cv_t<T>, TPObjectRef>) {
            return encodeObject(*value);
        } else if constexpr (std::is_same_v<std::remove_cv_t<T>, const char*>) {
            return encodeCString(*value);
        } else if constexpr (std::is_same_v<std::remove_cv_t<T>, std::string>) {
            return encodeCString(value->c_str());
        } else if constexpr (std::is_same_v<std::remove_cv_t<T>, bool>) {
            uint8_t b = *value ? 1 : 0;
            return putTagged(code, &b, 1);
        } else {
            return putTagged(code, value, sizeof(T));
        }
    }
    bool fail(std::string message);
    bool putTagged(char code, const void* value, size_t size);  // code + little-endian value
    bool encodeCString(const char* text);
    bool writeObject(const TPObjectRef& object);  // class name + payload, no code
    void putU32(uint32_t v);
    void putRaw(const void* p, size_t n);
    void putString(std::string_view s);

    std::vector<uint8_t> bytes_;
    size_t depth_ = 0;
    std::string error_;
};

class TP_EXPORT TPSequentialUnarchiver {
public:
    // Registers (or replaces) the decoder for a class name. Any thread.
    // Built-in class names are ignored.
    static void registerClass(const std::string& className, TPSequentialDecoder decoder);

    // `bytes` must outlive the unarchiver. A bad header fails it at once.
    TPSequentialUnarchiver(const uint8_t* bytes, size_t length);

    template <class T>
    bool decodeValueOfType(const char* type, T* value) {
        if (!type || !type[0] || type[1]) return fail("a single type code is expected");
        return decodeOne<T>(type[0], value);
    }
    // Reads several values; on failure the outputs already read keep their
    // new values and the rest are untouched.
    template <class... T>
    bool decodeValuesOfTypes(const char* types, T*... values) {
        if (!types || std::char_traits<char>::length(types) != sizeof...(T))
            return fail("type codes and values differ in number");
        size_t i = 0;
        return (decodeOne<T>(types[i++], values) && ...);
    }
    // Reads "@" and an object; null (and not failed()) for a stored none.
    TPObjectRef decodeObject();

    bool atEnd() const { return pos_ == length_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    template <class T>
    bool decodeOne(char code, T* value) {
        static_assert(!std::is_same_v<T, const char*>, "C strings are read into std::string");
        if (failed()) return false;
        if (!value) return fail(std::string("no output for type code '") + code + "'");
        if (!tp_sequential_detail::matches<T>(code))
            return fail(std::string("type code '") + code + "' does not match the output's type");
        if constexpr (std::is_same_v<T, TPObjectRef>) {
            if (!expectCode(code)) return false;
            TPObjectRef object = readObject();
            if (failed()) return false;
            *value = std::move(object);
            return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return decodeCString(value);
        } else if constexpr (std::is_same_v<T, bool>) {
            uint8_t b;
            if (!getTagged(code, &b, 1)) return false;
            *value = b != 0;
            return true;
        } else {
            T v;
            if (!getTagged(code, &v, sizeof(T))) return false;
            *value = v;
            return true;
        }
    }
    bool fail(std::string message);
    bool expectCode(char code);
    bool getTagged(char code, void* out, size_t size);
    bool decodeCString(std::string* out);
    TPObjectRef readObject();
    bool getRaw(void* out, size_t n);
    bool getU32(uint32_t& v);
    bool getString(std::string& out);

    const uint8_t* bytes_;
    size_t length_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    std::string error_;
};
