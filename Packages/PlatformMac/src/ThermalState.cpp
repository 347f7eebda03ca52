/*
 * Reduces the thermal zones under a root folder to one state, the worst found. Each zone's
 * temperature is compared with the limits of its own trip points. Zones or values that cannot be
 * read add nothing, so an unreadable root gives nominal.
 */
#include "murnvale/platformmac/ThermalState.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace murnvale {

namespace {

std::optional<long long> readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    long long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

std::string readWord(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

ThermalState zoneState(const std::filesystem::path& zone) {
    auto temperature = readNumber(zone / "temp");
    if (!temperature) return ThermalState::nominal;
    ThermalState state = ThermalState::nominal;
    // Trip points are numbered from 0, and the first missing type file ends the scan.
    for (int trip = 0; trip < 64; ++trip) {
        auto prefix = "trip_point_" + std::to_string(trip);
        std::error_code ec;
        if (!std::filesystem::exists(zone / (prefix + "_type"), ec)) break;
        auto type = readWord(zone / (prefix + "_type"));
        auto limit = readNumber(zone / (prefix + "_temp"));
        if (!limit || *limit <= 0 || *temperature < *limit) continue;
        // Critical is the highest result here, so it returns at once; serious keeps scanning, as a
        // later trip point may be critical.
        if (type == "critical") return ThermalState::critical;
        if (type == "passive" || type == "hot") state = ThermalState::serious;
    }
    return state;
}

}  // namespace

ThermalState readThermalState(const std::filesystem::path& thermalRoot) {
    ThermalState worst = ThermalState::nominal;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(thermalRoot, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("thermal_zone", 0) != 0) continue;
        ThermalState state = zoneState(it->path());
        // Compares enumerator values, so ThermalState must stay ordered from mildest to worst.
        if (static_cast<int>(state) > static_cast<int>(worst)) worst = state;
    }
    return worst;
}

}  // namespace murnvale
