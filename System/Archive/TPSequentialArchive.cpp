/*
 * Appends values to a growing byte vector and reads them back from a borrowed buffer through one
 * forward cursor. A value written directly by a caller starts with its one-letter code, while
 * objects inside containers have just a class name and payload, so the recursion runs through
 * writeObject and readObject. Both sides keep their first error text as the failed state, and it
 * blocks later reads and writes. Classes outside the built-in set write themselves through
 * TPSequentialCoding and are read by a decoder found by name in a process-wide registry. The
 * stream holds no field names, so a decoder must ask for the same codes in the same order as the
 * encoder wrote them.
 */
#include "System/Archive/TPSequentialArchive.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "System/Archive/TPKeyedArchive.h"  // kTPKeyedArchiveMaxDepth

namespace {

// These four bytes and kVersion form the 5-byte header that the archiver's constructor writes and
// the unarchiver's constructor compares, so changing either makes existing archives unreadable.
constexpr uint8_t kMagic[4] = {'T', 'P', 'S', 'A'};
constexpr uint8_t kVersion = 1;

// Copies `n` bytes between host order and little-endian.
void copyLittleEndian(void* out, const void* in, size_t n) {
    // One function serves both directions, because reversing the bytes twice restores them. On a
    // big-endian host 0x01020304 lies in memory as 01 02 03 04 and the loop writes 04 03 02 01.
    // The two buffers must not overlap.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, in, n);
    } else {
        const auto* src = static_cast<const uint8_t*>(in);
        auto* dst = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
    }
}

// The list must stay in step with the names in writeObject and readObject. A custom class under
// one of these names would be read by the built-in branch, since readObject tests those before it
// looks in the registry.
bool isBuiltIn(std::string_view name) {
    for (const char* n : {"TPString", "TPNumber", "TPData", "TPDate", "TPBoolean", "TPUUID", "TPNull", "TPArray",
                          "TPSet", "TPDictionary"})
        if (name == n) return true;
    return false;
}

// The mutex guards every access to decoders, as classes may be registered on one thread while
// another is decoding.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, TPSequentialDecoder> decoders;
};

Registry& registry() {
    // Initialisation of a function-local static is thread-safe, and leaking the object keeps it
    // usable by code that still runs during process exit.
    static Registry* r = new Registry;  // never destroyed
    return *r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Archiver

TPSequentialArchiver::TPSequentialArchiver() {
    // The header precedes any value, so an archiver that has written nothing yet already yields 5
    // bytes.
    putRaw(kMagic, sizeof kMagic);
    bytes_.push_back(kVersion);
}

// The first message wins, since later ones are usually consequences of it. The message must not be
// empty, because failed() tests error_ for emptiness. The false result lets callers write "return
// fail(...)".
bool TPSequentialArchiver::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
}

void TPSequentialArchiver::putRaw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
}

void TPSequentialArchiver::putU32(uint32_t v) {
    uint8_t le[4];
    copyLittleEndian(le, &v, 4);
    putRaw(le, 4);
}

// The prefix counts bytes, not characters, and no terminator is stored: "abc" becomes 03 00 00 00
// 61 62 63.
void TPSequentialArchiver::putString(std::string_view s) {
    putU32(static_cast<uint32_t>(s.size()));
    putRaw(s.data(), s.size());
}

// The size must not exceed 8, the length of the local buffer. encodeOne keeps to that by checking
// the code against the type first, which leaves sizes 1, 2, 4 and 8. A uint32 thus adds five
// bytes: the code and four of value.
bool TPSequentialArchiver::putTagged(char code, const void* value, size_t size) {
    uint8_t le[8];
    copyLittleEndian(le, value, size);
    bytes_.push_back(static_cast<uint8_t>(code));
    putRaw(le, size);
    return true;
}

// The presence byte keeps null and empty apart in the stream: null is '*' 0, while "" is '*' 1
// followed by four zero length bytes.
bool TPSequentialArchiver::encodeCString(const char* text) {
    if (failed()) return false;
    size_t n = text ? std::strlen(text) : 0;
    if (n > UINT32_MAX) return fail("string too long for a sequential archive");
    bytes_.push_back('*');
    bytes_.push_back(text ? 1 : 0);
    if (text) putString(std::string_view(text, n));
    return true;
}

// The code is written here and not in writeObject, so container elements go without it. A custom
// class that encodes an object field comes back through this method, and that field does carry its
// own '@'.
bool TPSequentialArchiver::encodeObject(const TPObjectRef& object) {
    if (failed()) return false;
    bytes_.push_back('@');
    return writeObject(object);
}

