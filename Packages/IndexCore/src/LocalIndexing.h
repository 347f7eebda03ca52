// Local indexing: the scan of one root (walk, limits, order, confirmation of
// unchanged files, removal of vanished rows), the parse and publish of each
// changed file, its embedding stage (page images, text, embedded images, the
// whole image, audio windows, video shots) and the chunk checkpoint through
// which every semantic chunk is stored. Every await is a point where
// requests interleave, so each one is followed by a check of the epoch, the
// file's generation and the purge flag.
//
// Thread-safety: on the coordinator's executor only; reading, parsing,
// rendering and detection run in the utility pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <deque>
#include <map>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "IndexContext.h"
#include "LocalFileWork.h"
#include "LocalFiles.h"
#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/VideoSampling.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/DecodedImage.h"
#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale {
class PreparedMediaFile;
}

namespace murnvale::indexcore {

// What the parse of one file hands on: the prepared media (its workspace lives
// as long as this) and the ordered chunks.
struct ParsedFile {
    std::shared_ptr<const PreparedMediaFile> prepared;
    std::vector<ParsedChunk> chunks;
};

// The chunks of one of a file's stages (its text, its embedded images, its
// sound windows) handed to the runtime before their turn (ChunkFeed); when
// the stage ends or the last holder drops them, those still queued are held
// back. Each stage has its own flag, since one ends while the next goes on.
struct EarlyFeed {
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    std::map<std::size_t, Deferred<std::vector<float>>> encodings;  // by chunk index
    std::size_t next = 0;  // the first chunk not yet considered
    EarlyFeed() = default;
    EarlyFeed(const EarlyFeed&) = delete;
    EarlyFeed& operator=(const EarlyFeed&) = delete;
    ~EarlyFeed() { abandoned->store(true); }
};

// What the file after the current one has handed to the runtime before its
// turn (LocalEmbedding.cpp), stage by stage in the file's own order.
struct EarlyChunks {
    EarlyFeed text;
    // The embedded images, read once its text is all handed in; a failed read
    // leaves them to the file's own turn, which meets the error again.
    std::optional<std::vector<std::pair<std::string, DecodedImage>>> images;
    EarlyFeed embedded;
    // An audio file's windows, read once its text and images are handed in;
    // `windowHanded` completes when the last one fed has been handed in.
    std::optional<std::vector<AudioReader::Segment>> windows;
    EarlyFeed windowFeed;
    Deferred<void> windowHanded = Deferred<void>::ready();
    bool reading = false;  // a read of the images or the windows is under way, or failed
    // An image file's whole picture, held on its own: it comes after the text.
    std::optional<Deferred<std::vector<float>>> picture;
    std::shared_ptr<std::atomic<bool>> pictureAbandoned = std::make_shared<std::atomic<bool>>(false);
    EarlyChunks() = default;
    EarlyChunks(const EarlyChunks&) = delete;
    EarlyChunks& operator=(const EarlyChunks&) = delete;
    ~EarlyChunks() { pictureAbandoned->store(true); }
};

// A sound window's key, by its position from 0.
inline std::string audioKey(std::size_t i) { return "audio-" + std::to_string(i); }

// One window's samples read on the pool, then handed to the runtime: in its
// turn, or ahead of it with a hold. Its read starts once the window before has
// been handed in (`after`), so that the runtime gets them in order, one reader
// at a time; `handed` completes when this one has been (LocalMediaEmbedding.cpp).
Deferred<std::vector<float>> encodeWindow(std::shared_ptr<EmbeddingRuntime> runtime, std::string path, AudioReader::Segment window,
                                          std::stop_token stop, EncodingHold hold, Deferred<void> after, Deferred<void> handed);

class LocalIndexing {
public:
    LocalIndexing(IndexContext& context, LocalFiles& files) : context_(context), files_(files) {}

    // ---- the scan (Scan.cpp) ----
    // The real scan of one root: walk, limits, order, per-file loop, removal of vanished rows.
    Task<void> scanRoot(const RootRecord& root, std::int64_t epoch, std::stop_token stop);

