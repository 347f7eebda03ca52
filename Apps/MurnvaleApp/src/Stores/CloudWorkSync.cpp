// One sync run of a cloud source: the stored credential, then the direct
// read or the service's change pages handed to the agent and at most 8
// missing attachments; and what a failure means for the source (its state,
// its text, when to try again), which the scheduler records.
//
// Every wait of a run ends as soon as its task is cancelled: worker jobs get
// the stop token (curl checks it in its progress callback) and are no longer
// awaited, agent replies are dropped. Files cross to the agent in folders of
// their own in the hand-over folder, removed once the agent has answered,
// on failure and on cancellation. The run writes no log lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudSyncFailure.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/ErrorText.h"
#include "murnvale/connectorcore/NativeSyncStorage.h"
#include "murnvale/connectorcore/SyncConnector.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/FreedMemory.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

namespace fs = std::filesystem;

namespace {

constexpr double kRefreshMargin = 60;
constexpr int kMaxPages = 100;
constexpr std::size_t kMaxAttachments = 8;
constexpr double kAfterFailure = 60;
constexpr double kAfterDiskFull = 600;
constexpr const char* kDiskFull = "本机磁盘空间不足，同步未完成。请腾出空间后重试。";

using WK = WorkplaceClientError::Kind;

[[noreturn]] void systemFailure(int code, const fs::path& what) {
    throw std::system_error(code, std::generic_category(), what.string());
}

void checkCancelled(const TaskHandle& handle) {
    if (handle.isCancelled()) throw OperationCancelled();
}

void removeFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// A folder of ours, 0700, not a link; made with its missing parents when absent.
void requirePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == ENOENT) {
            std::error_code made;
            fs::create_directories(folder.parent_path(), made);
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) systemFailure(errno, folder);
        } else if (errno != EEXIST) {
            systemFailure(errno, folder);
        }
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) systemFailure(errno, folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) systemFailure(EACCES, folder);
}

// A new folder "<prefix><UUID>" (0700) in the hand-over folder; removed with
// this object, so no way out of a step leaves it behind.
class HandOverFolder {
public:
    HandOverFolder(const fs::path& parent, const char* prefix) {
        requirePrivateFolder(parent);
        const fs::path folder = parent / (prefix + uuid::random());
        // Exclusive: a folder that is already there is never reused.
        if (::mkdir(folder.c_str(), 0700) != 0) systemFailure(errno, folder);
        path_ = folder;
        if (::chmod(folder.c_str(), 0700) != 0) systemFailure(errno, folder);
    }
    HandOverFolder(const HandOverFolder&) = delete;
    HandOverFolder& operator=(const HandOverFolder&) = delete;
    ~HandOverFolder() { remove(); }
    const fs::path& path() const { return path_; }
    void remove() {
        if (!path_.empty()) removeFolder(path_);
        path_.clear();
    }
    // The folder becomes the caller's to remove.
    fs::path release() { return std::exchange(path_, {}); }

private:
    fs::path path_;
};

// Writes `text` as a new private file: 0600, never through a link, never over another file.
void writePrivateFile(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) systemFailure(errno, file);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            systemFailure(code, file);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) systemFailure(errno, file);
}

// The worker's result, unless the run is cancelled first: then the wait ends
// at once with OperationCancelled and the late result is dropped.
template <class T>
Task<T> unlessCancelled(Deferred<T> work, std::stop_token stop) {
    Deferred<T> gate;
    work.onComplete([work, gate] {
        try {
            if constexpr (std::is_void_v<T>) {
                work.take();
                gate.resolve();
            } else {
                gate.resolve(work.take());
            }
        } catch (...) {
            gate.fail(std::current_exception());
        }
    });
    auto cancelled = [gate] { gate.fail(std::make_exception_ptr(OperationCancelled())); };
    const std::stop_callback<decltype(cancelled)> onStop(stop, cancelled);
    if constexpr (std::is_void_v<T>) {
        co_await gate;
    } else {
        T value = co_await gate;
        co_return value;
    }
}

