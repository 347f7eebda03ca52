// The scan of one root folder: walk it under its limits, order what was
// found (audio and video last), confirm unchanged files by version, hand
// changed files (and files whose embedding pass is incomplete) to the
// parsing pipeline, and after a complete scan drop the rows of files that
// are gone. Every await is a point where requests interleave, so each one is
// followed by checkIndexAccess.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "LocalIndexing.h"

#include "TestingSeam.h"
#include "UtilityWork.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/modelruntime/ShotModels.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/FileWalker.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore {

namespace {

constexpr std::size_t kMaximumFiles = 100'000;
constexpr std::int64_t kMaximumBytes = 214'748'364'800;  // 200 × 2^30
// The walk gives the coordinator back this often.
constexpr std::size_t kYieldInterval = 1'000;
// Unchanged files confirmed in one transaction; the scan yields after each commit.
constexpr std::size_t kConfirmationBatch = 250;
constexpr auto kWaitInterval = std::chrono::milliseconds(500);
constexpr const char* kPlaceholderVersion = "placeholder";                                       // not-localized

bool entersPackages(const std::optional<std::string>& sourceID) {
    return sourceID && (*sourceID == "apple-mail" || *sourceID == "apple-photos" ||  // not-localized
                        *sourceID == "time-machine");                                 // not-localized
}

bool isTimedMedia(const std::string& path) {
    Modality m = modality::classify(paths::lowercasedExtension(path));
    return m == Modality::audio || m == Modality::video;
}

// The file itself is gone: deleted or moved away since the walk listed it.
bool vanished(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

Task<void> LocalIndexing::waitForIndexingConditions(std::int64_t epoch, const std::stop_token& stop) {
    for (;;) {
        if (!context_.indexingHeld()) co_return;
        context_.status.current = context_.status.paused ? "已暂停" : "等待接电或温度恢复";
        auto waiting = sleepFor(kWaitInterval, stop);
        co_await waiting;
        context_.checkIndexAccess(epoch, stop);
    }
}

void LocalIndexing::recordPlaceholder(const std::string& file, const RootRecord& root, const std::string& scanID,
                                         std::int64_t epoch, const std::stop_token& stop) {
    std::string id = FilePolicy::identity(file);
    context_.checkIndexAccess(epoch, stop);
    if (context_.indexedFiles().storedVersion(id)) {
        context_.indexedFiles().touch(id, file, scanID);  // the earlier index stays as it is
    } else {
        ParsedChunk chunk;
        chunk.locator.label = "云端占位文件 · 需要先下载";
        context_.indexedFiles().publish(id, root.id, file, kPlaceholderVersion, scanID, {chunk}, std::nullopt, std::nullopt);
    }
    context_.searchChanged();
}

Task<void> LocalIndexing::warmVersions(const std::vector<std::string>& files, std::int64_t epoch,
                                          const std::stop_token& stop) {
    bool pages = !files_.pagesPipelineVersionKnown() &&
                 std::any_of(files.begin(), files.end(), [](const std::string& f) { return DocumentPages::supports(f); });
    bool videos = std::any_of(files.begin(), files.end(), [](const std::string& f) {
        return modality::classify(paths::lowercasedExtension(f)) == Modality::video;
    });
    if (!pages && !videos) co_return;
    // Running the converter and hashing the shot model take long enough to stall requests.
    auto probing = onUtilityPool(stop, [pages, videos](const CancellationCheck&) -> std::optional<std::string> {
        if (videos) (void)shots::pipelineVersion();
        if (!pages) return std::nullopt;
        return DocumentPages::pipelineVersion(DocumentPages::officeExecutable());
    });
    auto version = co_await probing;
    context_.checkIndexAccess(epoch, stop);
    if (version) files_.notePagesPipelineVersion(std::move(*version));
}

Task<void> LocalIndexing::runLocalFile(const LocalFileWork& work) {
    if (context_.seam && context_.seam->processScannedFile) co_await context_.seam->processScannedFile(work);
    else co_await processFile(work);
}

Task<std::optional<LocalFileWork>> LocalIndexing::scanFile(
    const std::string& file, const RootRecord& root, const std::string& scanID, std::int64_t epoch,
    const std::stop_token& stop, Confirmations& confirmations) {
    LocalFileWork work;
    work.path = file;
    work.root = root;
    work.epoch = epoch;
    work.scanID = scanID;
    work.stop = stop;
    work.id = FilePolicy::identity(file);
    work.version = files_.indexVersion(file);
    if (auto taken = useExportTicket(scanID, file, work.version)) work.versionTaken = *taken;

    // Asked once per batch: only loads and unloads change the space, and both run on the
    // coordinator, which the batch keeps until its next commit.
    if (!confirmations.space) confirmations.space = co_await context_.runtime->spaceID();
    work.space = *confirmations.space;
    context_.checkIndexAccess(epoch, stop);
    std::optional<std::string> stored = context_.indexedFiles().storedVersion(work.id);

    if (stored != work.version) co_return work;

    confirmations.touches.emplace_back(work.id, file);
    bool embed = context_.status.semanticReady;
    if (work.space) {
        bool complete = context_.indexedFiles().semanticComplete(work.id, *work.space);
        embed = embed && !complete;
    }
    if (!embed) co_return std::nullopt;
    work.embeddingOnly = true;
    co_return work;
}

std::vector<std::pair<std::string, std::exception_ptr>> LocalIndexing::commitConfirmations(
    Confirmations& confirmations, const std::string& scanID) {
    std::vector<std::pair<std::string, std::exception_ptr>> failures;
    auto touches = std::exchange(confirmations.touches, {});
    confirmations.space.reset();
    if (touches.empty()) return failures;
    try {
        context_.indexedFiles().touch(touches, scanID);
    } catch (...) {
        // Find out which files fail, so that only those are recorded.
        for (const auto& [id, path] : touches) {
            try {
                context_.indexedFiles().touch(id, path, scanID);
            } catch (...) {
                failures.emplace_back(path, std::current_exception());
            }
        }
    }
    context_.searchChanged();
    return failures;
}

Task<void> LocalIndexing::scanRoot(const RootRecord& root, std::int64_t epoch, std::stop_token stop) {
    const std::string scanID = uuid::random();
    context_.checkIndexAccess(epoch, stop);

    // Root access. Linux has no scoped access to start; the resolved path is still remembered.
    const std::string& rootPath = root.path;
    if (root.bookmark && std::none_of(context_.accessed.begin(), context_.accessed.end(),
                                      [&](const std::string& url) { return url == rootPath; })) {
        Bookmark::Resolved resolved = Bookmark::resolve(*root.bookmark);
        if (resolved.stale) throw MurnvaleError("目录授权已失效，请重新选择");
        if (Bookmark::startAccessing(resolved.path)) context_.accessed.push_back(resolved.path);
    }

    if (!files_.permittedFile(rootPath, root, false)) throw MurnvaleError("目录不可访问");
    bool enumerationError = false;
    WalkOptions options;
    options.skipHidden = true;
    options.skipPackageContents = !entersPackages(root.enhancedSourceID);
    auto walker = FileWalker::open(rootPath, options, [&](const std::string&, int error) {
        // An entry that vanished between listing and reading is simply passed over.
        if (error != ENOENT && error != ENOTDIR) enumerationError = true;
        return true;
    });
    if (!walker) throw MurnvaleError("目录不可访问");

    // Our own data folder, however it is spelt.
    std::vector<std::string> ownPrefixes;
    for (const std::string& own : {paths::standardized(context_.dataDirectory.string()), paths::resolved(context_.dataDirectory.string())})
        if (std::find(ownPrefixes.begin(), ownPrefixes.end(), own + "/") == ownPrefixes.end())
            ownPrefixes.push_back(own + "/");

    std::vector<std::string> files;
    std::int64_t bytes = 0;
    std::size_t sinceYield = 0;
    for (;;) {
        context_.checkIndexAccess(epoch, stop);
        const WalkEntry* entry = walker->next();
        if (!entry) break;
        if (context_.seam && context_.seam->walkFault && context_.seam->walkFault(entry->path)) enumerationError = true;
        const std::string& path = entry->path;
        // Records cross as JSON, so a name that is not UTF-8 cannot be indexed.
        bool skip = (root.enhancedSourceID && !context_.readableDirectory(rootPath)) || !text::isValidUtf8(path) ||
                    !FilePolicy::permitted(path, entry->status, rootPath, true, root.enhancedSourceID,
                                           context_.localSourceHome) ||
                    std::any_of(ownPrefixes.begin(), ownPrefixes.end(),
                                [&](const std::string& own) { return paths::startsWith(path, own); });
        if (skip) {
            walker->skipDescendants();
            ++context_.status.skipped;
        } else if (entry->isRegularFile()) {
            files.push_back(path);
            bytes += std::max<std::int64_t>(entry->status.st_size, 0);
        } else if (entry->isDirectory() && FileFormats::packages().count(paths::lowercasedExtension(path))) {
            files.push_back(path);
            walker->skipDescendants();
        }
        if (files.size() > kMaximumFiles) throw MurnvaleError("目录超过当前 10 万文件上限，请选择更小的目录");
        if (++sinceYield >= kYieldInterval) {
            sinceYield = 0;
            co_await reschedule();
        }
    }
    walker.reset();

    if (bytes > kMaximumBytes) throw MurnvaleError("目录超过 200 GB，请先选择一个较小的子目录");
    if (!enumerationError) {
        context_.keepFileFailures(root.id, std::set<std::string>(files.begin(), files.end()));
    }
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        bool mediaA = isTimedMedia(a), mediaB = isTimedMedia(b);
        if (mediaA != mediaB) return !mediaA;
        return a < b;
    });
    context_.status.pending = static_cast<std::int64_t>(files.size());
    bool complete = !enumerationError;

