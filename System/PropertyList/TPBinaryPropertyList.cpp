// The binary property-list codec ("bplist00").
//
// Layout: the 8-byte header, the objects, a table of object offsets, and a
// 32-byte trailer (offset size, reference size, object count, top object,
// table offset). Containers refer to other objects by index.
//
// The reader treats every byte as hostile: each size, offset, reference and
// count is checked against the file before it is used, counts are compared
// with the bytes left before anything is allocated, and nesting is walked
// with an explicit stack, so no input can exhaust the call stack. Objects are
// decoded once and remembered by index, so shared references cost nothing
// (numbers and constants, cheaper to read than to remember, are read again);
// an object met again while it is still being built is a cycle. A read's
// values are taken from one TPValueArena.

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <forward_list>
#include <limits>
#include <string_view>

#include "System/PropertyList/TPPropertyListInternal.h"
#include "System/Value/TPValueArena.h"

namespace tp_plist {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
// Data up to this size is copied next to its value in the read's arena.
constexpr size_t kBesideMaxBytes = 256;

enum : uint8_t {
    kMarkerSimple = 0x0,
    kMarkerInt = 0x1,
    kMarkerReal = 0x2,
    kMarkerDate = 0x3,
    kMarkerData = 0x4,
    kMarkerASCII = 0x5,
    kMarkerUTF16 = 0x6,
    kMarkerUID = 0x8,
    kMarkerArray = 0xA,
    kMarkerSet = 0xC,
    kMarkerDict = 0xD,
};

inline uint64_t readBE(const uint8_t* p, unsigned n) {
    switch (n) {
    case 1:
        return p[0];
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return be16toh(v);
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return be32toh(v);
    }
    case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return be64toh(v);
    }
    default: {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }
    }
}

std::string hex(uint64_t v) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(v));
    return buffer;
}

// Appends the UTF-8 form of a code point known to be valid.
inline void appendUTF8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

inline bool isASCII(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (p[i] & 0x80) return false;
    return true;
}

// ---- Reader -------------------------------------------------------------------

class BinaryReader {
public:
    BinaryReader(const uint8_t* bytes, size_t length, const TPPropertyListLimits& limits, std::string* errorOut,
                 std::shared_ptr<const void> owner)
        : bytes_(bytes), length_(length), limits_(limits), errorOut_(errorOut), owner_(std::move(owner)) {}

    TPObjectRef run();

private:
    // kDone: the object is in memo_; kKeyText: its text is in keyText_ (a
    // string met as a dictionary key needs no object of its own).
    enum State : uint8_t { kUnvisited = 0, kOnPath = 1, kDone = 2, kKeyText = 4 };

    // A container being built: its children are decoded into values_ from
    // `base` on, a dictionary's keys into keys_ from `keyBase` on.
    struct Frame {
        uint64_t index;
        const uint8_t* refs;
        uint64_t count;  // elements, or key/value pairs
        uint64_t total;  // references to visit
        uint64_t next;
        size_t base;
        size_t keyBase;
        uint8_t type;
        TPValueTreeSize size;  // the container as a tree: itself, its keys and its children so far
    };

    TPObjectRef fail(std::string message) {
        if (errorOut_->empty()) *errorOut_ = std::move(message);
        return nullptr;
    }
    bool failed(std::string message) {
        fail(std::move(message));
        return false;
    }

    bool readTrailer();
    [[gnu::always_inline]] bool objectOffset(uint64_t index, uint64_t& offset);
    // Reads the element count of the object whose marker is at `offset`;
    // `pos` is left at the first byte after the count.
    [[gnu::always_inline]] bool readCount(uint64_t offset, uint64_t& count, uint64_t& pos);
    // A leaf, and in `bytes` its text or data length (its size as a tree).
    TPObjectRef parseLeaf(uint64_t index, uint64_t offset, uint64_t& bytes);
    // The text of the string whose marker is at `offset`: ASCII stays in the
    // input, UTF-16 is decoded into `storage`. A null view when it is bad.
    std::string_view readText(uint64_t offset, uint8_t type, std::string& storage);
    // Decodes object `ref` as a dictionary key of the innermost frame.
    bool visitKey(uint64_t ref);
    // Decodes object `ref` as a child of the innermost frame: a key lands on
    // keys_, a leaf or a finished object on values_, a container gets a new
    // frame.
    bool visit(uint64_t ref, bool isKey);
    bool finishFrame();
    // Adds a decoded child's expanded size to the innermost frame; false
    // when that frame grows past the tree limits.
    [[gnu::always_inline]] bool addToParent(const TPValueTreeSize& size);

    // A value of this read, from its arena.
    template <class T, class... Args>
    std::shared_ptr<T> make(Args&&... args) {
        return arena_->make<T>(typename T::Token{}, std::forward<Args>(args)...);
    }
    TPNumberRef makeInt64(int64_t v) { return make<TPNumber>(TPNumber::Kind::Int64, v); }

