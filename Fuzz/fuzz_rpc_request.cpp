// The server's request decoder against arbitrary requests, and the reply
// encoder on what it accepts. Input layout:
//   uint8  regions to attach (0..2), each a sealed region of the blob
//   uint16 request length L (little-endian)
//   L bytes of request, then the out-of-line blob (the rest).
// A request is either refused or yields arguments that fit their limits and
// encode back into a request the decoder accepts again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "MiG/TPMigCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    unsigned regions = data[0] % 3;
    size_t length = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    if (length > size) length = size;

    TPPortMessage request;
    request.bytes.assign(data, data + length);
    for (unsigned i = 0; i < regions; ++i) {
        TPPortFd fd = TPPortRegion::create(data + length, size - length);
        if (!fd.valid()) return 0;
        request.regions.push_back(std::move(fd));
    }
    const TPMigRoutine* routine = nullptr;
    TPMigArguments arguments;
    int rc = TPMigDecodeRequest(request, routine, arguments);
    if (rc != 0) return 0;
    if (!routine || arguments.values.size() != routine->argumentCount) abort();
    for (const TPMigValue& v : arguments.values)
        if (v.string.size() >= kTPMigMaxStringSize || v.string.find('\0') != std::string::npos) abort();
    if (arguments.outOfLine.size() > size - length) abort();

    // What was accepted encodes back into an accepted request with the same
    // arguments.
    TPPortMessage again;
    if (TPMigEncodeRequest(*routine, arguments, again) != 0) abort();
    const TPMigRoutine* routine2 = nullptr;
    TPMigArguments arguments2;
    if (TPMigDecodeRequest(again, routine2, arguments2) != 0 || routine2 != routine) abort();
    for (size_t i = 0; i < arguments.values.size(); ++i)
        if (arguments.values[i].integer != arguments2.values[i].integer ||
            arguments.values[i].string != arguments2.values[i].string ||
            arguments.values[i].location != arguments2.values[i].location)
            abort();
    if (arguments.outOfLine != arguments2.outOfLine) abort();

    // And the routine's reply encodes and checks.
    TPMigReplyOutputs outputs;
    outputs.value = 1;
    outputs.string = arguments.values.empty() ? std::string() : arguments.values[0].string;
    outputs.data = arguments.outOfLine;
    TPPortMessage reply;
    if (TPMigEncodeReply(*routine, routine->id, 0, outputs, reply) != 0) return 0;
    if (routine->reply != TPMigReply::OneWay) {
        TPMigReplyOutputs back;
        if (TPMigCheckReply(routine->reply, routine->id, reply, back) != 0) abort();
    }
    return 0;
}
