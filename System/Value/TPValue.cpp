/*
 * Implements the value objects, from booleans and numbers to arrays, dictionaries and sets.
 * Factories check or normalise their input and build through std::make_shared; isEqual narrows the
 * other object by kind and then compares contents. Containers hold shared references and keep null
 * out, which lets the rest of the code call their children without checking. Tearing down and
 * deep-copying a container tree both work from a list instead of recursing, so a deep tree costs
 * heap and not call stack, whereas isEqual and description do recurse once per level.
 */
#include "System/Value/TPValue.h"

#include <sys/random.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <tuple>

// ---- TPObject ---------------------------------------------------------------

std::string TPObject::description() const {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "<%p>", static_cast<const void*>(this));
    // The buffer brings its own angle brackets, so a class called Name prints as <Name<0x1234>>.
    return "<" + className() + buffer + ">";
}

// Works only on an object that a shared_ptr already owns; otherwise shared_from_this throws
// std::bad_weak_ptr.
std::shared_ptr<TPObject> TPObject::copy() const {
    // Immutable by default: a copy is the object itself.
    return std::const_pointer_cast<TPObject>(shared_from_this());
}

bool TPEqual(const TPObjectRef& a, const TPObjectRef& b) {
    // Also covers two nulls, so the next line only has to catch a single null.
    if (a == b) return true;
    if (!a || !b) return false;
    return a->isEqual(*b);
}

namespace {
// Folds one value into a running hash. The seed is shifted into the sum, so the same values in
// another order generally give another result.
size_t mixHash(size_t seed, size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}
}  // namespace

// ---- TPBoolean ----------------------------------------------------------------

const TPBooleanRef& TPBoolean::trueValue() {
    // Initialised once on the first call, even when several threads arrive together; all callers
    // share this object.
    static const TPBooleanRef value = std::make_shared<TPBoolean>(Token{}, true);
    return value;
}

const TPBooleanRef& TPBoolean::falseValue() {
    static const TPBooleanRef value = std::make_shared<TPBoolean>(Token{}, false);
    return value;
}

bool TPBoolean::isEqual(const TPObject& other) const {
    auto* b = TPCastRaw<TPBoolean>(&other);
    return b && b->value_ == value_;
}

// ---- TPNumber -----------------------------------------------------------------

TPNumberRef TPNumber::createInt16(int16_t v) { return std::make_shared<TPNumber>(Token{}, Kind::Int16, int64_t{v}); }
// Narrow integers are stored widened to 64 bits and only the kind remembers the width, so the
// getters need a single integer path.
TPNumberRef TPNumber::createInt32(int32_t v) { return std::make_shared<TPNumber>(Token{}, Kind::Int32, int64_t{v}); }
TPNumberRef TPNumber::createInt64(int64_t v) { return std::make_shared<TPNumber>(Token{}, Kind::Int64, v); }
TPNumberRef TPNumber::createUInt64(uint64_t v) {
    // Values that fit a signed 64-bit integer are ordinary 64-bit integers.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::make_shared<TPNumber>(Token{}, Kind::Int64, static_cast<int64_t>(v));
    // Reached only above INT64_MAX: 9223372036854775807 becomes Int64, 9223372036854775808 stays
    // UInt64. isNegative, the range checks, isEqual and hash rely on this split.
    return std::make_shared<TPNumber>(Token{}, v);
}
// Widening a float to double is exact, so casting back gives the same float.
TPNumberRef TPNumber::createFloat(float v) { return std::make_shared<TPNumber>(Token{}, Kind::Float32, double{v}); }
TPNumberRef TPNumber::createDouble(double v) { return std::make_shared<TPNumber>(Token{}, Kind::Float64, v); }

bool TPNumber::isNegative() const {
    // False for negative zero and for NaN.
    if (isReal()) return value_.d < 0;
    if (kind_ == Kind::UInt64) return false;
    return value_.i < 0;
}

int64_t TPNumber::int64Value() const {
    if (isReal()) {
        double d = value_.d;
        if (std::isnan(d)) return 0;
        // The literal rounds to 2^63 as a double, so this catches every real too large for the
        // cast below, which would otherwise be undefined.
        if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        // Drops the fraction toward zero: -2.7 gives -2.
        return static_cast<int64_t>(d);
    }
    return value_.i;  // UInt64 wraps, as a C cast would
}

