// The feed, its signature and the archive over ModelCurlHTTP.
#include "Updates/UpdateClient.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "Updates/UpdateError.h"
#include "Updates/UpdateFiles.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::updates {

namespace {

using Kind = UpdateError::Kind;

const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed: a detached worker may still log while the process exits.
    static const auto& log = *new std::shared_ptr<spdlog::logger>(logging::category("SoftwareUpdate"));
    return log;
}

// Whether the signature of `item` matches the `size` bytes behind `fd`.
bool matches(int fd, std::int64_t size, const UpdateItem& item, const UpdatePublicKey& key) {
    // The file's real size, the given size and the item's length must all agree before mapping, so
    // the signature covers the whole file. A size of zero makes mmap fail and counts as no match.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size || size != item.length)
        return false;
    void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (bytes == MAP_FAILED) return false;
    bool good = verifySignature(std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size)),
                                item.ed25519, key);
    ::munmap(bytes, static_cast<std::size_t>(size));
    return good;
}

std::string hostOf(const Url& url) {
    std::string host = url.host().value_or("");
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// One GET of a public file; every failure as UpdateError, a body over `limit` as `tooLong`.
ModelHTTPResponse send(ModelCurlHTTP& transport, const ModelHTTPRequest& request, std::size_t limit,
                       std::stop_token stop, Kind tooLong) {
    // Cancellation can arrive as either of two exceptions and leaves as one kind. The transport
    // reports a body over `limit` as invalidRange, which is why that case alone takes the caller's
    // `tooLong` kind.
    try {
        return transport.send(request, limit, ModelHTTPRequestPurpose::publicFile(), stop);
    } catch (const TransportError& e) {
        if (e.code() == TransportErrorCode::cancelled) throw UpdateError(Kind::cancelled, "cancelled");
        throw UpdateError(Kind::transport, "the connection failed: " + e.detail());
    } catch (const OperationCancelled&) {
        throw UpdateError(Kind::cancelled, "cancelled");
    } catch (const ModelDownloadError& e) {
        if (e.kind() == ModelDownloadError::Kind::invalidRange)
            throw UpdateError(tooLong, fmt::format("the answer is longer than {} bytes", limit));
        throw UpdateError(Kind::transport, "a redirect or the answer was refused");
    }
}

}  // namespace

// ---------------------------------------------------------------- VerifiedArchive

