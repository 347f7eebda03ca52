// Recognising and installing the model folder.
#include "murnvale/modeldelivery/ModelPackage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <set>

#include "PosixFiles.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace fs = std::filesystem;
using detail::throwErrno;

namespace {

// Recognises an installed model folder and installs a downloaded one in its place. An installation
// is a folder named after version and revision, holding the model folder and a receipt;
// installedModel accepts it only if the receipt matches this package and inventory finds the
// expected files. install runs the same inventory, adds a SHA-256 check of each artifact, then
// builds the complete folder under a staging name inside directory and renames it into place. If
// that stage fails, the source is moved back where possible and the staging folder removed.
void archive() { throw ModelDownloadError(ModelDownloadError::Kind::archive); }

std::set<std::string> listNames(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throwErrno("cannot list", folder, errno);
    std::set<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace(n);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) throwErrno("cannot list", folder, error);
    return names;
}

bool pathExists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

InstalledReceipt InstalledReceipt::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("model"), in.required<std::string>("revision"),
            in.required<std::vector<EmbeddingArtifact>>("artifacts")};
}

void InstalledReceipt::toJson(json::ObjectWriter& out) const {
    out.required("model", model);
    out.required("revision", revision);
    out.required("artifacts", artifacts);
}

fs::path ModelPackage::installedFolder() const { return directory / (release.version + "-" + release.revision); }

// Checks names, types and sizes without reading contents. A wrong shape throws the archive kind,
// while a failed system call throws a filesystem error with its errno.
std::map<std::string, std::int64_t> ModelPackage::inventory(const fs::path& folder) const {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) throwErrno("cannot read attributes", folder, errno);
    if (!S_ISDIR(st.st_mode)) archive();
    std::set<std::string> expected;
    for (const auto& a : artifacts) expected.insert(a.filename);
    if (listNames(folder) != expected) archive();
    std::map<std::string, std::int64_t> out;
    for (const auto& a : artifacts) {
        fs::path file = folder / a.filename;
        if (::lstat(file.c_str(), &st) != 0) throwErrno("cannot read attributes", file, errno);
        // lstat makes a symbolic link fail the regular-file test, and a link count above 1 means
        // the same file is reachable under another name, through which it could be changed.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != a.size) archive();
        out[a.filename] = a.size;
    }
    return out;
}

// Contents are not hashed here; install does that. Any failure, even a missing or unreadable
// receipt, counts as not installed, and the caller gets no reason.
std::optional<fs::path> ModelPackage::installedModel() const {
    try {
        fs::path folder = installedFolder();
        auto receipt = json::decode<InstalledReceipt>(detail::readSmallFile(folder / kReceiptName, 1 << 20));
        if (receipt.model != release.model || receipt.revision != release.revision || receipt.artifacts != artifacts)
            return std::nullopt;
        fs::path model = folder / release.folder;
        inventory(model);
        return model;
    } catch (...) {
        return std::nullopt;
    }
}

std::string ModelPackage::digest(const fs::path& file, std::stop_token stop) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throwErrno("cannot open", file, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
    std::unique_ptr<char[]> block(new char[kDigestBlock]);
    while (true) {
        // Fill one block (reads may return less) before hashing it.
        std::size_t filled = 0;
        while (filled < kDigestBlock) {
            ssize_t n = ::read(fd, block.get() + filled, kDigestBlock - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("cannot read", file, errno);
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0) break;
        if (stop.stop_requested()) throw OperationCancelled();
        EVP_DigestUpdate(ctx.get(), block.get(), filled);
        // The inner loop stops short only at end of file, so a partial block is the last one. A
        // file of exactly one block ends at the filled == 0 check on the next pass instead.
        if (filled < kDigestBlock) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: 0xAF gives index 10, 'a', then index 15, 'f'.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

fs::path ModelPackage::install(const fs::path& source, const std::function<void()>& willInstall,
                               std::stop_token stop) const {
    inventory(source);
    for (const auto& a : artifacts)
        if (digest(source / a.filename, stop) != text::lowercased(a.sha256))
            throw ModelDownloadError(ModelDownloadError::Kind::checksum);
    if (stop.stop_requested()) throw OperationCancelled();
    if (willInstall) willInstall();
    // Last point to cancel: willInstall may take time or trigger the stop, and from here on the
    // token is not looked at.
    if (stop.stop_requested()) throw OperationCancelled();

    fs::path staging = directory / (std::string(kStagingPrefix) + uuid::random());
    detail::makeDirectories(staging);
    fs::path stagedModel = staging / release.folder;
    fs::path final = installedFolder();
    try {
        // A rename cannot cross file systems, so source must be on the same one as directory.
        if (::rename(source.c_str(), stagedModel.c_str()) != 0) throwErrno("cannot move", source, errno);
        InstalledReceipt receipt{release.model, release.revision, artifacts};
        // Written before the folder gets its final name, so the receipt and the model appear there
        // together.
        detail::writeFileAtomically(staging / kReceiptName, json::encode(receipt));
        if (pathExists(final)) {
            // Swap in one step; the old folder ends up under the staging name and goes with it.
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final.c_str(), RENAME_EXCHANGE) != 0) {
                // These two codes mean the kernel or file system lacks the exchange; two renames
                // then do the job, with a short moment when final does not exist.
                if (errno != EINVAL && errno != ENOSYS) throwErrno("cannot replace", final, errno);
                fs::path aside = directory / (std::string(kStagingPrefix) + uuid::random());
                if (::rename(final.c_str(), aside.c_str()) != 0) throwErrno("cannot move aside", final, errno);
                if (::rename(staging.c_str(), final.c_str()) != 0) {
                    int error = errno;
                    ::rename(aside.c_str(), final.c_str());
                    throwErrno("cannot move into place", final, error);
                }
                std::error_code ignored;
                fs::remove_all(aside, ignored);
            }
        } else if (::rename(staging.c_str(), final.c_str()) != 0) {
            throwErrno("cannot move into place", final, errno);
        }
    } catch (...) {
        // Must run before the staging folder is deleted, or a download already moved there would
        // be lost with it.
        if (pathExists(stagedModel) && !pathExists(source)) ::rename(stagedModel.c_str(), source.c_str());
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    // The staging path now holds the replaced installation, if there was one.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    detail::fsyncPath(directory);
    return final / release.folder;
}

}  // namespace murnvale