    TPValueArena* arena_ = nullptr;
    const uint8_t* bytes_;
    size_t length_;
    const TPPropertyListLimits& limits_;
    std::string* const errorOut_;
    std::shared_ptr<const void> owner_;  // of bytes_, when data may be views of it

    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    uint64_t count_ = 0;
    uint64_t top_ = 0;
    uint64_t table_ = 0;  // also the end of the object area

public:
    // Working storage, kept per thread between calls so that small lists
    // cost no allocations beyond their objects.
    struct Scratch {
        // Decoded objects by index. Every object made stays alive until the
        // read ends (values a container dropped are kept in `dropped`).
        std::vector<TPObject*> memo;
        std::vector<TPObjectRef> dropped;
        std::vector<TPValueTreeSize> sizes;  // of each finished object, as a tree
        std::vector<uint8_t> state;
        std::vector<Frame> stack;
        std::vector<TPObjectRef> values;
        std::vector<std::string_view> keyText;  // by object, where the state says so
        std::vector<std::string_view> keys;     // of the open dictionaries
        std::forward_list<std::string> decodedKeys;  // UTF-16 keys, as UTF-8 (no allocation while empty)
        bool busy = false;
        void release() {
            memo.clear();
            dropped.clear();
            sizes.clear();
            values.clear();
            stack.clear();
            keys.clear();
            decodedKeys.clear();
            constexpr size_t kKeep = 1u << 16;
            if (memo.capacity() > kKeep) std::vector<TPObject*>().swap(memo);
            if (sizes.capacity() > kKeep) std::vector<TPValueTreeSize>().swap(sizes);
            if (state.capacity() > kKeep) std::vector<uint8_t>().swap(state);
            if (values.capacity() > kKeep) std::vector<TPObjectRef>().swap(values);
            if (keyText.capacity() > kKeep) std::vector<std::string_view>().swap(keyText);
            busy = false;
        }
    };
    // Decodes with `scratch` as its working storage.
    void useScratch(Scratch& scratch) {
        memo_ = &scratch.memo;
        dropped_ = &scratch.dropped;
        sizes_ = &scratch.sizes;
        state_ = &scratch.state;
        stack_ = &scratch.stack;
        values_ = &scratch.values;
        keyText_ = &scratch.keyText;
        keys_ = &scratch.keys;
        decodedKeys_ = &scratch.decodedKeys;
    }

private:
    std::vector<TPObject*>* memo_ = nullptr;
    std::vector<TPObjectRef>* dropped_ = nullptr;
    std::vector<TPValueTreeSize>* sizes_ = nullptr;
    TPValueTreeSize rootSize_;
    std::vector<uint8_t>* state_ = nullptr;
    std::vector<Frame>* stack_ = nullptr;
    std::vector<TPObjectRef>* values_ = nullptr;
    std::vector<std::string_view>* keyText_ = nullptr;
    std::vector<std::string_view>* keys_ = nullptr;
    std::forward_list<std::string>* decodedKeys_ = nullptr;
};

bool BinaryReader::readTrailer() {
    if (length_ < kHeaderSize + 1 + 1 + kTrailerSize) return failed("binary property list is too short");
    if (std::memcmp(bytes_, "bplist00", 8) != 0) return failed("not a binary property list of version 00");
    const uint8_t* t = bytes_ + length_ - kTrailerSize;
    offsetSize_ = t[6];
    refSize_ = t[7];
    count_ = readBE(t + 8, 8);
    top_ = readBE(t + 16, 8);
    table_ = readBE(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8) return failed("bad offset size " + std::to_string(offsetSize_));
    if (refSize_ < 1 || refSize_ > 8) return failed("bad object reference size " + std::to_string(refSize_));
    if (count_ == 0) return failed("binary property list has no objects");
    if (count_ > length_) return failed("object count " + std::to_string(count_) + " is larger than the file");
    if (count_ > limits_.maxObjects)
        return failed("object count " + std::to_string(count_) + " exceeds the limit of " +
                      std::to_string(limits_.maxObjects));
    if (top_ >= count_) return failed("top object " + std::to_string(top_) + " is out of range");
    if (table_ < kHeaderSize + 1) return failed("offset table offset " + std::to_string(table_) + " is too small");
    const uint64_t trailerStart = length_ - kTrailerSize;
    if (table_ >= trailerStart) return failed("offset table overlaps the trailer");
    uint64_t tableBytes;
    if (__builtin_mul_overflow(count_, uint64_t{offsetSize_}, &tableBytes))
        return failed("offset table size overflows");
    if (tableBytes > trailerStart - table_) return failed("offset table overlaps the trailer");
    // Every object takes at least one byte before the table.
    if (count_ > table_ - kHeaderSize) return failed("object count is larger than the object area");
    return true;
}

inline bool BinaryReader::objectOffset(uint64_t index, uint64_t& offset) {
    offset = readBE(bytes_ + table_ + index * offsetSize_, offsetSize_);
    if (offset < kHeaderSize || offset >= table_)
        return failed("object " + std::to_string(index) + " has a bad offset " + std::to_string(offset));
    return true;
}

