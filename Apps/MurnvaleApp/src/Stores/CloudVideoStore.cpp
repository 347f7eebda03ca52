// Cloud video files: a playable file for one cloud work item (a verified
// offline copy, the agent's cache, or a fresh Drive download handed to the
// agent), the validity test of an offline copy and keeping a video as an
// offline file. Reading, hashing and copying stream on worker threads, so a
// 256 MiB video never stalls the GUI thread.
//
// Downloads land in "OrlivoVideo-<uuid>" inside the hand-over folder, the
// one place the agent takes "cacheWorkVideo" files from: every level there
// must be ours, 0700 and not a link, and the folder is made exclusively.
//
// A refreshed credential is saved only while its source still exists and no
// removal runs, and only when the vault still holds the bytes it was read
// from: a removal during the download must not bring a deleted credential
// back, and a sync that rotated the refresh token meanwhile keeps its token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudVideoStore.h"
#include "Stores/CloudWorkServices.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/connectorcore/NativeOAuth.h"
#include "murnvale/connectorcore/SyncConnector.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Sha256Pipe.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

namespace fs = std::filesystem;

namespace {

// Two entry points, videoFile() and saveOfflineVideo(), ask the agent for a preview and try the
// sources in order of cost: the verified offline copy, the agent's cache, then downloadVideo()
// into a fresh private folder. videoFile() hands a download to the agent and returns the path the
// agent lends back, while saveOfflineVideo() copies whichever file it found to the chosen place
// and registers a reference to it. Both keep an exception aside until temporary folders are
// removed, then rethrow it. Blocking file and vault work goes through runOnWorker().
constexpr const char* kUnavailable = "视频不可用";
constexpr const char* kCannotOpen = "无法打开视频";
constexpr const char* kChanged = "视频已更新，请重新保存离线文件";
constexpr const char* kNoPlace = "请选择可访问的本地保存位置";
constexpr const char* kNotDownloadable = "请先为该来源启用文件内容搜索并完成同步";
constexpr const char* kCredentialGone = "连接凭据已失效，请重新连接";
constexpr std::size_t kChunk = 1 << 20;
// Together with kChunk this gives the pipe 8 pieces of 1 MiB, so a check holds about 8 MiB
// whatever the size of the video.
constexpr std::size_t kHashPieces = 8;

[[noreturn]] void fail(const char* text) { throw MurnvaleError(L10n::string(text)); }

// The code comes in as a value because cleanup calls such as close() or unlink() may overwrite
// errno before the throw.
[[noreturn]] void systemFailure(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

std::string lowered(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for a negative char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A folder of ours, 0700, not a link; made when missing.
void requirePrivateFolder(const fs::path& folder) {
    // EEXIST is accepted here only to be judged below. lstat() does not follow a link, so a link
    // to a proper folder fails S_ISDIR, and an existing folder with mode 0755 is refused with
    // EACCES instead of being changed.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) systemFailure(errno, folder.string());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) systemFailure(errno, folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700)
        systemFailure(EACCES, folder.string());
}

// The whole file through SHA-256 in one streamed pass; none when unreadable.
// This thread only reads, into pieces the pipe hashes on its own thread:
// the check takes the time of the hash alone, not of the reads and the hash.
// Enough pieces that the hasher never waits while the reader is scheduled
// out a few milliseconds on a busy machine.
std::optional<std::string> digestOf(const fs::path& file) {
    // O_NOFOLLOW makes a link as the last path component fail to open, which counts as unreadable.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Sha256Pipe hash(kChunk, kHashPieces);
    bool ok = true;
    for (;;) {
        char* room = hash.room();
        std::size_t filled = 0;
        // read() may return less than asked, so the piece is filled in a loop. Only a full piece
        // then means that more may follow.
        while (filled < kChunk) {
            const ssize_t n = ::read(fd, room + filled, kChunk - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        // A 2.5 MiB file gives two full pieces and a last half piece. A file of exactly 1 MiB
        // gives one full piece, then an empty one that ends the stream.
        const bool more = ok && filled == kChunk;
        // Committed after a read error too, with `more` false, so the pipe is told that the input
        // is over. The digest is then thrown away.
        hash.commit(filled, more);
        if (!more) break;
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return hash.hexDigest();
}

// The validity test, off the GUI thread.
std::optional<fs::path> checkOffline(const OfflineVideoReference& reference, const CloudWorkItem& item) {
    // Without an asset there is neither a size nor a digest to compare with, so no copy can be
    // accepted.
    if (!item.asset) return std::nullopt;
    std::string path = reference.path;
    // A bookmark takes precedence over the stored path. One that is stale or cannot be resolved
    // makes the copy invalid with no fallback to that path, and the callers move on to the cache
    // or a download.
    if (reference.bookmark) {
        try {
            const auto resolved = Bookmark::resolve(*reference.bookmark);
            if (resolved.stale) return std::nullopt;
            path = resolved.path;
        } catch (...) {
            return std::nullopt;
        }
    }
    const bool accessing = Bookmark::startAccessing(path);
    // Ends the access on every return below, but only when it really began, so the start and stop
    // calls stay paired.
    struct Stop {
        bool on;
        std::string path;
        ~Stop() {
            if (on) Bookmark::stopAccessing(path);
        }
    } stop{accessing, path};
    const auto& env = PlatformEnvironment::standard();
    if (!FilePolicy::permitted(path, path, false, std::nullopt, env.xdg.home, env)) return std::nullopt;
    struct stat st {};
    // The size first: a copy of the wrong size is never read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != item.asset->byteCount)
        return std::nullopt;
    const auto digest = digestOf(path);
    // The recorded digest is lowered first, so one written in upper-case hex still matches.
    if (!digest || *digest != lowered(item.asset->sha256)) return std::nullopt;
    return fs::path(path);
}

// Writes `source` over `destination` in one step: a temporary file in the
// destination's folder, synced, then renamed. Nothing is left on failure.
void copyAtomically(const fs::path& source, const fs::path& destination, std::stop_token stop) {
    const auto& env = PlatformEnvironment::standard();
    const std::string folder = destination.parent_path().string();
    if (!FilePolicy::permitted(folder, folder, false, std::nullopt, env.xdg.home, env)) fail(kNoPlace);
    struct stat existing {};
    // lstat() also reports a link whose target is missing, so whatever already holds the name must
    // pass the policy before it is replaced. A free name needs only the folder's permission.
    if (::lstat(destination.c_str(), &existing) == 0 &&
        !FilePolicy::permitted(destination.string(), destination.string(), false, std::nullopt, env.xdg.home, env))
        fail(kNoPlace);
    if (stop.stop_requested()) throw OperationCancelled();
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) systemFailure(errno, source.string());
    // It lies in the destination's own folder because rename() cannot cross file systems. For
    // "clip.mp4" the name is ".clip.mp4.", a random id and ".partial".
    const fs::path temporary = destination.parent_path() / ("." + destination.filename().string() + "." +
                                                            uuid::random() + ".partial");
    // O_EXCL refuses a name that already exists, so no other file can be truncated, and 0600 keeps
    // the unfinished copy private.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        systemFailure(code, temporary.string());
    }
    // `code` is copied from errno at the call, before the cleanup can change it. A non-zero code
    // throws from here, so the loops below never go on with closed descriptors. Zero returns,
    // letting the caller throw the cancellation instead.
    auto abandon = [&](int code) {
        ::close(in);
        ::close(out);
        ::unlink(temporary.c_str());
        if (code) systemFailure(code, destination.string());
    };
    std::vector<char> buffer(kChunk);
    for (;;) {
        // Tested once per 1 MiB piece, so a long copy stops soon after a cancellation.
        if (stop.stop_requested()) {
            abandon(0);
            throw OperationCancelled();
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon(errno);
        if (n == 0) break;
        // write() may take only part of the buffer: if 400,000 of 1,048,576 bytes go out, the next
        // round starts at offset 400,000 with 648,576 left.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) abandon(errno);
            written += w;
        }
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on an incomplete file with the old one already gone.
    if (::fsync(out) != 0) abandon(errno);
    ::close(in);
    // A late write error can still show up here. abandon() no longer fits, since both descriptors
    // have been given up and closing them again could hit a number reused by another thread.
    if (::close(out) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        systemFailure(code, destination.string());
    }
    // The rename replaces an existing file in one step: a reader opening the destination gets
    // either the whole old file or the whole new one.
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        systemFailure(code, destination.string());
    }
}

void removeFolder(const fs::path& folder) {
    // The error_code form keeps a failed cleanup from throwing over the failure that the caller is
    // about to rethrow.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

fs::path CloudVideoStore::videoDownloadDirectory() const {
    const fs::path parent = context_.handOverParent();
    std::error_code made;
    // An error here is not read, because a missing parent makes the mkdir() in
    // requirePrivateFolder() fail and throw.
    fs::create_directories(parent.parent_path(), made);
    requirePrivateFolder(parent);
    const fs::path folder = parent / ("OrlivoVideo-" + uuid::random());
    // Exclusive: a folder that is already there is never reused.
    if (::mkdir(folder.c_str(), 0700) != 0) systemFailure(errno, folder.string());
    // mkdir() filters its mode through the umask, which may take bits away. chmod() sets exactly
    // 0700.
    if (::chmod(folder.c_str(), 0700) != 0) {
        const int code = errno;
        ::rmdir(folder.c_str());
        systemFailure(code, folder.string());
    }
    return folder;
}

void CloudVideoStore::releasePreview(const std::string& path) {
    AgentRequest request = requests::releaseWorkPreview(path);
    // The lambda captures nothing on purpose. Its closure is gone when releasePreview() returns,
    // while parameters live in the coroutine's own frame. `agent` is still a reference, so the
    // session must outlive the send. A failed release is swallowed because nobody waits for it.
    auto give = [](AgentSession& agent, AgentRequest r) -> Task<void> {
        auto sending = agent.send(std::move(r));
        try {
            co_await std::move(sending);
        } catch (...) {
        }
    };
    if (context_.executor()) spawn(*context_.executor(), give(agent_, std::move(request)));
}

// An exception in the check counts as "no valid copy", so callers have one case to handle and fall
// back to another source. Both arguments are moved into the worker's closure and do not depend on
// the caller's objects.
Task<std::optional<fs::path>> CloudVideoStore::validOfflineVideo(OfflineVideoReference reference, CloudWorkItem item) {
    // Runs to its answer even when the caller goes: it only reads.
    auto checking = runOnWorker([reference = std::move(reference), item = std::move(item)] {
        try {
            return checkOffline(reference, item);
        } catch (...) {
            return std::optional<fs::path>{};
        }
    });
    auto found = co_await checking;
    co_return found;
}

Task<void> CloudVideoStore::downloadVideo(CloudVideoPreview preview, fs::path destination, TaskHandle handle) {
    // Refers into `preview`, which was taken by value and lives in the coroutine frame, so it
    // stays valid across every co_await below.
    const CloudWorkSource& source = preview.source;
    if (source.providerID != "google-drive" || source.execution != ConnectorExecution::device || !preview.item.asset)
        fail(kNotDownloadable);
    SecretStore* vault = &context_.secrets();
    const std::string id = source.id;
    auto loading = runOnWorker([vault, id] { return WorkCredentialVault::load(id, *vault); });
    // These exact bytes are kept beyond the decoding: they are what the vault's content is
    // compared with before a refreshed credential is saved.
    const std::optional<Bytes> stored = co_await loading;
    if (!stored) fail(kCredentialGone);
    NativeCredential credential =
        json::decode<NativeCredential>(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
    // Platform, connection and API origin must all match the source before the credential is used,
    // so a token is never refreshed or sent on behalf of a different connection.
    if (native::rawValue(credential.platform) != source.providerID || credential.connectionID != source.connectionID ||
        !(native::apiOrigin(credential.platform) == source.serviceURL))
        throw ConnectorContractError(ConnectorContractError::Kind::identityMismatch);
    // A token with 45 s left, or one already expired with a negative remainder, is refreshed
    // first. One with exactly 60 s left is used as it is.
    if (credential.expiresAt.secondsSince(context_.wallNow()) < 60) {
        auto refresher = context_.services().refreshCredential;
        auto transport = context_.newTransport();
        auto refreshing = runOnWorker([refresher, transport, credential, stop = handle.token()] {
            // A refresher supplied by the services takes the place of the built-in OAuth client.
            // Both get the stop token, so cancelling the handle reaches the request.
            if (refresher) return refresher(credential, stop);
            return NativeOAuth(transport).refresh(credential, stop);
        });
        NativeCredential fresh = co_await refreshing;
        const Bytes encoded(json::encode(fresh));
        // Checked right before the save, on the GUI thread where removals start.
        const bool listed =
            std::any_of(list_.sources().begin(), list_.sources().end(), [&](const auto& s) { return s.id == id; });
        if (!listed || list_.removing().count(id)) fail(kCredentialGone);
        enum class Outcome { saved, gone, replaced };
        struct Saved {
            Outcome outcome;
            std::optional<Bytes> current;
        };
        // Load, comparison and save run in one worker job. An entry that disappeared is not
        // written again, and one whose bytes changed is returned instead of overwritten.
        auto saving = runOnWorker([vault, id, encoded, before = *stored] {
            auto current = WorkCredentialVault::load(id, *vault);
            if (!current) return Saved{Outcome::gone, std::nullopt};
            if (*current != before) return Saved{Outcome::replaced, current};
            WorkCredentialVault::save(encoded, id, *vault);
            return Saved{Outcome::saved, std::nullopt};
        });
        Saved saved = co_await saving;
        // The fresh credential is dropped as well: once the entry is gone, the download does not
        // go ahead with it.
        if (saved.outcome == Outcome::gone) fail(kCredentialGone);
        if (saved.outcome == Outcome::replaced) {
            // Another refresh (a sync) rotated the tokens meanwhile: its credential wins.
            credential = json::decode<NativeCredential>(
                std::string_view(reinterpret_cast<const char*>(saved.current->data()), saved.current->size()));
        } else {
            credential = std::move(fresh);
        }
    }
    DriveVideoDownload download = context_.services().downloadDriveVideo;
    if (!download) {
        download = [transport = context_.newTransport()](const NativeCredential& credential, const CloudWorkItem& item,
                                                const CloudWorkSource& source, const std::filesystem::path& destination,
                                                std::stop_token stop) {
            NativeContentClient(credential, transport).downloadDriveVideo(item, source, destination, stop);
        };
    }
    // Everything the job needs is captured by value, so the worker shares no state with the GUI
    // thread apart from the stop token and what the transport itself shares.
    auto downloading = runOnWorker([download = std::move(download), credential, item = preview.item,
                                    source = preview.source, destination, stop = handle.token()] {
        download(credential, item, source, destination, stop);
    });
    co_await downloading;
}

// The flag in the result is false for the user's own offline copy and true for a path the agent
// lent through workPreview. In every case the item version from the first reply is passed on, so
// the later requests name the same version.
Task<CloudVideoFile> CloudVideoStore::videoFile(std::string itemID, TaskHandle handle) {
    AgentRequest asking = requests::workVideoPreview(itemID);
    auto previewing = agent_.workRequest(std::move(asking));
    AgentResponse reply = co_await std::move(previewing);
    if (!reply.videoPreview) fail(kUnavailable);
    const CloudVideoPreview preview = *reply.videoPreview;
    if (preview.offline) {
        auto checking = validOfflineVideo(*preview.offline, preview.item);
        auto offline = co_await std::move(checking);
        // A copy that fails the check is no error here; the next source is tried.
        if (offline) co_return CloudVideoFile{*offline, false};
    }
    if (preview.cached) {
        AgentRequest cached = requests::workPreview(itemID, preview.item.version);
        auto lending = agent_.workRequest(std::move(cached));
        std::optional<std::string> lent;
        try {
            auto answer = co_await std::move(lending);
            lent = answer.message;
        } catch (...) {
            // The cache may have been trimmed: a download still plays it.
        }
        if (lent) co_return CloudVideoFile{fs::path(*lent), true};
    }
    // Made outside the try block: if this throws, there is no folder yet to remove.
    const fs::path folder = videoDownloadDirectory();
    std::exception_ptr failure;
    CloudVideoFile result;
    try {
        auto downloading = downloadVideo(preview, folder / "download.mp4", handle);
        co_await std::move(downloading);
        // A cancellation may arrive after the last byte was read, when the download still returns
        // normally. Without this test the file would be handed to the agent for a run nobody
        // wants.
        if (handle.isCancelled()) throw OperationCancelled();
        AgentRequest handing =
            requests::cacheWorkVideo(itemID, preview.source, (folder / "download.mp4").string(), preview.item.version);
        auto caching = agent_.workRequest(std::move(handing));
        co_await std::move(caching);
        if (handle.isCancelled()) throw OperationCancelled();
        // The downloaded file is about to be deleted with its folder, so the path to play must
        // come from the agent.
        AgentRequest again = requests::workPreview(itemID, preview.item.version);
        auto lending = agent_.workRequest(std::move(again));
        auto answer = co_await std::move(lending);
        if (!answer.message) fail(kCannotOpen);
        result = CloudVideoFile{fs::path(*answer.message), true};
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure alike, which is why the exception was stored instead of
    // leaving the block.
    removeFolder(folder);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

Task<OfflineVideoReference> CloudVideoStore::saveOfflineVideo(fs::path destination, std::string itemID,
                                                              std::string version, TaskHandle handle) {
    AgentRequest asking = requests::workVideoPreview(itemID);
    auto previewing = agent_.workRequest(std::move(asking));
    AgentResponse reply = co_await std::move(previewing);
    // The caller names the version it wants to keep. If the item has moved on since, the save
    // stops here before any file is touched.
    if (!reply.videoPreview || reply.videoPreview->item.version != version) fail(kChanged);
    const CloudVideoPreview preview = *reply.videoPreview;

    std::optional<fs::path> from;
    // `lent` and `folder` record what has to be given back at the end: a path borrowed from the
    // agent, or a download folder. At most one of them is set, as a download starts only when
    // nothing was lent.
    std::optional<std::string> lent;
    std::optional<fs::path> folder;
    if (preview.offline) {
        auto checking = validOfflineVideo(*preview.offline, preview.item);
        from = co_await std::move(checking);
    }
    if (!from && preview.cached) {
        AgentRequest cached = requests::workPreview(itemID, preview.item.version);
        auto lending = agent_.workRequest(std::move(cached));
        try {
            auto answer = co_await std::move(lending);
            // A failed loan leaves `from` empty, which leads to the download below.
            lent = answer.message;
        } catch (...) {
        }
        if (lent) from = fs::path(*lent);
    }
    std::exception_ptr failure;
    if (!from) {
        folder = videoDownloadDirectory();
        try {
            auto downloading = downloadVideo(preview, *folder / "download.mp4", handle);
            co_await std::move(downloading);
            // The downloaded file is copied straight from here and does not pass through the
            // agent's cache as in videoFile().
            from = *folder / "download.mp4";
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The shared cleanup at the end is not reached on this path, so the folder is removed
            // here.
            removeFolder(*folder);
            std::rethrow_exception(failure);
        }
    }

    OfflineVideoReference reference;
    // Access to the destination covers the copy and the making of the bookmark, and ends only
    // after both.
    const bool accessing = Bookmark::startAccessing(destination.string());
    try {
        if (handle.isCancelled()) throw OperationCancelled();
        auto copying = runOnWorker([source = *from, destination, stop = handle.token()] {
            if (stop.stop_requested()) throw OperationCancelled();
            copyAtomically(source, destination, stop);
        });
        co_await copying;
        // Works on the text alone: "/a/./b/../clip.mp4" becomes "/a/clip.mp4". The path and the
        // bookmark in the reference are both made from this form.
        const std::string standardized = destination.lexically_normal().string();
        reference = OfflineVideoReference(standardized, Bookmark::create(standardized));
        // Sent only after the copy is in place, so the agent is not given a reference to a file
        // that was never finished.
        AgentRequest registering = requests::setWorkOfflineVideo(itemID, version, reference);
        auto setting = agent_.workRequest(std::move(registering));
        co_await std::move(setting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (accessing) Bookmark::stopAccessing(destination.string());
    // Released only now because the copy may have been reading from that path. This and the folder
    // removal also run after a failure, before it is rethrown.
    if (lent) releasePreview(*lent);
    if (folder) removeFolder(*folder);
    if (failure) std::rethrow_exception(failure);
    co_return reference;
}

}  // namespace murnvale::app
