// Fixed-layout records, enumerations and event codes shared by the C client,
// the system functions and the daemon. The location and heading records cross
// the process boundary as raw bytes: their layouts are part of the protocol,
// little-endian, and checked at compile time below.
//
// Plain C (C99 and later): the public C header includes it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Relative, so that the installed copy finds its neighbour with nothing but
// the include directory on the command line.
#include "../System/Base/TPExport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __TPClient* TPClientRef;

typedef struct {
    double latitude;   // degrees, WGS-84
    double longitude;  // degrees, WGS-84
} TPLocationCoordinate2D;

#pragma pack(push, 1)
// One location fix (140 bytes, packed).
typedef struct {
    int32_t suitability;                   // 0   daemon's suitability code
    TPLocationCoordinate2D coordinate;     // 4   degrees
    double horizontalAccuracy;             // 20  metres; negative: invalid fix
    double altitude;                       // 28  metres
    double verticalAccuracy;               // 36  metres; negative: no altitude
    double speed;                          // 44  m/s; negative: unknown
    double speedAccuracy;                  // 52  m/s; negative: unknown
    double course;                         // 60  degrees from true north
    double courseAccuracy;                 // 68  degrees; negative: unknown
    double timestamp;                      // 76  absolute time
    int32_t confidence;                    // 84
    double lifespan;                       // 88  seconds; -1: not given
    int32_t type;                          // 96  source type
    TPLocationCoordinate2D rawCoordinate;  // 100 before map matching
    double rawCourse;                      // 116 before map matching
    int32_t floor;                         // 124 2147483647: unknown
    uint32_t integrity;                    // 128 0, 25, 50, 75
    int32_t referenceFrame;                // 132
    int32_t rawReferenceFrame;             // 136
} TPClientLocation;
#pragma pack(pop)

// One compass reading (88 bytes, natural alignment).
typedef struct {
    double x;                // 0
    double y;                // 8
    double z;                // 16
    double magneticHeading;  // 24 degrees from magnetic north
    double trueHeading;      // 32 degrees from true north; negative: unknown
    double accuracy;         // 40 negative: needs calibration
    double timestamp;        // 48 absolute time
    double temperature;      // 56
    double magnitude;        // 64
    double inclination;      // 72
    int32_t calibration;     // 80
    // 4 bytes of padding at 84
} TPClientHeading;

enum { kTPClientRegionTypeBeacon = 0, kTPClientRegionTypeCircular = 1 };
enum { kTPClientRegionStringSize = 512 };

typedef struct {
    char proximityUUID[kTPClientRegionStringSize];
    uint16_t major;
    uint16_t minor;
    int32_t definitionMask;  // bit 0 UUID, bit 1 major, bit 2 minor given
    bool notifyEntryStateOnDisplay;
} TPClientBeaconAttributes;

typedef struct {
    TPLocationCoordinate2D center;
    double radius;           // metres
    double desiredAccuracy;  // metres
    int32_t referenceFrame;
} TPClientCircularAttributes;

// One monitored or ranged region; in memory only.
typedef struct {
    char identifier[kTPClientRegionStringSize];
    char onBehalfOfIdentifier[kTPClientRegionStringSize];
    int32_t type;
    bool notifyOnEntry;
    bool notifyOnExit;
    bool conservativeEntry;
    // An unnamed member is C11 and C++; __extension__ keeps C99 builds quiet.
    __extension__ union {
        TPClientBeaconAttributes beaconAttributes;
        TPClientCircularAttributes circularAttributes;
    };
} TPClientRegion;

typedef struct {
    int32_t error;        // the daemon's error code
    uint8_t reserved[8];  // always zero
} TPClientError;

typedef struct { uint8_t bytes[16]; } TPClientVehicleSpeed;
typedef struct { uint8_t bytes[16]; } TPClientVehicleHeading;

typedef struct { double bestAccuracy; } TPClientCapabilities;

// Filled by nobody; the deprecated getter that takes it returns false.
typedef struct { double reserved; } TPClientLocationUnavailable;

typedef struct {
    intptr_t version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    const char* (*copyDescription)(const void* info);
} TPClientContext;