inline bool BinaryReader::readCount(uint64_t offset, uint64_t& count, uint64_t& pos) {
    uint8_t info = bytes_[offset] & 0x0F;
    pos = offset + 1;
    if (info != 0x0F) {
        count = info;
        return true;
    }
    if (pos >= table_) return failed("object count runs past the object area");
    uint8_t marker = bytes_[pos];
    if ((marker >> 4) != kMarkerInt || (marker & 0x0F) > 3) return failed("bad object count marker " + hex(marker));
    unsigned width = 1u << (marker & 0x0F);
    if (width > table_ - pos - 1) return failed("object count runs past the object area");
    count = readBE(bytes_ + pos + 1, width);
    pos += 1 + width;
    return true;
}

TPObjectRef BinaryReader::parseLeaf(uint64_t index, uint64_t offset, uint64_t& bytes) {
    const uint8_t marker = bytes_[offset];
    const uint8_t type = marker >> 4, info = marker & 0x0F;
    const uint64_t left = table_ - offset - 1;  // bytes after the marker
    const uint8_t* p = bytes_ + offset + 1;
    switch (type) {
    case kMarkerSimple:
        if (info == 0x0) return TPNull::null();
        if (info == 0x8) return TPBoolean::falseValue();
        if (info == 0x9) return TPBoolean::trueValue();
        return fail("object " + std::to_string(index) + " has an unknown marker " + hex(marker));
    case kMarkerInt: {
        if (info > 4) return fail("integer of " + std::to_string(1u << info) + " bytes is not supported");
        unsigned width = 1u << info;
        if (width > left) return fail("integer runs past the object area");
        if (width <= 8) return makeInt64(static_cast<int64_t>(readBE(p, width)));
        uint64_t high = readBE(p, 8), low = readBE(p + 8, 8);
        if (high == 0) {
            // As TPNumber::createUInt64: values that fit are ordinary 64-bit integers.
            if (low <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return makeInt64(static_cast<int64_t>(low));
            return make<TPNumber>(low);
        }
        if (high == ~uint64_t{0} && (low >> 63)) return makeInt64(static_cast<int64_t>(low));
        return fail("128-bit integer does not fit 64 bits");
    }
    case kMarkerReal:
        if (info == 2) {
            if (left < 4) return fail("real runs past the object area");
            uint32_t bits = static_cast<uint32_t>(readBE(p, 4));
            float f;
            std::memcpy(&f, &bits, 4);
            return make<TPNumber>(TPNumber::Kind::Float32, double{f});
        }
        if (info == 3) {
            if (left < 8) return fail("real runs past the object area");
            uint64_t bits = readBE(p, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            return make<TPNumber>(TPNumber::Kind::Float64, d);
        }
        return fail("real of " + std::to_string(1u << info) + " bytes is not supported");
    case kMarkerDate: {
        if (info != 3) return fail("date marker " + hex(marker) + " is not supported");
        if (left < 8) return fail("date runs past the object area");
        uint64_t bits = readBE(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return make<TPDate>(d);
    }
    case kMarkerData:
    case kMarkerASCII:
    case kMarkerUTF16: {
        uint64_t count = 0, pos = 0;
        if (!readCount(offset, count, pos)) return nullptr;
        const uint64_t avail = table_ - pos;
        if (type == kMarkerData) {
            if (count > avail) return fail("data length " + std::to_string(count) + " runs past the object area");
            bytes = count;
            const uint8_t* data = bytes_ + pos;
            if (owner_ && count >= kTPPropertyListViewMinBytes) return make<TPData>(owner_, data, count);
            // Small data sits beside its value; larger data gets a buffer of
            // its own, so that it is freed with its value.
            if (count <= kBesideMaxBytes) return arena_->makeWithCopy<TPData>(data, count, TPData::Token{}, TPData::Beside{});
            return make<TPData>(std::vector<uint8_t>(data, data + count));
        }
        std::string storage;
        const std::string_view text = readText(offset, type, storage);
        if (!text.data()) return nullptr;
        bytes = text.size();
        if (type == kMarkerASCII) return make<TPString>(std::string(text));
        return make<TPString>(std::move(storage));
    }
    case kMarkerUID: {
        unsigned width = info + 1u;
        if (width > 8) return fail("UID of " + std::to_string(width) + " bytes is not supported");
        if (width > left) return fail("UID runs past the object area");
        return make<TPArchiveUID>(readBE(p, width));
    }
    default:
        return fail("object " + std::to_string(index) + " has an unknown marker " + hex(marker));
    }
}

std::string_view BinaryReader::readText(uint64_t offset, uint8_t type, std::string& storage) {
    constexpr std::string_view bad;
    uint64_t count = 0, pos = 0;
    if (!readCount(offset, count, pos)) return bad;
    const uint64_t avail = table_ - pos;
    const uint8_t* s = bytes_ + pos;
    if (type == kMarkerASCII) {
        if (count > avail) return failed("string length " + std::to_string(count) + " runs past the object area"), bad;
        if (!isASCII(s, count)) return failed("ASCII string holds a byte above 0x7f"), bad;
        return std::string_view(reinterpret_cast<const char*>(s), count);
    }
    if (count > avail / 2) return failed("string length " + std::to_string(count) + " runs past the object area"), bad;
    storage.clear();
    storage.reserve(count * 3);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t c = static_cast<uint32_t>(readBE(s + 2 * i, 2));
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= count) return failed("string holds a lone high surrogate"), bad;
            uint32_t low = static_cast<uint32_t>(readBE(s + 2 * (i + 1), 2));
            if (low < 0xDC00 || low > 0xDFFF) return failed("string holds a lone high surrogate"), bad;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return failed("string holds a lone low surrogate"), bad;
        }
        appendUTF8(storage, c);
    }
    return std::string_view(storage.data(), storage.size());  // never null
}

