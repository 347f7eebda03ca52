// What the three parts of the cloud pipeline share: the values of one
// attachment being indexed, the limits, and the way blocking reads leave the
// coordinator.
//
// Blocking work (preparing a file with the media tools, opening a page
// document, shot analysis, parsing, reading frames, pages and sound) runs in
// the utility pool's cloud lane; the coroutine awaits its Deferred and
// resumes on the coordinator, so requests are answered meanwhile. The work
// receives the run's stop token: cancelling the run stops it, and the media
// tools it started are killed by their runner.
//
// Every awaited call is made in a statement of its own and then awaited by
// name: GCC 12 destroys the temporaries of a full-expression that holds a
// co_await twice (lambdas, strings, std::function arguments).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/fileparsers/VideoFrameExtractor.h"
#include "murnvale/fileparsers/VideoSampling.h"
#include "murnvale/sharedprotocol/Deferred.h"
#include "UtilityWork.h"

namespace murnvale::indexcore {

namespace cloudpipe {

inline constexpr std::int64_t kTextBatch = 8;
inline constexpr double kRetryDelaySeconds = 60;
// Reported failures after which the cycle passes over an item until its version or the space changes.
inline constexpr int kFailuresBeforePassingOver = 3;
inline constexpr int kPageRenderPixels = 1800;
inline constexpr double kPageOpenTimeout = 120;
// The local pipeline's limits, applied to cloud attachments too.
inline constexpr std::size_t kMostShots = 10'000;
inline constexpr std::size_t kMostChunks = 10'000;
inline constexpr int kScreenshotWidth = 640;
inline constexpr int kScreenshotHeight = 360;
inline constexpr int kScreenshotQuality = 65;
inline constexpr std::int64_t kScreenshotLimit = 134'217'728;

// Runs work(stop) in the pool's cloud lane and delivers its value or error.
template <class F>
auto offload(std::stop_token stop, F work) -> Deferred<std::invoke_result_t<F&, std::stop_token>> {
    return onUtilityPool(
        stop, [stop, work = std::move(work)](const CancellationCheck&) mutable { return work(stop); },
        UtilityLane::cloud);
}

}  // namespace cloudpipe

// The values of one indexWorkMedia call, fixed when it starts.
struct WorkMediaCall {
    std::string itemID;
    std::string space;
    std::string version;
    std::string title;
    std::uint64_t generation = 0;
    std::stop_token stop;
    bool screenshotSource = false;
    std::shared_ptr<const PreparedMediaFile> prepared;
    // Pictures of the video for shot embeddings (full size) and for screenshots (640 x 360);
    // each is made on first use and reused for every shot.
    std::shared_ptr<VideoFrameExtractor> frames;
    std::shared_ptr<VideoFrameExtractor> screenshots;

    const std::filesystem::path& url() const { return prepared->url(); }
};

}  // namespace murnvale::indexcore
