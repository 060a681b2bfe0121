/*
 * Routes each decoded request to the body registered under its id and turns the outcome into a
 * reply. handle() carries one result code through decoding and the body check, so refusals share a
 * single exit, and setRoutine() fills the map it reads. listen() connects this to a port server
 * through two callbacks that share ownership of the TPMigServer.
 */
#include "MiG/TPMigServer.h"

#include "Shared/Logging/TPLogSite.h"

void TPMigServer::setRoutine(int32_t id, Body body) {
    if (!TPMigFindRoutine(id)) return;
    bodies_[id] = std::move(body);
}

void TPMigServer::handle(TPPortReceived& received) {
    const TPPortHeader* header = received.message.header();
    if (!header) return;
    const int32_t id = header->id;
    TPMigRequest request;
    request.peer = received.peer;
    int rc = TPMigDecodeRequest(received.message, request.routine, request.arguments);
    // Regions are read (or refused) by now; close them.
    received.message.regions.clear();
    // A decode error keeps its own code, since the body is looked for only when rc is 0. The check
    // also means bodies_[id] below finds an existing entry and never inserts into the map.
    if (rc == 0 && !bodies_.count(id)) rc = kTPMigBadId;
    if (rc != 0) {
        TP_LOG_ERROR_NEW(kTPLogCategoryGeneric, "Refused RPC request %d from pid %d: %d", id,
                     static_cast<int>(received.peer.pid), rc);
        if (received.expectsReply()) received.reply(TPMigEncodeErrorReply(id, rc));
        return;
    }
    TPMigReplyOutputs outputs;
    int32_t retCode = bodies_[id](request, outputs);
    if (request.routine->reply == TPMigReply::OneWay || !received.expectsReply()) return;
    TPPortMessage reply;
    if (TPMigEncodeReply(*request.routine, id, retCode, outputs, reply) != 0)
        reply = TPMigEncodeErrorReply(id, kTPMigBadArguments);
    received.reply(std::move(reply));
}

std::unique_ptr<TPPortServer> TPMigServer::listen(std::string_view name, bool privileged,
                                                  std::shared_ptr<TPDispatchQueue> queue,
                                                  std::shared_ptr<TPMigServer> server) {
    if (!server) return nullptr;
    return TPPortServer::create(
        name, privileged, std::move(queue), [server](TPPortReceived& received) { server->handle(received); },
        [server](const TPPortMessage& request) { return server->runsInline(request.header()->id); });
}