bool BinaryReader::visitKey(uint64_t ref) {
    if (ref >= count_) return failed("object reference " + std::to_string(ref) + " is out of range");
    uint8_t& state = (*state_)[ref];
    if (!(state & kKeyText)) {
        if (state & kDone) {
            const TPObject* done = (*memo_)[ref];
            if (done->typeID() != kTPTypeIDString) return failed("dictionary key is not a string");
            (*keyText_)[ref] = static_cast<const TPString*>(done)->str();  // alive until the read ends
        } else {
            if (state == kOnPath) return failed("object " + std::to_string(ref) + " refers to itself (a cycle)");
            uint64_t offset;
            if (!objectOffset(ref, offset)) return false;
            const uint8_t type = bytes_[offset] >> 4;
            if (type != kMarkerASCII && type != kMarkerUTF16) return failed("dictionary key is not a string");
            std::string storage;
            std::string_view text = readText(offset, type, storage);
            if (!text.data()) return false;
            if (type == kMarkerUTF16) text = decodedKeys_->emplace_front(std::move(storage));
            (*keyText_)[ref] = text;
        }
        state |= kKeyText;
    }
    const std::string_view text = (*keyText_)[ref];
    // Keys are counted as bytes of their dictionary, not as nodes.
    if (!addToParent(TPValueTreeSize{0, text.size()})) return false;
    keys_->push_back(text);
    return true;
}

bool BinaryReader::visit(uint64_t ref, bool isKey) {
    if (isKey) return visitKey(ref);
    if (ref >= count_) return failed("object reference " + std::to_string(ref) + " is out of range");
    const uint8_t state = (*state_)[ref];
    if (state & kDone) {
        // A shared reference costs its whole subtree again.
        if (!addToParent((*sizes_)[ref])) return false;
        values_->push_back((*memo_)[ref]->shared_from_this());
        return true;
    }
    if (state == kOnPath) return failed("object " + std::to_string(ref) + " refers to itself (a cycle)");
    uint64_t offset;
    if (!objectOffset(ref, offset)) return false;
    const uint8_t type = bytes_[offset] >> 4;
    if (type == kMarkerArray || type == kMarkerSet || type == kMarkerDict) {
        if (stack_->size() >= limits_.maxDepth)
            return failed("nesting is deeper than the limit of " + std::to_string(limits_.maxDepth));
        uint64_t count = 0, pos = 0;
        if (!readCount(offset, count, pos)) return false;
        const uint64_t avail = table_ - pos;
        const uint64_t perItem = type == kMarkerDict ? 2u * refSize_ : refSize_;
        if (count > avail / perItem)
            return failed("container of " + std::to_string(count) + " elements runs past the object area");
        (*state_)[ref] = kOnPath;
        const uint64_t total = type == kMarkerDict ? 2 * count : count;
        stack_->push_back(Frame{ref, bytes_ + pos, count, total, 0, values_->size(), keys_->size(), type,
                                TPValueTreeSize{1, 0}});
        return true;
    }
    TPValueTreeSize size{1, 0};
    TPObjectRef leaf = parseLeaf(ref, offset, size.bytes);
    if (!leaf) return false;
    if (!addToParent(size)) return false;
    // Numbers and constants are read again where they are shared: cheaper
    // than remembering every one of them.
    if (type > kMarkerReal) {
        (*sizes_)[ref] = size;
        (*memo_)[ref] = leaf.get();
        (*state_)[ref] |= kDone;
    }
    values_->push_back(std::move(leaf));
    return true;
}

inline bool BinaryReader::addToParent(const TPValueTreeSize& size) {
    TPValueTreeSize& into = stack_->empty() ? rootSize_ : stack_->back().size;
    into.add(size);
    if (into.within(limits_.tree)) return true;
    return failed(into.overLimitText(limits_.tree));
}

