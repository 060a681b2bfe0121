/*
 * Builds, checks and sends the simulation service's messages. TPMigSimArgumentOf maps a routine id
 * to its argument kind, and the encoder and the decoder both choose the byte layout from that
 * kind, so they share one table. The TPMigSimSend forms fill a request, encode it and send it,
 * waiting for a reply only for flush. The service's send right has its own cache slot here, behind
 * a mutex that is taken before the one inside TPGetServicePort.
 */
#include "MiG/TPMigSimulation.h"

#include <cstring>
#include <mutex>

#include "MiG/TPMigCodec.h"
#include "MiG/TPMigServicePort.h"

namespace {

// Copies the object's raw bytes, so T must be trivially copyable and free of padding that the wire
// layout does not have.
template <class T>
void append(std::vector<uint8_t>& out, const T& value) {
    size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// Must run once the message is complete: header() leaves size at 0, and the string case grows the
// buffer after its head is appended. The buffer must already hold a whole TPPortHeader.
void finishSize(std::vector<uint8_t>& bytes) {
    uint32_t size = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data() + offsetof(TPPortHeader, size), &size, sizeof size);
}

TPPortHeader header(int32_t id, bool complex) {
    uint32_t bits = id == kTPSimFlush ? kTPMigRequestBits : kTPMigOneWayBits;
    if (complex) bits |= kTPPortBitsComplex;
    return TPPortHeader{bits, 0, 0, 0, 0, id};
}

// Guards gSimulationPort; TPGetServicePort's own mutex is taken inside it.
std::mutex& cacheMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
TPPortRef gSimulationPort;

}  // namespace

// A new routine has to be listed here, because the encoder and the decoder refuse an unlisted id
// with kTPMigBadId. kind is left untouched when the result is false.
bool TPMigSimArgumentOf(int32_t id, TPMigSimArg& kind) {
    switch (id) {
        case kTPSimLoadScenario: kind = TPMigSimArg::CString; return true;
        case kTPSimSetLocationDeliveryBehavior:
        case kTPSimSetLocationRepeatBehavior:
        case kTPSimSetCellRegistrationStatus:
        case kTPSimSetWifiPower: kind = TPMigSimArg::Int32; return true;
        case kTPSimSetLocationDistance:
        case kTPSimSetLocationInterval:
        case kTPSimSetLocationSpeed: kind = TPMigSimArg::Double; return true;
        case kTPSimAppendLocations:
        case kTPSimAppendCells:
        case kTPSimAppendWifiScanResults: kind = TPMigSimArg::Data; return true;
        case kTPSimClearLocations:
        case kTPSimStartLocationSimulation:
        case kTPSimStopLocationSimulation:
        case kTPSimClearCells:
        case kTPSimStartCellSimulation:
        case kTPSimStopCellSimulation:
        case kTPSimStartWifiSimulation:
        case kTPSimStopWifiSimulation:
        case kTPSimFlush: kind = TPMigSimArg::None; return true;
        default: return false;
    }
}