// A page (megabytes of text and its JSON tree) is read on a worker, then
// encoded and freed on the GUI thread: the malloc arenas of those threads
// keep what was freed in them, and the application would stay several pages
// larger after a sync. However the paging of a run ends, a worker gives that
// memory back (a few milliseconds, off the GUI thread). Not after every
// page: the next page would only fault the same memory in again.
struct FreedPagesReturn {
    FreedPagesReturn() = default;
    FreedPagesReturn(const FreedPagesReturn&) = delete;
    FreedPagesReturn& operator=(const FreedPagesReturn&) = delete;
    ~FreedPagesReturn() {
        try {
            runOnWorker([] { returnFreedMemory(); });
        } catch (...) {
            // No thread to be had: the memory stays with the allocator, as before.
        }
    }
};

// One page of the service's changes after the source's cursor, checked by the executor.
Task<CloudWorkPage> connectorPage(const CloudWorkSource& source, const CloudCredential& credential,
                                  const WorkplaceClient& client, std::stop_token stop) {
    auto asking = runOnWorker([source, credential, client, stop] {
        ConnectorExecutor executor(std::make_unique<ServiceSyncConnector>(source, credential, client));
        ConnectorCheckpoint after{connectorScope(source), source.cursor};
        return executor.changes(after, stop).workPage();
    });
    auto waiting = unlessCancelled(std::move(asking), stop);
    CloudWorkPage page = co_await std::move(waiting);
    co_return page;
}

bool needsAuthorization(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WorkplaceClientError& e) {
        return e.kind() == WK::authorizationRequired;
    } catch (const NativeConnectorError& e) {
        return e.requiresAuthorization();
    } catch (...) {
        return false;
    }
}

double retrySeconds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WorkplaceClientError& e) {
        if (e.kind() == WK::throttled) return e.seconds();
    } catch (const NativeConnectorError& e) {
        if (e.kind() == NativeConnectorError::Kind::throttled) return e.seconds();
    } catch (...) {
    }
    return NativeSyncStorage::isOutOfSpace(error) ? kAfterDiskFull : kAfterFailure;
}

}  // namespace

SyncFailure syncFailure(const std::exception_ptr& error) {
    SyncFailure outcome;
    outcome.state = needsAuthorization(error) ? WorkSourceState::needsAuthorization : WorkSourceState::failed;
    outcome.message = NativeSyncStorage::isOutOfSpace(error) ? L10n::string(kDiskFull) : localizedDescription(error);
    outcome.retrySeconds = retrySeconds(error);
    return outcome;
}

Task<void> CloudSyncRun::run(const CloudWorkSource& source, TaskHandle handle) {
    const std::stop_token stop = handle.token();
    SecretStore* vault = &context_.secrets();
    auto loading = unlessCancelled(runOnWorker([vault, id = source.id] { return WorkCredentialVault::load(id, *vault); }),
                                   stop);
    const std::optional<Bytes> stored = co_await std::move(loading);
    // Before the choice of road: a direct source without a credential needs authorisation too.
    if (!stored) throw WorkplaceClientError(WK::authorizationRequired);

    if (source.execution == ConnectorExecution::device || source.execution == ConnectorExecution::hybrid) {
        auto reading = syncNative(source, *stored, handle);
        co_await std::move(reading);
    } else {
        auto paging = syncService(source, *stored, handle);
        co_await std::move(paging);
    }
}

