// The wire format of the message-dictionary IPC: one frame per message, a
// fixed 32-byte header followed by a typed encoding of one dictionary.
//
// Body encoding (little-endian). Every value starts with a one-byte tag:
//   0x01 string      u32 length, UTF-8 bytes (valid UTF-8 only)
//   0x02 int64       8 bytes
//   0x03 uint64      8 bytes
//   0x04 double      8 bytes (IEEE 754)
//   0x05 bool        1 byte, 0 or 1
//   0x06 data        u32 length, bytes
//   0x07 array       u32 count, values
//   0x08 dictionary  u32 count, then per entry: u32 key length, key (UTF-8), value
//   0x09 descriptor  u32 index into the descriptors passed with the frame
// The top level is a dictionary. Every descriptor passed with a frame is
// referenced exactly once; duplicate keys are refused.
//
// Mapping from the value model: booleans; numbers of the integer kinds
// Int16/Int32/Int64 as int64, UInt64 as uint64, Float32/Float64 as double;
// strings; data; arrays; dictionaries; TPFileDescriptor. Dates, null, UUIDs,
// sets and other objects are refused by the encoder: the wire has no date,
// and turning one into a number would silently change its type at the
// receiver, so the sender converts explicitly.
//
// Thread rule: every function here is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Value/TPFileDescriptor.h"
#include "System/Value/TPValue.h"

// Limits of one frame; both the encoder and the decoder enforce them.
inline constexpr uint32_t kTPIPCMaxBodyLength = 16u * 1024 * 1024;  // bytes after the header
inline constexpr uint32_t kTPIPCMaxDepth = 32;                      // nested containers, top level = 1
inline constexpr uint32_t kTPIPCMaxContainerCount = 65536;          // entries of one dictionary or array
inline constexpr uint32_t kTPIPCMaxStringLength = 1024 * 1024;      // bytes of a string or key
inline constexpr uint32_t kTPIPCMaxFileDescriptors = 16;            // descriptors per frame
inline constexpr uint32_t kTPIPCMaxValues = 1u << 20;               // values in one body, containers included

inline constexpr uint32_t kTPIPCFrameMagic = 0x444d5054;  // "TPMD" as bytes on the wire
inline constexpr uint16_t kTPIPCFrameVersion = 1;

enum : uint16_t {
    kTPIPCFrameFlagExpectsReply = 1u << 0,  // the sender waits for a frame with replyTo == messageId
    kTPIPCFrameFlagIsReply = 1u << 1,       // answers the request named by replyTo
    kTPIPCFrameFlagsKnown = kTPIPCFrameFlagExpectsReply | kTPIPCFrameFlagIsReply,
};

struct __attribute__((packed)) TPIPCFrameHeader {
    uint32_t magic;       // kTPIPCFrameMagic
    uint16_t version;     // kTPIPCFrameVersion
    uint16_t flags;       // kTPIPCFrameFlag…; unknown bits are refused
    uint64_t messageId;   // nonzero, increasing per sending side
    uint64_t replyTo;     // the request's messageId when is-reply, else 0
    uint32_t bodyLength;  // bytes of the body that follows, ≤ kTPIPCMaxBodyLength
    uint32_t fdCount;     // descriptors passed with this frame, ≤ kTPIPCMaxFileDescriptors
};
static_assert(sizeof(TPIPCFrameHeader) == 32);
static_assert(offsetof(TPIPCFrameHeader, flags) == 6);
static_assert(offsetof(TPIPCFrameHeader, messageId) == 8);
static_assert(offsetof(TPIPCFrameHeader, replyTo) == 16);
static_assert(offsetof(TPIPCFrameHeader, bodyLength) == 24);
static_assert(offsetof(TPIPCFrameHeader, fdCount) == 28);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is written in host order");

enum class TPIPCFrameError {
    None,
    Truncated,         // fewer bytes than the header or a length announces
    BadMagic,
    BadVersion,
    BadFlags,          // unknown bits, or reply bits that contradict each other or the ids
    BadMessageId,
    BodyTooLarge,
    TooManyDescriptors,
    DescriptorMismatch,  // descriptors passed ≠ header's count, bad or repeated index, or one unused
    TrailingBytes,
    UnknownTag,
    NotDictionary,     // the top level is another kind
    BadUTF8,
    BadBoolean,
    TooDeep,
    TooManyEntries,
    StringTooLong,
    DuplicateKey,
    UnsupportedValue,  // encoder only: a kind the wire does not carry
};

// Stable text for logs ("truncated", "bad magic", ...).
const char* TPIPCFrameErrorName(TPIPCFrameError error);

// An encoded frame: header and body in one buffer, and the descriptors to
// pass with it (the values' own descriptors, kept alive until sent).
struct TPIPCEncodedFrame {
    std::vector<uint8_t> bytes;
    std::vector<TPFileDescriptorRef> fds;
};

// Encodes `message`. On failure `out` is untouched.
TPIPCFrameError TPIPCEncodeFrame(const TPDictionary& message, uint16_t flags, uint64_t messageId, uint64_t replyTo,
                                 TPIPCEncodedFrame& out);

// Checks the header at `bytes` (at least sizeof(TPIPCFrameHeader) bytes).
TPIPCFrameError TPIPCParseHeader(const uint8_t* bytes, TPIPCFrameHeader& out);

// Decodes a body of exactly `length` bytes with the descriptors passed with
// it. The descriptors are released whatever the result, so each one not
// handed on in the dictionary is closed when the caller drops its references.
TPIPCFrameError TPIPCDecodeBody(const uint8_t* bytes, size_t length, const std::vector<TPFileDescriptorRef>& fds,
                                TPDictionaryRef& out);

// A whole frame (header and body, exactly `length` bytes) with its descriptors.
TPIPCFrameError TPIPCDecodeFrame(const uint8_t* bytes, size_t length, const std::vector<TPFileDescriptorRef>& fds,
                                 TPIPCFrameHeader& header, TPDictionaryRef& out);
