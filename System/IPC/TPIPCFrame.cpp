/*
 * Turns a dictionary message into a byte frame plus a side list of file descriptors, and turns
 * such a frame back into a dictionary. A frame is a fixed header followed by a body in which a
 * one-byte tag precedes each value, with containers nesting recursively. Encoding runs from
 * TPIPCEncodeFrame into Encoder; decoding runs from TPIPCDecodeFrame through TPIPCParseHeader to
 * TPIPCDecodeBody and Decoder. Descriptors never enter the body: it holds only indexes into the
 * list, so bytes and list must travel together and in order. Failures come back as
 * TPIPCFrameError, and the entry points write their outputs only on success.
 */
#include "System/IPC/TPIPCFrame.h"

#include <cstring>

namespace {

// These numbers are part of the frame format and are shared by Encoder and Decoder, so changing
// one makes existing peers misread values. A new tag needs a case in both classes.
enum : uint8_t {
    kTagString = 0x01,
    kTagInt64 = 0x02,
    kTagUInt64 = 0x03,
    kTagDouble = 0x04,
    kTagBool = 0x05,
    kTagData = 0x06,
    kTagArray = 0x07,
    kTagDictionary = 0x08,
    kTagDescriptor = 0x09,
};

// ---- encoder ----

class Encoder {
public:
    // Appends to the caller's buffer, which must outlive the encoder and already hold room for the
    // header, because the size check in value() counts those bytes.
    explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

    // Writes one tagged value, recursing for containers. Here `depth` is that of the enclosing
    // container, so a container adds one for itself while a scalar is never depth-checked. On an
    // error the buffer keeps whatever was written so far, so the caller has to discard it.
    TPIPCFrameError value(const TPObject& v, uint32_t depth) {
        // A value that shares subtrees expands here: stop as soon as the
        // body cannot fit a frame, not after writing all of it.
        if (out_.size() > kTPIPCMaxBodyLength + sizeof(TPIPCFrameHeader)) return TPIPCFrameError::BodyTooLarge;
        switch (v.typeID()) {
        case kTPTypeIDString: {
            const auto& s = static_cast<const TPString&>(v).str();
            if (s.size() > kTPIPCMaxStringLength) return TPIPCFrameError::StringTooLong;
            byte(kTagString);
            bytes32(s.data(), s.size());
            return TPIPCFrameError::None;
        }
        case kTPTypeIDNumber: {
            const auto& n = static_cast<const TPNumber&>(v);
            // Integers are widened to 64 bits and floats to double, so the original width is not
            // sent: an Int16 of 5 becomes the Int64 tag and eight bytes, and the decoder rebuilds
            // it with createInt64. UInt64 keeps its own tag because its upper half does not fit in
            // int64_t.
            switch (n.kind()) {
            case TPNumber::Kind::Int16:
            case TPNumber::Kind::Int32:
            case TPNumber::Kind::Int64: byte(kTagInt64); fixed(n.int64Value()); break;
            case TPNumber::Kind::UInt64: byte(kTagUInt64); fixed(n.uint64Value()); break;
            case TPNumber::Kind::Float32:
            case TPNumber::Kind::Float64: byte(kTagDouble); fixed(n.doubleValue()); break;
            }
            return TPIPCFrameError::None;
        }
        case kTPTypeIDBoolean:
            byte(kTagBool);
            byte(static_cast<const TPBoolean&>(v).value() ? 1 : 0);
            return TPIPCFrameError::None;
        case kTPTypeIDData: {
            const auto& d = static_cast<const TPData&>(v);
            byte(kTagData);
            bytes32(d.bytes(), d.length());
            return TPIPCFrameError::None;
        }
        case kTPTypeIDArray: {
            const auto& a = static_cast<const TPArray&>(v);
            if (depth + 1 > kTPIPCMaxDepth) return TPIPCFrameError::TooDeep;
            if (a.count() > kTPIPCMaxContainerCount) return TPIPCFrameError::TooManyEntries;
            byte(kTagArray);
            u32(static_cast<uint32_t>(a.count()));
            for (const auto& item : a.items()) {
                auto e = value(*item, depth + 1);
                if (e != TPIPCFrameError::None) return e;
            }
            return TPIPCFrameError::None;
        }
        case kTPTypeIDDictionary:
            if (depth + 1 > kTPIPCMaxDepth) return TPIPCFrameError::TooDeep;
            return dictionary(static_cast<const TPDictionary&>(v), depth + 1);
        case kTPTypeIDFileDescriptor: {
            const auto& f = static_cast<const TPFileDescriptor&>(v);
            if (fds.size() >= kTPIPCMaxFileDescriptors) return TPIPCFrameError::TooManyDescriptors;
            if (f.fd() < 0) return TPIPCFrameError::UnsupportedValue;
            byte(kTagDescriptor);
            // The index is the list size before the push, so it equals the position the descriptor
            // is about to take: the first one writes 0, the second 1. The decoder relies on this
            // match.
            u32(static_cast<uint32_t>(fds.size()));
            // Taking a shared reference keeps the descriptor object alive for as long as the
            // frame's list exists. It requires that the object is already owned by a shared_ptr.
            // The casts are needed because `f` is const and shared_from_this() yields the base
            // type.
            fds.push_back(std::static_pointer_cast<TPFileDescriptor>(
                std::const_pointer_cast<TPObject>(f.shared_from_this())));
            return TPIPCFrameError::None;
        }
        default: return TPIPCFrameError::UnsupportedValue;
        }
    }