Task<void> CloudSyncRun::syncService(const CloudWorkSource& source, Bytes stored, TaskHandle handle) {
    const std::stop_token stop = handle.token();
    CloudCredential credential =
        json::decode<CloudCredential>(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    const WorkplaceClient client(source.serviceURL, context_.newTransport(), context_.clientClock());
    if (credential.expiresAt.secondsSince(context_.wallNow()) < kRefreshMargin) {
        auto refreshing = refreshCredential(credential, client, source.id, stop);
        co_await std::move(refreshing);
    }
    CloudWorkSource working = source;
    std::set<std::string> seenCursors;
    const FreedPagesReturn returning;
    checkCancelled(handle);

    for (int counter = 0;; ++counter) {
        std::optional<CloudWorkPage> page;
        bool expired = false;
        try {
            auto asking = connectorPage(working, credential, client, stop);
            page = co_await std::move(asking);
        } catch (const WorkplaceClientError& e) {
            if (e.kind() != WK::authorizationRequired) throw;
            expired = true;
        }
        if (expired) {
            auto refreshing = refreshCredential(credential, client, source.id, stop);
            co_await std::move(refreshing);
            auto again = connectorPage(working, credential, client, stop);
            page = co_await std::move(again);
        }
        if (page->hasMore && page->nextCursor && !seenCursors.insert(*page->nextCursor).second)
            throw WorkplaceClientError(WK::invalidResponse);
        checkCancelled(handle);
        const std::optional<std::string> next = page->nextCursor;
        const bool more = page->hasMore;
        auto applying = applyWorkPage(std::move(*page), stop);
        co_await std::move(applying);
        working.cursor = next;
        // The 100th page ends paging; a later run goes on from the cursor the agent stored.
        if (!more || counter == kMaxPages - 1) break;
        checkCancelled(handle);
    }

    if (source.downloadAssets != true) co_return;
    AgentRequest asking = requests::workAssets(source.id);
    auto listing = agent_.workRequest(std::move(asking), stop);
    const AgentResponse listed = co_await std::move(listing);
    const std::vector<CloudWorkItem> items = listed.workItems.value_or(std::vector<CloudWorkItem>{});
    const std::size_t examined = std::min(items.size(), kMaxAttachments);
    // A handed-over folder is removed on a worker while the next attachment
    // downloads: unlinking a large file takes milliseconds that are neither
    // the GUI thread's nor the transfers'. The run ends only after them all.
    std::vector<Deferred<void>> clearing;
    std::exception_ptr failure;
    try {
        for (std::size_t i = 0; i < examined; ++i) {
            checkCancelled(handle);
            const CloudWorkItem& item = items[i];
            if (!item.asset) continue;
            HandOverFolder folder(context_.handOverParent(), "work-asset-");
            const fs::path file = folder.path() / "download";
            auto downloading = runOnWorker([client, asset = *item.asset, credential, file, stop, at = folder.path()] {
                // A cancelled run no longer waits for this job: the job clears up after itself.
                try {
                    client.downloadAsset(asset, credential, file, stop);
                } catch (...) {
                    if (stop.stop_requested()) removeFolder(at);
                    throw;
                }
                if (stop.stop_requested()) removeFolder(at);
            });
            auto waiting = unlessCancelled(std::move(downloading), stop);
            co_await std::move(waiting);
            AgentRequest caching = requests::cacheWorkAsset(working, item.id, file.string());
            auto handing = agent_.workRequest(std::move(caching), stop);
            co_await std::move(handing);
            clearing.push_back(runOnWorker([at = folder.release()] { removeFolder(at); }));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& removal : clearing) co_await std::move(removal);
    if (failure) std::rethrow_exception(failure);
}

Task<void> CloudSyncRun::refreshCredential(CloudCredential& credential, const WorkplaceClient& client,
                                             const std::string& id, std::stop_token stop) {
    auto asking = unlessCancelled(
        runOnWorker([client, current = credential, stop] { return client.refresh(current, stop); }), stop);
    credential = co_await std::move(asking);
    const Bytes encoded(json::encode(credential));
    SecretStore* vault = &context_.secrets();
    auto saving = unlessCancelled(runOnWorker([vault, encoded, id] { WorkCredentialVault::save(encoded, id, *vault); }),
                                  stop);
    co_await std::move(saving);
}

Task<void> CloudSyncRun::applyWorkPage(CloudWorkPage page, std::stop_token stop) {
    AgentRequest request = requests::applyWorkPage(std::move(page));
    if (agent::withinRequestLimit(AgentSession::encodedSize(request))) {
        auto sending = agent_.workRequest(std::move(request), stop);
        co_await std::move(sending);
        co_return;
    }
    // The agent reads no request this large: the page crosses as a file.
    HandOverFolder folder(context_.handOverParent(), "work-page-");
    const fs::path file = folder.path() / "page.json";
    writePrivateFile(file, json::encode(*request.workPage));
    request.workPage.reset();
    AgentRequest handing = requests::applyWorkPageFile(file.string());
    auto sending = agent_.workRequest(std::move(handing), stop);
    co_await std::move(sending);
}

}  // namespace murnvale::app
