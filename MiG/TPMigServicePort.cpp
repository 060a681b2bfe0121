/*
 * Hands out send rights for named services, keeping one in each caller-supplied slot and looking
 * the name up again when the slot is empty or its right is dead. Slots are read and replaced under
 * one mutex, after an optional waiter has run.
 */
#include "MiG/TPMigServicePort.h"

#include <atomic>

#include "MiG/TPMigRoutines.h"
#include "Shared/Foundation/TPMutex.h"

namespace {

std::atomic<void (*)()> gWaiter{nullptr};

BasicMutex& portMutex() {
    // Never deleted, so the mutex stays usable while static objects are destroyed at exit.
    static BasicMutex* mutex = new BasicMutex("TPServicePortMutex", false);
    return *mutex;
}

TPPortRef gSpiPort TP_GUARDED_BY(portMutex());
TPPortRef gSynchronousPort TP_GUARDED_BY(portMutex());

}  // namespace

void TPSetServicePortWaiter(void (*waiter)()) { gWaiter.store(waiter); }

TPPortRef TPGetServicePort(const char* serviceName, TPPortRef* cachedPort) {
    // The pointer is loaded once, so a concurrent TPSetServicePortWaiter cannot null it between
    // the test and the call.
    if (auto waiter = gWaiter.load()) waiter();
    if (!serviceName || !cachedPort) return nullptr;
    TPMutexLocker lock(portMutex());
    if (*cachedPort && !(*cachedPort)->isDeadName()) return *cachedPort;
    // Release a dead right (its descriptor closes with the last user) and
    // look the service up again.
    cachedPort->reset();
    *cachedPort = TPPort::lookUp(serviceName, true);
    return *cachedPort;
}

TPPortRef TPGetSpiServicePort() { return TPGetServicePort(kTPMigSpiServiceName, &gSpiPort); }
TPPortRef TPGetSynchronousServicePort() { return TPGetServicePort(kTPMigSynchronousServiceName, &gSynchronousPort); }

TPPortRef TPLookUpAgentPort() { return TPPort::lookUp(kTPMigAgentServiceName, false); }

void TPServicePortCacheClear() {
    TPMutexLocker lock(portMutex());
    gSpiPort.reset();
    gSynchronousPort.reset();
}
