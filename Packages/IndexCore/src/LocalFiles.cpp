// File versions and access: which root a file lies under and whether it may
// be read; what decides that a stored file is current, and whether work
// on a file may still store its result. A version is the file's metadata
// version plus the versions of the code that turns its kind into chunks, so a
// change of either makes the next scan treat the file as changed.
#include <array>

#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/NativeBrowserParser.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "LocalFiles.h"
#include "murnvale/modelruntime/ShotModels.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::indexcore {

namespace {

// Stores of other applications whose write-ahead log holds recent rows.
constexpr std::array<std::string_view, 5> kLoggedStores{"History.db", "History", "places.sqlite", "chat.db",
                                                        "NoteStore.sqlite"};  // not-localized

void append(std::string& version, std::string_view part) {
    version += ':';
    version += part;
}

}  // namespace

bool LocalFiles::enhancedRootReadable(const RootRecord& root) const {
    return FilePolicy::permitted(root.path, root.path, false, root.enhancedSourceID, context_.localSourceHome) &&
           context_.readableDirectory(root.path);
}

bool LocalFiles::permittedFile(const std::string& file, const RootRecord& root, bool allowPlaceholder) const {
    return rootAdmitsFiles(root) && permittedUnderRoot(file, root, allowPlaceholder, context_.localSourceHome);
}

bool LocalFiles::rootAdmitsFiles(const RootRecord& root) const {
    return !root.enhancedSourceID || context_.readableDirectory(root.path);
}

bool LocalFiles::permittedUnderRoot(const std::string& file, const RootRecord& root, bool allowPlaceholder,
                                    const std::string& home) {
    return FilePolicy::permitted(file, root.path, allowPlaceholder, root.enhancedSourceID, home);
}

bool LocalFiles::permittedIndexedFile(const std::string& file, bool allowPlaceholder) const {
    auto root = selectedRoot(file);
    return root && permittedFile(file, *root, allowPlaceholder);
}

std::optional<RootRecord> LocalFiles::selectedRoot(const std::string& file) const {
    const auto& roots = context_.status.roots;
    if (auto i = rootHolding(file, roots)) return roots[*i];
    return std::nullopt;
}

std::optional<std::size_t> LocalFiles::rootHolding(const std::string& file, const std::vector<RootRecord>& roots) {
    auto components = paths::components(paths::standardized(file));
    std::optional<std::size_t> best;
    std::size_t bestCount = 0;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        auto rootComponents = paths::components(paths::standardized(roots[i].path));
        if (!paths::hasPrefix(components, rootComponents)) continue;
        if (!best || rootComponents.size() > bestCount) {
            best = i;
            bestCount = rootComponents.size();
        }
    }
    return best;
}

const std::string& LocalFiles::pagesPipelineVersion() const {
    // The converter is asked once per process (it takes a second); the scan
    // warms this before its loop so the coordinator seldom waits for it.
    if (!pagesPipelineVersion_)
        pagesPipelineVersion_ = DocumentPages::pipelineVersion(DocumentPages::officeExecutable());
    return *pagesPipelineVersion_;
}

void LocalFiles::notePagesPipelineVersion(std::string version) const {
    if (!pagesPipelineVersion_) pagesPipelineVersion_ = std::move(version);
}

std::string LocalFiles::indexVersion(const std::string& file) const {
    std::string version = FilePolicy::version(file);

    auto root = selectedRoot(file);
    if (root && root->enhancedSourceID && NativeLocalContentParser::supports(file, *root->enhancedSourceID)) {
        append(version, NativeLocalContentParser::version);
        if (NativeBrowserParser::supports(file, *root->enhancedSourceID)) append(version, NativeBrowserParser::version);
        std::string name = paths::lastComponent(file);
        for (auto store : kLoggedStores) {
            if (name != store) continue;
            version += ":wal:";  // not-localized
            try {
                version += FilePolicy::version(file + "-wal");
            } catch (...) {
                version += "absent";  // not-localized
            }
            break;
        }
        return version;
    }

    std::string extension = paths::lowercasedExtension(file);
    if (WorkExportParser::extensions().count(extension)) {
        append(version, WorkExportParser::version);
        return version;
    }
    if (DocumentPages::supports(file)) {
        append(version, pagesPipelineVersion());
        return version;
    }
    switch (modality::classify(extension)) {
        case Modality::document:
            append(version, EmbeddingProfile::pipelineVersion);
            append(version, FileFormats::parserVersion);
            break;
        case Modality::image:
            version += ":visual-only-v1";  // not-localized
            append(version, FileFormats::parserVersion);
            break;
        case Modality::video:
            append(version, shots::pipelineVersion());
            append(version, FileFormats::parserVersion);
            break;
        case Modality::audio:
            append(version, AudioReader::pipelineVersion);
            append(version, FileFormats::parserVersion);
            break;
        case Modality::other:
            break;
    }
    return version;
}

void LocalFiles::validGeneration(const std::string& file, const std::string& version, std::int64_t epoch,
                                 bool indexingAccess) const {
    // A cancelled scan task always comes with a moved epoch, so the epoch test covers it.
    if (indexingAccess) context_.checkIndexAccess(epoch);
    if (epoch != context_.epoch) throw MurnvaleError("文件或索引配置已变化，将在下一轮继续");
    if (indexVersion(file) != version) throw MurnvaleError("文件或索引配置已变化，将在下一轮继续");
    if (!permittedIndexedFile(file, false)) throw MurnvaleError("文件或索引配置已变化，将在下一轮继续");
}

}  // namespace murnvale::indexcore
