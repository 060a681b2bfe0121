// The text of gpsd's JSON protocol, as terraposd's gpsd-protocol listener
// speaks it: reports built from Terrapos fixes (VERSION, DEVICES, WATCH,
// TPV, SKY, POLL, ERROR), and the commands clients send ("?WATCH={...};",
// "?POLL;", "?DEVICES;", "?VERSION;"). Pure functions: no sockets here.
//
// Thread rule: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Protocol/TPClientTypes.h"

// The device name the listener reports its fixes under.
inline constexpr const char* kTPGpsdDeviceName = "terrapos";

// The gpsd fix mode of a record: 1 no fix, 2 a horizontal fix, 3 with altitude.
int TPGpsdModeOf(const TPClientLocation& fix);
// ISO 8601 UTC with milliseconds ("2026-12-25T11:20:00.123Z") of an absolute time.
std::string TPGpsdTimeText(double absoluteTime);

// One report line each, newline-terminated.
std::string TPGpsdVersionReport();
std::string TPGpsdDevicesReport(double activatedAbsoluteTime);
std::string TPGpsdWatchReport(bool enable, bool json);
// A TPV report of `fix`; with no fix, a TPV of mode 1 stamped `now`.
std::string TPGpsdTpvReport(const TPClientLocation* fix, double now);
std::string TPGpsdSkyReport(const TPClientLocation* fix, double now);
std::string TPGpsdPollReport(const TPClientLocation* fix, double now);
std::string TPGpsdErrorReport(const std::string& message);

// One command, without its terminator.
struct TPGpsdCommand {
    enum class Kind { Watch, Poll, Devices, Version, Unknown, Malformed } kind = Kind::Unknown;
    std::optional<bool> enable;  // ?WATCH: "enable"
    std::optional<bool> json;    // ?WATCH: "json"
};
TPGpsdCommand TPGpsdParseCommand(const std::string& text);