bool BinaryReader::finishFrame() {
    Frame frame = stack_->back();
    stack_->pop_back();
    TPObjectRef result;
    auto first = values_->begin() + static_cast<ptrdiff_t>(frame.base);
    if (frame.type == kMarkerArray) {
        std::vector<TPObjectRef> items(std::make_move_iterator(first), std::make_move_iterator(values_->end()));
        result = make<TPArray>(std::move(items));
    } else if (frame.type == kMarkerSet) {
        TPSetRef set = make<TPSet>();
        for (auto it = first; it != values_->end(); ++it)
            if (!set->add(*it)) dropped_->push_back(std::move(*it));  // a repeated member
        result = std::move(set);
    } else {
        TPDictionaryRef dict = make<TPDictionary>();
        dict->setEntries(keys_->data() + frame.keyBase, values_->data() + frame.base, frame.count, *dropped_);
        result = std::move(dict);
        keys_->resize(frame.keyBase);
    }
    values_->resize(frame.base);
    (*sizes_)[frame.index] = frame.size;
    if (!addToParent(frame.size)) return false;
    (*memo_)[frame.index] = result.get();
    (*state_)[frame.index] = kDone;
    values_->push_back(std::move(result));
    return true;
}

TPObjectRef BinaryReader::run() {
    if (!readTrailer()) return nullptr;
    // About what a small object takes; large lists grow the arena's blocks.
    TPValueArena arena(static_cast<size_t>(std::min<uint64_t>(count_, 1u << 12)) * 48);
    arena_ = &arena;
    memo_->resize(count_);
    sizes_->assign(count_, TPValueTreeSize{});
    state_->assign(count_, kUnvisited);
    keyText_->resize(count_);
    if (!visit(top_, false)) return nullptr;
    while (!stack_->empty()) {
        Frame& frame = stack_->back();
        if (frame.next == frame.total) {
            if (!finishFrame()) return nullptr;
            continue;
        }
        const uint64_t i = frame.next++;
        const uint64_t ref = readBE(frame.refs + i * refSize_, refSize_);
        const bool isKey = frame.type == kMarkerDict && i < frame.count;
        if (!visit(ref, isKey)) return nullptr;
    }
    return values_->empty() ? nullptr : std::move(values_->back());
}

// ---- Writer -------------------------------------------------------------------

// An open-addressing map from a key to an object index, for the writer's
// de-duplication: one allocation, no nodes. A slot is in use when it carries
// the map's current generation, so emptying the map between messages costs
// nothing however large its table grew.
template <class Key, class Hash>
class FlatIndex {
public:
    // The slot for `key`; `inserted` tells whether it was new (then its
    // value is to be set by the caller).
    uint32_t& findOrInsert(const Key& key, bool& inserted) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t mask = slots_.size() - 1;
        for (size_t i = Hash{}(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.generation != generation_) {
                slot.generation = generation_;
                slot.key = key;
                ++used_;
                inserted = true;
                return slot.value;
            }
            if (slot.key == key) {
                inserted = false;
                return slot.value;
            }
        }
    }

    // Empties the map, keeping a table of moderate size for the next use.
    void clear() {
        if (slots_.size() > (1u << 14)) {
            std::vector<Slot>().swap(slots_);
            generation_ = 1;
        } else if (used_ && ++generation_ == 0) {
            // The generations wrapped around: stale stamps could match again.
            std::fill(slots_.begin(), slots_.end(), Slot{});
            generation_ = 1;
        }
        used_ = 0;
    }

private:
    struct Slot {
        Key key{};
        uint32_t value = 0;
        uint32_t generation = 0;  // in use when equal to the map's
    };
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const uint32_t live = generation_;
        slots_.assign(old.empty() ? 32 : old.size() * 2, Slot{});
        generation_ = 1;
        used_ = 0;
        for (const Slot& slot : old) {
            if (slot.generation != live) continue;
            bool inserted;
            findOrInsert(slot.key, inserted) = slot.value;
        }
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
    uint32_t generation_ = 1;
};

struct MixHash {
    size_t operator()(uint64_t v) const {
        v ^= v >> 33;
        v *= 0xff51afd7ed558ccdull;
        v ^= v >> 33;
        return static_cast<size_t>(v);
    }
};

