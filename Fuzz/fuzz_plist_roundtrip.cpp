// Decodes either format, re-encodes in both, decodes again and compares, so
// that wrong values are caught as well as crashes. Binary must carry every
// decoded value; XML may refuse what it cannot carry (null, sets, control
// characters, dates outside years 0-9999) but must not change what it takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Fuzz/fuzz_plist_roundtrip_compare.h"
#include "System/PropertyList/TPPropertyList.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& error) {
    std::fprintf(stderr, "round trip failed: %s: %s\n", what, error.c_str());
    std::abort();
}

TPPropertyListLimits limits() {
    TPPropertyListLimits l;
    l.maxDepth = 64;
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    TPPropertyListFormat format;
    TPObjectRef value = TPPropertyListCreateWithData(data, size, &format, &error, limits());
    if (!value) return 0;
    const bool isBinary = size >= 6 && std::memcmp(data, "bplist", 6) == 0;
    if ((format == TPPropertyListFormat::Binary) != isBinary) fail("format", "detected the other format");

    std::vector<uint8_t> binary;
    if (!TPPropertyListCreateData(value, TPPropertyListFormat::Binary, binary, &error)) fail("binary write", error);
    TPObjectRef fromBinary = TPPropertyListCreateWithData(binary.data(), binary.size(), nullptr, &error, limits());
    if (!fromBinary) fail("binary read", error);
    if (!TPFuzzSameValue(value, fromBinary)) fail("binary value", value->description());
    // The stream writer gives the same bytes, and writes only on an open stream.
    auto stream = TPMemoryWriteStream::create();
    if (!stream || TPPropertyListWrite(*stream, value, TPPropertyListFormat::Binary, &error))
        fail("write to a closed stream", "");
    if (!stream->open() || !TPPropertyListWrite(*stream, value, TPPropertyListFormat::Binary, &error) ||
        stream->data() != binary)
        fail("stream write", error);
    std::vector<uint8_t> binaryAgain;
    if (!TPPropertyListCreateData(fromBinary, TPPropertyListFormat::Binary, binaryAgain, &error) || binaryAgain != binary)
        fail("binary output is not stable", error);

    std::vector<uint8_t> xml;
    if (TPPropertyListCreateData(value, TPPropertyListFormat::XML, xml, &error)) {
        TPObjectRef fromXML = TPPropertyListCreateWithData(xml.data(), xml.size(), nullptr, &error, limits());
        if (!fromXML) fail("XML read", error + "\n" + std::string(xml.begin(), xml.end()));
        if (!TPFuzzSameValue(value, fromXML)) fail("XML value", std::string(xml.begin(), xml.end()));
        std::vector<uint8_t> xmlAgain;
        if (!TPPropertyListCreateData(fromXML, TPPropertyListFormat::XML, xmlAgain, &error) || xmlAgain != xml)
            fail("XML output is not stable", error);
        // And from XML back to binary.
        std::vector<uint8_t> viaXML;
        if (!TPPropertyListCreateData(fromXML, TPPropertyListFormat::Binary, viaXML, &error)) fail("binary write", error);
        TPObjectRef last = TPPropertyListCreateWithData(viaXML.data(), viaXML.size(), nullptr, &error, limits());
        if (!last || !TPFuzzSameValue(last, fromXML)) fail("binary after XML", error);
    }
    return 0;
}
