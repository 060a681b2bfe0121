// Client stubs of the daemon's RPC routines and of the per-user agent.
//
// Each stub takes the service's send right and the arguments, sends the
// request and, for routines with a reply, blocks the calling thread until the
// reply arrives (no time-out). It returns 0 for success, a transport result
// (kTPPort...), kTPMigTypeError, kTPMigReplyMismatch, kTPMigServerDied, or
// the daemon's non-zero RetCode. Outputs are written only when it returns 0.
// One-way stubs return the send result. No stub retries.
//
// C strings are sent as at most 1023 bytes and a NUL; a null string is sent
// as the empty string. Out-of-line data received belongs to the caller.
//
// Thread rule: any thread; concurrent calls on one right are independent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MiG/TPMigCodec.h"
#include "System/Port/TPPort.h"

// Sends `arguments` as routine `id` on `port` and checks the reply. The
// generic path under every stub; also for tests and tools.
int TPMigCall(const TPPortRef& port, int32_t id, const TPMigArguments& arguments, TPMigReplyOutputs* outputs);

// --- Daemon routines (".spi" = S, ".synchronous" = Y) ---
int RpcSetLocationAuthorization(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                                int32_t authorization);                                              // S
int RpcGetAppsUsingLocation(const TPPortRef& port, std::vector<uint8_t>* plist);                     // Y
int RpcGetTechnologiesInUse(const TPPortRef& port, std::vector<uint8_t>* plist);                     // Y
int RpcSetPrivateMode(const TPPortRef& port, int32_t mode);                                          // S, one-way
int RpcGetPrivateMode(const TPPortRef& port, int32_t* mode);                                         // Y
int RpcPingDaemon(const TPPortRef& port);                                                            // S
int RpcIsLocationServicesCapable(const TPPortRef& port, int32_t* capable);                           // Y
int RpcSetLocationServicesEnabled(const TPPortRef& port, bool enabled);                              // Y
int RpcGetLocationServicesEnabled(const TPPortRef& port, int32_t* enabled);                          // Y
int RpcSetGestureServiceEnabled(const TPPortRef& port, bool enabled);                                // Y
int RpcGetGestureServiceEnabled(const TPPortRef& port, int32_t* enabled);                            // Y
int RpcGetAuthorizationStatus(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                              int32_t* status);                                                      // Y
int RpcGetAuthorizationStatusForService(const TPPortRef& port, const char* bundleIdentifier,
                                        const char* bundlePath, uint64_t serviceMask, int32_t* status);  // Y
int RpcPerformMigration(const TPPortRef& port);                                                      // Y
int RpcShutdownDaemon(const TPPortRef& port);                                                        // S, one-way
int RpcDisplayStatistics(const TPPortRef& port);                                                     // S, one-way
int RpcDumpLogs(const TPPortRef& port, const char* message);                                         // S, one-way
int RpcCopyLastLog(const TPPortRef& port);                                                           // S, one-way
int RpcCopyMonitoredRegions(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                            std::vector<uint8_t>* plist);                                            // Y
int RpcGetLocation(const TPPortRef& port, const char* bundleIdentifier, const char* bundlePath,
                   bool dynamicAccuracyReduction, int32_t reserved, TPMigLocationRecord* location);  // Y
int RpcSetLocationDefault(const TPPortRef& port, const std::vector<uint8_t>& value, const char* key);  // Y
int RpcGetLocationDefault(const TPPortRef& port, const char* key, std::vector<uint8_t>* plist);       // Y
int RpcSetAutopauseState(const TPPortRef& port, const std::vector<uint8_t>& plist);                  // Y
int RpcGetStatusBarIconState(const TPPortRef& port, int32_t* state);                                 // Y
int RpcSetStatusBarIconEnabled(const TPPortRef& port, int32_t entityClass, bool enabled);            // Y
int RpcGetStatusBarIconEnabled(const TPPortRef& port, int32_t entityClass, int32_t* enabled);        // Y
int RpcSetMapMatchingRouteHint(const TPPortRef& port, const std::vector<uint8_t>& segments);         // Y
int RpcTimeZoneAtLocation(const TPPortRef& port, const TPMigLocationRecord& location,
                          std::string* timeZoneName);                                                // S
int RpcStartStopAdvertisingBeacon(const TPPortRef& port, const std::vector<uint8_t>& regionArchive,
                                  int32_t power, int32_t* result);                                   // Y

// --- Agent routines ("com.orvane.Terrapos.agent") ---
int proxy_LaunchTPAgent(const TPPortRef& port, const char* clientUUID, int32_t agentMessage,
                        const char* applicationPath);  // one-way
int proxy_Register(const TPPortRef& port, const char* clientUUID);
int proxy_WaitForRegistration(const TPPortRef& port);
