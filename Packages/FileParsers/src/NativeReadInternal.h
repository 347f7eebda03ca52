// What the readers of other applications' data share inside the package: the
// time text, the knobs the tests and the benchmark turn (where snapshots go,
// the wall-clock budget, a hook between copied pieces) and the statistics of
// the last read on this thread. Not part of the public API.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace murnvale::native {

// "2023-03-08T20:26:40Z" for that many seconds after 1970 (floored to whole seconds).
std::string isoTime(double unixSeconds);

inline constexpr double kReferenceToUnix = 978'307'200.0;       // 2001 epoch after 1970
inline constexpr double kWindowsToUnix = 11'644'473'600.0;      // 1970 epoch after 1601

// Valid UTF-8 with no NUL.
bool cleanUtf8(std::string_view bytes);

// Removes every U+FFFC, then trims white space and newlines at both ends.
std::string withoutAttachmentMarks(std::string_view text);

struct ReadTuning {
    // Where snapshot folders go; empty means the per-user temporary folder.
    std::filesystem::path temporaryFolder;
    // Wall-clock budget of a snapshot connection; zero means the reader's own.
    std::chrono::steady_clock::duration budget{};
    // Called after each piece is written to a copy, with the copy's suffix and the bytes so far.
    std::function<void(std::string_view suffix, std::int64_t copied)> afterPiece;
};

// The tuning in force on this thread; a default one in production.
ReadTuning& readTuning();

struct ScopedReadTuning {
    explicit ScopedReadTuning(ReadTuning tuning) : saved(std::move(readTuning())) { readTuning() = std::move(tuning); }
    ~ScopedReadTuning() { readTuning() = std::move(saved); }
    ReadTuning saved;
};

// Work of the last snapshot connection closed on this thread.
struct ReadStatistics {
    int progressCalls = 0;
    double seconds = 0;
};
ReadStatistics& lastReadStatistics();

std::filesystem::path snapshotParent();

// Throws std::runtime_error for a property list that the library would follow
// into a cycle, too deep a nesting or an exploding number of shared objects.
void checkPropertyList(std::string_view bytes, const std::function<bool()>& cancelled);

// Copies at most `maximum` bytes from the current offset of `in` to the end of
// `out`: in the kernel where it can (no bytes pass through our memory), else
// through `buffer`. Returns the bytes copied, 0 at the end of `in`, or -1 with
// errno set. `inKernel` starts true and turns false for good once the kernel declines.
long copyPiece(int in, int out, char* buffer, std::size_t maximum, bool& inKernel);

}  // namespace murnvale::native
