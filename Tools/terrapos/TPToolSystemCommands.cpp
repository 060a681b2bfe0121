// status, authorize, timezone and ping: the system functions' blocking RPCs.
#include <string>

#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPSystemFunctionsObjects.h"
#include "MiG/TPMigRoutines.h"
#include "MiG/TPMigServicePort.h"
#include "MiG/TPMigStubs.h"
#include "MiG/TPSystemFunctions.h"
#include "Tools/terrapos/TPToolCommands.h"
#include "Tools/terrapos/TPToolOutput.h"
#include "Tools/terrapos/TPToolSession.h"

namespace tp_tool {

// Runs blocking requests to terraposd and reports each success as a dictionary with matching text.
// A failure has to be told apart as an absent daemon or a failed request: status and ping leave
// that to rpcFailure after the call, authorize checks the socket beforehand, and timezone checks
// it once no zone came back. Results are written only after a command's requests have all
// succeeded, so a failure midway through status prints no partial report.
int runStatus(const TPToolInvocation&, const TPToolOutput& out) {
    bool enabled = false;
    if (!TPInternalGetLocationServicesEnabled(&enabled))
        return rpcFailure(kSynchronousService, "status: location services enabled");
    TPDictionaryRef apps = TPCopyAppsUsingLocation();
    // Null means the request failed, while an empty dictionary is a valid answer that prints as
    // "none"; the technologies below follow the same rule.
    if (!apps) return rpcFailure(kSynchronousService, "status: applications using location");
    TPArrayRef technologies = TPCopyTechnologiesInUse();
    if (!technologies) return rpcFailure(kSynchronousService, "status: technologies in use");

    auto d = TPDictionary::create();
    d->set("locationServicesEnabled", TPBoolean::create(enabled));
    d->set("appsUsingLocation", apps);
    d->set("technologiesInUse", technologies);
    std::string text = std::string("Location services: ") + (enabled ? "enabled" : "disabled") + "\n";
    text += "Applications using location:";
    if (apps->empty()) text += " none";
    text += "\n";
    // Only the names go into the text, one per line; the values reach the user through the
    // dictionary.
    for (const auto& [name, value] : apps->entries()) text += "  " + name + "\n";
    text += "Technologies in use:";
    if (technologies->empty()) text += " none";
    for (const auto& item : technologies->items()) {
        auto s = TPCast<TPString>(item);
        // An entry that is not a string shows its description, and a null entry shows "?", so no
        // entry is silently dropped.
        text += " " + (s ? s->str() : (item ? item->description() : std::string("?")));
    }
    text += "\n";
    out.result(d, text);
    return kTPToolExitSuccess;
}

int runAuthorize(const TPToolInvocation& inv, const TPToolOutput& out) {
    // The conversion serves purely as a length check. It comes before any contact with the daemon,
    // so an overlong identifier is a usage error whether or not terraposd is running.
    if (!TPSystemFunctionCString(TPStr(inv.bundle)))
        return TPToolOutput::fail("authorize: the bundle identifier is too long", kTPToolExitUsage);
    const std::string step = "authorize " + inv.bundle;
    std::string why;
    if (!serviceSocketPresent(kSpiService, &why))
        return TPToolOutput::fail(step + ": " + unreachable(kSpiService, why), kTPToolExitNoDaemon);
    // The routine itself, so that the daemon's answer (not permitted, not
    // saved) reaches the user.
    int code = RpcSetLocationAuthorization(TPGetSpiServicePort(), inv.bundle.c_str(), "", inv.authorize ? 1 : 0);
    // Any nonzero code ends the command here, so the result below is printed only for a change the
    // daemon accepted.
    if (code != 0) return daemonRefusal(kSpiService, step, code, "changing authorizations");
    auto d = TPDictionary::create();
    d->set("bundleIdentifier", TPStr(inv.bundle));
    d->set("authorized", TPBoolean::create(inv.authorize));
    out.result(d, inv.bundle + (inv.authorize ? ": authorized\n" : ": not authorized\n"));
    return kTPToolExitSuccess;
}

int runTimeZone(const TPToolInvocation& inv, const TPToolOutput& out) {
    TPLocationRef location = TPLocation::initWithLatitude(inv.latitude, inv.longitude);
    TPTimeZoneRef zone = location ? TPTimeZoneAtLocation(location) : nullptr;
    // A null zone carries no reason, so the socket is examined afterwards: if it is absent the
    // status says there is no daemon, otherwise the message names the coordinates that gave no
    // zone.
    if (!zone) {
        std::string why;
        if (!serviceSocketPresent(kSpiService, &why))
            return TPToolOutput::fail("timezone: " + unreachable(kSpiService, why), kTPToolExitNoDaemon);
        return TPToolOutput::fail("timezone: terraposd gave no time zone known here for " +
                                  TPToolDegrees(inv.latitude) + ", " + TPToolDegrees(inv.longitude));
    }
    auto d = TPDictionary::create();
    d->set("latitude", TPNumber::createDouble(inv.latitude));
    d->set("longitude", TPNumber::createDouble(inv.longitude));
    d->set("timeZone", TPStr(zone->name()));
    out.result(d, zone->name() + "\n");
    return kTPToolExitSuccess;
}

int runPing(const TPToolInvocation&, const TPToolOutput& out) {
    if (!TPPingDaemon()) return rpcFailure(kSpiService, "ping");
    auto d = TPDictionary::create();
    d->set("ping", TPStr("ok"));
    out.result(d, "terraposd answers\n");
    return kTPToolExitSuccess;
}

}  // namespace tp_tool
