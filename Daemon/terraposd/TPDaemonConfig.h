// terraposd's location configuration: which source gives the device's
// position, and who may read it. It comes from a property-list file
// (--config FILE) and from command-line options, which override the file.
//
// Configuration file: a property list (XML or binary) whose root is a
// dictionary, or the same keys as a key = value file (named *.conf, or any
// file that does not start like a property list):
//
//   # comment
//   DefaultAuthorization = yes
//   [Source]
//   Type = fixed
//   Latitude = 48.8584
//   [Authorization]
//   com.example.maps = yes
//
// Unknown keys are refused so that a typo is not silently ignored. Every
// error is one line: the file, the line (key = value form) and key, what is
// wrong and what is allowed.
//
//   Source                dictionary; without it the daemon has no source
//                         (only simulation and control pushes give fixes)
//     Type                "fixed", "gpx", "nmea", "gpsd" or "none"
//     fixed:  Latitude, Longitude (degrees, required), HorizontalAccuracy
//             (metres > 0, default 100), Altitude (metres, default 0),
//             VerticalAccuracy (metres, default -1: none), Interval (seconds
//             between repeated fixes, default 60)
//     gpx, nmea: Path (string; relative to the file's directory), Speed
//             (speed factor > 0, default 1), Loop (boolean, default false)
//     gpsd:   Host (default "127.0.0.1"), Port (string or integer, default
//             2947)
//   Authorization         dictionary: bundle identifier or bundle path →
//                         boolean (true authorized, false denied) or an
//                         authorization status integer 0 ... 3 (key = value
//                         form: also yes/no, authorized, denied, restricted,
//                         not-determined)
//   DefaultAuthorization  boolean or status integer for every other client;
//                         default authorized (3)
//   GpsdListen            string "ADDR:PORT" ("[v6addr]:PORT"): serve gpsd's
//                         JSON protocol there (TPGpsdListener.h); off without it
//   GeoClue               boolean: offer the GeoClue2 D-Bus service on the
//                         system bus (TPGeoClueService.h); default false
//   DataDirectory         string: where the gazetteer and the sample
//                         scenarios are (relative to the file's directory);
//                         default: the installed data directory
//   AdministratorsGroup   group name whose members may change system-wide
//                         switches and defaults and drive the simulation,
//                         as root and the daemon's own user may
//                         (TPDaemonAccess.h); none by default
//
// Command line (one source at most; it replaces the file's Source):
//   --config FILE           read FILE as above
//   --fixed LAT,LON[,ACC]   a fixed position (accuracy in metres, default 100)
//   --gpx FILE / --nmea FILE  replay a track; --speed X and --loop apply to it
//   --gpsd HOST[:PORT]      a running gpsd ("[v6addr]:PORT" for IPv6)
//   --gpsd-listen ADDR:PORT serve gpsd's protocol (replaces GpsdListen)
//   --geoclue               offer the GeoClue2 D-Bus service
//
// Thread rule: plain data and pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Daemon/Sources/TPGpsdSource.h"
#include "Daemon/Sources/TPReplaySource.h"
#include "System/Value/TPValue.h"

enum class TPDaemonSourceKind { None, Fixed, GPX, NMEA, Gpsd };

struct TPDaemonConfig {
    TPDaemonSourceKind source = TPDaemonSourceKind::None;
    TPFixedLocationOptions fixed;
    std::string trackPath;  // GPX or NMEA, absolute
    TPReplayOptions replay;
    TPGpsdOptions gpsd;
    // Bundle identifier or path → TPClientAuthorizationStatus.
    std::map<std::string, int> authorizations;
    int defaultAuthorization = 3;  // kTPClientAuthorizationStatusAuthorized
    std::string gpsdListen;  // "ADDR:PORT" of the gpsd-protocol listener; empty: none
    bool geoclue = false;    // the GeoClue2 D-Bus front
    std::string dataDirectory;  // absolute; empty: the installed one
    std::string administratorsGroup;  // empty: root and the daemon's user only
};

// "none", "fixed", "gpx", "nmea", "gpsd".
const char* TPDaemonSourceKindName(TPDaemonSourceKind kind);

// Reads a configuration file into `config` (over its current values). False
// with `errorOut`, one line: "FILE[:LINE]: KEY: what is wrong (allowed: ...)",
// or "FILE: cannot be read: <reason>".
bool TPDaemonConfigLoadFile(const std::string& path, TPDaemonConfig& config, std::string* errorOut);
// The same from a parsed root object; `baseDirectory` resolves relative paths.
bool TPDaemonConfigApply(const TPObjectRef& root, const std::string& baseDirectory, TPDaemonConfig& config,
                         std::string* errorOut);

// Collects the location options of a command line. parseArgument() looks at
// args[i]: 0 when it is not one of these options, 1 (advancing `i` past a
// value it took) when it is, -1 with `errorOut` when it is malformed. finish()
// then loads the file and applies the options over it.
class TPDaemonConfigArguments {
public:
    int parseArgument(const std::vector<std::string>& args, size_t& i, std::string* errorOut);
    // `fileProblem` (optional) tells a fault of the configuration file from
    // a malformed option.
    bool finish(TPDaemonConfig& config, std::string* errorOut, bool* fileProblem = nullptr) const;

private:
    std::string configFile_;
    bool haveSource_ = false;
    TPDaemonConfig sourceOnly_;  // the source given on the command line
    bool haveSpeed_ = false, loop_ = false;
    std::string gpsdListen_;
    bool geoclue_ = false;
    double speed_ = 1.0;
};

// The option lines for the daemon's --help.
const char* TPDaemonConfigUsage();