    // ---- one file (LocalPublish.cpp, LocalEmbedding.cpp, LocalMediaEmbedding.cpp) ----
    // Reads, parses and (unless embedding-only) publishes one file, then runs
    // its embedding stage; any failure is thrown to the scan's per-file handling.
    Task<void> processFile(const LocalFileWork& file);
    // The embedding stage of one parsed file: page images, text, embedded
    // images, the whole image; audio and video go on to their own stage.
    // `early` holds chunks handed in while the file before was embedded.
    Task<void> embedFile(const LocalFileWork& file, const std::vector<ParsedChunk>& chunks,
                         const std::string& preparedPath, std::shared_ptr<EarlyChunks> early = nullptr);
    Task<void> embedAudio(const LocalFileWork& file, const std::string& preparedPath, std::shared_ptr<EarlyChunks> early = nullptr);
    Task<void> embedVideoShots(const LocalFileWork& file, const std::string& preparedPath);

    // ---- the checkpoint (Checkpoint.cpp) ----
    // Embeds and stores one semantic chunk unless it is stored already; waits
    // while paused, on battery or hot; re-validates the file after every wait.
    Task<void> checkpoint(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                          ChunkEncoder encode);
    // The page-image form: `render` draws the page (on the utility pool), the runtime encodes it.
    Task<void> checkpointPage(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                              std::function<DecodedImage(const CancellationCheck& cancelled)> render);
    // The decoded-image form: the runtime encodes an image the caller has decoded.
    Task<void> checkpointImage(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                               DecodedImage image);

private:
    enum class ScanOutcome { confirmed, processed, vanished };
    // Unchanged files confirmed since the last commit, and the runtime's space asked once for them.
    // The scan commits them before it suspends, so no request sees half of them.
    struct Confirmations {
        std::vector<std::pair<std::string, std::string>> touches;  // (id, path)
        std::optional<std::optional<std::string>> space;
    };
    // A video's analysis depends only on its bytes and the detector, which
    // its version names; two keep a resumed file and the one before it.
    static constexpr std::size_t kRecentAnalyses = 2;
    struct RecentAnalysis {
        std::string id;
        std::string version;
        std::shared_ptr<const VideoShotAnalysis> analysis;
    };

    // Identity, version and stored version of one listed file. An unchanged file is added to the
    // confirmations; the work is returned when the file must be parsed (changed, or its embedding
    // pass incomplete). Throws what the scan records as this file's failure.
    Task<std::optional<LocalFileWork>> scanFile(const std::string& file, const RootRecord& root,
                                                const std::string& scanID, std::int64_t epoch,
                                                const std::stop_token& stop, Confirmations& confirmations);
    // Commits the pending touches in one transaction; when that fails, file by file. Returns the
    // files whose touch failed, with the error.
    std::vector<std::pair<std::string, std::exception_ptr>> commitConfirmations(Confirmations& confirmations,
                                                                                const std::string& scanID);
    Task<void> runLocalFile(const LocalFileWork& work);
    // Returns once indexing is neither paused nor held by battery or heat; waits in 0.5 s steps.
    Task<void> waitForIndexingConditions(std::int64_t epoch, const std::stop_token& stop);
    void recordPlaceholder(const std::string& file, const RootRecord& root, const std::string& scanID,
                           std::int64_t epoch, const std::stop_token& stop);
    // Computes the slow version components of the listed kinds off the coordinator.
    Task<void> warmVersions(const std::vector<std::string>& files, std::int64_t epoch, const std::stop_token& stop);
    // Throws "文件或索引配置已变化，将在下一轮继续" when the file's version moved or it lost its permission.
    void requireCurrentFile(const LocalFileWork& file) const;
    // Hands one audio or video chunk to checkpoint(), or to the seam's stand-in.
    Task<void> mediaCheckpoint(const LocalFileWork& file, const std::string& key, const ParsedChunk& chunk,
                               ChunkEncoder encode);
    std::shared_ptr<const VideoShotAnalysis> rememberedAnalysis(const std::string& id, const std::string& version) const;
    void rememberAnalysis(const std::string& id, const std::string& version,
                          std::shared_ptr<const VideoShotAnalysis> analysis);

