// Parsing and publishing one changed local file: where its bytes are read
// from (in place, or a private snapshot that cannot change while it is
// read), media preparation and the parse off the coordinator under the chunk
// cap, and the new generation in the index. Every wait is followed by a
// generation check, so nothing is published for a file that changed, a model
// that changed or an index that was purged in the meantime.
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "LocalIndexing.h"

#include "UtilityWork.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore {

namespace {

// Exports are often still being written when the folder monitor fires: a
// short wait lets the writer finish before the file is read.
constexpr auto kExportWait = std::chrono::milliseconds(500);
constexpr std::int64_t kSnapshotMaximumBytes = 2'147'483'648;  // 2 GiB

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool LocalIndexing::needsSnapshot(const std::string& path, const std::optional<std::string>& sourceID, bool native) {
    // A package folder is always read from a copy; so is a file of an enhanced
    // source (other than a standard folder) that the native readers do not know.
    if (FileFormats::packages().count(DocumentParser::extensionOf(path)) && isDirectory(path)) return true;
    return sourceID && !EnhancedLocalSources::standardFolderIDs().count(*sourceID) && !native;
}

Deferred<ParsedFile> LocalIndexing::startParse(const std::string& source, const std::string& path,
                                               const std::optional<std::string>& sourceID, bool native, std::stop_token stop) {
    return onUtilityPool(std::move(stop), [source, path, sourceID, native](const CancellationCheck& cancelled) {
        MediaPreparationOptions options;
        options.cancelled = cancelled;
        ParsedFile out;
        out.prepared = PreparedMediaFile::open(source, options);
        throwIfCancelled(cancelled);
        if (native) {
            // The native readers open the application's files themselves, never a copy.
            out.chunks = NativeLocalContentParser::parse(path, *sourceID, cancelled);
        } else {
            DocumentParser::ChunkLimit limit(DocumentParser::kMaximumChunks);
            out.chunks = DocumentParser::parse(out.prepared->url(), cancelled, limit);
        }
        return out;
    });
}

Task<void> LocalIndexing::processFile(const LocalFileWork& file) {
    const std::string extension = DocumentParser::extensionOf(file.path);
    const std::optional<std::string>& sourceID = file.root.enhancedSourceID;
    const bool native = sourceID && NativeLocalContentParser::supports(file.path, *sourceID);

    if (!file.embeddingOnly && WorkExportParser::extensions().count(extension)) {
        // 0.5 s from when this version was taken; the scan may have taken it a while ago.
        const auto left = file.versionTaken + kExportWait - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) {
            auto wait = sleepFor(left, file.stop);
            co_await wait;
        }
        files_.validGeneration(file.path, file.version, file.epoch, true);
    }
    files_.validGeneration(file.path, file.version, file.epoch, true);

    const bool snapshot = needsSnapshot(file.path, sourceID, native);

    // Released on every way out: the snapshot folder and a media workspace are deleted with them.
    std::shared_ptr<NativeLocalFileSnapshot> copy;
    std::string source = file.path;
    if (snapshot) {
        auto copying = onUtilityPool(file.stop, [path = file.path](const CancellationCheck& cancelled) {
            SnapshotOptions options;
            options.cancelled = cancelled;
            return std::make_shared<NativeLocalFileSnapshot>(path, kSnapshotMaximumBytes, options);
        });
        copy = co_await copying;
        files_.validGeneration(file.path, file.version, file.epoch, true);
        source = copy->url().string();
    }

    std::shared_ptr<EarlyChunks> early;
    std::optional<Deferred<ParsedFile>> ahead = parsedAhead(file, early);  // never started for a snapshot
    if (snapshot) ahead.reset(), early.reset();
    Deferred<ParsedFile> parsing = ahead ? std::move(*ahead) : startParse(source, file.path, sourceID, native, file.stop);
    ParsedFile parsed = co_await parsing;
    if (parsed.chunks.size() > DocumentParser::kMaximumChunks) throw MurnvaleError("文件超过当前切块上限");
    files_.validGeneration(file.path, file.version, file.epoch, true);

    if (!file.embeddingOnly) {
        std::optional<Modality> modality;
        if (native) modality = Modality::document;
        context_.indexedFiles().publish(file.id, file.root.id, file.path, file.version, file.scanID, parsed.chunks, std::nullopt,
                           modality);
        context_.searchChanged();
        context_.status.indexed = context_.indexedFiles().count();
    }

    if (context_.status.semanticReady && file.space) {
        // The next file is read while the runtime encodes this one.
        parseNextAhead(file);
        const std::string prepared = parsed.prepared->url().string();
        auto embedding = embedFile(file, parsed.chunks, prepared, std::move(early));
        co_await std::move(embedding);
    }

    context_.clearFileFailure(file.root.id, file.path);
}

}  // namespace murnvale::indexcore