bool TPSequentialArchiver::writeObject(const TPObjectRef& object) {
    if (failed()) return false;
    // A zero-length class name stands for none, which is why a custom class may not have an empty
    // name.
    if (!object) {
        putU32(0);
        return true;
    }
    // Bounds the recursion so that deep or cyclic object graphs end in an error and not in stack
    // exhaustion. readObject tests the same limit at the same point, after none has been handled.
    if (depth_ >= kTPKeyedArchiveMaxDepth) return fail("object nests too deeply for a sequential archive");
    // The destructor lowers the count on every way out, including early returns. As depth_ belongs
    // to the archiver, levels entered through a custom class's encoder are counted too.
    struct DepthGuard {
        size_t& d;
        explicit DepthGuard(size_t& depth) : d(depth) { ++d; }
        ~DepthGuard() { --d; }
    } guard(depth_);

    auto counted = [this](size_t n) {
        if (n > UINT32_MAX) return fail("container too large for a sequential archive");
        putU32(static_cast<uint32_t>(n));
        return true;
    };
    // The type ID decides each static_cast below. The name goes out before the payload because the
    // reader chooses how to parse the payload from it.
    switch (object->typeID()) {
        case kTPTypeIDString:
            putString("TPString");
            putString(static_cast<const TPString&>(*object).str());
            return true;
        case kTPTypeIDNumber: {
            const auto& n = static_cast<const TPNumber&>(*object);
            putString("TPNumber");
            // The kind is stored so that reading restores the same number type, although every
            // number takes 8 bytes of value.
            bytes_.push_back(static_cast<uint8_t>(n.kind()));
            uint64_t u = n.uint64Value();
            // Real kinds store the bit pattern of a double in place of the integer. A float
            // widened to double and narrowed again on reading keeps its value.
            if (n.isReal()) {
                double d = n.doubleValue();
                std::memcpy(&u, &d, 8);
            }
            uint8_t le[8];
            copyLittleEndian(le, &u, 8);
            putRaw(le, 8);
            return true;
        }
        case kTPTypeIDData: {
            const auto& d = static_cast<const TPData&>(*object);
            putString("TPData");
            if (!counted(d.length())) return false;
            putRaw(d.bytes(), d.length());
            return true;
        }
        case kTPTypeIDDate: {
            double t = static_cast<const TPDate&>(*object).absoluteTime();
            uint8_t le[8];
            copyLittleEndian(le, &t, 8);
            putString("TPDate");
            putRaw(le, 8);
            return true;
        }
        case kTPTypeIDBoolean:
            putString("TPBoolean");
            bytes_.push_back(static_cast<const TPBoolean&>(*object).value() ? 1 : 0);
            return true;
        case kTPTypeIDUUID: {
            const auto& b = static_cast<const TPUUID&>(*object).bytes();
            putString("TPUUID");
            putRaw(b.data(), b.size());
            return true;
        }
        case kTPTypeIDNull:
            putString("TPNull");
            return true;
        case kTPTypeIDArray:
        case kTPTypeIDSet: {
            // Arrays and sets share one layout, and just the class name tells them apart.
            const auto& items = object->typeID() == kTPTypeIDArray ? static_cast<const TPArray&>(*object).items()
                                                                   : static_cast<const TPSet&>(*object).items();
            putString(object->typeID() == kTPTypeIDArray ? "TPArray" : "TPSet");
            if (!counted(items.size())) return false;
            for (const auto& item : items)
                if (!writeObject(item)) return false;
            return true;
        }
        case kTPTypeIDDictionary: {
            const auto& entries = static_cast<const TPDictionary&>(*object).entries();
            putString("TPDictionary");
            if (!counted(entries.size())) return false;
            // Keys are bare strings without a class name. An entry therefore takes at least 8
            // bytes, 4 for the key length and 4 for the value's name length, and readObject relies
            // on that minimum.
            for (const auto& [k, v] : entries) {
                putString(k);
                if (!writeObject(v)) return false;
            }
            return true;
        }
        default: {
            // A cross-cast from the object to its coding interface, which gives null when the
            // class does not implement it.
            const auto* coding = dynamic_cast<const TPSequentialCoding*>(object.get());
            if (!coding) return fail("objects of class \"" + object->className() + "\" cannot be archived");
            std::string name = coding->sequentialClassName();
            // An empty name would read back as none, and a built-in one would be parsed as that
            // built-in type.
            if (name.empty() || isBuiltIn(name) || name.size() > UINT32_MAX)
                return fail("invalid archive class name \"" + name + "\"");
            putString(name);
            // The encoder returns nothing, so a failed write inside it is noticed through
            // failed().
            coding->encodeWithSequentialCoder(*this);
            return !failed();
        }
    }
}

