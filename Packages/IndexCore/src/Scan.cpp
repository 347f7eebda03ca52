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

#include "UtilityWork.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "CancellationError.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/FileWalker.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/platformmac/RandomIdentifier.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {

constexpr std::size_t kMaximumFiles = 100'000;
constexpr std::int64_t kMaximumBytes = 214'748'364'800;  // 200 × 2^30
// The walk gives the coordinator back this often.
constexpr std::size_t kYieldInterval = 1'000;
// Unchanged files confirmed in one transaction; the scan yields after each commit.
constexpr std::size_t kConfirmationBatch = 250;
constexpr auto kWaitInterval = std::chrono::milliseconds(500);
constexpr const char* kMaintenance = "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE);";  // not-localized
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

// The stored form of an error: a MurnvaleError keeps its source text.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return L10n::string("文件不可访问", {}, AppLanguage::simplifiedChinese);
    }
}

}  // namespace

bool IndexCoordinator::indexingHeld() const {
    if (state_.paused || onBattery()) return true;
    ThermalState thermal = thermalState();
    return thermal == ThermalState::serious || thermal == ThermalState::critical;
}

Task<void> IndexCoordinator::waitForIndexingConditions(std::int64_t epoch, const std::stop_token& stop) {
    for (;;) {
        if (!indexingHeld()) co_return;
        state_.current = state_.paused ? "已暂停" : "等待接电或温度恢复";
        auto waiting = sleepFor(kWaitInterval, stop);
        co_await waiting;
        checkIndexAccess(epoch, stop);
    }
}

void IndexCoordinator::recordPlaceholder(const std::string& file, const RootRecord& root, const std::string& scanID,
                                         std::int64_t epoch, const std::stop_token& stop) {
    std::string id = FilePolicy::identity(file);
    checkIndexAccess(epoch, stop);
    if (database_->storedVersion(id)) {
        database_->touch(id, file, scanID);  // the earlier index stays as it is
    } else {
        ParsedChunk chunk;
        chunk.locator.label = "云端占位文件 · 需要先下载";
        database_->publish(id, root.id, file, kPlaceholderVersion, scanID, {chunk}, std::nullopt, std::nullopt);
    }
    searchChanged();
}

Task<void> IndexCoordinator::warmVersions(const std::vector<std::string>& files, std::int64_t epoch,
                                          const std::stop_token& stop) {
    bool pages = !pagesPipelineVersion_ &&
                 std::any_of(files.begin(), files.end(), [](const std::string& f) { return DocumentPages::supports(f); });
    bool videos = std::any_of(files.begin(), files.end(), [](const std::string& f) {
        return modality::classify(paths::lowercasedExtension(f)) == Modality::video;
    });
    if (!pages && !videos) co_return;
    // Running the converter and hashing the shot model take long enough to stall requests.
    auto probing = onUtilityPool(stop, [pages, videos](const CancellationCheck&) -> std::optional<std::string> {
        if (videos) (void)VideoShots::pipelineVersion();
        if (!pages) return std::nullopt;
        return DocumentPages::pipelineVersion(DocumentPages::officeExecutable());
    });
    auto version = co_await probing;
    checkIndexAccess(epoch, stop);
    if (version && !pagesPipelineVersion_) pagesPipelineVersion_ = std::move(version);
}

Task<void> IndexCoordinator::runLocalFile(const LocalFileWork& work) {
    if (scanProcessOverride_) co_await scanProcessOverride_(work);
    else co_await processFile(work);
}

Task<std::optional<IndexCoordinator::LocalFileWork>> IndexCoordinator::scanFile(
    const std::string& file, const RootRecord& root, const std::string& scanID, std::int64_t epoch,
    const std::stop_token& stop, Confirmations& confirmations) {
    LocalFileWork work;
    work.path = file;
    work.root = root;
    work.epoch = epoch;
    work.scanID = scanID;
    work.stop = stop;
    work.id = FilePolicy::identity(file);
    work.version = indexVersion(file);

    // Asked once per batch: only loads and unloads change the space, and both run on the
    // coordinator, which the batch keeps until its next commit.
    if (!confirmations.space) confirmations.space = co_await runtime_->spaceID();
    work.space = *confirmations.space;
    checkIndexAccess(epoch, stop);
    std::optional<std::string> stored = database_->storedVersion(work.id);

    if (stored != work.version) co_return work;

    confirmations.touches.emplace_back(work.id, file);
    bool embed = state_.semanticReady;
    if (work.space) {
        bool complete = database_->semanticComplete(work.id, *work.space);
        embed = embed && !complete;
    }
    if (!embed) co_return std::nullopt;
    work.embeddingOnly = true;
    co_return work;
}

