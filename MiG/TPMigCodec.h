// Encoding and checking of RPC messages, driven by the routine table.
//
// Client side: TPMigEncodeRequest builds a request; TPMigCheckReply applies
// the reply rules (id 71 -> server died, another id -> reply mismatch, exact
// size and complexity per reply shape, or type error) and writes the outputs
// only when the reply is a full, successful one.
//
// Server side: TPMigDecodeRequest validates a request against its routine
// (exact size, descriptor count and type, region size against the byte
// count, string counts and terminators) and yields the arguments;
// TPMigEncodeReply and TPMigEncodeErrorReply build the answers.
//
// Every function is pure and may be called from any thread. None reads
// outside the message bytes, whatever sizes and counts those claim.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "MiG/TPMigMessages.h"
#include "MiG/TPMigRoutines.h"

using TPMigLocationRecord = std::array<uint8_t, kTPMigLocationRecordSize>;

// One in-line argument value.
struct TPMigValue {
    TPMigArg kind = TPMigArg::Int32;
    int64_t integer = 0;           // Int32, Int64, OutOfLineCount
    std::string string;            // CString, without its terminator
    TPMigLocationRecord location{};  // Location

    static TPMigValue int32(int32_t v) { return {TPMigArg::Int32, v, {}, {}}; }
    static TPMigValue int64(int64_t v) { return {TPMigArg::Int64, v, {}, {}}; }
    // A null string is sent as the empty string.
    static TPMigValue cString(const char* s) { return {TPMigArg::CString, 0, s ? std::string(s) : std::string(), {}}; }
    static TPMigValue record(const TPMigLocationRecord& r) { return {TPMigArg::Location, 0, {}, r}; }
    // The byte count of the out-of-line region; its value is filled in.
    static TPMigValue outOfLineCount() { return {TPMigArg::OutOfLineCount, 0, {}, {}}; }
};

// A request's arguments in wire order and its out-of-line bytes.
struct TPMigArguments {
    std::vector<TPMigValue> values;
    std::vector<uint8_t> outOfLine;
};

// The outputs of a reply; which member is set depends on the reply shape.
struct TPMigReplyOutputs {
    int32_t value = 0;              // Int32
    TPMigLocationRecord location{};  // Location
    std::string string;             // CString, up to its first NUL
    std::vector<uint8_t> data;      // OutOfLine
};

// The C string as sent: at most 1023 bytes of `s` and a NUL, so that a longer
// string travels with count 1024 and a NUL in its last byte.
std::string TPMigTruncateString(const std::string& s);

// The reply id of a request id (wrapping at 2^32).
constexpr int32_t TPMigReplyId(int32_t requestId) {
    return static_cast<int32_t>(static_cast<uint32_t>(requestId) + static_cast<uint32_t>(kTPMigReplyIdOffset));
}

// Builds the request of `routine`. The argument kinds must match the table
// (else kTPMigBadArguments); a region that cannot be made gives
// kTPPortSendNoBuffer. Returns 0 on success.
int TPMigEncodeRequest(const TPMigRoutine& routine, const TPMigArguments& arguments, TPPortMessage& request);

// Checks the reply to a request of id `requestId` expecting `shape` and
// returns 0, the reply's RetCode, or kTPMigTypeError / kTPMigReplyMismatch /
// kTPMigServerDied. `outputs` is written only when 0 is returned. The
// regions of `reply` are consumed.
int TPMigCheckReply(TPMigReply shape, int32_t requestId, TPPortMessage& reply, TPMigReplyOutputs& outputs);

// Decodes a request. Returns 0 with `routine` and `arguments` set,
// kTPMigBadId for an unknown id (routine stays null), or kTPMigBadArguments
// for a malformed request (routine set when its id was known).
int TPMigDecodeRequest(const TPPortMessage& request, const TPMigRoutine*& routine, TPMigArguments& arguments);

// The reply of `routine` to request `requestId`: with a non-zero `retCode`
// the 36-byte error reply, else the full reply of the routine's shape.
// Returns 0, or kTPPortSendNoBuffer when a region cannot be made, or
// kTPMigBadArguments when the outputs do not fit the shape (a string over
// 1023 bytes is cut like a request string; data over the region limit is
// refused).
int TPMigEncodeReply(const TPMigRoutine& routine, int32_t requestId, int32_t retCode,
                     const TPMigReplyOutputs& outputs, TPPortMessage& reply);
// The 36-byte reply carrying only `retCode`.
TPPortMessage TPMigEncodeErrorReply(int32_t requestId, int32_t retCode);
