// locate and monitor: the C client's location updates and region
// monitoring, followed on the main run loop.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Framework/Terrapos/TPRegion.h"
#include "System/Time/TPClock.h"
#include "Tools/terrapos/TPToolCommands.h"
#include "Tools/terrapos/TPToolOutput.h"
#include "Tools/terrapos/TPToolSession.h"

namespace tp_tool {

namespace {
// How long one fix may take by default.
constexpr double kDefaultLocateTimeout = 30.0;
// A one-shot locate that got only fixes older than --max-age waits this much
// longer for a fresh one: a live source delivers its next fix within about
// a second.
constexpr double kStaleGrace = 2.0;
}  // namespace

// Events reach this function through shared lists: the client callback appends fixes to `events`
// while the run loop turns, and `finished` drains them between turns. The reason for ending is
// worked out after the wait, in a fixed order: refusal, output trouble, enough fixes, lost daemon,
// interruption, then timeout.
int runLocate(const TPToolInvocation& inv, const TPToolOutput& out) {
    // A follow without --timeout gets 1e9 s, about 31 years, which stands for no limit but keeps
    // the deadline arithmetic finite.
    double timeout = inv.timeout.value_or(inv.follow ? 1e9 : kDefaultLocateTimeout);
    ClientSession session;
    // Registration may use up to kRegistrationWait but no more than the whole timeout. The wait
    // for fixes further down starts its own full `timeout` after this returns.
    if (int rc = session.open("locate", std::min(timeout, kRegistrationWait), timeout)) return rc;
    ClientEvents& events = session.events();
    if (!TPClientStartLocationUpdates(session.client(), -1, kTPClientDistanceFilterNone))
        return TPToolOutput::fail("locate: cannot send the location request to terraposd");
    size_t seen = 0;
    long printed = 0;
    long wanted = inv.follow ? inv.count.value_or(0) : 1;  // 0: no limit
    double newestStaleAge = -1.0;                         // of the last fix refused by --max-age
    bool notedStale = false;
    TPAbsoluteTime staleDeadline = 0.0;  // one fix: when to stop waiting for a fresh one
    // Called on each run loop pass. `seen` lives outside the lambda, so a fix handled in one pass
    // is not printed again in the next.
    auto finished = [&] {
        for (; seen < events.fixes.size(); ++seen) {
            const TPClientLocation& fix = events.fixes[seen];
            const double now = TPAbsoluteTimeGetCurrent();
            const double age = TPToolFixAge(fix, now);
            // With --max-age 10 a fix aged 12.5 s is skipped, one aged exactly 10 s is printed.
            // Fixes with a future or non-finite timestamp have age 0 and pass.
            if (inv.maxAge && age > *inv.maxAge) {
                newestStaleAge = age;
                // Set by the first stale fix and then left alone, so a stream of stale fixes
                // cannot keep pushing it back: one seen at 100.0 ends the wait once the clock
                // passes 102.0.
                if (!inv.follow && staleDeadline == 0.0) staleDeadline = now + kStaleGrace;
                if (inv.follow && !notedStale) {
                    char text[160];
                    snprintf(text, sizeof text, "skipping fixes older than --max-age %g s (this one is %.1f s old)",
                             *inv.maxAge, age);
                    TPToolOutput::note(text);
                    notedStale = true;
                }
                continue;
            }
            // A fresh fix arms the note again, so a follow prints it once per run of stale fixes
            // rather than once per fix.
            notedStale = false;
            newestStaleAge = -1.0;
            if (!out.location(fix, now)) return true;
            ++printed;
            if (wanted > 0 && printed >= wanted) return true;
        }
        // Tested outside the loop because the grace time has to run out even when no further fix
        // arrives. The wait then ends as Done with nothing printed, and the stale message below
        // explains why.
        if (staleDeadline != 0.0 && TPAbsoluteTimeGetCurrent() > staleDeadline) return true;
        // Fixes already queued are printed before a fatal event ends the wait.
        return !events.fatal.empty();
    };
    WaitEnd end = runMainUntil(finished, timeout, &session.watch());
    TPClientStopLocationUpdates(session.client());
    if (!events.fatal.empty()) return TPToolOutput::fail("locate: " + events.fatal, events.fatalStatus);
    if (TPToolOutput::writeFailed()) return kTPToolExitFailure;
    if (TPToolOutput::readerGone()) return kTPToolExitSuccess;
    // Tested before the daemon's state, so a locate that has its fix succeeds even if the daemon
    // went away right after.
    if (wanted > 0 && printed >= wanted) return kTPToolExitSuccess;
    if (int rc = session.lostDaemonStatus("locate", end); rc >= 0) return rc;
    // An interrupted follow is a normal ending; a one-shot that was still waiting reports the
    // interruption.
    if (end == WaitEnd::Interrupted) return inv.follow || printed > 0 ? kTPToolExitSuccess : kTPToolExitInterrupted;
    char text[200];
    // Reached after the grace time or the full timeout. A fresh fix resets newestStaleAge to -1,
    // so this branch means that stale fixes were all that came.
    if (newestStaleAge >= 0.0 && printed == 0) {
        snprintf(text, sizeof text,
                 "locate: the newest fix is %.1f s old, older than --max-age %g s (is the location source still "
                 "delivering?)",
                 newestStaleAge, *inv.maxAge);
        return TPToolOutput::fail(text);
    }
    if (inv.follow && printed > 0 && wanted == 0) return kTPToolExitSuccess;
    snprintf(text, sizeof text, "locate: no location from terraposd within %g s", timeout);
    return TPToolOutput::fail(text + std::string(printed ? "" : " (does the daemon have a location source?)"));
}

int runMonitor(const TPToolInvocation& inv, const TPToolOutput& out) {
    // The library validates centre, radius and identifier here, so a bad region is refused before
    // the daemon is contacted.
    TPRegionRef region = TPRegion::initCircularRegionWithCenter({inv.latitude, inv.longitude}, inv.radius,
                                                                TPStr(inv.identifier));
    if (!region) return TPToolOutput::fail("monitor: the library refuses this region", kTPToolExitRefused);
    TPClientRegion record = region->clientRegion();
    // `finished` reports both directions, so both have to be requested in the record sent to the
    // daemon.
    record.notifyOnEntry = true;
    record.notifyOnExit = true;
    double timeout = inv.timeout.value_or(1e9);
    ClientSession session;
    if (int rc = session.open("monitor", std::min(timeout, kRegistrationWait), timeout)) return rc;
    if (!TPClientStartMonitoringRegion(session.client(), &record))
        return TPToolOutput::fail("monitor: terraposd does not offer region monitoring (request refused)",
                                  kTPToolExitRefused);
    {
        char text[256];
        snprintf(text, sizeof text, "Monitoring \"%s\": %s, %s radius %.0f m\n", inv.identifier.c_str(),
                 TPToolDegrees(inv.latitude).c_str(), TPToolDegrees(inv.longitude).c_str(), inv.radius);
        // The result can be ignored: a failed write sets a flag that the wait below notices on its
        // first passes.
        out.text(text);
    }
    ClientEvents& events = session.events();
    size_t eventsSeen = 0, statesSeen = 0;
    long transitions = 0;
    auto finished = [&] {
        // States are drained before transitions, so within one pass they print first, whichever
        // arrived first. They do not count towards --count.
        for (; statesSeen < events.regionStates.size(); ++statesSeen) {
            const auto& s = events.regionStates[statesSeen];
            if (s.identifier != inv.identifier) continue;
            const char* name = s.state == 1 ? "inside" : s.state == 2 ? "outside" : "unknown";
            auto d = TPDictionary::create();
            d->set("event", TPStr("state"));
            d->set("identifier", TPStr(s.identifier));
            d->set("state", TPStr(name));
            if (!out.result(d, "State of \"" + s.identifier + "\": " + name + "\n")) return true;
        }
        for (; eventsSeen < events.regionEvents.size(); ++eventsSeen) {
            const auto& e = events.regionEvents[eventsSeen];
            // Events of other regions, and kinds other than 0 (enter) and 1 (exit), are passed
            // over without counting.
            if (e.identifier != inv.identifier || (e.event != 0 && e.event != 1)) continue;
            const char* kind = e.event == 0 ? "enter" : "exit";
            const double now = TPAbsoluteTimeGetCurrent();
            auto d = TPDictionary::create();
            d->set("event", TPStr(kind));
            d->set("identifier", TPStr(e.identifier));
            std::string text = std::string(e.event == 0 ? "Entered" : "Exited") + " \"" + e.identifier + "\"";
            if (e.hasLocation) {
                d->set("location", TPToolLocationObject(e.location, now));
                // The location text already ends in a newline, which is why the other branch adds
                // one.
                text += " at " + TPToolLocationText(e.location, now);
            } else {
                text += "\n";
            }
            if (!out.result(d, text)) return true;
            ++transitions;
            if (inv.count && transitions >= *inv.count) return true;
        }
        return !events.fatal.empty();
    };
    WaitEnd end = runMainUntil(finished, timeout, &session.watch());
    TPClientStopMonitoringRegion(session.client(), &record);
    if (!events.fatal.empty()) return TPToolOutput::fail("monitor: " + events.fatal, events.fatalStatus);
    if (TPToolOutput::writeFailed()) return kTPToolExitFailure;
    if (TPToolOutput::readerGone()) return kTPToolExitSuccess;
    if (inv.count && transitions >= *inv.count) return kTPToolExitSuccess;
    if (int rc = session.lostDaemonStatus("monitor", end); rc >= 0) return rc;
    // Past this line the deadline is the one ending left. With --count 5 and three transitions
    // that is a failure; without --count a single transition is enough for success.
    if (end == WaitEnd::Done || end == WaitEnd::Interrupted) return kTPToolExitSuccess;
    char text[160];
    if (inv.count) {
        snprintf(text, sizeof text, "monitor: timed out after %g s with %ld of %ld region events", timeout,
                 transitions, *inv.count);
        return TPToolOutput::fail(text);
    }
    if (transitions == 0) {
        snprintf(text, sizeof text, "monitor: timed out after %g s without a region event for \"%s\"", timeout,
                 inv.identifier.c_str());
        return TPToolOutput::fail(text);
    }
    return kTPToolExitSuccess;
}

}  // namespace tp_tool
