// The fuzz targets a replay executable holds: their entries under names of
// their own, in a table the build generates for each package.
#pragma once

#include <cstddef>
#include <cstdint>

namespace murnvale::fuzz {

struct ReplayTarget {
    const char* name;
    int (*testOneInput)(const std::uint8_t* data, std::size_t size);
    int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

}  // namespace murnvale::fuzz

// Ends with an entry whose name is null.
extern const murnvale::fuzz::ReplayTarget murnvale_fuzz_replay_targets[];