int TPMigSimEncode(const TPMigSimRequest& request, TPPortMessage& message) {
    TPMigSimArg kind;
    // The kind comes from the id alone; request.kind is not read, so callers need not fill it in.
    if (!TPMigSimArgumentOf(request.id, kind)) return kTPMigBadId;
    TPPortMessage out;
    std::vector<uint8_t>& b = out.bytes;
    switch (kind) {
        case TPMigSimArg::None: append(b, header(request.id, false)); break;
        case TPMigSimArg::Int32:
            append(b, TPMigSimInt32Request{header(request.id, false), kTPMigNDRRecord, request.integer});
            break;
        case TPMigSimArg::Double:
            append(b, TPMigSimDoubleRequest{header(request.id, false), kTPMigNDRRecord, request.real});
            break;
        case TPMigSimArg::CString: {
            // The path is never cut: a cut path would name another file.
            if (request.string.size() >= kTPMigMaxStringSize) return kTPMigBadArguments;
            if (request.string.find('\0') != std::string::npos) return kTPMigBadArguments;
            // The count includes the NUL. A path of 9 characters gives count 10, padded with zeros
            // to 12 bytes, so the whole message is 40 + 12 = 52 bytes.
            uint32_t count = static_cast<uint32_t>(request.string.size() + 1);
            append(b, TPMigSimStringRequestHead{header(request.id, false), kTPMigNDRRecord, 0, count});
            size_t at = b.size();
            b.resize(at + TPMigRound4(count), 0);
            std::memcpy(b.data() + at, request.string.c_str(), count);
            break;
        }
        case TPMigSimArg::Data: {
            if (request.data.size() > kTPPortMaxRegionSize) return kTPMigBadArguments;
            const uint32_t count = static_cast<uint32_t>(request.data.size());
            // The bytes travel in a region beside the message, while the fixed part carries their
            // count twice, in the descriptor and after the NDR record. The decoder requires the
            // two to match.
            TPPortFd region = TPPortRegion::create(request.data.data(), request.data.size());
            if (!region.valid()) return kTPPortSendNoBuffer;
            out.regions.push_back(std::move(region));
            append(b, TPMigSimDataRequest{header(request.id, true), TPMigBody{1},
                                          TPMigOOLDescriptor{0, 0, kTPMigVirtualCopy, 0, kTPMigOOLDescriptorType, count},
                                          kTPMigNDRRecord, count});
            break;
        }
    }
    finishSize(b);
    // message is replaced only here, so it keeps its old content on an error return.
    message = std::move(out);
    return 0;
}

int TPMigSimDecode(const TPPortMessage& message, TPMigSimRequest& request) {
    const TPPortHeader* head = message.header();
    if (!head) return kTPMigBadArguments;
    TPMigSimArg kind;
    if (!TPMigSimArgumentOf(head->id, kind)) return kTPMigBadId;
    const std::vector<uint8_t>& b = message.bytes;
    // The stated size must equal the bytes received. Each case below then compares that length
    // with its own struct before copying, which keeps the memcpy calls within the buffer.
    if (head->size != b.size()) return kTPMigBadArguments;
    const bool flush = head->id == kTPSimFlush;
    // Flush wants a reply and nothing else does.
    if (TPPortBitsLocal(head->bits) != (flush ? kTPPortTypeMakeSendOnce : 0u)) return kTPMigBadArguments;
    const bool complex = (head->bits & kTPPortBitsComplex) != 0;
    // This check and the next ensure that regions[0] exists in the Data case, and that no other
    // kind arrives with a region attached.
    if (complex != (kind == TPMigSimArg::Data)) return kTPMigBadArguments;
    if (message.regions.size() != (complex ? 1u : 0u)) return kTPMigBadArguments;

    TPMigSimRequest out;
    out.id = head->id;
    out.kind = kind;
    out.expectsReply = flush;
    switch (kind) {
        case TPMigSimArg::None:
            if (b.size() != sizeof(TPPortHeader)) return kTPMigBadArguments;
            break;
        case TPMigSimArg::Int32: {
            if (b.size() != sizeof(TPMigSimInt32Request)) return kTPMigBadArguments;
            TPMigSimInt32Request r;
            std::memcpy(&r, b.data(), sizeof r);
            out.integer = r.value;
            break;
        }
        case TPMigSimArg::Double: {
            if (b.size() != sizeof(TPMigSimDoubleRequest)) return kTPMigBadArguments;
            TPMigSimDoubleRequest r;
            std::memcpy(&r, b.data(), sizeof r);
            out.real = r.value;
            break;
        }
        case TPMigSimArg::CString: {
            if (b.size() < sizeof(TPMigSimStringRequestHead)) return kTPMigBadArguments;
            TPMigSimStringRequestHead r;
            std::memcpy(&r, b.data(), sizeof r);
            // The range of count is settled before it is used for rounding and indexing: with
            // count 0, count - 1 would wrap to 4294967295. A count of 1 is valid and means the
            // empty string.
            if (r.offset != 0 || r.count == 0 || r.count > kTPMigMaxStringSize) return kTPMigBadArguments;
            if (b.size() != sizeof r + TPMigRound4(r.count)) return kTPMigBadArguments;
            const char* text = reinterpret_cast<const char*>(b.data() + sizeof r);
            // Exactly one terminator, in the last counted byte: a string with
            // an embedded NUL would mean something else to each side.
            if (text[r.count - 1] != '\0' || std::memchr(text, '\0', r.count - 1)) return kTPMigBadArguments;
            out.string.assign(text, r.count - 1);
            break;
        }
        case TPMigSimArg::Data: {
            if (b.size() != sizeof(TPMigSimDataRequest)) return kTPMigBadArguments;
            TPMigSimDataRequest r;
            std::memcpy(&r, b.data(), sizeof r);
            if (r.body.descriptorCount != 1 || r.descriptor.type != kTPMigOOLDescriptorType) return kTPMigBadArguments;
            if (r.descriptor.size != r.count) return kTPMigBadArguments;
            std::vector<uint8_t> bytes;
            // A region longer than count is accepted and its surplus cut off, while a shorter one
            // is refused. With count 100, a 120-byte region yields 100 bytes and a 99-byte region
            // fails.
            if (!TPPortRegion::read(message.regions[0].get(), kTPPortMaxRegionSize, bytes) || bytes.size() < r.count)
                return kTPMigBadArguments;
            bytes.resize(r.count);
            out.data = std::move(bytes);
            break;
        }
    }
    request = std::move(out);
    return 0;
}

