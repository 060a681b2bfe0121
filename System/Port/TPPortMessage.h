// The message model of the port transport.
//
// A port is a Unix-domain SOCK_SEQPACKET socket: one message is one datagram,
// and the descriptors that travel with it ride in the same datagram
// (SCM_RIGHTS). A message's bytes start with the 24-byte port header below;
// what follows it is the business of the layer above (the RPC layouts of
// MiG/). The descriptors that come with a message are its out-of-line
// regions, one per out-of-line descriptor of the body: each a sealed memfd
// whose contents are the out-of-line bytes (see TPPortRegion).
//
// A request that wants an answer says so in the header's local disposition
// and names itself in localPort: a number its sender chose, unique among
// that sender's unanswered requests on the connection. The answer comes back
// on the same connection with that number in remotePort, so that concurrent
// callers on one connection each find their own reply; the send-once
// notification (below) carries it the same way. The remote name is the
// sender's own name of the service right and means nothing to the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// --- Port header (24 bytes, little-endian) ---

#pragma pack(push, 1)
struct TPPortHeader {
    uint32_t bits;         // dispositions: remote in bits 0-7, local in 8-15; 0x80000000 = complex body
    uint32_t size;         // the message size in bytes, header included
    uint32_t remotePort;   // destination (the sender's name of the service right)
    uint32_t localPort;    // the request's reply number, 0 for one-way
    uint32_t voucherPort;  // always 0 here
    int32_t id;            // message (routine) id
};
#pragma pack(pop)
static_assert(sizeof(TPPortHeader) == 24);
static_assert(offsetof(TPPortHeader, bits) == 0);
static_assert(offsetof(TPPortHeader, size) == 4);
static_assert(offsetof(TPPortHeader, remotePort) == 8);
static_assert(offsetof(TPPortHeader, localPort) == 12);
static_assert(offsetof(TPPortHeader, voucherPort) == 16);
static_assert(offsetof(TPPortHeader, id) == 20);

// Right dispositions, as carried in the header bits.
inline constexpr uint32_t kTPPortTypeMoveSendOnce = 18;  // a reply travels on a send-once right
inline constexpr uint32_t kTPPortTypeCopySend = 19;      // requests copy the service's send right
inline constexpr uint32_t kTPPortTypeMakeSendOnce = 21;  // the request wants a reply
inline constexpr uint32_t kTPPortBitsComplex = 0x80000000u;
constexpr uint32_t TPPortBits(uint32_t remote, uint32_t local) { return remote | (local << 8); }
constexpr uint32_t TPPortBitsLocal(uint32_t bits) { return (bits >> 8) & 0xffu; }

// The id of the message a caller gets in place of a reply when the server
// dropped its request unanswered, or died.
inline constexpr int32_t kTPPortNotifySendOnce = 71;

// Transport results (0 is success). Send errors first, then receive errors.
inline constexpr int kTPPortSuccess = 0;
inline constexpr int kTPPortSendInvalidData = 0x10000002;    // a region could not be made or read
inline constexpr int kTPPortSendInvalidDest = 0x10000003;    // no right, or the right is a dead name
inline constexpr int kTPPortSendTooLarge = 0x10000004;       // message over the transport's limit
inline constexpr int kTPPortSendNoBuffer = 0x1000000d;       // out of descriptors or memory
inline constexpr int kTPPortSendInvalidHeader = 0x10000010;  // message shorter than a header
inline constexpr int kTPPortSendTimedOut = 0x10000011;       // the service's queue stayed full (it does not read)
inline constexpr int kTPPortRcvTimedOut = 0x10004003;        // no reply within the reply time-out
inline constexpr int kTPPortRcvTooLarge = 0x10004004;        // the reply did not fit the buffer
inline constexpr int kTPPortRcvInvalidData = 0x10004008;     // control data cut or unexpected
inline constexpr int kTPPortRcvPortDied = 0x10004009;        // the reply right failed while waiting

// The biggest message the transport carries, and the most descriptors.
inline constexpr size_t kTPPortMaxMessageSize = 16384;
inline constexpr size_t kTPPortMaxDescriptors = 4;
// The biggest out-of-line region a receiver reads.
inline constexpr size_t kTPPortMaxRegionSize = 16u << 20;

// A descriptor owned by exactly one holder; closed once, never retried.
class TPPortFd {
public:
    TPPortFd() = default;
    explicit TPPortFd(int fd) : fd_(fd) {}
    ~TPPortFd() { reset(); }
    TPPortFd(TPPortFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TPPortFd& operator=(TPPortFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    TPPortFd(const TPPortFd&) = delete;
    TPPortFd& operator=(const TPPortFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// One message: its bytes (header first) and its out-of-line regions in
// descriptor order.
struct TPPortMessage {
    std::vector<uint8_t> bytes;
    std::vector<TPPortFd> regions;

    // The header, or null when the bytes are shorter than one.
    const TPPortHeader* header() const {
        return bytes.size() >= sizeof(TPPortHeader) ? reinterpret_cast<const TPPortHeader*>(bytes.data()) : nullptr;
    }
};

// Out-of-line data: a sealed memfd. The sender writes the bytes and seals the
// file against writing and resizing, so the receiver reads exactly what was
// sent and a peer cannot change it afterwards.
namespace TPPortRegion {
// A region holding `size` bytes of `data`; invalid with errno set on failure.
TPPortFd create(const void* data, size_t size);
// Reads a whole region (at most `limit` bytes) into `out`. False when the
// descriptor is no sealed region or is larger than `limit`.
bool read(int fd, size_t limit, std::vector<uint8_t>& out);
}  // namespace TPPortRegion
