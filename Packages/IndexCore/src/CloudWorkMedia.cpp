// What is inside a cloud attachment: the cached bytes are written to a
// private copy, prepared for reading, and indexed by kind (pages, an image,
// 30-second audio segments here; videos and every other file in
// CloudWorkVideo.cpp). Each chunk is stored on its own, so an interrupted
// attachment resumes at its first missing key; the media pass is recorded
// when every chunk is stored. The copy never outlives the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "CloudWorkPipeline.h"
#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ImageDecoding.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLongestCopyExtension = 16;
constexpr std::size_t kWriteBlock = 1 << 20;
// Bytes copied between two turns of the coordinator's other requests: a few milliseconds of work.
constexpr std::uint64_t kReadPiece = 1 << 20;

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

// "CloudPreviews" in the data folder: made 0700 when missing, used unchanged
// when it is there, refused when it is anything but a real folder.
fs::path previewFolder(const fs::path& dataDirectory) {
    fs::path folder = dataDirectory / cloudpipe::kCloudPreviews;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno();
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) throwErrno();
    if (!S_ISDIR(st.st_mode)) throw std::system_error(std::make_error_code(std::errc::not_a_directory));
    return folder;
}

// A new 0600 file under a temporary name beside `path`, renamed into place
// only when whole and flushed: no moment exists in which the copy is wider
// open or half written under its final name.
class PrivateCopy {
public:
    explicit PrivateCopy(fs::path path)
        : path_(std::move(path)), temporary_(path_.parent_path() / ("." + uuid::random() + ".partial")) {  // not-localized
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throwErrno();
    }
    ~PrivateCopy() {
        if (fd_ >= 0) ::close(fd_);
        if (!published_) ::unlink(temporary_.c_str());
    }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    int fd() const { return fd_; }
    // Flushes the file in the pool: a large copy keeps the disk busy for a while.
    Deferred<void> flush(std::stop_token stop, UtilityLane lane) const {
        auto own = std::make_shared<Descriptor>(::dup(fd_));
        return onUtilityPool(
            std::move(stop),
            [own](const CancellationCheck&) {
                if (own->fd < 0 || ::fsync(own->fd) != 0) throwErrno();
            },
            lane);
    }
    void publish() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throwErrno();
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) throwErrno();
        published_ = true;
    }

private:
    // The flush's own descriptor, so that it outlives a copy that is abandoned meanwhile.
    struct Descriptor {
        int fd;
        explicit Descriptor(int f) : fd(f) {}
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    };
    fs::path path_, temporary_;
    int fd_ = -1;
    bool published_ = false;
};

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string cloudpipe::copyExtension(const std::string& filename) {
    std::string name = fs::path(filename).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > kLongestCopyExtension) return {};
    for (char c : extension)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
    return extension;
}

Task<fs::path> IndexCoordinator::materializeWorkAsset(std::string itemID, std::stop_token stop, UtilityLane lane) {
    constexpr const char* kNotCached = "附件尚未下载或来源权限已失效";
    auto read = database_->beginWorkAssetRead(itemID);
    if (!read || !read->item.asset) throw MurnvaleError(kNotCached);
    const std::uint64_t generation = databaseGeneration_;
    fs::path folder = previewFolder(dataDirectory_);
    std::string extension = cloudpipe::copyExtension(read->item.asset->filename);
    fs::path path = folder / (extension.empty() ? uuid::random() : uuid::random() + "." + extension);
    // Straight from the database to the file in bounded blocks, the bytes never
    // held whole, and in pieces with the coordinator's other requests between them.
    PrivateCopy copy(path);
    auto write = [fd = copy.fd()](const std::uint8_t* data, std::size_t size) { writeAll(fd, data, size); };
    // After each suspension: requests ran meanwhile, a purge or a new index among them.
    auto stillCurrent = [&] {
        checkIndexAccess(std::nullopt, stop);
        if (databaseGeneration_ != generation) throw OperationCancelled();
    };
    for (;;) {
        if (!database_->continueWorkAssetRead(*read, write, kReadPiece, kWriteBlock)) throw MurnvaleError(kNotCached);
        if (read->done()) break;
        co_await reschedule();
        stillCurrent();
    }
    co_await copy.flush(stop, lane);
    stillCurrent();
    copy.publish();
    co_return path;
}

