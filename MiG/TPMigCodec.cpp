/*
 * Converts routine calls and their results to and from flat port messages, with out-of-line data
 * carried beside the bytes in a region. A call passes through TPMigEncodeRequest,
 * TPMigDecodeRequest, TPMigEncodeReply and TPMigCheckReply in that order, the outer two on the
 * calling end and the inner two on the serving end. The encoders append fields through Writer and
 * call finishSize last, because both parsers refuse a message whose header size differs from its
 * byte count. Decoded arguments and reply outputs reach the caller's objects only after the checks
 * on them have passed.
 */
#include "MiG/TPMigCodec.h"

#include <cstring>

namespace {

// Appends little-endian values to a message.
class Writer {
public:
    // Keeps a reference, so the vector must outlive the Writer and must not be moved away until
    // the last put.
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    template <class T>
    void put(const T& value) {
        // The old length is the write offset, taken before resize since growing may move the
        // storage. The value's in-memory bytes are copied as they are, so T must be trivially
        // copyable and laid out exactly as on the wire.
        size_t at = out_.size();
        out_.resize(at + sizeof value);
        std::memcpy(out_.data() + at, &value, sizeof value);
    }
    // paddedSize must be at least size, or the copy would run past the grown vector. The bytes
    // between the two stay zero from the resize.
    void putBytes(const void* data, size_t size, size_t paddedSize) {
        size_t at = out_.size();
        out_.resize(at + paddedSize, 0);
        // An empty source may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (size) std::memcpy(out_.data() + at, data, size);
    }

private:
    std::vector<uint8_t>& out_;
};

// Reads values from a message, refusing anything past its end.
class Reader {
public:
    // The start offset must not exceed size, since the bounds checks subtract it from size_
    // without a sign.
    Reader(const uint8_t* data, size_t size, size_t at) : data_(data), size_(size), at_(at) {}
    template <class T>
    bool get(T& value) {
        // Comparing what is left avoids the overflow that at_ + n could hit with a huge n. With
        // size_ 40 and at_ 36, a 4-byte value passes and an 8-byte one fails, leaving at_ where it
        // was.
        if (size_ - at_ < sizeof value) return false;
        std::memcpy(&value, data_ + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    // Returns a pointer into the message itself, not a copy, so it is good only while those bytes
    // stay in place.
    const uint8_t* take(size_t n) {
        if (size_ - at_ < n) return nullptr;
        const uint8_t* p = data_ + at_;
        at_ += n;
        return p;
    }
    size_t position() const { return at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_;  // never beyond size_
};

// The fields between bits and id start at zero; finishSize later fills in the size.
TPPortHeader makeHeader(uint32_t bits, int32_t id) { return TPPortHeader{bits, 0, 0, 0, 0, id}; }

// Must run after the last put, on bytes that already hold a header. Region contents are not
// counted, only the inline bytes.
void finishSize(std::vector<uint8_t>& bytes) {
    uint32_t size = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data() + offsetof(TPPortHeader, size), &size, sizeof size);
}

// Both callers compare the size with kTPPortMaxRegionSize before they get here.
TPMigOOLDescriptor makeDescriptor(size_t size) {
    return TPMigOOLDescriptor{0, 0, kTPMigVirtualCopy, 0, kTPMigOOLDescriptorType, static_cast<uint32_t>(size)};
}

// A region's bytes are taken only when its descriptor is right and its size
// covers the byte count.
bool readRegion(TPPortMessage& message, const TPMigOOLDescriptor& descriptor, uint32_t count,
                std::vector<uint8_t>& data) {
    // The descriptor and the separate count field state the same length twice, and a disagreement
    // is refused before the region is touched.
    if (descriptor.type != kTPMigOOLDescriptorType || descriptor.size != count) return false;
    if (message.regions.size() != 1) return false;
    std::vector<uint8_t> bytes;
    if (!TPPortRegion::read(message.regions[0].get(), kTPPortMaxRegionSize, bytes)) return false;
    // The regions are released once read, even if the length check below then fails.
    message.regions.clear();
    if (bytes.size() < count) return false;
    // A region may hold more than the message claims: with a count of 5000 and 8192 bytes read,
    // the last 3192 are dropped. Fewer than count is an error.
    bytes.resize(count);
    data = std::move(bytes);
    return true;
}

}  // namespace

std::string TPMigTruncateString(const std::string& s) {
    // One byte of the limit is kept for the terminating NUL, so the length plus one, as the
    // encoders send it, never exceeds kTPMigMaxStringSize and passes the parsers' limit.
    std::string out = s.substr(0, std::min<size_t>(s.size(), kTPMigMaxStringSize - 1));
    // An embedded NUL ends the C string.
    auto nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}

int TPMigEncodeRequest(const TPMigRoutine& routine, const TPMigArguments& arguments, TPPortMessage& request) {
    // The counts are compared first so that the loop can index both lists by the same i.
    if (arguments.values.size() != routine.argumentCount) return kTPMigBadArguments;
    for (size_t i = 0; i < routine.argumentCount; ++i)
        if (arguments.values[i].kind != routine.arguments[i]) return kTPMigBadArguments;
    // Data for a routine that takes none is refused rather than dropped. The opposite case, an
    // out-of-line routine with empty data, goes ahead with a region of size zero.
    if (!routine.outOfLine && !arguments.outOfLine.empty()) return kTPMigBadArguments;
    if (arguments.outOfLine.size() > kTPPortMaxRegionSize) return kTPMigBadArguments;

    TPPortMessage message;
    Writer w(message.bytes);
    uint32_t bits = routine.reply == TPMigReply::OneWay ? kTPMigOneWayBits : kTPMigRequestBits;
    if (routine.outOfLine) bits |= kTPPortBitsComplex;
    w.put(makeHeader(bits, routine.id));
    // The body and descriptor come straight after the header, ahead of the NDR record, which is
    // the order TPMigDecodeRequest reads them in.
    if (routine.outOfLine) {
        w.put(TPMigBody{1});
        w.put(makeDescriptor(arguments.outOfLine.size()));
        message.regions.push_back(TPPortRegion::create(arguments.outOfLine.data(), arguments.outOfLine.size()));
        if (!message.regions.back().valid()) return kTPPortSendNoBuffer;
    }
    // A routine with neither arguments nor out-of-line data sends the bare header. The decoder
    // tests the same condition, so the two must change together.
    if (routine.outOfLine || routine.argumentCount > 0) w.put(kTPMigNDRRecord);
    for (const TPMigValue& v : arguments.values) {
        switch (v.kind) {
            case TPMigArg::Int32: w.put(static_cast<int32_t>(v.integer)); break;
            case TPMigArg::Int64: w.put(static_cast<int64_t>(v.integer)); break;
            // The caller's own number in v.integer is ignored. Sending the real size keeps this
            // field equal to the descriptor's, which the decoder insists on.
            case TPMigArg::OutOfLineCount: w.put(static_cast<uint32_t>(arguments.outOfLine.size())); break;
            case TPMigArg::CString: {
                std::string s = TPMigTruncateString(v.string);
                // The count includes the NUL: "ab" is sent with count 3. The padding that follows
                // is not part of it.
                uint32_t count = static_cast<uint32_t>(s.size() + 1);
                w.put(TPMigStringHead{0, count});
                w.putBytes(s.c_str(), count, TPMigRound4(count));
                break;
            }
            case TPMigArg::Location: w.putBytes(v.location.data(), v.location.size(), kTPMigLocationWireSize); break;
        }
    }
    finishSize(message.bytes);
    request = std::move(message);
    return 0;
}

// The result is either one of the local error codes or the server's own retCode, passed through
// unchanged; 0 means outputs were filled as the shape requires. The reply is not const because
// reading out-of-line data empties its regions.
int TPMigCheckReply(TPMigReply shape, int32_t requestId, TPPortMessage& reply, TPMigReplyOutputs& outputs) {
    const std::vector<uint8_t>& b = reply.bytes;
    const TPPortHeader* header = reply.header();
    if (!header) return kTPMigTypeError;
    // Tested before the id comparison, which would otherwise report a dead server as a mismatched
    // reply.
    if (header->id == kTPPortNotifySendOnce) return kTPMigServerDied;
    if (header->id != TPMigReplyId(requestId)) return kTPMigReplyMismatch;
    // The claimed size must be exactly what arrived.
    if (header->size != b.size()) return kTPMigTypeError;
    const bool complex = (header->bits & kTPPortBitsComplex) != 0;
    const size_t size = b.size();

    // The short error form: simple, header + NDR + RetCode, RetCode non-zero.
    if (!complex && size == sizeof(TPMigRetCodeReply) && reply.regions.empty()) {
        int32_t retCode;
        std::memcpy(&retCode, b.data() + offsetof(TPMigRetCodeReply, retCode), sizeof retCode);
        // A failure in this form is accepted for every shape, since TPMigEncodeReply sends it
        // whatever the routine would have returned. A zero here is complete only for RetCode;
        // other shapes still lack their value.
        if (retCode != 0) return retCode;
        if (shape == TPMigReply::RetCode) return 0;
        return kTPMigTypeError;
    }

    switch (shape) {
        case TPMigReply::OneWay:
        case TPMigReply::RetCode: return kTPMigTypeError;
        case TPMigReply::Int32: {
            // The exact size makes the struct copy below stay within the bytes. Copying, rather
            // than casting the pointer, also avoids any alignment demand on the buffer.
            if (complex || size != sizeof(TPMigInt32Reply) || !reply.regions.empty()) return kTPMigTypeError;
            TPMigInt32Reply r;
            std::memcpy(&r, b.data(), sizeof r);
            // On failure the server's code is returned and outputs keeps its old content.
            if (r.retCode != 0) return r.retCode;
            outputs.value = r.value;
            return 0;
        }
        case TPMigReply::Location: {
            if (complex || size != sizeof(TPMigLocationReply) || !reply.regions.empty()) return kTPMigTypeError;
            TPMigLocationReply r;
            std::memcpy(&r, b.data(), sizeof r);
            if (r.retCode != 0) return r.retCode;
            std::memcpy(outputs.location.data(), r.record, kTPMigLocationRecordSize);
            return 0;
        }
        case TPMigReply::CString: {
            if (complex || size < sizeof(TPMigStringReplyHead) || !reply.regions.empty()) return kTPMigTypeError;
            TPMigStringReplyHead r;
            std::memcpy(&r, b.data(), sizeof r);
            // The count is bounded before it is rounded, so a huge value cannot wrap around and
            // match a small message.
            if (r.offset != 0 || r.count > kTPMigMaxStringSize) return kTPMigTypeError;
            if (size != sizeof(TPMigStringReplyHead) + TPMigRound4(r.count)) return kTPMigTypeError;
            if (r.retCode != 0) return r.retCode;
            // A count of 3 over "abc" gives "ab", and over "a", NUL, "b" gives "a". A count of
            // zero is handled apart because 0 - 1 would wrap to a huge limit.
            const char* text = reinterpret_cast<const char*>(b.data() + sizeof r);
            // At most count - 1 bytes: a string whose count bytes hold no NUL
            // is cut as the caller's 1024-byte buffer would cut it.
            outputs.string.assign(text, strnlen(text, r.count ? r.count - 1 : 0));
            return 0;
        }
        case TPMigReply::OutOfLine: {
            if (!complex || size != sizeof(TPMigOOLReply)) return kTPMigTypeError;
            TPMigOOLReply r;
            std::memcpy(&r, b.data(), sizeof r);
            if (r.body.descriptorCount != 1 || r.descriptor.type != kTPMigOOLDescriptorType) return kTPMigTypeError;
            if (r.retCode != 0) return r.retCode;
            std::vector<uint8_t> data;
            // The number of regions is checked inside readRegion, so a reply carrying a failure
            // code returns above without that check.
            if (!readRegion(reply, r.descriptor, r.count, data)) return kTPMigTypeError;
            outputs.data = std::move(data);
            return 0;
        }
    }
    return kTPMigTypeError;
}

// On kTPMigBadId routine is null. After a later failure it still points to the routine found,
// while arguments is left untouched.
int TPMigDecodeRequest(const TPPortMessage& request, const TPMigRoutine*& routine, TPMigArguments& arguments) {
    routine = nullptr;
    const TPPortHeader* header = request.header();
    if (!header) return kTPMigBadArguments;
    routine = TPMigFindRoutine(header->id);
    if (!routine) return kTPMigBadId;
    const std::vector<uint8_t>& b = request.bytes;
    if (header->size != b.size()) return kTPMigBadArguments;
    const bool complex = (header->bits & kTPPortBitsComplex) != 0;
    if (complex != routine->outOfLine) return kTPMigBadArguments;
    // Exactly one region for an out-of-line routine, none otherwise; the read of regions[0]
    // further down relies on this.
    if (request.regions.size() != (routine->outOfLine ? 1u : 0u)) return kTPMigBadArguments;

    Reader r(b.data(), b.size(), sizeof(TPPortHeader));
    TPMigOOLDescriptor descriptor{};
    if (routine->outOfLine) {
        TPMigBody body;
        if (!r.get(body) || body.descriptorCount != 1 || !r.get(descriptor)) return kTPMigBadArguments;
        if (descriptor.type != kTPMigOOLDescriptorType) return kTPMigBadArguments;
    }
    TPMigArguments out;
    if (routine->outOfLine || routine->argumentCount > 0) {
        TPMigNDRRecord ndr;
        // The record is read to step over it; its contents are not compared with anything.
        if (!r.get(ndr)) return kTPMigBadArguments;
    }
    bool countSeen = false;
    uint32_t oolCount = 0;
    for (size_t i = 0; i < routine->argumentCount; ++i) {
        TPMigValue v;
        v.kind = routine->arguments[i];
        switch (v.kind) {
            case TPMigArg::Int32: {
                int32_t x;
                if (!r.get(x)) return kTPMigBadArguments;
                v.integer = x;
                break;
            }
            case TPMigArg::Int64: {
                int64_t x;
                if (!r.get(x)) return kTPMigBadArguments;
                v.integer = x;
                break;
            }
            case TPMigArg::OutOfLineCount: {
                if (!r.get(oolCount)) return kTPMigBadArguments;
                v.integer = oolCount;
                countSeen = true;
                break;
            }
            case TPMigArg::CString: {
                TPMigStringHead s;
                if (!r.get(s)) return kTPMigBadArguments;
                // A zero count is refused because even an empty string carries its NUL, and so has
                // count 1.
                if (s.offset != 0 || s.count == 0 || s.count > kTPMigMaxStringSize) return kTPMigBadArguments;
                // The padding is taken along with the text, so a message that ends before its
                // padding is refused and the next argument starts at the right offset.
                const uint8_t* text = r.take(TPMigRound4(s.count));
                if (!text) return kTPMigBadArguments;
                // The search covers count bytes, not the padding, so a NUL found only in the
                // padding does not terminate the string. Text after the first NUL is dropped.
                const void* nul = std::memchr(text, '\0', s.count);
                if (!nul) return kTPMigBadArguments;
                v.string.assign(reinterpret_cast<const char*>(text), static_cast<const uint8_t*>(nul) - text);
                break;
            }
            case TPMigArg::Location: {
                const uint8_t* rec = r.take(kTPMigLocationWireSize);
                if (!rec) return kTPMigBadArguments;
                // Only the record part is kept; whatever else the wire size covers is skipped.
                std::memcpy(v.location.data(), rec, kTPMigLocationRecordSize);
                break;
            }
        }
        out.values.push_back(std::move(v));
    }
    // Bytes left over after the last argument make the request invalid.
    if (r.position() != b.size()) return kTPMigBadArguments;
    if (routine->outOfLine) {
        // An out-of-line routine must therefore list an OutOfLineCount among its arguments, or
        // none of its requests would decode.
        if (!countSeen || descriptor.size != oolCount) return kTPMigBadArguments;
        std::vector<uint8_t> bytes;
        if (!TPPortRegion::read(request.regions[0].get(), kTPPortMaxRegionSize, bytes) || bytes.size() < oolCount)
            return kTPMigBadArguments;
        bytes.resize(oolCount);
        out.outOfLine = std::move(bytes);
    }
    arguments = std::move(out);
    return 0;
}

// Despite the name it also carries success: with retCode 0 it is the whole reply of a RetCode
// routine, and TPMigCheckReply returns 0 for it.
TPPortMessage TPMigEncodeErrorReply(int32_t requestId, int32_t retCode) {
    TPPortMessage message;
    Writer w(message.bytes);
    w.put(TPMigRetCodeReply{makeHeader(kTPMigReplyBits, TPMigReplyId(requestId)), kTPMigNDRRecord, retCode});
    finishSize(message.bytes);
    return message;
}

int TPMigEncodeReply(const TPMigRoutine& routine, int32_t requestId, int32_t retCode,
                     const TPMigReplyOutputs& outputs, TPPortMessage& reply) {
    // A failure drops the outputs and uses the short form, even for an out-of-line routine, whose
    // error reply then has no region and no complex bit.
    if (retCode != 0 || routine.reply == TPMigReply::RetCode || routine.reply == TPMigReply::OneWay) {
        reply = TPMigEncodeErrorReply(requestId, retCode);
        return 0;
    }
    TPPortMessage message;
    Writer w(message.bytes);
    const int32_t id = TPMigReplyId(requestId);
    switch (routine.reply) {
        case TPMigReply::OneWay:
        case TPMigReply::RetCode: break;
        case TPMigReply::Int32:
            w.put(TPMigInt32Reply{makeHeader(kTPMigReplyBits, id), kTPMigNDRRecord, 0, outputs.value});
            break;
        case TPMigReply::Location: {
            TPMigLocationReply r{makeHeader(kTPMigReplyBits, id), kTPMigNDRRecord, 0, {}};
            std::memcpy(r.record, outputs.location.data(), kTPMigLocationRecordSize);
            w.put(r);
            break;
        }
        case TPMigReply::CString: {
            std::string s = TPMigTruncateString(outputs.string);
            // As in requests, the count includes the NUL, so an empty string is sent with count 1.
            uint32_t count = static_cast<uint32_t>(s.size() + 1);
            w.put(TPMigStringReplyHead{makeHeader(kTPMigReplyBits, id), kTPMigNDRRecord, 0, 0, count});
            w.putBytes(s.c_str(), count, TPMigRound4(count));
            break;
        }
        case TPMigReply::OutOfLine: {
            if (outputs.data.size() > kTPPortMaxRegionSize) return kTPMigBadArguments;
            TPPortFd region = TPPortRegion::create(outputs.data.data(), outputs.data.size());
            // Returning here leaves the caller's reply as it was, since the new message is moved
            // into it only at the end.
            if (!region.valid()) return kTPPortSendNoBuffer;
            message.regions.push_back(std::move(region));
            // The descriptor size and the trailing count come from the same vector, as readRegion
            // refuses a reply where they differ. The complex bit is needed too, or TPMigCheckReply
            // rejects the shape.
            w.put(TPMigOOLReply{makeHeader(kTPMigReplyBits | kTPPortBitsComplex, id), TPMigBody{1},
                                makeDescriptor(outputs.data.size()), kTPMigNDRRecord, 0,
                                static_cast<uint32_t>(outputs.data.size())});
            break;
        }
    }
    finishSize(message.bytes);
    reply = std::move(message);
    return 0;
}
