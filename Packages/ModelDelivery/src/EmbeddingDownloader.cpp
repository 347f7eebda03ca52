// The resumable, verified download of one release into the model directory.
#include "murnvale/modeldelivery/EmbeddingDownloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "PosixFiles.h"
#include "SessionRequest.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

namespace fs = std::filesystem;
using detail::throwErrno;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed: a detached worker may still log while the process exits.
    static const auto& log = *new std::shared_ptr<spdlog::logger>(logging::category("ModelDownload"));
    // The reference to a shared_ptr that lives until exit means callers can log from a destructor
    // or late thread without checking for null storage.
    return log;
}

// Gives the refusals below one short form, and noreturn tells the compiler that code after a call
// is unreachable.
[[noreturn]] void fail(ModelDownloadError::Kind kind) { throw ModelDownloadError(kind); }

// Turns a stop request into an exception, so a cancelled download unwinds through the same
// destructors as a failed one. It is polled between steps and cannot interrupt a blocking call.
void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw OperationCancelled();
}

// Closes a descriptor on every way out unless released first.
struct FileDescriptor {
    // A value of -1 means nothing is owned, so the destructor skips the close. Copying is deleted
    // because two owners would close the same number twice.
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor to the caller and leaves -1 behind. The caller must close it, and can
    // then check the result of close, which the destructor discards.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Returns bare names, not paths, in the order the file system gives them. The list is complete
// before the caller starts deleting, so removals cannot disturb the directory stream.
std::vector<std::string> entriesOf(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throwErrno("cannot list", folder, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be zero before the loop starts.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved before closedir, which may overwrite errno.
    int error = errno;
    ::closedir(dir);
    if (error != 0) throwErrno("cannot list", folder, error);
    return names;
}

// Backs off for two to the power of attempt seconds: attempt 0 waits 1 s, attempt 1 waits 2 s, and
// anything from 10 up waits 1024 s. A stop request ends the wait early and leaves by exception.
void sleepFor(int attempt, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nobody notifies this local condition variable; it is used because its wait accepts a stop
    // token. The predicate stays false so that a spurious wake-up does not shorten the delay.
    cv.wait_for(lock, stop, std::chrono::seconds(1LL << std::clamp(attempt, 0, 10)), [] { return false; });
    checkStop(stop);
}

// Uses the steady clock so that a change of the system time cannot distort the measured durations.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only chooses whether a log line is written. Rejecting such a release is the job of its own
// validation.
bool missingDigests(const EmbeddingModelRelease& release) {
    return std::any_of(release.artifacts.begin(), release.artifacts.end(),
                       [](const EmbeddingArtifact& a) { return a.sha256.empty(); });
}

}  // namespace

// A bad configuration does not escape from here: it is kept in configurationError_ and thrown when
// a download is started. An explicit release skips the environment and bundle lookup but is still
// validated by adoptRelease.
EmbeddingDownloader::EmbeddingDownloader(fs::path directory, std::optional<EmbeddingModelRelease> release,
                                         Options options)
    : directory_(std::move(directory)), addresses_(options.addresses) {
    if (!release) {
        try {
            release = EmbeddingRelease::configured(EmbeddingRelease::processEnvironment(),
                                                   EmbeddingRelease::mainBundleInfo());
        } catch (const ModelDownloadError& e) {
            // With the compiled file tables, an artifact can only fail for a missing digest.
            if (e.kind() == ModelDownloadError::Kind::invalidResponse)
                logger()->error("Model release has no digests: configured release");
            else
                logger()->error("Model release configuration is invalid");
            release.reset();
        } catch (...) {
            release.reset();
        }
    }
    // Must run before the HTTP client is built, because the client's host list is taken from
    // release_.
    adoptRelease(std::move(release));
    options.transport.addresses = addresses_;
    http_ = std::make_shared<ModelCurlHTTP>(release_.allowedHosts(), options.transport);
    capacity_ = &EmbeddingDownloader::diskCapacity;
    retryDelay_ = &sleepFor;
    now_ = [] { return Date::now(); };
}

// Takes its collaborators from the caller; an empty capacity, clock or delay function falls back
// to the same default the other constructor uses.
EmbeddingDownloader::EmbeddingDownloader(fs::path directory, std::shared_ptr<ModelHTTP> http,
                                         std::optional<std::vector<EmbeddingArtifact>> artifacts,
                                         EmbeddingModelRelease release, Capacity capacity, Clock now,
                                         RetryDelay retryDelay, AddressPolicy addresses)
    : directory_(std::move(directory)), http_(std::move(http)), addresses_(addresses) {
    adoptRelease(std::move(release));
    // Replaces only the working list, after the release was validated with its own artifacts.
    // These entries are checked later, at the start of run.
    if (artifacts) artifacts_ = std::move(*artifacts);
    capacity_ = capacity ? std::move(capacity) : Capacity(&EmbeddingDownloader::diskCapacity);
    now_ = now ? std::move(now) : Clock([] { return Date::now(); });
    retryDelay_ = retryDelay ? std::move(retryDelay) : RetryDelay(&sleepFor);
}

// Stores the release and records any fault as a configuration error, whatever kind validation
// threw. It leaves release_ filled in every case.
void EmbeddingDownloader::adoptRelease(std::optional<EmbeddingModelRelease> release) {
    if (!release) {
        configurationError_ = ModelDownloadError(ModelDownloadError::Kind::configuration);
        // Keeps release_ usable for members that read it, such as the host list. It is not
        // downloaded, because run throws the stored error first.
        release_ = EmbeddingRelease::legacyR2();
    } else {
        release_ = std::move(*release);
        try {
            release_.validate(addresses_);
        } catch (...) {
            if (missingDigests(release_))
                logger()->error("Model release has no digests: {} {}", release_.model, release_.revision);
            configurationError_ = ModelDownloadError(ModelDownloadError::Kind::configuration);
        }
    }
    artifacts_ = release_.artifacts;
}

// Reports nothing while the configuration is bad, since the stored release may then be only the
// fallback.
std::optional<fs::path> EmbeddingDownloader::installedModel() const {
    if (configurationError_) return std::nullopt;
    return package().installedModel();
}

// An empty token provider is passed on as null, so it counts as having no account, just like the
// overload without one.
fs::path EmbeddingDownloader::download(const TokenProvider& accessToken, const Progress& progress,
                                       std::stop_token stop) {
    return run(accessToken ? &accessToken : nullptr, progress, std::move(stop));
}

fs::path EmbeddingDownloader::download(const Progress& progress, std::stop_token stop) {
    return run(nullptr, progress, std::move(stop));
}

// Takes the in-process flag, then the file lock, then works out what is already on disk, fetches
// the rest in ranges, checks each file's digest and installs the folder. Data is synced chunk by
// chunk, so a run that stops early can be continued by a later one.
fs::path EmbeddingDownloader::run(const TokenProvider* accessToken, const Progress& progressOperation,
                                  std::stop_token stop) {
    auto report = [&](const ModelDownloadProgress& p) {
        if (progressOperation) progressOperation(p);
    };

    // Admission.
    bool idle = false;
    // The flag refuses a second call on this object, while the file lock below refuses other
    // objects and processes. The guard is created only after this succeeds, so a refused caller
    // cannot clear the flag of the running one.
    if (!busy_.compare_exchange_strong(idle, true)) fail(ModelDownloadError::Kind::busy);
    timings_ = {};
    struct ClearBusy {
        std::atomic<bool>& busy;
        ~ClearBusy() { busy = false; }
    } clearBusy{busy_};
    if (configurationError_) throw *configurationError_;
    if (artifacts_.empty()) fail(ModelDownloadError::Kind::invalidResponse);
    std::set<std::string> names;
    for (const auto& a : artifacts_) {
        a.validate();
        names.insert(a.filename);
    }
    // The set drops duplicates, so a smaller count means that two artifacts share a name and would
    // write to the same file.
    if (names.size() != artifacts_.size()) fail(ModelDownloadError::Kind::invalidResponse);
    // Checked before the token requirement, so a model that is already installed is returned
    // without an account or any network use.
    if (auto installed = installedModel()) return *installed;
    // Compares the whole release, not just its model name. Only an exact match is fetched without
    // a session, and then a supplied token provider is ignored.
    const bool isPublic = release_ == EmbeddingRelease::official();
    if (!isPublic && !accessToken) fail(ModelDownloadError::Kind::authenticationRequired);

    // Preparation under the lock.
    detail::makeDirectories(directory_);
    fs::path lockPath = directory_ / "download.lock";
    // The lock belongs to this open descriptor and ends when it is closed, including when the
    // process dies. The file itself stays behind, so its presence alone does not mean a download
    // is running.
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) fail(ModelDownloadError::Kind::archive);
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) fail(ModelDownloadError::Kind::busy);
        throwErrno("cannot lock", lockPath, errno);
    }
    // Asked again under the lock, because another process may have finished the install since the
    // first check.
    if (auto installed = installedModel()) return *installed;
    for (const auto& name : entriesOf(directory_)) {
        std::string_view n = name;
        // Staging folders left by an interrupted install are cleared while the lock is held. The
        // UUID test keeps other entries that merely share the prefix.
        if (n.starts_with(ModelPackage::kStagingPrefix) && detail::isUUID(n.substr(ModelPackage::kStagingPrefix.size())))
            fs::remove_all(directory_ / name);
    }
    checkStop(stop);
    report(ModelDownloadProgress::authorizing());

    // Resume record and partial files.
    const fs::path partial = directory_ / ("partial-" + release_.revision);
    const fs::path recordFile = directory_ / ("download-" + release_.revision + ".json");
    // Includes every name, size and digest, so a changed artifact list under the same revision
    // also discards the old partial files.
    const InstalledReceipt expected{release_.model, release_.revision, artifacts_};
    bool trusted = false;
    try {
        // A missing, oversized, unreadable or malformed record ends in the catch below and means
        // starting over rather than failing.
        trusted = json::decode<InstalledReceipt>(detail::readSmallFile(recordFile, 1 << 20)) == expected;
    } catch (...) {
        trusted = false;
    }
    struct stat st{};
    if (!trusted) {
        // The old folder goes before the new record is written. In the other order, a crash in
        // between would leave stale files beside a record that matches.
        if (::lstat(partial.c_str(), &st) == 0) fs::remove_all(partial);
        detail::writeFileAtomically(recordFile, json::encode(expected));
    }
    detail::makeDirectories(partial);
    if (trusted) {
        // Strays (a file manager's hidden file, a left-over temporary) would fail every install.
        for (const auto& name : entriesOf(partial)) {
            if (names.count(name)) continue;
            fs::remove_all(partial / name);
            logger()->info("Removed a stray entry from the partial download folder");
        }
    }
    std::map<std::string, std::int64_t> present;
    for (const auto& a : artifacts_) {
        fs::path file = partial / a.filename;
        std::int64_t length = 0;
        if (::lstat(file.c_str(), &st) == 0) {
            // A link or a file with a second name is refused, since writing to it would change
            // data outside this folder.
            if (!S_ISREG(st.st_mode) || st.st_nlink != 1) fail(ModelDownloadError::Kind::archive);
            length = st.st_size;
            // A file longer than expected cannot be a prefix of the artifact, so it is dropped and
            // fetched from byte 0. One of exactly the full size is kept and only hashed.
            if (length > a.size) {
                if (::unlink(file.c_str()) != 0) throwErrno("cannot delete", file, errno);
                length = 0;
            }
        }
        present[a.filename] = length;
    }

    // Space and session.
    std::int64_t total = 0, received = 0;
    for (const auto& a : artifacts_) {
        total += a.size;
        received += present[a.filename];
    }
    // Counts only the bytes still to come: with 1000 in total and 400 present, 600 plus the margin
    // must be free.
    const std::int64_t required = total - received + kSpaceMargin;
    if (capacity_(directory_) < required) throw ModelDownloadError::space(required);
    std::optional<DownloadSession> session;
    int renewals = 0;
    // Dereferences accessToken, so it may only run for a release that is not public; the
    // authentication check above guarantees a provider there.
    auto newSession = [&] {
        return detail::createSession(*http_, release_, artifacts_, now_(), *accessToken, stop, addresses_);
    };
    if (!isPublic && accessToken) session = newSession();
    report(ModelDownloadProgress::downloading(received, total));

    // Per file.
    for (const auto& a : artifacts_) {
        const fs::path file = partial / a.filename;
        std::int64_t offset = present[a.filename];
        // Opened without O_TRUNC so that the bytes already present survive. The type and link
        // count are tested again on the open descriptor, because the path could have changed since
        // lstat.
        FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0) fail(ModelDownloadError::Kind::archive);
        if (::fstat(out.fd, &st) != 0) throwErrno("cannot read attributes", file, errno);
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) fail(ModelDownloadError::Kind::archive);
        if (::lseek(out.fd, offset, SEEK_SET) < 0) throwErrno("cannot seek", file, errno);
        const Url address = release_.url(a);
        int rangeRenewals = 0;
        while (offset < a.size) {
            checkStop(stop);
            if (session) {
                // expiresAt is in milliseconds and the clock in seconds. The loop repeats while
                // even a fresh session falls within the lead time, and the per-call limit ends it.
                // The first session is not counted as a renewal.
                while (session->expiresAt / 1000.0 <= now_().unixSeconds() + kRenewalLeadSeconds) {
                    if (renewals >= kMaxRenewalsPerCall) throw ModelDownloadError::authorizationRejected(403);
                    session = newSession();
                    ++renewals;
                    checkStop(stop);
                }
            }
            // end is exclusive here but inclusive in the header. With a chunk of 100 and a size of
            // 250, the requests are 0-99, 100-199 and 200-249.
            const std::int64_t end = std::min(a.size, offset + kChunkSize);
            ModelHTTPRequest request(address);
            request.setHeader("Range", fmt::format("bytes={}-{}", offset, end - 1));
            // Offsets count bytes of the stored file, so a compressed body could not be appended
            // at the right place.
            request.setHeader("Accept-Encoding", "identity");
            if (session) request.setHeader("Authorization", "Bearer " + session->token);
            auto purpose = session ? ModelHTTPRequestPurpose::downloadFile(address) : ModelHTTPRequestPurpose::publicFile();
            auto transferStart = std::chrono::steady_clock::now();
            auto response = sendChunk(request, purpose, stop);
            timings_.transferSeconds += secondsSince(transferStart);
            if (session && (response.status == 401 || response.status == 403)) {
                // One limit covers repeated refusals of the same range, the other the whole call.
                // After a renewal, the same offset is requested again with the new token.
                if (rangeRenewals < kMaxRenewalsPerRange && renewals < kMaxRenewalsPerCall) {
                    session = newSession();
                    ++rangeRenewals;
                    ++renewals;
                    checkStop(stop);
                    continue;
                }
                throw ModelDownloadError::authorizationRejected(response.status);
            }
            if (response.status == 200) {
                auto encoding = response.header("content-encoding");
                // A 200 carries the whole file instead of the range. That is usable only when the
                // first chunk would have covered the whole file anyway and the body has exactly
                // that length.
                if (!(offset == 0 && a.size <= kChunkSize && static_cast<std::int64_t>(response.data.size()) == a.size &&
                      (!encoding || *encoding == "identity")))
                    fail(ModelDownloadError::Kind::invalidRange);
            } else if (response.status == 206) {
                validateRange(response, offset, end - 1, a.size);
            } else {
                throw ModelDownloadError::http(response.status);
            }
            checkStop(stop);
            auto syncStart = std::chrono::steady_clock::now();
            detail::writeAll(out.fd, response.data.data(), response.data.size(), file);
            // Synced before the progress counters move, so reported bytes have been flushed and
            // the file length can serve as the next run's offset.
            if (::fsync(out.fd) != 0) throwErrno("cannot sync", file, errno);
            timings_.syncSeconds += secondsSince(syncStart);
            offset += static_cast<std::int64_t>(response.data.size());
            received += static_cast<std::int64_t>(response.data.size());
            report(ModelDownloadProgress::downloading(received, total));
            // A chunk that arrived gives the next range its full allowance of renewals again.
            rangeRenewals = 0;
        }
        // Released first so the destructor does not close the number again, and closed by hand so
        // that an error is reported.
        if (::close(out.release()) != 0) throwErrno("cannot close", file, errno);
        report(ModelDownloadProgress::verifying());
        auto hashStart = std::chrono::steady_clock::now();
        // Reads the whole file back from disk, which also covers bytes kept from an earlier run.
        auto digest = ModelPackage::digest(file, stop);
        timings_.hashSeconds += secondsSince(hashStart);
        // The artifact may carry upper-case hex, so it is lowered first. On a mismatch only this
        // file is deleted; finished files remain for the next attempt.
        if (digest != text::lowercased(a.sha256)) {
            fs::remove(file);
            fail(ModelDownloadError::Kind::checksum);
        }
        if (received < total) report(ModelDownloadProgress::downloading(received, total));
    }

    // Install and finish.
    auto installStart = std::chrono::steady_clock::now();
    fs::path installed = package().install(partial, [&] { report(ModelDownloadProgress::installing()); }, stop);
    timings_.installSeconds = secondsSince(installStart);
    ::unlink(recordFile.c_str());
    return installed;
}

