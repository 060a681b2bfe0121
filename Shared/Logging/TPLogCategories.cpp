// The 35 log categories and their system-log handles.
#include <array>

#include "Shared/Logging/TPLogSite.h"
#include "System/Log/TPSystemLog.h"

namespace {
// One row of the table below: the two strings a TPSystemLog handle is built from. They are
// literals, so the pointers stay valid for the life of the process.
struct CategoryName {
    const char* subsystem;
    const char* category;
};

constexpr const char* kMotion = "com.orvane.terraposd.Motion";
constexpr const char* kPosition = "com.orvane.terraposd.Position";
constexpr const char* kCore = "com.orvane.terraposd.Core";
constexpr const char* kUtility = "com.orvane.terraposd.Utility";
constexpr const char* kLegacy = "com.orvane.terraposd.Legacy";

// A row's position is its category index, so the order must match the index constants callers
// pass. A row too few would still compile and leave null names at the end.
constexpr std::array<CategoryName, kTPLogCategoryCount> kCategories = {{
    {kMotion, "AOP"},          {kMotion, "Calorimetry"},   {kMotion, "Swimming"},     {kMotion, "Activity"},
    {kMotion, "Motion"},       {kMotion, "Pocket"},        {kMotion, "Orientation"},  {kMotion, "EarGesture"},
    {kMotion, "WakeGesture"},  {kMotion, "DeviceMotion"},  {kMotion, "Sensors"},      {kMotion, "Compass"},
    {kMotion, "Gyro"},         {kMotion, "Accel"},         {kMotion, "Pressure"},     {kMotion, "Fall"},
    {kPosition, "Position"},   {kPosition, "Proximity"},   {kPosition, "GeneralTPX"}, {kPosition, "WifiPosition"},
    {kPosition, "GeoFencing"}, {kPosition, "Gnss"},        {kPosition, "Emergency"},
    {kCore, "Client"},         {kCore, "Harvester"},       {kCore, "Routine"},        {kCore, "Core"},
    {kUtility, "Database"},    {kUtility, "Network"},      {kUtility, "Utility"},
    {kLegacy, "Generic"},      {kLegacy, "Direct"},        {kLegacy, "Location"},     {kLegacy, "Sensor"},
    {kLegacy, "Fence"},
}};

// Keeps every lookup inside the 35 rows: 0 to 34 pass through, while -1 or 35 becomes the Generic
// category.
int clampIndex(int index) { return (index >= 0 && index < kTPLogCategoryCount) ? index : kTPLogCategoryGeneric; }

using Handles = std::array<const TPSystemLog*, kTPLogCategoryCount>;

// The function-local static makes concurrent first callers wait until the whole table is filled.
// Because it is leaked on purpose, code that logs during static destruction still finds valid
// handles.
const Handles& handles() {
    // One-time initializer: all handles at once, never destroyed.
    static const Handles* const all = [] {
        auto* table = new Handles();
        for (int i = 0; i < kTPLogCategoryCount; ++i)
            (*table)[i] = new TPSystemLog(kCategories[i].subsystem, kCategories[i].category);
        return table;
    }();
    return *all;
}
}  // namespace

const TPSystemLog* TPLogGetHandle(int index) { return handles()[clampIndex(index)]; }
const char* TPLogSubsystemName(int index) { return kCategories[clampIndex(index)].subsystem; }
const char* TPLogCategoryName(int index) { return kCategories[clampIndex(index)].category; }