// cacheMutex stays held while TPGetServicePort runs its waiter and looks the name up. The waiter
// must therefore not call this function or TPSimulationServicePortCacheClear, as std::mutex is not
// recursive.
TPPortRef TPGetSimulationServicePort() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    return TPGetServicePort(kTPMigSimulationServiceName, &gSimulationPort);
}

void TPSimulationServicePortCacheClear() {
    std::lock_guard<std::mutex> lock(cacheMutex());
    gSimulationPort.reset();
}

int TPMigSimSend(const TPPortRef& port, const TPMigSimRequest& request) {
    TPPortMessage message;
    int rc = TPMigSimEncode(request, message);
    if (rc != 0) return rc;
    // Encoding comes first, so a bad id or argument is reported even when port is null.
    if (!port) return kTPPortSendInvalidDest;
    if (request.id != kTPSimFlush) return port->send(std::move(message));
    TPPortMessage reply;
    rc = port->sendReceive(std::move(message), reply, kTPMigReplyBufferSize);
    if (rc != kTPPortSuccess) return rc;
    TPMigReplyOutputs outputs;
    return TPMigCheckReply(TPMigReply::RetCode, kTPSimFlush, reply, outputs);
}

int TPMigSimSendNone(const TPPortRef& port, int32_t id) {
    TPMigSimRequest r;
    r.id = id;
    return TPMigSimSend(port, r);
}
// The id must be one whose argument is an int32, because the encoder picks the member by id. With
// kTPSimSetLocationSpeed it would send the untouched real, 0.0, and ignore value. The same rule
// holds for the other typed forms.
int TPMigSimSendInt32(const TPPortRef& port, int32_t id, int32_t value) {
    TPMigSimRequest r;
    r.id = id;
    r.integer = value;
    return TPMigSimSend(port, r);
}
int TPMigSimSendDouble(const TPPortRef& port, int32_t id, double value) {
    TPMigSimRequest r;
    r.id = id;
    r.real = value;
    return TPMigSimSend(port, r);
}
int TPMigSimSendString(const TPPortRef& port, int32_t id, const std::string& value) {
    TPMigSimRequest r;
    r.id = id;
    r.string = value;
    return TPMigSimSend(port, r);
}
int TPMigSimSendData(const TPPortRef& port, int32_t id, const std::vector<uint8_t>& data) {
    TPMigSimRequest r;
    r.id = id;
    r.data = data;
    return TPMigSimSend(port, r);
}