uint64_t TPNumber::uint64Value() const {
    // Goes through the signed conversion, so -1.0 becomes 2^64 - 1 and reals from 2^63 up give
    // INT64_MAX.
    if (isReal()) return static_cast<uint64_t>(int64Value());
    return value_.u;
}

double TPNumber::doubleValue() const {
    if (isReal()) return value_.d;
    if (kind_ == Kind::UInt64) return static_cast<double>(value_.u);
    // Rounds silently past 2^53: 9007199254740993 gives 9007199254740992. getDouble refuses such a
    // value instead.
    return static_cast<double>(value_.i);
}

namespace {
// Integral value of a real within [lo, hi], exactly.
bool realToInt64(double d, int64_t lo, int64_t hi, int64_t& out) {
    // Infinity equals its own trunc, hence the separate finiteness test; 2.5 fails the second one.
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
    int64_t v = static_cast<int64_t>(d);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// The common check behind the exact getters. Writes `out` only on success, whether the number is
// held as a real or an integer, so 12.0 passes for an Int16 and 40000 does not.
bool numberToInt64Range(const TPNumber& n, int64_t lo, int64_t hi, int64_t& out) {
    if (n.isReal()) return realToInt64(n.doubleValue(), lo, hi, out);
    if (n.kind() == TPNumber::Kind::UInt64) return false;  // above INT64_MAX
    int64_t v = n.int64Value();
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}
}  // namespace

bool TPNumber::getInt16(int16_t& out) const {
    int64_t v;
    if (!numberToInt64Range(*this, INT16_MIN, INT16_MAX, v)) return false;
    out = static_cast<int16_t>(v);
    return true;
}

bool TPNumber::getInt32(int32_t& out) const {
    int64_t v;
    if (!numberToInt64Range(*this, INT32_MIN, INT32_MAX, v)) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool TPNumber::getInt64(int64_t& out) const {
    return numberToInt64Range(*this, INT64_MIN, INT64_MAX, out);
}

bool TPNumber::getUInt64(uint64_t& out) const {
    // Answered directly, because the range helper refuses this kind.
    if (kind_ == Kind::UInt64) {
        out = value_.u;
        return true;
    }
    int64_t v;
    if (!numberToInt64Range(*this, 0, INT64_MAX, v)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

bool TPNumber::getDouble(double& out) const {
    if (isReal()) {
        out = value_.d;
        return true;
    }
    if (kind_ == Kind::UInt64) {
        double d = static_cast<double>(value_.u);
        // The bound comes first: UINT64_MAX rounds up to 2^64, and casting that back would be
        // undefined. The cast back then exposes rounding, as 9007199254740993 returns as
        // 9007199254740992.
        if (d >= 18446744073709551616.0 || static_cast<uint64_t>(d) != value_.u) return false;
        out = d;
        return true;
    }
    double d = static_cast<double>(value_.i);
    // The same two steps for signed values, where INT64_MAX rounds up to 2^63.
    if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != value_.i) return false;
    out = d;
    return true;
}

bool TPNumber::isEqual(const TPObject& other) const {
    auto* n = TPCastRaw<TPNumber>(&other);
    if (!n) return false;
    if (isReal() || n->isReal()) {
        if (isReal() && n->isReal()) {
            double a = value_.d, b = n->value_.d;
            // NaN counts as equal to NaN, so a number holding it still equals its copy.
            return a == b || (std::isnan(a) && std::isnan(b));
        }
        // Integer against real: equal only when the real is that integer.
        const TPNumber& real = isReal() ? *this : *n;
        const TPNumber& integer = isReal() ? *n : *this;
        if (integer.kind_ == Kind::UInt64) {
            uint64_t u;
            return real.getUInt64(u) && u == integer.value_.u;
        }
        int64_t i;
        // Compared as integers, since turning the integer into a double could round it:
        // 9007199254740993 would then match 9007199254740992.0.
        return real.getInt64(i) && i == integer.value_.i;
    }
    bool aBig = kind_ == Kind::UInt64, bBig = n->kind_ == Kind::UInt64;
    if (aBig != bBig) return false;  // one is above INT64_MAX, the other is not
    return value_.i == n->value_.i;
}

size_t TPNumber::hash() const {
    // Equal numbers hash alike whatever their kinds.
    int64_t i;
    // 3 as Int16, 3 as Int64 and 3.0 all hash as the integer 3, and negative zero as 0; 2.5 falls
    // through to the double hash.
    if (getInt64(i)) return std::hash<int64_t>{}(i);
    if (kind_ == Kind::UInt64) return std::hash<uint64_t>{}(value_.u);
    return std::hash<double>{}(value_.d);
}

std::string TPNumber::description() const {
    char buffer[64];
    switch (kind_) {
        case Kind::Float32:
        case Kind::Float64:
            // 17 significant digits are enough to read the same double back, at the price of 0.1
            // printing as 0.10000000000000001.
            std::snprintf(buffer, sizeof buffer, "%.17g", value_.d);
            break;
        case Kind::UInt64:
            std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value_.u));
            break;
        default:
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value_.i));
            break;
    }
    return buffer;
}

