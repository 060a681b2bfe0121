// The process-wide cache of the daemon's RPC send rights.
//
// One cached right per service (".spi", ".synchronous"), all guarded by one
// process-wide mutex created on first use. A cached right is reused until it
// is a dead name (the daemon went away); then it is released and the service
// is looked up again, at the next call. A failed look-up caches nothing, so
// the next call tries again; the stubs given a null right fail with the
// transport's invalid-destination result.
//
// Thread rule: any thread. The look-up runs under the mutex, so concurrent
// first calls perform one look-up.
#pragma once

#include "System/Port/TPPort.h"

// Returns the send right of the privileged service `serviceName`, cached in
// `*cachedPort` (which the port mutex guards), or null.
TPPortRef TPGetServicePort(const char* serviceName, TPPortRef* cachedPort);

// The rights of the daemon's ".spi" and ".synchronous" services.
TPPortRef TPGetSpiServicePort();
TPPortRef TPGetSynchronousServicePort();

// The per-user agent's right: a fresh look-up (its caller keeps it).
TPPortRef TPLookUpAgentPort();

// Releases the cached rights (tests, which start their own services).
void TPServicePortCacheClear();

// Called at the start of TPGetServicePort, before the mutex is taken, so that
// an agent registration in progress finishes before any RPC. The client layer
// installs its waiter here; until then nothing waits. Any thread.
void TPSetServicePortWaiter(void (*waiter)());
