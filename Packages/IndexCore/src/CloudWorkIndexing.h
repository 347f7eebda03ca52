// Cloud work indexing: the background run that gives cloud work items their
// vectors (pending attachments first, one at a time, then the items' text in
// batches), the indexing of one cached attachment by kind (pages, image,
// audio, video shots and their screenshots, any other document) and the
// bookkeeping of attachments that keep failing. The run never waits: when a
// condition fails it ends, and the next start attempt begins a new one.
//
// Thread-safety: on the coordinator's executor only; blocking reads run in
// the utility pool's cloud lane (CloudWorkPipeline.h).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "IndexContext.h"
#include "LocalFileWork.h"
#include "RootQueue.h"

namespace murnvale::indexcore {

struct WorkMediaCall;

class CloudWorkIndexing {
public:
    CloudWorkIndexing(IndexContext& context, const RootQueue& roots) : context_(context), roots_(roots) {}
    ~CloudWorkIndexing();
    CloudWorkIndexing(const CloudWorkIndexing&) = delete;
    CloudWorkIndexing& operator=(const CloudWorkIndexing&) = delete;

    // Starts a run unless one runs, a scan runs, the model is not ready or loading, indexing is
    // paused, the index is purged, or a reported failure holds new runs off.
    void begin();
    // Stops the running run at its next check; it clears its own fields when it ends.
    void stop();
    // Stops the running run and forgets it at once, so that the next begin() starts another
    // while the old one unwinds; the old one then leaves the new one's fields alone.
    void abandon();
    bool running() const { return run_ != nullptr; }
    // The running run's id.
    const std::optional<std::string>& runID() const { return runID_; }
    // No run starts before this time (a reported failure holds them off for a minute).
    Date retryAt() const { return retryAt_; }

    // Indexes the cached attachment of one item in `space`; `version` receives the item's version.
    Task<void> indexWorkMedia(std::string itemID, std::string space, std::stop_token stop, std::string& version);
    // The first pending attachment not passed over for repeated failures.
    std::optional<std::string> nextWorkMedia(const std::string& space);
    // One reported failure of the item's attachment in `version` and `space`.
    void noteWorkMediaFailure(const std::string& itemID, const std::string& version, const std::string& space);

private:
    // The handle of one run: cancelling it stops the run at its next check.
    struct Run {
        std::stop_source stop;
    };
    // Reported attachment failures of one item in one version and space.
    struct MediaFailures {
        std::string version;
        std::string space;
        int count = 0;
    };

    Task<void> runWorkEmbeddings(std::string id, std::shared_ptr<Run> run);
    Task<void> workEmbeddingCycles(std::stop_token stop);
    void reportWorkEmbeddingFailure(std::exception_ptr error, const std::stop_token& stop);

    Task<void> indexWorkPages(WorkMediaCall& call);
    Task<void> indexWorkImage(WorkMediaCall& call);
    Task<void> indexWorkAudio(WorkMediaCall& call);
    Task<void> indexWorkVideo(WorkMediaCall& call);
    Task<void> indexWorkDocument(WorkMediaCall& call);
    // Stores one media chunk unless stored: checks, encode, checks, store, search revision.
    Task<void> publishWorkMedia(WorkMediaCall& call, std::string key, ParsedChunk chunk, ChunkEncoder encode);
    void checkWorkMediaAccess(const WorkMediaCall& call) const;
    void checkWorkMediaEntry(const WorkMediaCall& call) const;
    Task<void> checkWorkSpace(const WorkMediaCall& call);
    // Records the media pass (or, for a screenshot source's video, the video index) and compacts.
    void finishWorkMediaPass(WorkMediaCall& call);
    void finishWorkVideoIndex(WorkMediaCall& call, const std::vector<std::string>& keys);
    void compactAfterWorkMedia();
    Task<void> saveVideoScreenshot(WorkMediaCall& call, std::string key, double start, double end);

    IndexContext& context_;
    const RootQueue& roots_;
    std::shared_ptr<Run> run_;
    std::optional<std::string> runID_;
    Date retryAt_{-1e300};  // the distant past
    std::map<std::string, MediaFailures> mediaFailures_;  // item id -> its reported failures
};

}  // namespace murnvale::indexcore
