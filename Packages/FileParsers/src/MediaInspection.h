// What media preparation asks of the FFmpeg libraries in process: whether a
// video plays as it is, whether audio decodes, and how long a file lasts.
// Nothing here throws; an unreadable file answers false or none.
#pragma once

#include <filesystem>
#include <optional>

namespace murnvale::media {

// A mov/mp4 file whose first video stream, and first audio stream if any,
// each decode at least one frame.
bool videoPlays(const std::filesystem::path& file);

// The first audio stream decodes, at 8,000 to 192,000 Hz, and the file lasts
// more than 0 and at most 7200 s.
bool audioDecodes(const std::filesystem::path& file);

// The container's duration in seconds.
std::optional<double> duration(const std::filesystem::path& file);

}  // namespace murnvale::media