std::vector<std::pair<std::string, std::exception_ptr>> IndexCoordinator::commitConfirmations(
    Confirmations& confirmations, const std::string& scanID) {
    std::vector<std::pair<std::string, std::exception_ptr>> failures;
    auto touches = std::exchange(confirmations.touches, {});
    confirmations.space.reset();
    if (touches.empty()) return failures;
    try {
        database_->touch(touches, scanID);
    } catch (...) {
        // Find out which files fail, so that only those are recorded.
        for (const auto& [id, path] : touches) {
            try {
                database_->touch(id, path, scanID);
            } catch (...) {
                failures.emplace_back(path, std::current_exception());
            }
        }
    }
    searchChanged();
    return failures;
}

Task<void> IndexCoordinator::scanRoot(const RootRecord& root, std::int64_t epoch, std::stop_token stop) {
    const std::string scanID = randomUUID();
    checkIndexAccess(epoch, stop);

    // Root access. Linux has no scoped access to start; the resolved path is still remembered.
    const std::string& rootPath = root.path;
    if (root.bookmark && std::none_of(accessed_.begin(), accessed_.end(),
                                      [&](const std::string& url) { return url == rootPath; })) {
        Bookmark::Resolved resolved = Bookmark::resolve(*root.bookmark);
        if (resolved.stale) throw MurnvaleError("目录授权已失效，请重新选择");
        if (Bookmark::startAccessing(resolved.path)) accessed_.push_back(resolved.path);
    }

    if (!permittedFile(rootPath, root, false)) throw MurnvaleError("目录不可访问");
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
    for (const std::string& own : {paths::standardized(dataDirectory_.string()), paths::resolved(dataDirectory_.string())})
        if (std::find(ownPrefixes.begin(), ownPrefixes.end(), own + "/") == ownPrefixes.end())
            ownPrefixes.push_back(own + "/");

    std::vector<std::string> files;
    std::int64_t bytes = 0;
    std::size_t sinceYield = 0;
    for (;;) {
        checkIndexAccess(epoch, stop);
        const WalkEntry* entry = walker->next();
        if (!entry) break;
        if (scanWalkFault_ && scanWalkFault_(entry->path)) enumerationError = true;
        const std::string& path = entry->path;
        // Records cross as JSON, so a name that is not UTF-8 cannot be indexed.
        bool skip = (root.enhancedSourceID && !readableDirectory_(rootPath)) || !text::isValidUtf8(path) ||
                    !FilePolicy::permitted(path, entry->status, rootPath, true, root.enhancedSourceID,
                                           localSourceHome_) ||
                    std::any_of(ownPrefixes.begin(), ownPrefixes.end(),
                                [&](const std::string& own) { return paths::startsWith(path, own); });
        if (skip) {
            walker->skipDescendants();
            ++state_.skipped;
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
        if (auto it = failedFiles_.find(root.id); it != failedFiles_.end()) {
            std::set<std::string> listed(files.begin(), files.end());
            std::erase_if(it->second, [&](const auto& failure) { return !listed.count(failure.first); });
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        bool mediaA = isTimedMedia(a), mediaB = isTimedMedia(b);
        if (mediaA != mediaB) return !mediaA;
        return a < b;
    });
    state_.pending = static_cast<std::int64_t>(files.size());
    bool complete = !enumerationError;

    co_await warmVersions(files, epoch, stop);

    auto oneDone = [this] { state_.pending = std::max<std::int64_t>(state_.pending - 1, 0); };
    auto fail = [&](const std::string& file, const std::exception_ptr& error) {
        recordFileFailure(root.id, file,
                          L10n::string("部分文件未完成：%@", {describe(error)}, AppLanguage::simplifiedChinese));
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
    for (const std::string& file : files) {
        checkIndexAccess(epoch, stop);
        if (FilePolicy::isPlaceholder(file)) {
            recordPlaceholder(file, root, scanID, epoch, stop);
            clearFileFailure(root.id, file);
            oneDone();
            continue;
        }
        if (indexingHeld()) commit();
        co_await waitForIndexingConditions(epoch, stop);
        checkIndexAccess(epoch, stop);
        // A file deleted since the walk is not a failure: its row goes with finishScan.
        if (vanished(file)) {
            clearFileFailure(root.id, file);
            oneDone();
            continue;
        }
        if (!permittedFile(file, root, false)) {
            commit();
            throw MurnvaleError("来源访问权限已变化，请检查权限后重试");
        }
        state_.current = paths::lastComponent(file);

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
            checkIndexAccess(epoch, stop);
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
        clearFileFailure(root.id, file);
        // Unchanged files move on without yielding, but each committed batch lets requests in.
        if (confirmations.touches.size() >= kConfirmationBatch) {
            commit();
            co_await reschedule();
        }
    }
    commit();

    checkIndexAccess(epoch, stop);
    if (complete && epoch == epoch_) {
        database_->finishScan(root.id, scanID);
        searchChanged();
    }
    database_->execute(kMaintenance);
}

}  // namespace murnvale::indexcore