// ---------------------------------------------------------------------------
// Unarchiver

void TPSequentialUnarchiver::registerClass(const std::string& className, TPSequentialDecoder decoder) {
    if (isBuiltIn(className)) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An empty decoder removes the entry, after which readObject reports the class as not
    // registered.
    if (decoder)
        r.decoders[className] = std::move(decoder);
    else
        r.decoders.erase(className);
}

TPSequentialUnarchiver::TPSequentialUnarchiver(const uint8_t* bytes, size_t length)
    : bytes_(bytes), length_(bytes ? length : 0) {
    uint8_t header[5];
    if (!getRaw(header, 5) || std::memcmp(header, kMagic, 4) != 0) {
        // Assigned directly and not through fail(), so that input shorter than 5 bytes gets this
        // message in place of the truncation text getRaw has just stored.
        error_ = "not a sequential archive";
    } else if (header[4] != kVersion) {
        error_ = "unsupported sequential archive version " + std::to_string(header[4]);
    }
}

bool TPSequentialUnarchiver::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
}

bool TPSequentialUnarchiver::getRaw(void* out, size_t n) {
    // pos_ never passes length_, so the subtraction cannot wrap, whereas pos_ + n could. With
    // length_ 10 and pos_ 7, asking for 4 bytes fails because 3 is less than 4, and pos_ stays at
    // 7.
    if (length_ - pos_ < n) return fail("sequential archive is truncated");
    if (n) std::memcpy(out, bytes_ + pos_, n);
    pos_ += n;
    return true;
}

bool TPSequentialUnarchiver::getU32(uint32_t& v) {
    uint8_t le[4];
    if (!getRaw(le, 4)) return false;
    copyLittleEndian(&v, le, 4);
    return true;
}

bool TPSequentialUnarchiver::getString(std::string& out) {
    uint32_t n;
    if (!getU32(n)) return false;
    // The length is compared with the remaining input before assign, so a huge stored length
    // causes no allocation.
    if (length_ - pos_ < n) return fail("sequential archive is truncated");
    out.assign(reinterpret_cast<const char*>(bytes_ + pos_), n);
    pos_ += n;
    return true;
}

// The cursor moves past the code only when it matches.
bool TPSequentialUnarchiver::expectCode(char code) {
    if (failed()) return false;
    if (pos_ >= length_) return fail("sequential archive is truncated");
    char stored = static_cast<char>(bytes_[pos_]);
    if (stored != code) {
        std::string s = (stored >= 0x21 && stored < 0x7f) ? std::string(1, stored) : "\\x" + std::to_string(+stored);
        return fail(std::string("expected type code '") + code + "', found '" + s + "'");
    }
    ++pos_;
    return true;
}

// Bytes go through a local buffer, so out is written only once both the code and the full value
// have been read. As in putTagged, size is at most 8.
bool TPSequentialUnarchiver::getTagged(char code, void* out, size_t size) {
    uint8_t le[8];
    if (!expectCode(code) || !getRaw(le, size)) return false;
    copyLittleEndian(out, le, size);
    return true;
}

bool TPSequentialUnarchiver::decodeCString(std::string* out) {
    uint8_t present;
    if (!expectCode('*') || !getRaw(&present, 1)) return false;
    if (present > 1) return fail("bad C string marker");
    std::string s;
    if (present && !getString(s)) return false;
    // The archiver measures text with strlen, so it never writes a NUL inside a C string.
    if (s.find('\0') != std::string::npos) return fail("C string holds a NUL byte");
    *out = std::move(s);  // a stored null pointer reads as the empty string
    return true;
}

// Null means either a stored none or a failure, and callers tell them apart with failed().
TPObjectRef TPSequentialUnarchiver::decodeObject() {
    if (!expectCode('@')) return nullptr;
    return readObject();
}