struct TextHash {
    size_t operator()(std::string_view s) const {
        // FNV-1a: keys are short.
        uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

class BinaryWriter {
public:
    bool run(const TPObjectRef& plist);

private:
    enum Kind : uint8_t { kNull, kFalse, kTrue, kInt, kBigInt, kFloat32, kFloat64, kDate, kData, kString, kUID,
                          kArray, kSet, kDict };
    static constexpr uint32_t kFailed = std::numeric_limits<uint32_t>::max();

    struct Object {
        Kind kind;
        bool onPath;
        bool ascii;     // strings: written as ASCII, else as `count` UTF-16 units
        uint32_t refs;  // first reference in refs_ (containers)
        uint32_t count; // elements or pairs (containers)
        const TPObject* object;
        std::string_view text;  // strings
        uint64_t offset;        // in the output, once written
    };

    uint32_t fail(std::string message) {
        if (errorOut_->empty()) *errorOut_ = std::move(message);
        return kFailed;
    }
    uint32_t add(const TPObject* object, size_t depth);
    uint32_t addString(std::string_view text);
    uint32_t addContainer(const TPObject* object, Kind kind, size_t depth);
    uint32_t push(Kind kind, const TPObject* object) {
        objects_.push_back(Object{kind, false, false, 0, 0, object, {}, 0});
        return static_cast<uint32_t>(objects_.size() - 1);
    }

    void byte(uint8_t b) { out_.push_back(b); }
    void bigEndian(uint64_t v, unsigned width) {
        uint8_t buffer[8];
        for (unsigned i = 0; i < width; ++i) buffer[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
        out_.insert(out_.end(), buffer, buffer + width);
    }
    void marker(uint8_t type, uint64_t count);
    // The bytes `object` takes in the output; decides how a string is written.
    uint64_t encodedSize(Object& object) const;
    void writeObject(const Object& object);

public:
    // Working storage, kept per thread between calls (see the reader's).
    struct Scratch {
        std::vector<Object> objects;
        std::vector<uint32_t> refs;
        FlatIndex<uint64_t, MixHash> containers;  // by address
        FlatIndex<std::string_view, TextHash> strings;
        FlatIndex<uint64_t, MixHash> ints;
        bool busy = false;
        void release() {
            constexpr size_t kKeep = 1u << 16;
            if (objects.capacity() > kKeep) std::vector<Object>().swap(objects);
            if (refs.capacity() > kKeep) std::vector<uint32_t>().swap(refs);
            objects.clear();
            refs.clear();
            containers.clear();
            strings.clear();
            ints.clear();
            busy = false;
        }
    };
    // Writes into `out`, which is left alone unless the list can be written.
    BinaryWriter(Scratch& scratch, std::vector<uint8_t>& out, std::string* errorOut)
        : out_(out), errorOut_(errorOut), objects_(scratch.objects), refs_(scratch.refs),
          containers_(scratch.containers), strings_(scratch.strings), ints_(scratch.ints) {}

private:
    std::vector<uint8_t>& out_;
    std::string* const errorOut_;
    std::vector<Object>& objects_;
    std::vector<uint32_t>& refs_;
    FlatIndex<uint64_t, MixHash>& containers_;
    FlatIndex<std::string_view, TextHash>& strings_;
    FlatIndex<uint64_t, MixHash>& ints_;
    uint32_t simple_[3] = {kFailed, kFailed, kFailed};  // null, false, true
    unsigned refSize_ = 1;
    std::u16string utf16_;
};

inline unsigned widthFor(uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFFull) return 4;
    return 8;
}

uint32_t BinaryWriter::addString(std::string_view text) {
    bool inserted;
    uint32_t& slot = strings_.findOrInsert(text, inserted);
    if (!inserted) return slot;
    uint32_t index = push(kString, nullptr);
    objects_[index].text = text;
    slot = index;
    return index;
}

uint32_t BinaryWriter::addContainer(const TPObject* object, Kind kind, size_t depth) {
    bool inserted;
    uint32_t& slot = containers_.findOrInsert(reinterpret_cast<uintptr_t>(object), inserted);
    if (!inserted) {
        if (objects_[slot].onPath) return fail("the property list contains a cycle");
        return slot;
    }
    if (depth >= kWriterMaxDepth)
        return fail("nesting is deeper than the limit of " + std::to_string(kWriterMaxDepth));
    const uint32_t index = push(kind, object);
    slot = index;  // before the children: they may grow the table
    objects_[index].onPath = true;
    const uint32_t refs = static_cast<uint32_t>(refs_.size());
    objects_[index].refs = refs;
    if (kind == kDict) {
        const auto& entries = static_cast<const TPDictionary*>(object)->entries();
        const uint32_t n = static_cast<uint32_t>(entries.size());
        objects_[index].count = n;
        refs_.resize(refs + 2 * size_t{n});
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t key = addString(entries[i].first);
            refs_[refs + i] = key;
        }
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t value = add(entries[i].second.get(), depth + 1);
            if (value == kFailed) return kFailed;
            refs_[refs + n + i] = value;
        }
    } else {
        const auto& items = kind == kArray ? static_cast<const TPArray*>(object)->items()
                                           : static_cast<const TPSet*>(object)->items();
        const uint32_t n = static_cast<uint32_t>(items.size());
        objects_[index].count = n;
        refs_.resize(refs + size_t{n});
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t value = add(items[i].get(), depth + 1);
            if (value == kFailed) return kFailed;
            refs_[refs + i] = value;
        }
    }
    objects_[index].onPath = false;
    return index;
}