    // `depth` counts this dictionary.
    TPIPCFrameError dictionary(const TPDictionary& d, uint32_t depth) {
        if (d.count() > kTPIPCMaxContainerCount) return TPIPCFrameError::TooManyEntries;
        byte(kTagDictionary);
        u32(static_cast<uint32_t>(d.count()));
        for (const auto& [key, item] : d.entries()) {
            if (key.size() > kTPIPCMaxStringLength) return TPIPCFrameError::StringTooLong;
            bytes32(key.data(), key.size());
            // The depth goes down unchanged because value() adds one itself when the item is a
            // container. With the message at 1, an array inside it is checked as 2.
            auto e = value(*item, depth);
            if (e != TPIPCFrameError::None) return e;
        }
        return TPIPCFrameError::None;
    }

    std::vector<TPFileDescriptorRef> fds;

private:
    void byte(uint8_t b) { out_.push_back(b); }
    void u32(uint32_t v) { fixed(v); }
    template <class T>
    void fixed(T v) {
        // The position is kept as an offset, not a pointer, because resize() may move the buffer.
        // The bytes are copied in the host's own byte order, and take() reads them back the same
        // way, so both ends must agree on it.
        size_t at = out_.size();
        out_.resize(at + sizeof v);
        std::memcpy(out_.data() + at, &v, sizeof v);
    }
    void bytes32(const void* p, size_t n) {
        u32(static_cast<uint32_t>(n));
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }

    std::vector<uint8_t>& out_;
};

// ---- decoder ----

class Decoder {
public:
    // Neither the bytes nor the descriptor list is copied, so both must outlive the decoder.
    // `used_` starts with one false entry per descriptor.
    Decoder(const uint8_t* p, size_t n, const std::vector<TPFileDescriptorRef>& fds)
        : p_(p), end_(p + n), fds_(fds), used_(fds.size(), false) {}

    // Decodes a whole body. The tag is consumed here because dictionary() starts reading at the
    // entry count, unlike the encoder's dictionary(), which writes its own tag.
    TPIPCFrameError top(TPDictionaryRef& out) {
        uint8_t tag;
        if (!take(tag)) return TPIPCFrameError::Truncated;
        if (tag != kTagDictionary) return TPIPCFrameError::NotDictionary;
        TPObjectRef v;
        auto e = dictionary(1, v);
        if (e != TPIPCFrameError::None) return e;
        if (p_ != end_) return TPIPCFrameError::TrailingBytes;
        // Together with the check in value(), this makes each descriptor referenced exactly once:
        // a repeated index fails there, and one that was passed but never mentioned fails here.
        // With no descriptors the loop does nothing.
        for (bool u : used_)
            if (!u) return TPIPCFrameError::DescriptorMismatch;
        out = std::static_pointer_cast<TPDictionary>(v);
        return TPIPCFrameError::None;
    }

private:
    size_t left() const { return static_cast<size_t>(end_ - p_); }

