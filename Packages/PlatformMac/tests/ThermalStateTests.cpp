/*
 * Checks how readThermalState turns a folder laid out like the Linux sysfs thermal tree into a
 * ThermalState. Each case describes its zones as data, makeZones writes them as small files below
 * a temporary folder, and the state read from there is compared before the folder is deleted. A
 * reached passive or hot trip gives serious, a reached critical trip gives critical, and the worst
 * zone decides.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "murnvale/platformmac/ThermalState.h"

namespace fs = std::filesystem;

namespace murnvale {
namespace {

struct Zone {
    // In thousandths of a degree Celsius, as in sysfs: 80000 is 80 °C. The trip temperatures use
    // the same unit.
    long long temp;
    std::vector<std::pair<std::string, long long>> trips;
};

fs::path makeZones(const std::vector<Zone>& zones) {
    // The process id keeps parallel test processes apart. The address can repeat within a process,
    // so leftovers are cleared before the folder is filled.
    auto root = fs::temp_directory_path() / ("thermal-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(&zones)));
    fs::remove_all(root);
    // Also creates the root, which must exist even when there are no zones, and adds an entry that
    // is not a zone and must not affect the result.
    fs::create_directories(root / "cooling_device0");
    for (std::size_t i = 0; i < zones.size(); ++i) {
        auto zone = root / ("thermal_zone" + std::to_string(i));
        fs::create_directories(zone);
        std::ofstream(zone / "temp") << zones[i].temp << "\n";
        for (std::size_t t = 0; t < zones[i].trips.size(); ++t) {
            std::ofstream(zone / ("trip_point_" + std::to_string(t) + "_type")) << zones[i].trips[t].first << "\n";
            std::ofstream(zone / ("trip_point_" + std::to_string(t) + "_temp")) << zones[i].trips[t].second << "\n";
        }
    }
    return root;
}

TEST(ThermalState, TripPointsOfTheWorstZone) {
    struct Case {
        const char* name;
        std::vector<Zone> zones;
        ThermalState expected;
    };
    using Trips = std::vector<std::pair<std::string, long long>>;
    const std::vector<Case> cases = {
        {"no zones", {}, ThermalState::nominal},
        {"below every trip", {Zone{40000, Trips{{"passive", 80000}, {"critical", 100000}}}}, ThermalState::nominal},
        {"active trips do not count", {Zone{90000, Trips{{"active", 50000}}}}, ThermalState::nominal},
        {"at passive", {Zone{80000, Trips{{"passive", 80000}, {"critical", 100000}}}}, ThermalState::serious},
        {"at hot", {Zone{95000, Trips{{"hot", 90000}}}}, ThermalState::serious},
        {"at critical", {Zone{100000, Trips{{"passive", 80000}, {"critical", 100000}}}}, ThermalState::critical},
        {"worst of two zones", {Zone{30000, Trips{{"passive", 80000}}}, Zone{85000, Trips{{"passive", 80000}}}},
         ThermalState::serious},
    };
    for (const auto& c : cases) {
        auto root = makeZones(c.zones);
        EXPECT_EQ(readThermalState(root), c.expected) << c.name;
        fs::remove_all(root);
    }
    // A missing folder reads as nominal, not as an error.
    EXPECT_EQ(readThermalState("/nonexistent/thermal"), ThermalState::nominal);
}

}  // namespace
}  // namespace murnvale
