// The process thermal state that long indexing work waits on.
//
// Linux has no such notion; the kernel's thermal zones stand in: a zone at or
// above its passive or hot trip point is serious, at or above its critical
// one critical. Machines without zones (most virtual ones) stay nominal.
#pragma once

#include <filesystem>

namespace murnvale {

enum class ThermalState { nominal, fair, serious, critical };

// The worst state over the zones below `thermalRoot` (default /sys/class/thermal).
ThermalState readThermalState(const std::filesystem::path& thermalRoot = "/sys/class/thermal");

}  // namespace murnvale
