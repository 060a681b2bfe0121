// Sequential archives from untrusted bytes. The first byte gives how many
// values to read (up to 16) and the next bytes pick each value's type code;
// the rest is the archive. Every value read must write back and read again to
// the same archive bytes; a failed read must leave its output untouched and
// fail every later read. A registered class reads several values at once and
// a nested object, so that class decoders and nesting are reached too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Framework/Terrapos/TPValueTypesArchive.h"
#include "System/Archive/TPSequentialArchive.h"

namespace {

class FuzzPair final : public TPObject, public TPSequentialCoding {
public:
    int32_t i = 0;
    uint64_t q = 0;
    std::string s;
    TPObjectRef child;
    std::string className() const override { return "FuzzPair"; }
    std::string sequentialClassName() const override { return "FuzzPair"; }
    void encodeWithSequentialCoder(TPSequentialArchiver& c) const override {
        const char* text = s.c_str();
        c.encodeValuesOfTypes("iQ*", &i, &q, &text);
        c.encodeObject(child);
    }
};

void registerOnce() {
    static bool done = [] {
        TPEnsureValueTypeArchiveClassesRegistered();
        TPSequentialUnarchiver::registerClass("FuzzPair", [](TPSequentialUnarchiver& c) -> TPObjectRef {
            auto p = std::make_shared<FuzzPair>();
            if (!c.decodeValuesOfTypes("iQ*", &p->i, &p->q, &p->s)) return nullptr;
            p->child = c.decodeObject();
            return p;
        });
        return true;
    }();
    (void)done;
}

// One decoded value of any code; `code` 'B' is a boolean read with 'c'.
struct Value {
    char code = 0;
    uint64_t bits = 0;  // integers and reals, as their bytes
    std::string text;
    TPObjectRef object;
};

constexpr char kCodes[] = "cCsSiIqQfd*@B";
constexpr uint64_t kSentinel = 0xa5a5a5a5a5a5a5a5ull;

template <class T>
bool readScalar(TPSequentialUnarchiver& u, char code, Value& v) {
    T out;
    std::memcpy(&out, &kSentinel, sizeof out);
    const char type[2] = {code, 0};
    if (!u.decodeValueOfType(type, &out)) {
        if (std::memcmp(&out, &kSentinel, sizeof out) != 0) std::abort();  // output touched on failure
        return false;
    }
    std::memcpy(&v.bits, &out, sizeof out);
    return true;
}

bool readOne(TPSequentialUnarchiver& u, char code, Value& v) {
    v.code = code;
    switch (code) {
        case 'c': return readScalar<int8_t>(u, code, v);
        case 'C': return readScalar<uint8_t>(u, code, v);
        case 's': return readScalar<int16_t>(u, code, v);
        case 'S': return readScalar<uint16_t>(u, code, v);
        case 'i': return readScalar<int32_t>(u, code, v);
        case 'I': return readScalar<uint32_t>(u, code, v);
        case 'q': return readScalar<int64_t>(u, code, v);
        case 'Q': return readScalar<uint64_t>(u, code, v);
        case 'f': return readScalar<float>(u, code, v);
        case 'd': return readScalar<double>(u, code, v);
        case 'B': {
            bool b = false;
            if (!u.decodeValueOfType("c", &b)) return false;
            v.bits = b;
            return true;
        }
        case '*': {
            std::string s = "\x01untouched";
            if (!u.decodeValueOfType("*", &s)) {
                if (s != "\x01untouched") std::abort();
                return false;
            }
            v.text = std::move(s);
            return true;
        }
        default: {
            TPObjectRef o = u.decodeObject();
            if (u.failed()) {
                if (o) std::abort();  // a failed read returns no object
                return false;
            }
            v.object = std::move(o);
            return true;
        }
    }
}

template <class T>
bool writeScalar(TPSequentialArchiver& a, char code, const Value& v) {
    T value;
    std::memcpy(&value, &v.bits, sizeof value);
    const char type[2] = {code, 0};
    return a.encodeValueOfType(type, &value);
}

bool writeOne(TPSequentialArchiver& a, const Value& v) {
    switch (v.code) {
        case 'c': return writeScalar<int8_t>(a, v.code, v);
        case 'C': return writeScalar<uint8_t>(a, v.code, v);
        case 's': return writeScalar<int16_t>(a, v.code, v);
        case 'S': return writeScalar<uint16_t>(a, v.code, v);
        case 'i': return writeScalar<int32_t>(a, v.code, v);
        case 'I': return writeScalar<uint32_t>(a, v.code, v);
        case 'q': return writeScalar<int64_t>(a, v.code, v);
        case 'Q': return writeScalar<uint64_t>(a, v.code, v);
        case 'f': return writeScalar<float>(a, v.code, v);
        case 'd': return writeScalar<double>(a, v.code, v);
        case 'B': {
            bool b = v.bits != 0;
            return a.encodeValueOfType("c", &b);
        }
        case '*': return a.encodeValueOfType("*", &v.text);
        default: return a.encodeObject(v.object);
    }
}

// Reads `codes` from `bytes`; false when the archive fails.
bool readAll(const std::string& codes, const uint8_t* bytes, size_t length, std::vector<Value>& values) {
    TPSequentialUnarchiver u(bytes, length);
    for (char code : codes) {
        Value v;
        if (!readOne(u, code, v)) {
            if (!u.failed() || u.error().empty()) std::abort();  // a failure says why
            Value after;
            if (readOne(u, 'Q', after) || readOne(u, '@', after)) std::abort();  // failed for good
            return false;
        }
        values.push_back(std::move(v));
    }
    return true;
}

std::vector<uint8_t> writeAll(const std::vector<Value>& values) {
    TPSequentialArchiver a;
    for (const auto& v : values)
        if (!writeOne(a, v)) std::abort();  // whatever was read can be written
    return a.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    registerOnce();
    if (size < 1) return 0;
    size_t n = data[0] % 17;
    if (size < 1 + n) return 0;
    std::string codes;
    for (size_t i = 0; i < n; ++i) codes += kCodes[data[1 + i] % (sizeof kCodes - 1)];
    const uint8_t* archive = data + 1 + n;
    const size_t length = size - 1 - n;

    std::vector<Value> values;
    if (!readAll(codes, archive, length, values)) return 0;
    std::vector<uint8_t> first = writeAll(values);
    std::vector<Value> again;
    if (!readAll(codes, first.data(), first.size(), again)) std::abort();
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].bits != again[i].bits || values[i].text != again[i].text ||
            !values[i].object != !again[i].object)
            std::abort();
    if (writeAll(again) != first) std::abort();
    return 0;
}