    template <class T>
    bool take(T& v) {
        if (left() < sizeof v) return false;
        // memcpy is used because values sit at arbitrary offsets in the body, where a direct typed
        // read could be misaligned.
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return true;
    }

    // A length-prefixed byte run; the length is checked against what is left
    // before anything is allocated.
    TPIPCFrameError run(uint32_t limit, const uint8_t*& start, uint32_t& length) {
        if (!take(length)) return TPIPCFrameError::Truncated;
        if (length > limit) return TPIPCFrameError::StringTooLong;
        // Comparing with left() instead of computing p_ + length first means the pointer is never
        // moved beyond the end, even for a length near the uint32_t maximum.
        if (length > left()) return TPIPCFrameError::Truncated;
        start = p_;
        p_ += length;
        return TPIPCFrameError::None;
    }

    TPIPCFrameError string(TPStringRef& out) {
        const uint8_t* s;
        uint32_t n;
        auto e = run(kTPIPCMaxStringLength, s, n);
        if (e != TPIPCFrameError::None) return e;
        std::string_view text(reinterpret_cast<const char*>(s), n);
        // Text is validated before the string object is built, so malformed bytes never become a
        // TPString.
        if (!TPIsValidUTF8(text)) return TPIPCFrameError::BadUTF8;
        out = TPString::createTrusted(std::string(text));
        return TPIPCFrameError::None;
    }

    TPIPCFrameError value(uint32_t depth, TPObjectRef& out) {
        // Counts values over the whole body, not per container, which bounds the total work when
        // many containers are each within their own limit. Keys and the top-level dictionary are
        // not counted, and exactly kTPIPCMaxValues values still pass.
        if (++values_ > kTPIPCMaxValues) return TPIPCFrameError::TooManyEntries;
        uint8_t tag;
        if (!take(tag)) return TPIPCFrameError::Truncated;
        switch (tag) {
        case kTagString: {
            TPStringRef s;
            auto e = string(s);
            out = s;
            return e;
        }
        case kTagInt64: {
            int64_t v;
            if (!take(v)) return TPIPCFrameError::Truncated;
            out = TPNumber::createInt64(v);
            return TPIPCFrameError::None;
        }
        case kTagUInt64: {
            uint64_t v;
            if (!take(v)) return TPIPCFrameError::Truncated;
            out = TPNumber::createUInt64(v);
            return TPIPCFrameError::None;
        }
        case kTagDouble: {
            double v;
            if (!take(v)) return TPIPCFrameError::Truncated;
            out = TPNumber::createDouble(v);
            return TPIPCFrameError::None;
        }
        case kTagBool: {
            uint8_t v;
            if (!take(v)) return TPIPCFrameError::Truncated;
            // Only 0 and 1 are accepted, so each boolean has a single encoding.
            if (v > 1) return TPIPCFrameError::BadBoolean;
            out = TPBoolean::create(v != 0);
            return TPIPCFrameError::None;
        }
        case kTagData: {
            const uint8_t* s;
            uint32_t n;
            if (!take(n)) return TPIPCFrameError::Truncated;
            // Data has no limit of its own as strings do; it is bounded by the bytes left in the
            // body. A length of zero is valid.
            if (n > left()) return TPIPCFrameError::Truncated;
            s = p_;
            p_ += n;
            out = TPData::create(s, n);
            return TPIPCFrameError::None;
        }
        case kTagArray: return array(depth + 1, out);
        case kTagDictionary: return dictionary(depth + 1, out);
        case kTagDescriptor: {
            uint32_t index;
            if (!take(index)) return TPIPCFrameError::Truncated;
            // The range test must come first, since it guards the access to `used_`.
            if (index >= fds_.size() || used_[index]) return TPIPCFrameError::DescriptorMismatch;
            used_[index] = true;
            out = fds_[index];
            return TPIPCFrameError::None;
        }
        default: return TPIPCFrameError::UnknownTag;
        }
    }