TPObjectRef TPSequentialUnarchiver::readObject() {
    if (failed()) return nullptr;
    std::string name;
    if (!getString(name)) return nullptr;
    if (name.empty()) return nullptr;  // none
    if (depth_ >= kTPKeyedArchiveMaxDepth) {
        fail("sequential archive nests too deeply");
        return nullptr;
    }
    struct DepthGuard {
        size_t& d;
        explicit DepthGuard(size_t& depth) : d(depth) { ++d; }
        ~DepthGuard() { --d; }
    } guard(depth_);

    auto u64 = [this](uint64_t& v) {
        uint8_t le[8];
        if (!getRaw(le, 8)) return false;
        copyLittleEndian(&v, le, 8);
        return true;
    };
    // None is accepted as a direct value but refused inside a container.
    auto element = [this](std::vector<TPObjectRef>& out) {
        TPObjectRef o = readObject();
        if (failed()) return false;
        if (!o) return fail("container holds a none element");
        out.push_back(std::move(o));
        return true;
    };
    uint32_t count = 0;
    if (name == "TPString") {
        std::string s;
        if (!getString(s)) return nullptr;
        auto str = TPString::create(s);
        if (!str) fail("string is not valid UTF-8");
        return str;
    }
    if (name == "TPNumber") {
        uint8_t kind;
        uint64_t bits;
        if (!getRaw(&kind, 1) || !u64(bits)) return nullptr;
        double d;
        std::memcpy(&d, &bits, 8);
        switch (static_cast<TPNumber::Kind>(kind)) {
            // The casts keep the low bits, so 0xFFFFFFFFFFFFFFFD read as Int16 gives -3.
            case TPNumber::Kind::Int16: return TPNumber::createInt16(static_cast<int16_t>(bits));
            case TPNumber::Kind::Int32: return TPNumber::createInt32(static_cast<int32_t>(bits));
            case TPNumber::Kind::Int64: return TPNumber::createInt64(static_cast<int64_t>(bits));
            case TPNumber::Kind::UInt64: return TPNumber::createUInt64(bits);
            case TPNumber::Kind::Float32:
                // Written from a float; anything else is out of range.
                if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) break;
                return TPNumber::createFloat(static_cast<float>(d));
            case TPNumber::Kind::Float64: return TPNumber::createDouble(d);
        }
        fail("bad number kind " + std::to_string(kind));
        return nullptr;
    }
    if (name == "TPData") {
        if (!getU32(count)) return nullptr;
        if (length_ - pos_ < count) {
            fail("sequential archive is truncated");
            return nullptr;
        }
        auto data = TPData::create(bytes_ + pos_, count);
        pos_ += count;
        return data;
    }
    if (name == "TPDate") {
        uint64_t bits;
        if (!u64(bits)) return nullptr;
        double t;
        std::memcpy(&t, &bits, 8);
        return TPDate::create(t);
    }
    if (name == "TPBoolean") {
        uint8_t b;
        if (!getRaw(&b, 1)) return nullptr;
        if (b > 1) fail("bad boolean");
        return failed() ? nullptr : TPBoolean::create(b != 0);
    }
    if (name == "TPUUID") {
        TPUUID::Bytes b;
        if (!getRaw(b.data(), b.size())) return nullptr;
        return TPUUID::create(b);
    }
    if (name == "TPNull") return TPNull::null();
    if (name == "TPArray" || name == "TPSet") {
        if (!getU32(count)) return nullptr;
        std::vector<TPObjectRef> items;
        // Every element takes at least 4 bytes: a count larger than the rest
        // of the input is refused before anything is reserved.
        if (count > (length_ - pos_) / 4) {
            fail("sequential archive is truncated");
            return nullptr;
        }
        items.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            if (!element(items)) return nullptr;
        if (name == "TPArray") return TPArray::create(std::move(items));
        auto set = TPSet::create();
        for (auto& item : items) set->add(std::move(item));
        return set;
    }
    if (name == "TPDictionary") {
        if (!getU32(count)) return nullptr;
        if (count > (length_ - pos_) / 8) {
            fail("sequential archive is truncated");
            return nullptr;
        }
        auto dict = TPDictionary::create();
        for (uint32_t i = 0; i < count; ++i) {
            std::string key;
            // A vector for a single value lets the element lambda serve here too; front() is valid
            // once it has returned true.
            std::vector<TPObjectRef> value;
            if (!getString(key)) return nullptr;
            // Keys do not go through TPString::create as string values do, so their encoding is
            // checked here.
            if (!TPIsValidUTF8(key)) {
                fail("dictionary key is not valid UTF-8");
                return nullptr;
            }
            if (!element(value)) return nullptr;
            dict->set(key, std::move(value.front()));
        }
        return dict;
    }
    TPSequentialDecoder decoder;
    {
        // The decoder is copied and the lock released before the call. It may read nested custom
        // objects, which lock this same non-recursive mutex, so calling it under the lock would
        // deadlock.
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.decoders.find(name);
        if (it != r.decoders.end()) decoder = it->second;
    }
    if (!decoder) {
        fail("class \"" + name + "\" is not registered for decoding");
        return nullptr;
    }
    TPObjectRef object = decoder(*this);
    // A null result without an error becomes a failure, so it cannot be mistaken for a stored
    // none. An object returned after a failed read is dropped.
    if (!failed() && !object) fail("decoder for class \"" + name + "\" returned no object");
    return failed() ? nullptr : object;
}
