// Entry points of the property-list codecs: format detection, limits on the
// input, and the memory write stream.

#include "System/PropertyList/TPPropertyList.h"
#include "System/XML/TPSafeXML.h"

#include <atomic>
#include <cstring>

#include "System/PropertyList/TPPropertyListInternal.h"

namespace {

// Shared path of both public overloads. The size checks run before any byte is read, then the
// first six bytes choose the codec. `formatOut` is written only on success and `errorOut` only on
// failure, so a caller that reuses its variables keeps their old content otherwise.
TPObjectRef createWithData(const uint8_t* bytes, size_t length, TPPropertyListFormat* formatOut,
                           std::string* errorOut, const TPPropertyListLimits& limits,
                           std::shared_ptr<const void> owner) {
    std::string error;
    TPObjectRef result;
    TPPropertyListFormat format = TPPropertyListFormat::XML;
    // Null with a length of 0 is not caught here; it falls through to the next case and is
    // reported as empty.
    if (!bytes && length) {
        error = "no property list data";
    } else if (length == 0) {
        error = "the property list is empty";
    } else if (length > limits.maxInputBytes) {
        error = "the property list is larger than the limit of " + std::to_string(limits.maxInputBytes) + " bytes";
    } else if (length >= 6 && std::memcmp(bytes, "bplist", 6) == 0) {
        // Only "bplist" is compared, not the two version digits, so "bplist01" gets the binary
        // reader's version error instead of an XML parse error.
        format = TPPropertyListFormat::Binary;
        result = tp_plist::readBinary(bytes, length, limits, &error, std::move(owner));
    } else {
        result = tp_plist::readXML(bytes, length, limits, &error);
    }
    if (!result) {
        if (errorOut) *errorOut = error.empty() ? "the property list cannot be read" : error;
        return nullptr;
    }
    if (formatOut) *formatOut = format;
    return result;
}

}  // namespace

TPObjectRef TPPropertyListCreateWithData(const uint8_t* bytes, size_t length, TPPropertyListFormat* formatOut,
                                         std::string* errorOut, const TPPropertyListLimits& limits) {
    return createWithData(bytes, length, formatOut, errorOut, limits, nullptr);
}

TPObjectRef TPPropertyListCreateWithData(const TPDataRef& data, TPPropertyListFormat* formatOut,
                                         std::string* errorOut, const TPPropertyListLimits& limits) {
    // A null `data` ends up as a list of length 0 and is reported as empty.
    if (!data) return createWithData(nullptr, 0, formatOut, errorOut, limits, nullptr);
    // `data` is passed twice: as raw bytes to parse and as the owner that large data values hold
    // on to.
    return createWithData(data->bytes(), data->length(), formatOut, errorOut, limits, data);
}

bool TPPropertyListCreateData(const TPObjectRef& plist, TPPropertyListFormat format, std::vector<uint8_t>& out,
                              std::string* errorOut) {
    std::string error;
    bool ok = false;
    if (!plist) {
        error = "no property list to write";
    } else if (format == TPPropertyListFormat::Binary) {
        ok = tp_plist::writeBinary(plist, out, &error);  // touches `out` only on success
    } else {
        // The XML goes to a scratch buffer first, so a failure halfway leaves the caller's `out`
        // as it was.
        std::vector<uint8_t> bytes;
        ok = tp_plist::writeXML(plist, bytes, &error);
        if (ok) out = std::move(bytes);
    }
    if (!ok && errorOut) *errorOut = error.empty() ? "the property list cannot be written" : error;
    return ok;
}

std::unique_ptr<TPMemoryWriteStream> TPMemoryWriteStream::create() { return std::make_unique<TPMemoryWriteStream>(); }

// Bytes from an earlier session are kept, so a reopened stream goes on appending after them.
bool TPMemoryWriteStream::open() {
    open_ = true;
    return true;
}

bool TPMemoryWriteStream::write(const uint8_t* bytes, size_t length) {
    if (!open_) return false;
    // Tested before the null check because an empty vector may hand out a null pointer.
    if (length == 0) return true;
    if (!bytes) return false;
    data_.insert(data_.end(), bytes, bytes + length);
    return true;
}

bool TPPropertyListWrite(TPMemoryWriteStream& stream, const TPObjectRef& plist, TPPropertyListFormat format,
                         std::string* errorOut) {
    // Serializing into a buffer first means a value that cannot be written adds nothing to the
    // stream.
    std::vector<uint8_t> bytes;
    if (!TPPropertyListCreateData(plist, format, bytes, errorOut)) return false;
    if (!stream.write(bytes.data(), bytes.size())) {
        if (errorOut) *errorOut = "the stream is not open for writing";
        return false;
    }
    return true;
}

size_t TPPropertyListRefusedEntityLoads() { return TPSafeXMLRefusedEntityLoads(); }