// ---- checks and publishing (used by every branch) ----

void IndexCoordinator::checkWorkMediaAccess(const WorkMediaCall& call) const {
    checkIndexAccess(std::nullopt, call.stop);
    if (modelGeneration_ != call.generation || !state_.semanticReady || loadingModel_) throw OperationCancelled();
}

void IndexCoordinator::checkWorkMediaEntry(const WorkMediaCall& call) const {
    checkWorkMediaAccess(call);
    if (state_.paused) throw OperationCancelled();
}

Task<void> IndexCoordinator::checkWorkSpace(const WorkMediaCall& call) {
    std::optional<std::string> space = co_await runtime_->spaceID();
    if (!space || *space != call.space) throw OperationCancelled();
}

Task<void> IndexCoordinator::publishWorkMedia(WorkMediaCall& call, std::string key, ParsedChunk chunk,
                                              ChunkEncoder encode) {
    checkWorkMediaEntry(call);
    co_await checkWorkSpace(call);
    checkWorkMediaAccess(call);
    if (database_->hasWorkMediaChunk(call.itemID, call.version, key, call.space)) co_return;
    Task<std::vector<float>> encoding = encode();
    std::vector<float> vector = co_await std::move(encoding);
    chunk.embedding = std::move(vector);
    checkWorkMediaAccess(call);
    co_await checkWorkSpace(call);
    checkWorkMediaAccess(call);
    database_->publishWorkMediaChunk(call.itemID, call.version, key, call.space, chunk);
    searchChanged();
}

void IndexCoordinator::compactAfterWorkMedia() { database_->execute(cloudpipe::kCompaction); }

void IndexCoordinator::finishWorkMediaPass(WorkMediaCall& call) {
    checkWorkMediaAccess(call);
    database_->finishWorkMedia(call.itemID, call.version, call.space);
    searchChanged();
    compactAfterWorkMedia();
}

// ---- the call ----

Task<void> IndexCoordinator::indexWorkMedia(std::string itemID, std::string space, std::stop_token stop,
                                            std::string& version) {
    WorkMediaCall call;
    call.itemID = itemID;
    call.space = space;
    call.generation = modelGeneration_;
    call.stop = stop;
    checkWorkMediaAccess(call);

    {
        // Only the item: the copy streams the bytes.
        auto asset = database_->workAssetItem(itemID);
        if (!asset) co_return;
        call.version = asset->version;
        call.title = asset->title;
    }
    version = call.version;

    std::optional<std::string> sourceID = database_->workSourceID(itemID);
    if (sourceID)
        for (const auto& source : database_->workSources())
            if (source.id == *sourceID) {
                call.screenshotSource =
                    source.providerID == "google-drive" && source.execution == ConnectorExecution::device;
                break;
            }

    struct Cleanup {
        fs::path copy;
        WorkMediaCall* call;
        ~Cleanup() {
            std::error_code ignored;
            if (!copy.empty()) fs::remove(copy, ignored);
            // Extractors first: they hold the prepared file open.
            call->frames.reset();
            call->screenshots.reset();
            call->prepared.reset();
        }
    } cleanup{{}, &call};
    cleanup.copy = co_await materializeWorkAsset(itemID, stop, UtilityLane::cloud);

    fs::path copy = cleanup.copy;
    auto preparing = cloudpipe::offload(stop, [copy](std::stop_token token) {
        MediaPreparationOptions options;
        options.cancelled = cancellationCheck(token);
        return PreparedMediaFile::open(copy, options);
    });
    call.prepared = co_await preparing;
    checkWorkMediaAccess(call);  // requests ran meanwhile: a purge closes the database

    if (DocumentPages::supports(call.url())) {
        co_await indexWorkPages(call);
        co_return;
    }
    switch (modality::classify(DocumentParser::extensionOf(call.url()))) {
    case Modality::audio: co_await indexWorkAudio(call); break;
    case Modality::video: co_await indexWorkVideo(call); break;
    case Modality::image: co_await indexWorkImage(call); break;
    case Modality::document:
    case Modality::other: co_await indexWorkDocument(call); break;
    }
}

// ---- pages, image, audio ----