uint32_t BinaryWriter::add(const TPObject* object, size_t depth) {
    if (!object) return fail("the property list contains a null reference");
    switch (object->typeID()) {
    case kTPTypeIDBoolean: {
        bool value = static_cast<const TPBoolean*>(object)->value();
        uint32_t& slot = simple_[value ? 2 : 1];
        if (slot == kFailed) slot = push(value ? kTrue : kFalse, object);
        return slot;
    }
    case kTPTypeIDNull:
        if (simple_[0] == kFailed) simple_[0] = push(kNull, object);
        return simple_[0];
    case kTPTypeIDNumber: {
        const auto* number = static_cast<const TPNumber*>(object);
        switch (number->kind()) {
        case TPNumber::Kind::Float32:
            return push(kFloat32, object);
        case TPNumber::Kind::Float64:
            return push(kFloat64, object);
        case TPNumber::Kind::UInt64: {
            uint64_t v = number->uint64Value();
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return push(kBigInt, object);
            [[fallthrough]];
        }
        default: {
            bool inserted;
            uint32_t& slot = ints_.findOrInsert(static_cast<uint64_t>(number->int64Value()), inserted);
            if (inserted) slot = push(kInt, object);
            return slot;
        }
        }
    }
    case kTPTypeIDString:
        return addString(static_cast<const TPString*>(object)->str());
    case kTPTypeIDData:
        return push(kData, object);
    case kTPTypeIDDate:
        return push(kDate, object);
    case kTPTypeIDArchiveUID:
        return push(kUID, object);
    case kTPTypeIDArray:
        return addContainer(object, kArray, depth);
    case kTPTypeIDSet:
        return addContainer(object, kSet, depth);
    case kTPTypeIDDictionary:
        return addContainer(object, kDict, depth);
    default:
        return fail("an object of class " + object->className() + " cannot be written to a property list");
    }
}

void BinaryWriter::marker(uint8_t type, uint64_t count) {
    if (count < 15) {
        byte(static_cast<uint8_t>((type << 4) | count));
        return;
    }
    byte(static_cast<uint8_t>((type << 4) | 0x0F));
    unsigned width = widthFor(count);
    byte(static_cast<uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    bigEndian(count, width);
}

// Valid UTF-8 (the value model guarantees it) as UTF-16 units, one `emit`
// each.
template <class Emit>
inline void toUTF16(const uint8_t* s, size_t n, Emit&& emit) {
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + len > n) len = n - i;
        if (len == 2) c = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        else if (len == 3) c = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        else if (len == 4)
            c = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            emit(static_cast<char16_t>(0xD800 + (c >> 10)));
            emit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            emit(static_cast<char16_t>(c));
        }
    }
}

inline uint64_t markerSize(uint64_t count) { return count < 15 ? 1 : 2 + widthFor(count); }

uint64_t BinaryWriter::encodedSize(Object& o) const {
    switch (o.kind) {
    case kNull:
    case kFalse:
    case kTrue:
        return 1;
    case kInt: {
        int64_t v = static_cast<const TPNumber*>(o.object)->int64Value();
        return v < 0 ? 9 : 1 + widthFor(static_cast<uint64_t>(v));
    }
    case kBigInt:
        return 17;
    case kFloat32:
        return 5;
    case kFloat64:
    case kDate:
        return 9;
    case kData: {
        const uint64_t n = static_cast<const TPData*>(o.object)->length();
        return markerSize(n) + n;
    }
    case kString: {
        const auto* s = reinterpret_cast<const uint8_t*>(o.text.data());
        const size_t n = o.text.size();
        o.ascii = isASCII(s, n);
        if (o.ascii) return markerSize(n) + n;
        uint64_t units = 0;
        toUTF16(s, n, [&units](char16_t) { ++units; });
        o.count = static_cast<uint32_t>(units);
        return markerSize(units) + 2 * units;
    }
    case kUID:
        return 1 + widthFor(static_cast<const TPArchiveUID*>(o.object)->value());
    case kArray:
    case kSet:
    case kDict:
        return markerSize(o.count) + (o.kind == kDict ? 2 * uint64_t{o.count} : o.count) * refSize_;
    }
    return 0;
}

