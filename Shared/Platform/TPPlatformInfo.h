// What this platform can do and what it is: the capability mask that decides
// which location services the library offers, a few fixed answers, and the
// identification strings of the log header. One process-wide instance; each
// answer is computed once, on first use, under its own one-time initializer.
//
// Thread rule: every query may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Capability bits callers test.
enum : uint32_t {
    kTPPlatformProviderHeading = 0x20,
    kTPPlatformProviderCircularRegionMonitoring = 0x100,
    kTPPlatformProviderSignificantLocationChange = 0x200,
    kTPPlatformProviderBeaconRegionMonitoring = 0x100000,
    kTPPlatformProviderBeaconRanging = 0x400000,
    kTPPlatformProviderPeerRanging = 0x2000000,
};

class TPPlatformInfo {
public:
    // Where the identification strings come from. The defaults read this
    // machine; tests point them at files of their own.
    struct Sources {
        std::string osReleasePath = "/etc/os-release";
        std::string dmiDirectory = "/sys/class/dmi/id";
        std::string deviceTreeModelPath = "/proc/device-tree/model";
        // The framework bundle: a directory holding Info.plist. Empty: the
        // setting TERRAPOS_FRAMEWORK_BUNDLE, else "Terrapos.framework" beside
        // the image that contains this library.
        std::string frameworkBundlePath;
    };

    static TPPlatformInfo& instance();
    explicit TPPlatformInfo(Sources sources);
    virtual ~TPPlatformInfo();
    TPPlatformInfo(const TPPlatformInfo&) = delete;
    TPPlatformInfo& operator=(const TPPlatformInfo&) = delete;

    uint32_t getProviders() const { return 0x2002106; }
    bool hasKnownHardware() const { return true; }
    bool supportsBatchedLocationUpdates() const { return false; }
    bool supportsMapCorrection() const { return false; }
    bool isLocationServicesEnabled() const { return true; }
    // The satellite receiver's expected update interval, in seconds.
    double getExpectedGpsUpdateInterval() const { return 1.0; }

    // Product name and version with no separator, "/", build; placeholders
    // "<name>", "<version>", "<build>" for missing parts, "<null>" when there
    // is no version information at all.
    std::string getOSVersion() const;
    // At most 128 bytes each; empty when the source fails.
    std::string getHardwareModel() const;
    std::string getHardwareMachine() const;
    // The framework bundle's "TPBundleVersion"; empty when it cannot be read.
    std::string getFrameworkVersion() const;
    // Empty unless the hardware's serial number is readable (usually root only).
    std::string getSerialNumber() const;

private:
    struct Cached {
        mutable std::once_flag once;
        mutable std::string value;
    };
    const std::string& cached(const Cached& slot, std::string (TPPlatformInfo::*compute)() const) const;
    std::string computeOSVersion() const;
    std::string computeHardwareModel() const;
    std::string computeHardwareMachine() const;
    std::string computeFrameworkVersion() const;
    std::string computeSerialNumber() const;

    const Sources sources_;  // constant after construction
    Cached osVersion_, hardwareModel_, hardwareMachine_, frameworkVersion_, serialNumber_;
};