// Sends one range and retries selected transport errors; HTTP error statuses are returned to run,
// which decides about them.
ModelHTTPResponse EmbeddingDownloader::sendChunk(const ModelHTTPRequest& request,
                                                 const ModelHTTPRequestPurpose& purpose, std::stop_token stop) {
    if (!ModelCurlHTTP::isAllowedDownloadURL(request.url, release_.allowedHosts(), addresses_))
        fail(ModelDownloadError::Kind::invalidResponse);
    int attempt = 0;
    while (true) {
        checkStop(stop);
        try {
            return http_->send(request, static_cast<std::size_t>(kChunkSize), purpose, stop);
        } catch (const TransportError& e) {
            bool retryable = e.code() == TransportErrorCode::timedOut ||
                             e.code() == TransportErrorCode::networkConnectionLost ||
                             e.code() == TransportErrorCode::secureConnectionFailed;
            // Attempts 0 and 1 may be followed by another, so one chunk is sent at most three
            // times. With the default delay the pauses are 1 s and 2 s.
            if (stop.stop_requested() || attempt > 1 || !retryable) throw;
            logger()->info("Retrying model chunk after transport error: code={} attempt={}", e.numericCode(),
                           attempt + 1);
            retryDelay_(attempt, stop);
            checkStop(stop);
            ++attempt;
        }
    }
}

// Here end is the last byte, inclusive. For 100, 199 and 250 the header must read exactly "bytes
// 100-199/250" and the body must hold 100 bytes, so a short or shifted answer is rejected before
// anything is written.
void EmbeddingDownloader::validateRange(const ModelHTTPResponse& response, std::int64_t start, std::int64_t end,
                                        std::int64_t total) {
    if (response.status != 206) fail(ModelDownloadError::Kind::invalidRange);
    auto range = response.header("content-range");
    if (!range || *range != fmt::format("bytes {}-{}/{}", start, end, total)) fail(ModelDownloadError::Kind::invalidRange);
    auto encoding = response.header("content-encoding");
    if (encoding && *encoding != "identity") fail(ModelDownloadError::Kind::invalidRange);
    if (static_cast<std::int64_t>(response.data.size()) != end - start + 1) fail(ModelDownloadError::Kind::invalidRange);
}

std::int64_t EmbeddingDownloader::diskCapacity(const fs::path& folder) {
    struct statvfs vfs{};
    if (::statvfs(folder.c_str(), &vfs) != 0) throwErrno("cannot read volume capacity", folder, errno);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1,000,000
    // blocks of 4096 bytes give 4,096,000,000.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

}  // namespace murnvale
