// What media preparation asks of the FFmpeg libraries in process: whether a
// video plays as it is, and how long a file lasts.
// Nothing here throws; an unreadable file answers false or none.
#pragma once

#include <filesystem>
#include <optional>

namespace murnvale::media {

// A mov/mp4 file whose first video stream, and first audio stream if any,
// each decode at least one frame.
bool videoPlays(const std::filesystem::path& file);

// The container's duration in seconds.
std::optional<double> duration(const std::filesystem::path& file);

}  // namespace murnvale::media