typedef int32_t TPClientEvent;
enum {
    kTPClientEventLocation = 0,
    kTPClientEventRegistration = 1,
    kTPClientEventLocationUnavailable = 3,
    kTPClientEventHeading = 12,
    kTPClientEventHeadingCalibration = 13,
    kTPClientEventHistoricLocation = 14,
    kTPClientEventRegion = 20,
    kTPClientEventRegionState = 21,
    kTPClientEventRegionError = 22,
    kTPClientEventRanging = 23,
    kTPClientEventRangingError = 24,
    kTPClientEventError = 25,
    kTPClientEventAuthorizationStatus = 27,
    kTPClientEventRegionResponseDelayed = 28,
    kTPClientEventRegionSetupCompleted = 29,
    kTPClientEventAutopauseStatus = 30,
    kTPClientEventBatch = 31,
    kTPClientEventInterrupted = 32,
    kTPClientEventVehicleSpeed = 33,
    kTPClientEventVehicleHeading = 34,
    kTPClientEventPeerRanging = 37,
    kTPClientEventPeerRangingError = 38,
};

typedef void (*TPClientCallback)(TPClientRef client, TPClientEvent event, void* info);

typedef int32_t TPClientAuthorizationStatus;
enum {
    kTPClientAuthorizationStatusNotDetermined = 0,
    kTPClientAuthorizationStatusRestricted = 1,
    kTPClientAuthorizationStatusDenied = 2,
    kTPClientAuthorizationStatusAuthorized = 3,
};

typedef int32_t TPClientRegistrationResult;
enum {
    kTPClientRegistrationResultAllowedAlways = 0,
    kTPClientRegistrationResultFailedUserDenied = 2,
    kTPClientRegistrationResultFailedBlacklisted = 3,
    kTPClientRegistrationResultFailedUnavailable = 4,
    kTPClientRegistrationResultRequiresAgent = 6,
    kTPClientRegistrationResultMissing = 7,
};

typedef int32_t TPClientServiceTypeMask;

// "No filter" for distance and heading updates (-1.0), and the largest
// radius a monitored region may have (2128000.0 metres).
TP_EXPORT extern const double kTPClientDistanceFilterNone;
TP_EXPORT extern const double kTPClientHeadingFilterNone;
TP_EXPORT extern const double kTPClientMaximumRegionMonitoringDistance;

// The key of event payloads that names the message which produced the event
// ("kTPClientEventKey").
TP_EXPORT extern const char* const kTPClientEventKey;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(TPClientLocation) == 140, "location record is 140 bytes");
static_assert(offsetof(TPClientLocation, coordinate) == 4);
static_assert(offsetof(TPClientLocation, horizontalAccuracy) == 20);
static_assert(offsetof(TPClientLocation, altitude) == 28);
static_assert(offsetof(TPClientLocation, verticalAccuracy) == 36);
static_assert(offsetof(TPClientLocation, speed) == 44);
static_assert(offsetof(TPClientLocation, speedAccuracy) == 52);
static_assert(offsetof(TPClientLocation, course) == 60);
static_assert(offsetof(TPClientLocation, courseAccuracy) == 68);
static_assert(offsetof(TPClientLocation, timestamp) == 76);
static_assert(offsetof(TPClientLocation, confidence) == 84);
static_assert(offsetof(TPClientLocation, lifespan) == 88);
static_assert(offsetof(TPClientLocation, type) == 96);
static_assert(offsetof(TPClientLocation, rawCoordinate) == 100);
static_assert(offsetof(TPClientLocation, rawCourse) == 116);
static_assert(offsetof(TPClientLocation, floor) == 124);
static_assert(offsetof(TPClientLocation, integrity) == 128);
static_assert(offsetof(TPClientLocation, referenceFrame) == 132);
static_assert(offsetof(TPClientLocation, rawReferenceFrame) == 136);
static_assert(sizeof(TPClientHeading) == 88, "heading record is 88 bytes");
static_assert(offsetof(TPClientHeading, magneticHeading) == 24);
static_assert(offsetof(TPClientHeading, timestamp) == 48);
static_assert(offsetof(TPClientHeading, calibration) == 80);
static_assert(sizeof(TPClientError) == 12 && alignof(TPClientError) == 4);
static_assert(sizeof(TPClientVehicleSpeed) == 16 && sizeof(TPClientVehicleHeading) == 16);
#endif