    // `depth` counts the container being read.
    TPIPCFrameError array(uint32_t depth, TPObjectRef& out) {
        if (depth > kTPIPCMaxDepth) return TPIPCFrameError::TooDeep;
        uint32_t count;
        if (!take(count)) return TPIPCFrameError::Truncated;
        if (count > kTPIPCMaxContainerCount) return TPIPCFrameError::TooManyEntries;
        // Each element takes at least two bytes (tag and payload).
        if (count > left() / 2) return TPIPCFrameError::Truncated;
        std::vector<TPObjectRef> items;
        items.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            TPObjectRef item;
            auto e = value(depth, item);
            if (e != TPIPCFrameError::None) return e;
            items.push_back(std::move(item));
        }
        out = TPArray::create(std::move(items));
        return TPIPCFrameError::None;
    }

    TPIPCFrameError dictionary(uint32_t depth, TPObjectRef& out) {
        if (depth > kTPIPCMaxDepth) return TPIPCFrameError::TooDeep;
        uint32_t count;
        if (!take(count)) return TPIPCFrameError::Truncated;
        if (count > kTPIPCMaxContainerCount) return TPIPCFrameError::TooManyEntries;
        // Each entry takes at least six bytes (key length, tag, payload).
        if (count > left() / 6) return TPIPCFrameError::Truncated;
        auto dict = TPDictionary::create();
        dict->reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* k;
            uint32_t kn;
            auto e = run(kTPIPCMaxStringLength, k, kn);
            if (e != TPIPCFrameError::None) return e;
            std::string_view key(reinterpret_cast<const char*>(k), kn);
            if (!TPIsValidUTF8(key)) return TPIPCFrameError::BadUTF8;
            // Checked before the value is decoded, so a repeated key rejects the message instead
            // of one value silently replacing another.
            if (dict->contains(key)) return TPIPCFrameError::DuplicateKey;
            TPObjectRef item;
            e = value(depth, item);
            if (e != TPIPCFrameError::None) return e;
            dict->set(key, std::move(item));
        }
        out = dict;
        return TPIPCFrameError::None;
    }

    const uint8_t* p_;
    const uint8_t* const end_;
    const std::vector<TPFileDescriptorRef>& fds_;
    std::vector<bool> used_;
    uint32_t values_ = 0;  // values decoded so far
};

}  // namespace

// Returns string literals, so the caller must not free them. The switch has no default; a number
// outside the enum reaches the final return.
const char* TPIPCFrameErrorName(TPIPCFrameError error) {
    switch (error) {
    case TPIPCFrameError::None: return "no error";
    case TPIPCFrameError::Truncated: return "truncated";
    case TPIPCFrameError::BadMagic: return "bad magic";
    case TPIPCFrameError::BadVersion: return "unsupported version";
    case TPIPCFrameError::BadFlags: return "bad flags";
    case TPIPCFrameError::BadMessageId: return "bad message id";
    case TPIPCFrameError::BodyTooLarge: return "body too large";
    case TPIPCFrameError::TooManyDescriptors: return "too many descriptors";
    case TPIPCFrameError::DescriptorMismatch: return "descriptor mismatch";
    case TPIPCFrameError::TrailingBytes: return "trailing bytes";
    case TPIPCFrameError::UnknownTag: return "unknown value type";
    case TPIPCFrameError::NotDictionary: return "top level is not a dictionary";
    case TPIPCFrameError::BadUTF8: return "string is not UTF-8";
    case TPIPCFrameError::BadBoolean: return "bad boolean";
    case TPIPCFrameError::TooDeep: return "nested too deep";
    case TPIPCFrameError::TooManyEntries: return "too many entries";
    case TPIPCFrameError::StringTooLong: return "string too long";
    case TPIPCFrameError::DuplicateKey: return "duplicate key";
    case TPIPCFrameError::UnsupportedValue: return "unsupported value";
    }
    return "unknown error";
}