    // ---- work ahead of the scan (Lookahead.cpp) ----
    // Chunks handed to the runtime ahead of their checkpoints: text chunks of up
    // to two of the text model's forwards; images, sound windows and shots,
    // whose inputs are held in memory while they wait, fewer (a shot's 32
    // frames at their source size are the most).
    static constexpr std::size_t kTextsAhead = 32;
    static constexpr std::size_t kMediaAhead = 8;
    static constexpr std::size_t kShotsAhead = 1;
    // The exports among the files ahead have their versions taken early, so
    // that their 0.5 s waits run at once; a file whose version is still the
    // one taken then waits only for what is left of its 0.5 s.
    static constexpr std::size_t kExportWindow = 16;
    struct ExportTicket {
        std::string version;
        std::chrono::steady_clock::time_point taken;
    };
    // One file parsed ahead while the current one is embedded.
    struct ParseAhead {
        std::string path;
        std::string version;
        Deferred<ParsedFile> parsed;
        std::optional<ParsedFile> value;      // taken from `parsed` to feed its text ahead
        std::shared_ptr<EarlyChunks> early;  // its chunks handed in so far
        // How many more may go in: set once the file before has handed in all its own.
        std::size_t room = 0;
        std::optional<std::string> space;
    };
    struct Lookahead {
        std::string scanID;
        std::vector<std::string> files;  // the scan's files in order
        std::size_t current = 0;         // index of the file being worked on
        std::size_t cursor = 0;          // next file to consider for a ticket
        std::map<std::size_t, ExportTicket> tickets;  // by index in `files`
        std::optional<ParseAhead> parse;
        std::stop_token stop;
    };
    // The scan's own lookahead, or null when another scan owns the slot.
    Lookahead* lookaheadFor(const std::string& scanID) const;
    // Takes the versions of the next exports from `current` on (at most kExportWindow outstanding).
    void takeExportTickets(Lookahead& ahead);
    // When the current file's version was taken, if its ticket still names `version`.
    std::optional<std::chrono::steady_clock::time_point> useExportTicket(const std::string& scanID, const std::string& path,
                                                                         const std::string& version);
    // Starts parsing the file after `file` on the utility pool when the scan will read it in place.
    void parseNextAhead(const LocalFileWork& file);
    // The parse started ahead for this file and version, if any, with the text
    // chunks fed ahead of it into `early`; it is used up either way.
    std::optional<Deferred<ParsedFile>> parsedAhead(const LocalFileWork& file, std::shared_ptr<EarlyChunks>& early);
    // Lets up to `room` chunks of the file parsed after `file` go to the runtime
    // ahead, in that file's order (text, embedded images, then its picture or
    // its sound windows): now when that parse has finished, else when it
    // finishes (LocalEmbedding.cpp).
    void feedNextFile(const LocalFileWork& file, std::size_t room);
    void feedParsedAhead(Lookahead& ahead);
    // Reads something of the file parsed ahead on the utility pool into `into`, then feeds on.
    template <class T>
    void readAhead(Lookahead& ahead, std::type_identity_t<std::function<T(const CancellationCheck&)>> read, std::optional<T> EarlyChunks::*into);
    // The parse of one file on the utility pool: media preparation, then the native or the document parser.
    static Deferred<ParsedFile> startParse(const std::string& source, const std::string& path,
                                           const std::optional<std::string>& sourceID, bool native, std::stop_token stop);
    static bool needsSnapshot(const std::string& path, const std::optional<std::string>& sourceID, bool native);

    IndexContext& context_;
    LocalFiles& files_;
    Lookahead* lookahead_ = nullptr;  // the running scan's, in its frame
    std::deque<RecentAnalysis> recentAnalyses_;  // newest first
};

}  // namespace murnvale::indexcore