void BinaryWriter::writeObject(const Object& o) {
    switch (o.kind) {
    case kNull:
        byte(0x00);
        break;
    case kFalse:
        byte(0x08);
        break;
    case kTrue:
        byte(0x09);
        break;
    case kInt: {
        int64_t v = static_cast<const TPNumber*>(o.object)->int64Value();
        if (v < 0) {
            byte(0x13);
            bigEndian(static_cast<uint64_t>(v), 8);
        } else {
            unsigned width = widthFor(static_cast<uint64_t>(v));
            byte(static_cast<uint8_t>(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
            bigEndian(static_cast<uint64_t>(v), width);
        }
        break;
    }
    case kBigInt:
        byte(0x14);
        bigEndian(0, 8);
        bigEndian(static_cast<const TPNumber*>(o.object)->uint64Value(), 8);
        break;
    case kFloat32: {
        float f = static_cast<float>(static_cast<const TPNumber*>(o.object)->doubleValue());
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        byte(0x22);
        bigEndian(bits, 4);
        break;
    }
    case kFloat64:
    case kDate: {
        double d = o.kind == kDate ? static_cast<const TPDate*>(o.object)->absoluteTime()
                                   : static_cast<const TPNumber*>(o.object)->doubleValue();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        byte(o.kind == kDate ? 0x33 : 0x23);
        bigEndian(bits, 8);
        break;
    }
    case kData: {
        const auto* data = static_cast<const TPData*>(o.object);
        marker(kMarkerData, data->length());
        out_.insert(out_.end(), data->bytes(), data->bytes() + data->length());
        break;
    }
    case kString: {
        const auto* s = reinterpret_cast<const uint8_t*>(o.text.data());
        const size_t n = o.text.size();
        if (o.ascii) {
            marker(kMarkerASCII, n);
            out_.insert(out_.end(), s, s + n);
            break;
        }
        utf16_.clear();
        toUTF16(s, n, [this](char16_t u) { utf16_.push_back(u); });
        marker(kMarkerUTF16, utf16_.size());
        const size_t at = out_.size();
        out_.resize(at + 2 * utf16_.size());
        uint8_t* w = out_.data() + at;
        for (char16_t u : utf16_) {
            *w++ = static_cast<uint8_t>(u >> 8);
            *w++ = static_cast<uint8_t>(u);
        }
        break;
    }
    case kUID: {
        uint64_t v = static_cast<const TPArchiveUID*>(o.object)->value();
        unsigned width = widthFor(v);
        byte(static_cast<uint8_t>(0x80 | (width - 1)));
        bigEndian(v, width);
        break;
    }
    case kArray:
    case kSet:
    case kDict: {
        const uint64_t refCount = o.kind == kDict ? 2 * uint64_t{o.count} : o.count;
        marker(o.kind == kArray ? kMarkerArray : o.kind == kSet ? kMarkerSet : kMarkerDict, o.count);
        const size_t at = out_.size();
        out_.resize(at + refCount * refSize_);
        uint8_t* w = out_.data() + at;
        const uint32_t* r = refs_.data() + o.refs;
        if (refSize_ == 1) {
            for (uint64_t i = 0; i < refCount; ++i) w[i] = static_cast<uint8_t>(r[i]);
        } else if (refSize_ == 2) {
            for (uint64_t i = 0; i < refCount; ++i) {
                uint16_t v = htobe16(static_cast<uint16_t>(r[i]));
                std::memcpy(w + 2 * i, &v, 2);
            }
        } else {
            for (uint64_t i = 0; i < refCount; ++i) {
                uint32_t v = htobe32(r[i]);
                std::memcpy(w + 4 * i, &v, 4);
            }
        }
        break;
    }
    }
}

bool BinaryWriter::run(const TPObjectRef& plist) {
    if (add(plist.get(), 0) == kFailed) return false;
    const size_t count = objects_.size();
    refSize_ = count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : 4;
    // The exact size first, so that the list is written straight into `out`
    // with one allocation at most.
    uint64_t table = kHeaderSize;
    for (Object& object : objects_) {
        object.offset = table;
        table += encodedSize(object);
    }
    const unsigned offsetSize = widthFor(objects_.back().offset);
    out_.clear();
    out_.reserve(table + count * offsetSize + kTrailerSize);
    out_.insert(out_.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    for (const Object& object : objects_) writeObject(object);
    const size_t at = out_.size();
    out_.resize(at + count * offsetSize);
    uint8_t* w = out_.data() + at;
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = objects_[i].offset;
        for (unsigned b = 0; b < offsetSize; ++b) w[i * offsetSize + b] = static_cast<uint8_t>(v >> (8 * (offsetSize - 1 - b)));
    }
    uint8_t trailer[kTrailerSize] = {};
    trailer[6] = static_cast<uint8_t>(offsetSize);
    trailer[7] = static_cast<uint8_t>(refSize_);
    uint64_t v = htobe64(count);
    std::memcpy(trailer + 8, &v, 8);
    v = htobe64(0);  // the top object is always written first
    std::memcpy(trailer + 16, &v, 8);
    v = htobe64(table);
    std::memcpy(trailer + 24, &v, 8);
    out_.insert(out_.end(), trailer, trailer + kTrailerSize);
    return true;
}

// Hands the per-thread working storage back on every way out, std::bad_alloc
// included, so that the next call finds it free and it holds nothing of a
// failed one.
template <class Scratch>
struct ScratchRelease {
    Scratch& scratch;
    ~ScratchRelease() { scratch.release(); }
};

}  // namespace

TPObjectRef readBinary(const uint8_t* bytes, size_t length, const TPPropertyListLimits& limits, std::string* errorOut,
                       std::shared_ptr<const void> owner) {
    thread_local BinaryReader::Scratch scratch;
    BinaryReader reader(bytes, length, limits, errorOut, std::move(owner));
    if (scratch.busy) {  // not expected: no callbacks run inside
        BinaryReader::Scratch own;
        reader.useScratch(own);
        return reader.run();
    }
    scratch.busy = true;
    ScratchRelease<BinaryReader::Scratch> release{scratch};
    reader.useScratch(scratch);
    return reader.run();
}

bool writeBinary(const TPObjectRef& plist, std::vector<uint8_t>& out, std::string* errorOut) {
    thread_local BinaryWriter::Scratch shared;
    BinaryWriter::Scratch own;
    BinaryWriter::Scratch& scratch = shared.busy ? own : shared;  // not expected: no callbacks run inside
    scratch.busy = true;
    ScratchRelease<BinaryWriter::Scratch> release{scratch};
    BinaryWriter writer(scratch, out, errorOut);
    return writer.run(plist);
}

}  // namespace tp_plist
