// The messages of the daemon's simulation service
// ("com.orvane.terraposd.desktop.simulation"): their byte layouts, the
// encoder the simulation manager sends with, the decoder the service reads
// with, and the cached send right.
//
// Every routine is one-way (msgh_bits 19, no reply right) except flush, which
// carries a reply right (msgh_bits 0x1513) and is answered with the 36-byte
// RetCode reply (id 854802). Bodies after the 24-byte port header:
//
//   none       nothing: the header alone
//   int32      NDR record, int32                       (36 bytes in all)
//   double     NDR record, double                      (40 bytes in all)
//   C string   NDR record, offset 0, count, bytes padded to 4 (count <= 1024)
//   data       complex: descriptor count 1, one out-of-line descriptor,
//              NDR record, uint32 byte count            (56 bytes in all)
//
// The service handles the messages of one connection in the order they were
// sent, so a flush answered means everything sent before it was handled.
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MiG/TPMigMessages.h"
#include "Protocol/TPProtocolNames.h"  // the service name
#include "System/Port/TPPort.h"

enum : int32_t {
    kTPSimLoadScenario = 854683,
    kTPSimSetLocationDeliveryBehavior = 854684,
    kTPSimSetLocationDistance = 854685,
    kTPSimSetLocationInterval = 854686,
    kTPSimSetLocationSpeed = 854687,
    kTPSimSetLocationRepeatBehavior = 854688,
    kTPSimClearLocations = 854689,
    kTPSimAppendLocations = 854690,
    kTPSimStartLocationSimulation = 854691,
    kTPSimStopLocationSimulation = 854692,
    kTPSimClearCells = 854693,
    kTPSimAppendCells = 854694,
    kTPSimStartCellSimulation = 854695,
    kTPSimStopCellSimulation = 854696,
    kTPSimSetCellRegistrationStatus = 854697,
    kTPSimAppendWifiScanResults = 854698,
    kTPSimStartWifiSimulation = 854699,
    kTPSimStopWifiSimulation = 854700,
    kTPSimSetWifiPower = 854701,
    kTPSimFlush = 854702,
};
inline constexpr int32_t kTPSimFirstRoutine = kTPSimLoadScenario;
inline constexpr int32_t kTPSimLastRoutine = kTPSimFlush;

// The argument a routine carries.
enum class TPMigSimArg : uint8_t { None, Int32, Double, CString, Data };
// The argument of routine `id`; false for an id outside the service.
bool TPMigSimArgumentOf(int32_t id, TPMigSimArg& kind);

#pragma pack(push, 1)

// int32 argument (delivery and repeat behaviour, registration status, power).
struct TPMigSimInt32Request {
    TPPortHeader head;   // msgh_bits 19
    TPMigNDRRecord ndr;  // kTPMigNDRRecord
    int32_t value;
};
static_assert(sizeof(TPMigSimInt32Request) == 36);
static_assert(offsetof(TPMigSimInt32Request, ndr) == 24);
static_assert(offsetof(TPMigSimInt32Request, value) == 32);

// double argument (distance, interval, speed).
struct TPMigSimDoubleRequest {
    TPPortHeader head;   // msgh_bits 19
    TPMigNDRRecord ndr;  // kTPMigNDRRecord
    double value;
};
static_assert(sizeof(TPMigSimDoubleRequest) == 40);
static_assert(offsetof(TPMigSimDoubleRequest, value) == 32);

// C string argument (the scenario path): this fixed part, then round4(count)
// bytes of string.
struct TPMigSimStringRequestHead {
    TPPortHeader head;   // msgh_bits 19
    TPMigNDRRecord ndr;  // kTPMigNDRRecord
    uint32_t offset;     // 0
    uint32_t count;      // bytes including the NUL, at most 1024
};
static_assert(sizeof(TPMigSimStringRequestHead) == 40);
static_assert(offsetof(TPMigSimStringRequestHead, offset) == 32);
static_assert(offsetof(TPMigSimStringRequestHead, count) == 36);

// Out-of-line argument (keyed archives of locations, cells, Wi-Fi scans).
struct TPMigSimDataRequest {
    TPPortHeader head;              // msgh_bits 19 | complex
    TPMigBody body;                 // descriptorCount 1
    TPMigOOLDescriptor descriptor;  // the region; size equals count
    TPMigNDRRecord ndr;             // kTPMigNDRRecord
    uint32_t count;                 // bytes of data
};
static_assert(sizeof(TPMigSimDataRequest) == 56);
static_assert(offsetof(TPMigSimDataRequest, descriptor) == 28);
static_assert(offsetof(TPMigSimDataRequest, ndr) == 44);
static_assert(offsetof(TPMigSimDataRequest, count) == 52);

#pragma pack(pop)

// One decoded message.
struct TPMigSimRequest {
    int32_t id = 0;
    TPMigSimArg kind = TPMigSimArg::None;
    int32_t integer = 0;        // Int32
    double real = 0;            // Double
    std::string string;         // CString, without its terminator
    std::vector<uint8_t> data;  // Data
    bool expectsReply = false;  // flush
};

// Builds the message of routine `id` with its argument (the members of
// `request` that its kind uses). 0, kTPMigBadId, kTPMigBadArguments (a
// string over 1023 bytes, data over the region limit) or kTPPortSendNoBuffer.
int TPMigSimEncode(const TPMigSimRequest& request, TPPortMessage& message);
// Validates a received message against its routine: exact size, msgh_bits
// (reply right for flush only), descriptor and region, string count and
// terminator. 0 with `request` set, kTPMigBadId or kTPMigBadArguments.
int TPMigSimDecode(const TPPortMessage& message, TPMigSimRequest& request);

// The cached send right of the simulation service (its own cache variable,
// looked up again once the cached right is a dead name); null when the
// service is not there.
TPPortRef TPGetSimulationServicePort();
// Releases the cached right (tests, which start their own services).
void TPSimulationServicePortCacheClear();

// Sends one routine on `port`: one-way routines return the send result;
// flush waits for the reply and returns 0, its RetCode, a transport result or
// an RPC layer result. A null port gives kTPPortSendInvalidDest.
int TPMigSimSend(const TPPortRef& port, const TPMigSimRequest& request);

// Convenience forms of TPMigSimSend.
int TPMigSimSendNone(const TPPortRef& port, int32_t id);
int TPMigSimSendInt32(const TPPortRef& port, int32_t id, int32_t value);
int TPMigSimSendDouble(const TPPortRef& port, int32_t id, double value);
int TPMigSimSendString(const TPPortRef& port, int32_t id, const std::string& value);
int TPMigSimSendData(const TPPortRef& port, int32_t id, const std::vector<uint8_t>& data);