// ---- TPString -----------------------------------------------------------------

bool TPIsValidUTF8(std::string_view text) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte's high bits give the sequence length and its low bits start the code
        // point.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte without a lead, or a lead byte of 0xF8 and above.
            return false;
        }
        // The text ends inside the sequence; checked before the loop reads those bytes.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

TPStringRef TPString::create(std::string_view utf8) {
    if (!TPIsValidUTF8(utf8)) return nullptr;
    return std::make_shared<TPString>(Token{}, std::string(utf8));
}

// Skips the UTF-8 check, so the caller has to vouch for the bytes; freshLeaf passes the text of an
// existing string.
TPStringRef TPString::createTrusted(std::string utf8) {
    return std::make_shared<TPString>(Token{}, std::move(utf8));
}

bool TPString::isEqual(const TPObject& other) const {
    auto* s = TPCastRaw<TPString>(&other);
    return s && s->text_ == text_;
}

size_t TPString::hash() const { return std::hash<std::string>{}(text_); }

// ---- TPData -------------------------------------------------------------------

TPDataRef TPData::create(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    // With length 0 the pointer is not used, so it may be null.
    return std::make_shared<TPData>(Token{}, length ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>());
}

TPDataRef TPData::create(std::vector<uint8_t> bytes) { return std::make_shared<TPData>(Token{}, std::move(bytes)); }

TPDataRef TPData::createView(std::shared_ptr<const void> owner, const uint8_t* bytes, size_t length) {
    if (!owner || (!bytes && length)) return create(bytes, length);
    return std::make_shared<TPData>(Token{}, std::move(owner), bytes, length);
}

const std::vector<uint8_t>& TPData::vector() const {
    if (external_) {
        // Readers on several threads may ask for the vector at once, and call_once lets one of
        // them fill it while the others wait. The fill happens on the first request only and
        // leaves data_ pointing at the original bytes.
        std::call_once(copied_, [this] { const_cast<TPData*>(this)->bytes_.assign(data_, data_ + length_); });
    }
    return bytes_;
}

bool TPData::isEqual(const TPObject& other) const {
    auto* d = TPCastRaw<TPData>(&other);
    // Empty data skips memcmp, which must not be given null pointers.
    return d && d->length_ == length_ && (length_ == 0 || std::memcmp(d->data_, data_, length_) == 0);
}

size_t TPData::hash() const {
    // FNV-1a over the first 80 bytes and the length: cheap and good enough.
    size_t h = 1469598103934665603ull ^ length_;
    // Data of equal length that differ only after byte 80 share a hash; isEqual separates them.
    for (size_t i = 0; i < length_ && i < 80; ++i) h = (h ^ data_[i]) * 1099511628211ull;
    return h;
}

std::string TPData::description() const {
    static const char* hex = "0123456789abcdef";
    std::string out = "<";
    for (size_t i = 0; i < length_; ++i) {
        // Groups of four bytes: 01 02 03 04 05 prints as <01020304 05>.
        if (i && i % 4 == 0) out += ' ';
        out += hex[data_[i] >> 4];
        out += hex[data_[i] & 15];
    }
    return out + ">";
}

// ---- TPDate -------------------------------------------------------------------

TPDateRef TPDate::create(double absoluteTime) { return std::make_shared<TPDate>(Token{}, absoluteTime); }

TPDateRef TPDate::now() { return create(TPAbsoluteTimeGetCurrent()); }

