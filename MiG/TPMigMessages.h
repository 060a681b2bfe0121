// The byte layouts of the daemon's RPC messages, as packed structs.
//
// Every message starts with the 24-byte port header (TPPortHeader). A complex
// message (bit 0x80000000 in msgh_bits) follows it with a descriptor count
// and that many 16-byte out-of-line descriptors. Then comes the 8-byte NDR
// record, then the in-line arguments, each 4-byte aligned. A request with
// neither arguments nor descriptors is the header alone. Replies put the
// 32-bit RetCode right after the NDR record; outputs follow it. The reply id
// is the request id + 100.
//
// Variable-length C strings travel as { uint32 offset (0), uint32 count
// (bytes including the NUL, at most 1024), bytes zero-padded to 4 }.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Port/TPPortMessage.h"

// --- Result codes of the RPC layer ---
inline constexpr int kTPMigTypeError = -300;       // reply of the wrong size, shape or type
inline constexpr int kTPMigReplyMismatch = -301;   // reply id is not the request id + 100
inline constexpr int kTPMigRemoteError = -302;
inline constexpr int kTPMigBadId = -303;           // the server knows no such routine
inline constexpr int kTPMigBadArguments = -304;    // the server refused the request's layout
inline constexpr int kTPMigNoReply = -305;
inline constexpr int kTPMigServerDied = -308;      // the server destroyed the reply right

// --- The daemon's own non-zero RetCodes (its routine bodies answer them) ---
enum : int32_t {
    kTPDaemonRpcNotPermitted = 1,    // caller's credentials, or bundle not authorized
    kTPDaemonRpcNotFound = 2,        // nothing to answer (no location, unknown client)
    kTPDaemonRpcIOError = 5,         // the state file could not be written
    kTPDaemonRpcInvalidArgument = 22,
    kTPDaemonRpcUnavailable = 11,    // location services are switched off
};

// msgh_bits of a request with a reply (copy-send remote, make-send-once
// reply right), of a one-way request, and of a reply.
inline constexpr uint32_t kTPMigRequestBits = TPPortBits(kTPPortTypeCopySend, kTPPortTypeMakeSendOnce);  // 0x1513
inline constexpr uint32_t kTPMigOneWayBits = TPPortBits(kTPPortTypeCopySend, 0);                        // 19
inline constexpr uint32_t kTPMigReplyBits = TPPortBits(kTPPortTypeMoveSendOnce, 0);                     // 0x12
static_assert(kTPMigRequestBits == 0x1513 && kTPMigOneWayBits == 19);

inline constexpr int32_t kTPMigReplyIdOffset = 100;
// The longest C string, terminator included.
inline constexpr uint32_t kTPMigMaxStringSize = 1024;
// A location record: the 140-byte client location and 4 padding bytes.
inline constexpr size_t kTPMigLocationRecordSize = 140;
inline constexpr size_t kTPMigLocationWireSize = 144;

#pragma pack(push, 1)

// The NDR record: data representation of the sender.
struct TPMigNDRRecord {
    uint8_t migVersion;   // 0
    uint8_t ifVersion;    // 0
    uint8_t reserved1;    // 0
    uint8_t migEncoding;  // 0
    uint8_t intRep;       // 1: little-endian integers
    uint8_t charRep;      // 0: ASCII
    uint8_t floatRep;     // 0: IEEE
    uint8_t reserved2;    // 0
};
static_assert(sizeof(TPMigNDRRecord) == 8);
static_assert(offsetof(TPMigNDRRecord, intRep) == 4);
inline constexpr TPMigNDRRecord kTPMigNDRRecord{0, 0, 0, 0, 1, 0, 0, 0};

// The descriptor count of a complex body.
struct TPMigBody {
    uint32_t descriptorCount;  // number of descriptors that follow
};
static_assert(sizeof(TPMigBody) == 4);

// One out-of-line descriptor.
struct TPMigOOLDescriptor {
    uint64_t address;    // sender's address; meaningless to the receiver, sent as 0
    uint8_t deallocate;  // 0: the sender keeps its memory
    uint8_t copy;        // copy option: kTPMigVirtualCopy
    uint8_t pad1;        // 0
    uint8_t type;        // descriptor type: kTPMigOOLDescriptorType
    uint32_t size;       // bytes of out-of-line data
};
static_assert(sizeof(TPMigOOLDescriptor) == 16);
static_assert(offsetof(TPMigOOLDescriptor, deallocate) == 8);
static_assert(offsetof(TPMigOOLDescriptor, copy) == 9);
static_assert(offsetof(TPMigOOLDescriptor, type) == 11);
static_assert(offsetof(TPMigOOLDescriptor, size) == 12);
inline constexpr uint8_t kTPMigVirtualCopy = 1;
inline constexpr uint8_t kTPMigOOLDescriptorType = 1;

