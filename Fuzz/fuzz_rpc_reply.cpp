// The client's reply checker against arbitrary replies. Input layout:
//   int32  request id (little-endian)
//   uint8  reply shape (modulo the number of shapes)
//   uint8  regions to attach (0..2), each a sealed region of the blob
//   uint16 reply length L
//   L bytes of reply, then the out-of-line blob (the rest).
// Whatever the claimed sizes and counts, the checker reads nothing outside
// the reply and the region, and its outputs keep their limits. What it
// accepts, the server's reply encoder writes again for a routine of that
// shape, and the checker reads back the same outputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "MiG/TPMigCodec.h"
#include "MiG/TPMigRoutines.h"

namespace {

const TPMigRoutine* routineReplying(TPMigReply shape) {
    for (size_t i = 0; i < kTPMigRoutineCount; ++i)
        if (kTPMigRoutines[i].reply == shape) return &kTPMigRoutines[i];
    return nullptr;
}

void roundTrip(TPMigReply shape, int32_t requestId, const TPMigReplyOutputs& outputs) {
    const TPMigRoutine* routine = routineReplying(shape);
    if (!routine) return;
    TPPortMessage again;
    if (TPMigEncodeReply(*routine, requestId, 0, outputs, again) != 0) abort();
    TPMigReplyOutputs back;
    if (TPMigCheckReply(shape, requestId, again, back) != 0) abort();
    switch (shape) {
        case TPMigReply::Int32: if (back.value != outputs.value) abort(); break;
        case TPMigReply::Location: if (back.location != outputs.location) abort(); break;
        case TPMigReply::CString: if (back.string != outputs.string) abort(); break;
        case TPMigReply::OutOfLine: if (back.data != outputs.data) abort(); break;
        case TPMigReply::RetCode:
        case TPMigReply::OneWay: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    int32_t requestId;
    std::memcpy(&requestId, data, 4);
    const TPMigReply shapes[] = {TPMigReply::RetCode, TPMigReply::Int32, TPMigReply::OutOfLine,
                                 TPMigReply::Location, TPMigReply::CString, TPMigReply::OneWay};
    TPMigReply shape = shapes[data[4] % (sizeof shapes / sizeof shapes[0])];
    unsigned regions = data[5] % 3;
    size_t length = static_cast<size_t>(data[6]) | (static_cast<size_t>(data[7]) << 8);
    data += 8;
    size -= 8;
    if (length > size) length = size;

    TPPortMessage reply;
    reply.bytes.assign(data, data + length);
    for (unsigned i = 0; i < regions; ++i) {
        TPPortFd fd = TPPortRegion::create(data + length, size - length);
        if (!fd.valid()) return 0;
        reply.regions.push_back(std::move(fd));
    }
    TPMigReplyOutputs outputs;
    int rc = TPMigCheckReply(shape, requestId, reply, outputs);
    if (rc == 0) {
        if (outputs.string.size() >= kTPMigMaxStringSize) abort();
        if (outputs.data.size() > size - length) abort();
        const TPPortHeader* h = reinterpret_cast<const TPPortHeader*>(data);
        if (h->id != TPMigReplyId(requestId)) abort();
        roundTrip(shape, requestId, outputs);
    }
    return 0;
}
