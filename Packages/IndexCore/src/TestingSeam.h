// The testing seam of the coordinator's concerns: the steps the package's
// tests watch or replace, gathered in one object that tests hand to the
// coordinator (IndexCoordinator::Options::seam) and keep to change later.
// Production passes none, and then every step is the real one. An empty
// member also means the real step.
//
// Members run where their step runs: on the coordinator unless noted.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "LocalFileWork.h"
#include "murnvale/fileparsers/VideoSampling.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::indexcore {

struct TestingSeam {
    // ---- construction ----
    // Runs after the database opened, before the roots are read.
    std::function<void()> afterOpen;

    // ---- local indexing ----
    // Stands in for the parse, publish and embedding of each file the scan hands on.
    std::function<Task<void>(const LocalFileWork&)> processScannedFile;
    // Walked entries for which this answers true report an enumeration error (it is told of every entry).
    std::function<bool(const std::string& path)> walkFault;
    // On the utility pool, before each page of a page document is rendered.
    std::function<void(int page)> beforePageRender;
    // Stands in for the checkpoint of each audio window and video shot.
    std::function<Task<void>(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                             ChunkEncoder encode)>
        mediaCheckpoint;
    // The shots of a local video, on the utility pool. Empty: VideoShots::analyze with the shipped model.
    std::function<VideoShotAnalysis(const std::string& video, std::stop_token stop)> analyzeLocalShots;

    // ---- cloud work ----
    // Shot analysis of a prepared cloud video, off the coordinator. Empty: as for a local video.
    std::function<VideoShotAnalysis(const std::filesystem::path&, std::stop_token)> analyzeWorkShots;
    // The document parser of cloud attachments, off the coordinator. Empty: DocumentParser::parse.
    std::function<std::vector<ParsedChunk>(const std::filesystem::path&, std::stop_token)> parseWorkDocument;

    // ---- previews ----
    // On the snapshot thread of "localPreview", before (false) and after (true) the copy.
    std::function<void(bool copied)> aroundLocalPreviewCopy;

    // ---- search ----
    // Cloud placeholders and the readable test of search results (Linux has no placeholders).
    std::function<bool(const std::string& path)> isPlaceholder;
    std::function<bool(const std::string& path)> isReadable;
    // On a scan thread, first in each of a search's lists (names, titles, local and cloud vectors), before it reads.
    std::function<void()> beforeSearchLists;
};

}  // namespace murnvale::indexcore