// A simple request of in-line arguments begins with this.
struct TPMigSimpleRequestHead {
    TPPortHeader head;   // msgh_bits 0x1513 or 19
    TPMigNDRRecord ndr;  // kTPMigNDRRecord
};
static_assert(sizeof(TPMigSimpleRequestHead) == 32);
static_assert(offsetof(TPMigSimpleRequestHead, ndr) == 24);

// A complex request or reply with one out-of-line region begins with this.
struct TPMigComplexHead {
    TPPortHeader head;              // msgh_bits include kTPPortBitsComplex
    TPMigBody body;                 // descriptorCount 1
    TPMigOOLDescriptor descriptor;  // the region
    TPMigNDRRecord ndr;             // kTPMigNDRRecord
};
static_assert(sizeof(TPMigComplexHead) == 52);
static_assert(offsetof(TPMigComplexHead, body) == 24);
static_assert(offsetof(TPMigComplexHead, descriptor) == 28);
static_assert(offsetof(TPMigComplexHead, ndr) == 44);

// The reply of a routine without outputs, and the error reply of any routine.
struct TPMigRetCodeReply {
    TPPortHeader head;   // msgh_bits 0x12, msgh_id request id + 100
    TPMigNDRRecord ndr;  // kTPMigNDRRecord
    int32_t retCode;     // 0 for success
};
static_assert(sizeof(TPMigRetCodeReply) == 36);
static_assert(offsetof(TPMigRetCodeReply, retCode) == 32);

// The reply of a routine with one int32 output.
struct TPMigInt32Reply {
    TPPortHeader head;   // msgh_bits 0x12
    TPMigNDRRecord ndr;  // kTPMigNDRRecord
    int32_t retCode;     // 0 for success
    int32_t value;       // the output
};
static_assert(sizeof(TPMigInt32Reply) == 40);
static_assert(offsetof(TPMigInt32Reply, value) == 36);

// The reply of a routine with out-of-line output.
struct TPMigOOLReply {
    TPPortHeader head;              // msgh_bits 0x80000012
    TPMigBody body;                 // descriptorCount 1
    TPMigOOLDescriptor descriptor;  // the data
    TPMigNDRRecord ndr;             // kTPMigNDRRecord
    int32_t retCode;                // 0 for success
    uint32_t count;                 // bytes of data; equals descriptor.size
};
static_assert(sizeof(TPMigOOLReply) == 60);
static_assert(offsetof(TPMigOOLReply, retCode) == 52);
static_assert(offsetof(TPMigOOLReply, count) == 56);

// The reply of a routine with a location record output.
struct TPMigLocationReply {
    TPPortHeader head;                        // msgh_bits 0x12
    TPMigNDRRecord ndr;                       // kTPMigNDRRecord
    int32_t retCode;                          // 0 for success
    uint8_t record[kTPMigLocationWireSize];   // 140-byte record, 4 padding bytes
};
static_assert(sizeof(TPMigLocationReply) == 180);
static_assert(offsetof(TPMigLocationReply, record) == 36);

// The reply of a routine with a C string output: this fixed part, then
// round4(count) bytes of string.
struct TPMigStringReplyHead {
    TPPortHeader head;   // msgh_bits 0x12
    TPMigNDRRecord ndr;  // kTPMigNDRRecord
    int32_t retCode;     // 0 for success
    uint32_t offset;     // 0
    uint32_t count;      // bytes of string including the NUL, at most 1024
};
static_assert(sizeof(TPMigStringReplyHead) == 44);
static_assert(offsetof(TPMigStringReplyHead, offset) == 36);
static_assert(offsetof(TPMigStringReplyHead, count) == 40);

// The prefix of an in-line C string argument.
struct TPMigStringHead {
    uint32_t offset;  // 0
    uint32_t count;   // bytes including the NUL, at most 1024
};
static_assert(sizeof(TPMigStringHead) == 8);

#pragma pack(pop)

// The largest reply (a full-length string) and the receive buffer: largest
// reply plus the 8-byte trailer.
inline constexpr size_t kTPMigMaxReplySize = sizeof(TPMigStringReplyHead) + kTPMigMaxStringSize;
inline constexpr size_t kTPMigReplyBufferSize = kTPMigMaxReplySize + 8;

constexpr uint32_t TPMigRound4(uint32_t n) { return (n + 3u) & ~3u; }