bool TPDate::isEqual(const TPObject& other) const {
    auto* d = TPCastRaw<TPDate>(&other);
    // NaN would not equal itself under ==, so two NaN dates are matched explicitly.
    return d && (d->time_ == time_ || (std::isnan(d->time_) && std::isnan(time_)));
}

size_t TPDate::hash() const { return std::hash<double>{}(time_); }

std::string TPDate::description() const {
    double unixTime = time_ + kTPAbsoluteTimeIntervalSince1970;
    // Keeps the value within what the cast to time_t and the int year of tm can hold.
    if (!std::isfinite(unixTime) || std::fabs(unixTime) > 1e15) return "<invalid date>";
    // Rounds down, not toward zero, so half a second before 1970 prints as 23:59:59 on 1969-12-31.
    time_t t = static_cast<time_t>(std::floor(unixTime));
    tm parts{};
    gmtime_r(&t, &parts);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return buffer;
}

// ---- TPNull -------------------------------------------------------------------

const TPNullRef& TPNull::null() {
    static const TPNullRef value = std::make_shared<TPNull>(Token{});
    return value;
}

// ---- TPUUID -------------------------------------------------------------------

TPUUIDRef TPUUID::create() {
    Bytes b{};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest until the array is full.
    while (got < b.size()) {
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Only the marked bits change: 0xA7 becomes 0x47 here, and 0xE5 becomes 0xA5 in the next step.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return create(b);
}

TPUUIDRef TPUUID::create(const Bytes& bytes) { return std::make_shared<TPUUID>(Token{}, bytes); }

TPUUIDRef TPUUID::createFromString(std::string_view text) {
    // The exact length lets the loop read text[i + 1] without a further bounds check and fills
    // exactly 16 bytes.
    if (text.size() != 36) return nullptr;
    Bytes b{};
    size_t k = 0;
    for (size_t i = 0; i < 36;) {
        // The groups between dashes have 8, 4, 4, 4 and 12 digits, all even, so a pair never
        // straddles a dash. A dash anywhere else fails as a digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return nullptr;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        // '4' and 'a' give 4 << 4 | 10, which is 0x4A.
        b[k++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return create(b);
}

std::string TPUUID::string() const {
    // 32 digits, 4 dashes and the terminator. Output is upper case while createFromString takes
    // either case, so lower-case text does not come back unchanged.
    char buffer[37];
    const auto& b = bytes_;
    std::snprintf(buffer, sizeof buffer,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buffer;
}

bool TPUUID::isEqual(const TPObject& other) const {
    auto* u = TPCastRaw<TPUUID>(&other);
    return u && u->bytes_ == bytes_;
}

size_t TPUUID::hash() const {
    size_t h = 0;
    for (uint8_t c : bytes_) h = mixHash(h, c);
    return h;
}

// ---- TPArchiveUID -------------------------------------------------------------

TPArchiveUIDRef TPArchiveUID::create(uint64_t value) { return std::make_shared<TPArchiveUID>(Token{}, value); }

bool TPArchiveUID::isEqual(const TPObject& other) const {
    auto* u = TPCastRaw<TPArchiveUID>(&other);
    return u && u->value_ == value_;
}

std::string TPArchiveUID::description() const {
    return "<UID " + std::to_string(value_) + ">";
}

// ---- containers ---------------------------------------------------------------

namespace {
// Releasing a deeply nested tree must not recurse once per level: the first
// container destructor on a thread drains a work list, and the destructors it
// triggers only hand their children to that list.
thread_local std::vector<TPObjectRef>* tPendingRelease = nullptr;

// A container that this reference alone keeps alive (one that others hold
// is not released here; should they let go meanwhile, it starts a drain of
// its own).
bool ownsContainer(const TPObjectRef& o) {
    if (o.use_count() != 1) return false;
    unsigned long t = o->typeID();
    return t == kTPTypeIDArray || t == kTPTypeIDDictionary || t == kTPTypeIDSet;
}

// Destructors must not throw: when the work list cannot grow, the child is
// released at once instead (recursing one level, as a plain destructor would).
void handOver(std::vector<TPObjectRef>& list, TPObjectRef& child) noexcept {
    try {
        // When growing the list throws, `child` has not been moved from yet, so the handler still
        // holds it.
        list.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
        child.reset();
    }
}

// `each` calls the function it is given on every child reference of the container being destroyed.
// Children that only this container keeps alive move to the thread's list; leaves and shared
// children stay for the member's own destructor.
template <class Each>
void releaseChildren(Each&& each) {
    // Set while a destructor further up this thread's stack is draining; that one will release
    // what is added here.
    if (tPendingRelease) {
        each([](TPObjectRef& child) {
            if (child && ownsContainer(child)) handOver(*tPendingRelease, child);
        });
        return;
    }
    // The list is kept per thread, so that releasing a tree costs no
    // allocation for it once the thread has released one of that width.
    thread_local std::vector<TPObjectRef> tList;
    std::vector<TPObjectRef>& pending = tList;
    tPendingRelease = &pending;
    each([&](TPObjectRef& child) {
        if (child && ownsContainer(child)) handOver(pending, child);
    });
    while (!pending.empty()) {
        // Taken off the list before it is released, because its destructor appends to the same
        // vector and may reallocate it.
        TPObjectRef last = std::move(pending.back());
        pending.pop_back();
        // For A holding B holding C, destroying A lists B; this reset runs B's destructor, which
        // lists C and returns, and the loop then releases C. The call depth stays the same however
        // long the chain.
        last.reset();
    }
    // Gives back the memory after an unusually wide tree, so the thread does not hold it for good.
    if (pending.capacity() > 4096) std::vector<TPObjectRef>().swap(pending);
    // Cleared last: during the drain, nested destructors depend on it to find the list.
    tPendingRelease = nullptr;
}
}  // namespace

// The body runs before items_ is destroyed, so nested containers have already been moved out when
// the vector releases the rest.
TPArray::~TPArray() {
    releaseChildren([this](auto&& take) {
        for (auto& item : items_) take(item);
    });
}

TPDictionary::~TPDictionary() {
    releaseChildren([this](auto&& take) {
        for (auto& entry : entries_) take(entry.second);
    });
}

TPSet::~TPSet() {
    releaseChildren([this](auto&& take) {
        for (auto& item : items_) take(item);
    });
}

namespace {
// Indents the first line and every line after a newline. Each level indents its children's
// finished text again, so a value two levels down ends up eight spaces in.
std::string indentLines(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    out += "    ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}
}  // namespace

TPArrayRef TPArray::create() { return std::make_shared<TPArray>(Token{}, std::vector<TPObjectRef>{}); }

TPArrayRef TPArray::create(std::vector<TPObjectRef> items) {
    // Nulls are dropped and not kept as gaps: {a, null, b} becomes two items, with b at index 1.
    std::erase(items, nullptr);
    return std::make_shared<TPArray>(Token{}, std::move(items));
}

bool TPArray::append(TPObjectRef item) {
    if (!item) return false;
    items_.push_back(std::move(item));
    return true;
}

bool TPArray::insert(size_t index, TPObjectRef item) {
    // An index equal to the size is allowed and appends.
    if (!item || index > items_.size()) return false;
    items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), std::move(item));
    return true;
}

bool TPArray::removeAt(size_t index) {
    if (index >= items_.size()) return false;
    items_.erase(items_.begin() + static_cast<ptrdiff_t>(index));
    return true;
}

TPArrayRef TPArray::deepCopy() const { return TPCast<TPArray>(TPValueDeepCopy(std::const_pointer_cast<TPObject>(shared_from_this()))); }

bool TPArray::isEqual(const TPObject& other) const {
    auto* a = TPCastRaw<TPArray>(&other);
    if (!a || a->items_.size() != items_.size()) return false;
    for (size_t i = 0; i < items_.size(); ++i)
        if (!TPEqual(items_[i], a->items_[i])) return false;
    return true;
}

// Depends on the size alone, so [1, 2] and [3, 4] collide, and appending or removing changes the
// hash.
size_t TPArray::hash() const { return mixHash(0x61727261, items_.size()); }

std::string TPArray::description() const {
    std::string out = "(\n";
    for (size_t i = 0; i < items_.size(); ++i) {
        out += indentLines(items_[i]->description());
        out += i + 1 < items_.size() ? ",\n" : "\n";
    }
    return out + ")";
}

TPDictionaryRef TPDictionary::create() { return std::make_shared<TPDictionary>(Token{}); }

size_t TPDictionary::find(std::string_view key) const {
    // The index is either empty or covers every entry. Each change to entries_ has to keep that,
    // or this lookup would miss keys.
    if (!index_.empty()) {
        auto it = index_.find(std::string(key));
        return it == index_.end() ? kNotFound : it->second;
    }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
    return kNotFound;
}

void TPDictionary::rebuildIndex() {
    index_.clear();
    // Leaving the index empty sends find back to the linear scan.
    if (entries_.size() <= kIndexThreshold) return;
    index_.reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

TPObjectRef TPDictionary::get(std::string_view key) const {
    size_t i = find(key);
    // Null can only mean absent, since null values are not stored.
    return i == kNotFound ? nullptr : entries_[i].second;
}

bool TPDictionary::set(std::string_view key, TPObjectRef value) {
    if (!value) return false;
    size_t i = find(key);
    if (i != kNotFound) {
        // The key keeps its position, so the index needs no change.
        entries_[i].second = std::move(value);
        return true;
    }
    entries_.emplace_back(std::string(key), std::move(value));
    // An existing index takes the new entry; without one, it is built for all entries once the
    // count passes the threshold.
    if (!index_.empty())
        index_.emplace(entries_.back().first, entries_.size() - 1);
    else if (entries_.size() > kIndexThreshold)
        rebuildIndex();
    return true;
}

void TPDictionary::setEntries(const std::string_view* keys, TPObjectRef* values, size_t count,
                              std::vector<TPObjectRef>& replaced) {
    // Room for the whole batch at once, so the loops below do not reallocate entries_.
    entries_.reserve(entries_.size() + count);
    if (entries_.empty() && count <= kIndexThreshold) {
        // A small dictionary read in one go: repeated keys are found by
        // comparing each key with the earlier ones, text only where the
        // length and the outer characters agree.
        uint32_t tags[kIndexThreshold];
        for (size_t k = 0; k < count; ++k) {
            if (!values[k]) continue;
            const std::string_view key = keys[k];
            // Equal keys have equal tags, so a differing tag rules a key out without comparing
            // text. "name" gives 4 ^ 0x6E0000 ^ 0x65000000 = 0x656E0004. An empty key has no outer
            // characters and gets 0.
            const uint32_t tag = key.empty() ? 0
                                             : static_cast<uint32_t>(key.size()) ^
                                                   (uint32_t{static_cast<uint8_t>(key.front())} << 16) ^
                                                   (uint32_t{static_cast<uint8_t>(key.back())} << 24);
            size_t i = 0;
            while (i < entries_.size() && !(tags[i] == tag && entries_[i].first == key)) ++i;
            if (i < entries_.size()) {
                // The last value wins in the first one's position: a=1, b=2, a=3 leaves a=3, b=2
                // and hands 1 to the caller through `replaced`.
                replaced.push_back(std::exchange(entries_[i].second, std::move(values[k])));
                continue;
            }
            // Here i equals entries_.size(), so tags stay lined up with entries even after skipped
            // nulls or repeats.
            tags[i] = tag;
            entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                  std::forward_as_tuple(std::move(values[k])));
        }
        // At most kIndexThreshold entries were stored, which is the range that does without an
        // index.
        return;
    }
    // Stored values are moved out, leaving null in the caller's array.
    for (size_t k = 0; k < count; ++k) {
        // A null value is skipped and leaves an entry already stored under that key as it was.
        if (!values[k]) continue;
        const size_t i = find(keys[k]);
        if (i != kNotFound) {
            replaced.push_back(std::exchange(entries_[i].second, std::move(values[k])));
            continue;
        }
        entries_.emplace_back(std::string(keys[k]), std::move(values[k]));
        if (!index_.empty())
            index_.emplace(entries_.back().first, entries_.size() - 1);
        else if (entries_.size() > kIndexThreshold)
            rebuildIndex();
    }
}

bool TPDictionary::remove(std::string_view key) {
    size_t i = find(key);
    if (i == kNotFound) return false;
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
    // Erasing shifts every later position, so the index is rebuilt, or dropped once the count is
    // back at the threshold.
    if (!index_.empty()) rebuildIndex();
    return true;
}

void TPDictionary::removeAll() {
    entries_.clear();
    index_.clear();
}

TPDictionaryRef TPDictionary::mutableCopy() const {
    auto copy = create();
    copy->entries_ = entries_;
    // Positions stay right because the entries were copied in the same order. The values
    // themselves are shared with the original.
    copy->index_ = index_;
    return copy;
}

TPDictionaryRef TPDictionary::deepCopy() const {
    return TPCast<TPDictionary>(TPValueDeepCopy(std::const_pointer_cast<TPObject>(shared_from_this())));
}

bool TPDictionary::isEqual(const TPObject& other) const {
    auto* d = TPCastRaw<TPDictionary>(&other);
    // Keys are unique, so equal counts plus each key matching in `d` is enough, whatever the
    // order. A missing key yields null, which differs from any stored value.
    if (!d || d->entries_.size() != entries_.size()) return false;
    for (const auto& [key, value] : entries_)
        if (!TPEqual(value, d->get(key))) return false;
    return true;
}

size_t TPDictionary::hash() const { return mixHash(0x64696374, entries_.size()); }

std::string TPDictionary::description() const {
    std::string out = "{\n";
    for (const auto& [key, value] : entries_) {
        out += indentLines(key + " = " + value->description() + ";");
        out += "\n";
    }
    return out + "}";
}

TPSetRef TPSet::create() { return std::make_shared<TPSet>(Token{}); }

bool TPSet::contains(const TPObjectRef& item) const {
    for (const auto& i : items_)
        if (TPEqual(i, item)) return true;
    return false;
}

bool TPSet::add(TPObjectRef item) {
    // Duplicates are judged by value, so adding 1.0 to a set that holds the integer 1 is refused.
    if (!item || contains(item)) return false;
    items_.push_back(std::move(item));
    return true;
}

bool TPSet::remove(const TPObjectRef& item) {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (TPEqual(items_[i], item)) {
            items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

bool TPSet::isEqual(const TPObject& other) const {
    auto* s = TPCastRaw<TPSet>(&other);
    // With equal sizes and no duplicates, checking one direction is enough.
    if (!s || s->items_.size() != items_.size()) return false;
    for (const auto& i : items_)
        if (!s->contains(i)) return false;
    return true;
}

size_t TPSet::hash() const { return mixHash(0x736574, items_.size()); }

std::string TPSet::description() const {
    std::string out = "{(\n";
    for (size_t i = 0; i < items_.size(); ++i) {
        out += indentLines(items_[i]->description());
        out += i + 1 < items_.size() ? ",\n" : "\n";
    }
    return out + ")}";
}

// A new set sharing the same items. TPValueDeepCopy relies on this: the inherited copy() would
// return the set itself, and the deep copy would then overwrite its items in place.
TPObjectRef TPSet::copy() const {
    auto copy = create();
    copy->items_ = items_;
    return copy;
}

namespace {
bool isContainerType(unsigned long t) {
    return t == kTPTypeIDArray || t == kTPTypeIDDictionary || t == kTPTypeIDSet;
}

// Data up to this size is copied by a fresh-leaf copy; larger data keeps its
// bytes shared (they are a heap block or a view of their own).
constexpr size_t kFreshDataMaxBytes = 4096;

// `leaf` made again on its own. A decoded value sits in a block shared with
// the rest of what was decoded with it, and keeps all of it alive; a store
// that keeps a few values for long should not. Constants stay shared.
TPObjectRef freshLeaf(const TPObject& leaf) {
    switch (leaf.typeID()) {
    case kTPTypeIDNumber: {
        const auto& n = static_cast<const TPNumber&>(leaf);
        switch (n.kind()) {
        case TPNumber::Kind::Int16: return TPNumber::createInt16(static_cast<int16_t>(n.int64Value()));
        case TPNumber::Kind::Int32: return TPNumber::createInt32(static_cast<int32_t>(n.int64Value()));
        case TPNumber::Kind::Int64: return TPNumber::createInt64(n.int64Value());
        // The value is above INT64_MAX, so createUInt64 gives the UInt64 kind again.
        case TPNumber::Kind::UInt64: return TPNumber::createUInt64(n.uint64Value());
        case TPNumber::Kind::Float32: return TPNumber::createFloat(static_cast<float>(n.doubleValue()));
        case TPNumber::Kind::Float64: return TPNumber::createDouble(n.doubleValue());
        }
        break;
    }
    // The text comes from an existing string, so it is not validated a second time.
    case kTPTypeIDString: return TPString::createTrusted(static_cast<const TPString&>(leaf).str());
    case kTPTypeIDData: {
        const auto& d = static_cast<const TPData&>(leaf);
        if (d.length() <= kFreshDataMaxBytes) return TPData::create(d.bytes(), d.length());
        break;
    }
    case kTPTypeIDDate: return TPDate::create(static_cast<const TPDate&>(leaf).absoluteTime());
    case kTPTypeIDUUID: return TPUUID::create(static_cast<const TPUUID&>(leaf).bytes());
    case kTPTypeIDArchiveUID: return TPArchiveUID::create(static_cast<const TPArchiveUID&>(leaf).value());
    default: break;
    }
    // Booleans, null, larger data and other classes end up here and are returned as the same
    // object.
    return std::const_pointer_cast<TPObject>(leaf.shared_from_this());
}
}  // namespace

TPObjectRef TPValueDeepCopy(const TPObjectRef& root, TPValueLeaves leaves) {
    const bool fresh = leaves == TPValueLeaves::Fresh;
    if (!root) return nullptr;
    // Each frame copies one container; children that are containers get a
    // frame of their own, filled into their slot of the parent's copy. A
    // container met again (a shared subtree) gets the copy already made, so
    // the copy keeps the source's sharing and costs what the source holds,
    // not what it would expand to.
    // Only a container held more than once can be met again; the others
    // are not remembered.
    struct Frame {
        // A raw pointer is enough: `root` keeps the source tree alive, even after a slot in the
        // copy gives up its reference.
        const TPObject* source;
        // Points into the item vector of the parent's copy. Those vectors must not change size
        // while frames are pending, or the pointer would dangle.
        TPObjectRef* slot;
        bool shared;
    };
    std::unordered_map<const TPObject*, TPObjectRef> copies;
    TPObjectRef result;
    // The caller's reference accounts for one owner, so more than one means shared.
    std::vector<Frame> stack{{root.get(), &result, root.use_count() > 1}};
    auto push = [&](TPObjectRef& item) {
        // The copy's slot still holds the source's reference, one more owner.
        if (fresh || isContainerType(item->typeID())) stack.push_back({item.get(), &item, item.use_count() > 2});
    };
    auto children = [&](std::vector<TPObjectRef>& items) {
        for (auto& item : items) push(item);
    };
    while (!stack.empty()) {
        // Copied out before the pop, since pushing children may reallocate the stack.
        Frame frame = stack.back();
        stack.pop_back();
        const TPObject* src = frame.source;
        // A leaf arrives as the root or, in fresh mode, as any child; otherwise leaves keep the
        // reference the container's shallow copy gave them. Leaves are handled before the lookup,
        // so one held twice is made anew for each slot.
        if (!isContainerType(src->typeID())) {
            *frame.slot = fresh ? freshLeaf(*src) : std::const_pointer_cast<TPObject>(src->shared_from_this());
            continue;
        }
        if (frame.shared) {
            auto known = copies.find(src);
            if (known != copies.end()) {
                *frame.slot = known->second;
                continue;
            }
        }
        if (auto* a = TPCastRaw<TPArray>(src)) {
            auto copy = TPArray::create(a->items());
            *frame.slot = copy;
            // Recorded before the children are visited, so a container that contains itself finds
            // this copy and does not loop.
            if (frame.shared) copies.emplace(src, copy);
            // The cast opens the new copy's items for replacement in place, one slot per child;
            // the source is not touched.
            children(const_cast<std::vector<TPObjectRef>&>(copy->items()));
        } else if (auto* d = TPCastRaw<TPDictionary>(src)) {
            // Brings the index along. Only values are replaced below, so keys and positions still
            // match it.
            auto copy = d->mutableCopy();
            *frame.slot = copy;
            if (frame.shared) copies.emplace(src, copy);
            auto& entries = const_cast<std::vector<TPDictionary::Entry>&>(copy->entries());
            for (auto& entry : entries) push(entry.second);
        } else if (auto* s = TPCastRaw<TPSet>(src)) {
            auto copy = TPCast<TPSet>(s->copy());
            *frame.slot = copy;
            if (frame.shared) copies.emplace(src, copy);
            children(const_cast<std::vector<TPObjectRef>&>(copy->items()));
        }
    }
    return result;
}