VerifiedArchive::VerifiedArchive(VerifiedArchive&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

// The descriptor held so far is closed first, or it would leak. The source is left with -1, so its
// destructor closes nothing; the self-assignment check keeps the object from closing its own
// descriptor.
VerifiedArchive& VerifiedArchive::operator=(VerifiedArchive&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

VerifiedArchive::~VerifiedArchive() {
    if (fd_ >= 0) ::close(fd_);
}

VerifiedArchive VerifiedArchive::open(const std::filesystem::path& path, const UpdateItem& item,
                                      const UpdatePublicKey& key) {
    // The check reads through this descriptor and the result keeps it, so the verified file stays
    // the one in hand even if the path is later renamed or replaced. O_NOFOLLOW makes a symbolic
    // link at the path fail here.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw UpdateError(Kind::archive, "cannot open the archive: " + std::string(std::strerror(errno)));
    // A file that does not match is also deleted, so the next look in the folder finds nothing and
    // a new download can take the name.
    if (!matches(fd, item.length, item, key)) {
        ::close(fd);
        ::unlink(path.c_str());
        throw UpdateError(Kind::archive, "the archive does not match its length and signature");
    }
    return VerifiedArchive(path, fd, item.length);
}

// ---------------------------------------------------------------- UpdateClient

UpdateClient::UpdateClient(UpdateConfiguration source, ModelTransportOptions transport)
    : source_(std::move(source)), transport_(std::move(transport)) {}

std::filesystem::path UpdateClient::archivePath(const std::filesystem::path& folder, const UpdateItem& item) {
    // The version is digits and dots only, so it is safe in a file name.
    return folder / ("Orlivo-" + item.version + ".tar.gz");
}

void UpdateClient::checkAddress(const Url& url, const char* what) const {
    // The allowed host list is the address's own host, so the host does not decide the outcome
    // here; the scheme, port, user and fragment do.
    if (!ModelCurlHTTP::isAllowedDownloadURL(url, {hostOf(url)}, transport_.addresses))
        throw UpdateError(Kind::transport, fmt::format("the {} address is not an https address on the standard "
                                                       "port without a user or fragment",
                                                       what));
}

std::string UpdateClient::fetch(const Url& url, std::size_t limit, const std::set<std::string>& hosts,
                                std::stop_token stop) const {
    ModelCurlHTTP transport(hosts, transport_);
    auto response = send(transport, ModelHTTPRequest(url), limit, stop, Kind::transport);
    // Only 200 is accepted; any other status, other 2xx codes included, is a transport error.
    if (response.status != 200) throw UpdateError(Kind::transport, fmt::format("the server answered HTTP {}", response.status));
    // The move is needed because a member of a local is not moved implicitly on return; without it
    // the body would be copied.
    return std::move(response.data);
}

std::optional<UpdateItem> UpdateClient::fetchOffer(std::string_view currentVersion, std::stop_token stop) const {
    // Checked before any request, so a malformed running version fails as a configuration error
    // without touching the network.
    if (!parseVersion(currentVersion))
        throw UpdateError(Kind::configuration, "the running version is not a dotted version");
    checkAddress(source_.feedURL, "feed");
    // The signature sits beside the feed: an address ending in feed.json gives feed.json.sig.
    auto signatureURL = Url::parse(source_.feedURL.absoluteString() + ".sig");
    if (!signatureURL) throw UpdateError(Kind::configuration, "the feed address cannot take \".sig\"");
    std::set<std::string> hosts{hostOf(source_.feedURL)};
    std::string feed;
    try {
        feed = fetch(source_.feedURL, kMaxFeedBytes, hosts, stop);
    } catch (const UpdateError& e) {
        // Rethrown with the same kind, so callers can still tell a cancellation from a failed
        // connection; only the text gains the name of the part that failed.
        throw UpdateError(e.kind(), "feed: " + e.reason());
    }
    std::string signature;
    try {
        signature = fetch(*signatureURL, kMaxSignatureBytes, hosts, stop);
    } catch (const UpdateError& e) {
        throw UpdateError(e.kind(), "feed signature: " + e.reason());
    }
    // The signature covers the raw bytes as received, so it is checked before parsing, and
    // UpdateFeed::parse() sees only a feed that verified.
    if (!verifySignature(feed, signature, source_.publicKey))
        throw UpdateError(Kind::feed, "the feed's signature does not verify with the public key");
    auto offer = chooseOffer(UpdateFeed::parse(feed), currentVersion);
    if (offer) logger()->info("update feed offers version {}", offer->version);
    return offer;
}

VerifiedArchive UpdateClient::download(const UpdateItem& item, const std::filesystem::path& folder,
                                       const Progress& progress, std::stop_token stop) const {
    if (item.informationOnly) throw UpdateError(Kind::archive, "an information-only item has no archive");
    // A length above zero also guarantees that the loop below makes at least one request and that
    // the later mapping is not empty.
    if (item.length <= 0 || item.length > kMaxArchiveBytes)
        throw UpdateError(Kind::archive, "the archive's length is out of range");
    checkAddress(item.url, "archive");
    std::set<std::string> hosts{hostOf(source_.feedURL), hostOf(item.url)};
    makePrivateFolder(folder);

    auto partial = folder / (".download-" + uuid::random() + ".partial");
    // The random name and O_EXCL give each download a file of its own, so two running at once do
    // not write into each other. It is opened for reading too, because matches() maps the same
    // descriptor afterwards.
    int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw UpdateError(Kind::archive, "cannot create the download: " + std::string(std::strerror(errno)));
    // Runs for whatever leaves the try block as an exception, a throwing progress callback
    // included. On success the returned VerifiedArchive owns the descriptor instead.
    auto discard = [&] {
        ::close(fd);
        ::unlink(partial.c_str());
    };
    try {
        ModelCurlHTTP transport(hosts, transport_);
        for (std::int64_t offset = 0; offset < item.length;) {
            // The last piece may be shorter. With a length of 10 and a kRangeBytes of 4, the
            // requests would be bytes=0-3, 4-7 and 8-9, since the end of a range is inclusive.
            std::int64_t want = std::min(kRangeBytes, item.length - offset);
            ModelHTTPRequest request(item.url);
            request.setHeader("Range", fmt::format("bytes={}-{}", offset, offset + want - 1));
            // Ranges and the length count the archive's stored bytes, so a compressed answer would
            // not fit them; one that arrives encoded anyway is refused below.
            request.setHeader("Accept-Encoding", "identity");
            ModelHTTPResponse response;
            try {
                response = send(transport, request, static_cast<std::size_t>(want), stop, Kind::archive);
            } catch (const UpdateError& e) {
                throw UpdateError(e.kind(), "archive: " + e.reason());
            }
            auto encoding = response.header("content-encoding");
            if (encoding && *encoding != "identity")
                throw UpdateError(Kind::archive, "the archive arrived encoded");
            // A server that ignores ranges answers 200 with the full body. That is usable only
            // when the single request already covers the whole archive.
            bool whole = response.status == 200 && offset == 0 && want == item.length;
            if (response.status == 206) {
                auto range = response.header("content-range");
                // Compared as exact text, total included: for the first piece of the example above
                // only "bytes 0-3/10" passes, and an unknown total written as * is refused.
                if (!range || *range != fmt::format("bytes {}-{}/{}", offset, offset + want - 1, item.length))
                    throw UpdateError(Kind::archive, "the archive's size on the server is not its length");
            } else if (!whole) {
                throw UpdateError(Kind::transport, fmt::format("archive: the server answered HTTP {}", response.status));
            }
            // A longer body was already stopped by the limit given to send(), so a difference here
            // means a short one.
            if (static_cast<std::int64_t>(response.data.size()) != want)
                throw UpdateError(Kind::archive, "the archive is shorter than its length");
            writeAll(fd, response.data, partial);
            offset += want;
            // Reports the size of this piece, not the running total; the callback has to add them
            // up.
            if (progress) progress(static_cast<std::uint64_t>(want));
        }
        // Flushed before the rename, so the final name should not outlast a crash with its bytes
        // still unwritten.
        if (::fsync(fd) != 0) throw UpdateError(Kind::archive, "cannot write the download");
        // The signature covers the whole archive, so it can be checked only now; the pieces before
        // were held only to their ranges and sizes.
        if (!matches(fd, item.length, item, source_.publicKey))
            throw UpdateError(Kind::archive, "the archive's signature does not verify with the public key");
        auto final = archivePath(folder, item);
        // Both names are in one folder, so the rename is atomic and replaces an older file of the
        // same version. The descriptor still refers to the renamed file.
        if (::rename(partial.c_str(), final.c_str()) != 0)
            throw UpdateError(Kind::archive, "cannot keep the download: " + std::string(std::strerror(errno)));
        return VerifiedArchive(final, fd, item.length);
    } catch (...) {
        discard();
        throw;
    }
}

std::optional<VerifiedArchive> UpdateClient::downloaded(const UpdateItem& item,
                                                        const std::filesystem::path& folder) const {
    if (item.informationOnly) return std::nullopt;
    auto path = archivePath(folder, item);
    std::error_code error;
    // symlink_status does not follow links, so a link counts as no download. With the error code
    // given, a missing file gives none instead of throwing.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return std::nullopt;
    try {
        return VerifiedArchive::open(path, item, source_.publicKey);
    } catch (const UpdateError&) {
        // A file that fails the check is reported like a missing one; open() has already deleted
        // it if its length or signature was wrong.
        return std::nullopt;
    }
}

}  // namespace murnvale::updates
