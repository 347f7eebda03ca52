// What the audio and video stage of the coordinator keeps between files: the
// shot detector it calls, the analyses of the last few videos (so a pass that
// resumes an interrupted video need not detect its shots again), and the
// seams through which the package's tests watch the stage.
//
// Touched only on the coordinator's executor; the detector itself runs on a
// utility thread with copies of what it needs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "murnvale/fileparsers/VideoSampling.h"
#include "murnvale/indexcore/IndexCoordinator.h"

namespace murnvale::indexcore {

struct IndexCoordinator::MediaEmbedding {
    // The shots of one video file, detected on the calling (utility) thread.
    using ShotAnalyzer = std::function<VideoShotAnalysis(const std::string& video, std::stop_token stop)>;
    using Checkpoint =
        std::function<Task<void>(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                                 ChunkEncoder encode)>;

    // A video's analysis depends only on its bytes and the detector, which
    // its version names; two keep a resumed file and the one before it.
    static constexpr std::size_t kRecentAnalyses = 2;
    struct Recent {
        std::string id;
        std::string version;
        std::shared_ptr<const VideoShotAnalysis> analysis;
    };

    ShotAnalyzer analyzer;             // VideoShots::analyze unless a test sets one
    std::optional<Checkpoint> checkpoint;  // tests only: replaces checkpoint()
    std::deque<Recent> recent;         // newest first

    std::shared_ptr<const VideoShotAnalysis> remembered(const std::string& id, const std::string& version) const;
    void remember(const std::string& id, const std::string& version, std::shared_ptr<const VideoShotAnalysis> analysis);
};

}  // namespace murnvale::indexcore