// Builds a complete frame. The flags and ids are copied into the header unchecked, so the caller
// must pass a combination that TPIPCParseHeader accepts, such as a nonzero messageId.
TPIPCFrameError TPIPCEncodeFrame(const TPDictionary& message, uint16_t flags, uint64_t messageId, uint64_t replyTo,
                                 TPIPCEncodedFrame& out) {
    std::vector<uint8_t> bytes;
    bytes.reserve(256);
    // Space for the header is set aside first and filled in last, because the body length and
    // descriptor count are known only after encoding.
    bytes.resize(sizeof(TPIPCFrameHeader));
    Encoder encoder(bytes);
    auto e = encoder.dictionary(message, 1);
    if (e != TPIPCFrameError::None) return e;
    size_t body = bytes.size() - sizeof(TPIPCFrameHeader);
    // Encoder tests the size only on entering a value, so the last value written can still push
    // the body over the limit. This is the exact check.
    if (body > kTPIPCMaxBodyLength) return TPIPCFrameError::BodyTooLarge;
    TPIPCFrameHeader h{};
    h.magic = kTPIPCFrameMagic;
    h.version = kTPIPCFrameVersion;
    h.flags = flags;
    h.messageId = messageId;
    h.replyTo = replyTo;
    h.bodyLength = static_cast<uint32_t>(body);
    h.fdCount = static_cast<uint32_t>(encoder.fds.size());
    std::memcpy(bytes.data(), &h, sizeof h);
    out.bytes = std::move(bytes);
    out.fds = std::move(encoder.fds);
    return TPIPCFrameError::None;
}

// Takes no length, so the caller must guarantee that at least sizeof(TPIPCFrameHeader) bytes are
// readable. It checks the header's own fields only; whether the body and descriptors match them is
// left to TPIPCDecodeFrame.
TPIPCFrameError TPIPCParseHeader(const uint8_t* bytes, TPIPCFrameHeader& out) {
    TPIPCFrameHeader h;
    std::memcpy(&h, bytes, sizeof h);
    if (h.magic != kTPIPCFrameMagic) return TPIPCFrameError::BadMagic;
    if (h.version != kTPIPCFrameVersion) return TPIPCFrameError::BadVersion;
    if ((h.flags & ~kTPIPCFrameFlagsKnown) != 0) return TPIPCFrameError::BadFlags;
    bool isReply = (h.flags & kTPIPCFrameFlagIsReply) != 0;
    if (isReply && (h.flags & kTPIPCFrameFlagExpectsReply)) return TPIPCFrameError::BadFlags;
    // The reply flag and a nonzero replyTo must appear together: a reply with replyTo 0 fails, and
    // so does a replyTo of 7 without the flag.
    if (isReply != (h.replyTo != 0)) return TPIPCFrameError::BadFlags;
    if (h.messageId == 0) return TPIPCFrameError::BadMessageId;
    if (h.bodyLength > kTPIPCMaxBodyLength) return TPIPCFrameError::BodyTooLarge;
    if (h.fdCount > kTPIPCMaxFileDescriptors) return TPIPCFrameError::TooManyDescriptors;
    out = h;
    return TPIPCFrameError::None;
}

// Expects the body alone, without the header. It repeats the size and descriptor limits because it
// can be called without TPIPCParseHeader having run.
TPIPCFrameError TPIPCDecodeBody(const uint8_t* bytes, size_t length, const std::vector<TPFileDescriptorRef>& fds,
                                TPDictionaryRef& out) {
    if (length > kTPIPCMaxBodyLength) return TPIPCFrameError::BodyTooLarge;
    if (fds.size() > kTPIPCMaxFileDescriptors) return TPIPCFrameError::TooManyDescriptors;
    Decoder decoder(bytes, length, fds);
    return decoder.top(out);
}

TPIPCFrameError TPIPCDecodeFrame(const uint8_t* bytes, size_t length, const std::vector<TPFileDescriptorRef>& fds,
                                 TPIPCFrameHeader& header, TPDictionaryRef& out) {
    if (length < sizeof(TPIPCFrameHeader)) return TPIPCFrameError::Truncated;
    TPIPCFrameHeader h;
    auto e = TPIPCParseHeader(bytes, h);
    if (e != TPIPCFrameError::None) return e;
    size_t body = length - sizeof h;
    // The buffer must hold exactly one frame. If the header announces 10 body bytes, 8 present
    // gives Truncated and 12 gives TrailingBytes.
    if (h.bodyLength > body) return TPIPCFrameError::Truncated;
    if (h.bodyLength < body) return TPIPCFrameError::TrailingBytes;
    if (h.fdCount != fds.size()) return TPIPCFrameError::DescriptorMismatch;
    TPDictionaryRef dict;
    e = TPIPCDecodeBody(bytes + sizeof h, body, fds, dict);
    if (e != TPIPCFrameError::None) return e;
    header = h;
    out = std::move(dict);
    return TPIPCFrameError::None;
}
