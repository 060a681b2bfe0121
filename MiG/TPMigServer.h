// The service side of the RPC routines: decodes each request by id, calls the
// body registered for the routine and sends the encoded reply, so that a
// service only writes routine bodies.
//
// A malformed request is answered with kTPMigBadArguments, an id without a
// body with kTPMigBadId (one-way requests are dropped instead); each refusal
// logs one line. A body returns the RetCode; with 0 its outputs are sent.
//
// Thread rule: register bodies (and inline routines) before the server starts
// receiving; after that handle() may be called from the port server's queue,
// and from its reader thread for the routines marked inline.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "MiG/TPMigCodec.h"
#include "System/Port/TPPortServer.h"

// One decoded request as a routine body sees it.
struct TPMigRequest {
    const TPMigRoutine* routine = nullptr;
    TPMigArguments arguments;
    TPPortPeer peer;  // the caller's credentials

    int32_t int32At(size_t i) const { return static_cast<int32_t>(arguments.values.at(i).integer); }
    int64_t int64At(size_t i) const { return arguments.values.at(i).integer; }
    const std::string& stringAt(size_t i) const { return arguments.values.at(i).string; }
};

class TPMigServer {
public:
    using Body = std::function<int32_t(const TPMigRequest& request, TPMigReplyOutputs& outputs)>;

    // Registers the body of routine `id` (which must be in the table).
    void setRoutine(int32_t id, Body body);

    // Lets routine `id` skip the queue hop: its body runs on the port server's
    // reader thread when its caller has nothing queued (TPPortServer.h). For
    // bodies that are quick and safe on any thread only.
    void setRunsInline(int32_t id) { inline_.insert(id); }
    bool runsInline(int32_t id) const { return inline_.count(id) != 0; }

    // Decodes, dispatches and answers one request.
    void handle(TPPortReceived& received);

    // Listens as `name` and serves requests with `server` on `queue`.
    static std::unique_ptr<TPPortServer> listen(std::string_view name, bool privileged,
                                                std::shared_ptr<TPDispatchQueue> queue,
                                                std::shared_ptr<TPMigServer> server);

private:
    std::map<int32_t, Body> bodies_;  // filled before serving, then read only
    std::set<int32_t> inline_;        // likewise
};