    co_await warmVersions(files, epoch, stop);

    auto oneDone = [this] { context_.status.pending = std::max<std::int64_t>(context_.status.pending - 1, 0); };
    auto fail = [&](const std::string& file, const std::exception_ptr& error) {
        // The reason names its file: the status shows one failure for the whole scan.
        context_.recordFileFailure(root.id, file,
                                   L10n::string("部分文件未完成：%1$@：%2$@",
                                                {paths::lastComponent(file), errorText(error, ErrorTextForm::source)},
                                                AppLanguage::simplifiedChinese));
        complete = false;
    };
    // Before every suspension: confirmed files are committed together. A file whose touch
    // failed becomes a failure; the error of `current`, if it is one of them, is returned.
    Confirmations confirmations;
    auto commit = [&](const std::string* current = nullptr) {
        std::exception_ptr currentError;
        for (auto& [path, error] : commitConfirmations(confirmations, scanID)) {
            if (current && path == *current) {
                currentError = error;
                continue;
            }
            fail(path, error);
        }
        return currentError;
    };
    // The work ahead of the loop lives in this frame; the slot is cleared on every way out.
    Lookahead ahead;
    ahead.scanID = scanID;
    ahead.files = files;
    ahead.stop = stop;
    lookahead_ = &ahead;
    struct Release {
        LocalIndexing& owner;
        Lookahead* mine;
        ~Release() {
            if (owner.lookahead_ == mine) owner.lookahead_ = nullptr;
        }
    } release{*this, &ahead};
    for (std::size_t index = 0; index < files.size(); ++index) {
        const std::string& file = files[index];
        context_.checkIndexAccess(epoch, stop);
        ahead.current = index;
        if (lookahead_ == &ahead) takeExportTickets(ahead);
        if (FilePolicy::isPlaceholder(file)) {
            recordPlaceholder(file, root, scanID, epoch, stop);
            context_.clearFileFailure(root.id, file);
            oneDone();
            continue;
        }
        if (context_.indexingHeld()) commit();
        co_await waitForIndexingConditions(epoch, stop);
        context_.checkIndexAccess(epoch, stop);
        // A file deleted since the walk is not a failure: its row goes with finishScan.
        if (vanished(file)) {
            context_.clearFileFailure(root.id, file);
            oneDone();
            continue;
        }
        if (!files_.permittedFile(file, root, false)) {
            commit();
            throw MurnvaleError("来源访问权限已变化，请检查权限后重试");
        }
        context_.status.current = paths::lastComponent(file);

        std::exception_ptr failure;
        ScanOutcome outcome = ScanOutcome::confirmed;
        try {
            std::optional<LocalFileWork> work = co_await scanFile(file, root, scanID, epoch, stop, confirmations);
            if (work) {
                if (std::exception_ptr touchFailure = commit(&file)) std::rethrow_exception(touchFailure);
                co_await runLocalFile(*work);
                outcome = ScanOutcome::processed;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (isCancellation(failure)) std::rethrow_exception(failure);
            commit();
            context_.checkIndexAccess(epoch, stop);
            if (vanished(file)) {
                outcome = ScanOutcome::vanished;
            } else {
                fail(file, failure);
                oneDone();
                co_await reschedule();
                continue;
            }
        }
        oneDone();
        if (outcome == ScanOutcome::processed) {
            co_await reschedule();
            continue;
        }
        context_.clearFileFailure(root.id, file);
        // Unchanged files move on without yielding, but each committed batch lets requests in.
        if (confirmations.touches.size() >= kConfirmationBatch) {
            commit();
            co_await reschedule();
        }
    }
    commit();

    context_.checkIndexAccess(epoch, stop);
    if (complete && epoch == context_.epoch) {
        context_.indexedFiles().finishScan(root.id, scanID);
        context_.searchChanged();
    }
    context_.db().reclaimFreeSpace();
}

}  // namespace murnvale::indexcore