namespace {

Task<std::vector<float>> encodePage(EmbeddingRuntime& runtime, std::shared_ptr<const DocumentPages> pages, int index,
                                    std::stop_token stop) {
    auto rendering = cloudpipe::offload(stop, [pages, index](std::stop_token token) {
        return pages->image(index, cloudpipe::kPageRenderPixels, cancellationCheck(token));
    });
    DecodedImage image = co_await rendering;
    if (stop.stop_requested()) throw OperationCancelled();
    auto encoded = runtime.encodeImage(std::move(image));
    co_return co_await encoded;
}

Task<std::vector<float>> encodeImageFile(EmbeddingRuntime& runtime, fs::path file, std::stop_token stop) {
    auto decoding = cloudpipe::offload(stop, [file](std::stop_token) { return DocumentParser::embeddingImage(file); });
    std::optional<DecodedImage> image = co_await decoding;
    if (stop.stop_requested()) throw OperationCancelled();
    if (!image) throw MurnvaleError("图片无法解码");
    auto encoded = runtime.encodeImage(std::move(*image));
    co_return co_await encoded;
}

Task<std::vector<float>> encodeAudioSegment(EmbeddingRuntime& runtime, fs::path file, AudioReader::Segment segment,
                                            std::stop_token stop) {
    auto reading = cloudpipe::offload(stop, [file, segment](std::stop_token token) {
        return AudioReader::segmentSamples(file, segment, cancellationCheck(token));
    });
    std::vector<float> samples = co_await reading;
    if (stop.stop_requested()) throw OperationCancelled();
    auto encoded = runtime.encodeAudio(std::move(samples));
    co_return co_await encoded;
}

}  // namespace

Task<void> IndexCoordinator::indexWorkPages(WorkMediaCall& call) {
    fs::path url = call.url();
    auto opening = cloudpipe::offload(call.stop, [url](std::stop_token token) {
        DocumentPagesOptions options;
        options.cancelled = cancellationCheck(token);
        return std::shared_ptr<const DocumentPages>(DocumentPages::open(
            url, DocumentPages::officeExecutable(), cloudpipe::kPageOpenTimeout, options));
    });
    std::shared_ptr<const DocumentPages> pages = co_await opening;
    int count = pages->count();
    for (int i = 0; i < count; ++i) {
        Locator locator(renderPlaceholders("页面 %@", {std::to_string(i + 1)}), i + 1);
        ParsedChunk chunk;
        chunk.locator = std::move(locator);
        EmbeddingRuntime& runtime = *runtime_;
        std::stop_token stop = call.stop;
        auto published = publishWorkMedia(call, "page-" + std::to_string(i), std::move(chunk),
                                          [&runtime, pages, i, stop] { return encodePage(runtime, pages, i, stop); });
        co_await std::move(published);
    }
    finishWorkMediaPass(call);
}

Task<void> IndexCoordinator::indexWorkImage(WorkMediaCall& call) {
    ParsedChunk chunk;
    chunk.locator = Locator("图片画面");
    EmbeddingRuntime& runtime = *runtime_;
    fs::path file = call.url();
    std::stop_token stop = call.stop;
    auto published = publishWorkMedia(call, "image", std::move(chunk),
                                      [&runtime, file, stop] { return encodeImageFile(runtime, file, stop); });
    co_await std::move(published);
    finishWorkMediaPass(call);
}

Task<void> IndexCoordinator::indexWorkAudio(WorkMediaCall& call) {
    fs::path file = call.url();
    auto cutting = cloudpipe::offload(call.stop, [file](std::stop_token) { return AudioReader::segments(file); });
    std::vector<AudioReader::Segment> segments = co_await cutting;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        ParsedChunk chunk;
        chunk.locator = Locator("音频片段", std::nullopt, segments[i].start, segments[i].end);
        EmbeddingRuntime& runtime = *runtime_;
        AudioReader::Segment segment = segments[i];
        std::stop_token stop = call.stop;
        auto published = publishWorkMedia(call, "audio-" + std::to_string(i), std::move(chunk),
                                          [&runtime, file, segment, stop] {
                                              return encodeAudioSegment(runtime, file, segment, stop);
                                          });
        co_await std::move(published);
    }
    finishWorkMediaPass(call);
}

}  // namespace murnvale::indexcore
