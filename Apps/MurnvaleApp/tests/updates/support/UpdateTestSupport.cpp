/*
 * Makes signed archives and feeds, serves them from a loopback server and records what the updater
 * shows, so that tests can run an update without a network. publish() describes and signs the
 * bytes from makeArchive(), and setFeed() turns such items into the feed, its signature and the
 * archive table from which answer() replies. One mutex guards these three between the test and the
 * server's threads. RecordingDriver has no lock; it replies to prompts within the call, from
 * choices the test sets beforehand, unless an offer has no choice.
 */
#include "support/UpdateTestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale::updates::testing {

namespace fs = std::filesystem;

SigningKey SigningKey::make() {
    // libsodium must be initialised before a key is made. Repeated calls are fine: they return 1,
    // and a negative result alone means failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    SigningKey key;
    crypto_sign_keypair(key.publicKey.bytes.data(), key.secret.data());
    return key;
}

std::string SigningKey::publicBase64() const { return base64Encode(publicKey.bytes.data(), publicKey.bytes.size()); }

std::string SigningKey::sign(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    // The length output may be null because a detached signature has a fixed size: 64 bytes, or 88
    // characters in base64.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret.data());
    return base64Encode(signature.data(), signature.size());
}

ArchiveEntry ArchiveEntry::file(std::string path, std::string contents, unsigned mode) {
    ArchiveEntry e;
    e.path = std::move(path);
    e.contents = std::move(contents);
    e.mode = mode;
    return e;
}

ArchiveEntry ArchiveEntry::folder(std::string path) {
    ArchiveEntry e;
    e.path = std::move(path);
    e.type = Type::folder;
    e.mode = 0755;
    return e;
}

// The type has to be symlink or hardlink, since makeArchive() ignores linkTarget for the others.
ArchiveEntry ArchiveEntry::link(Type type, std::string path, std::string target) {
    ArchiveEntry e;
    e.path = std::move(path);
    e.type = type;
    e.linkTarget = std::move(target);
    return e;
}

ArchiveEntry ArchiveEntry::special(Type type, std::string path) {
    ArchiveEntry e;
    e.path = std::move(path);
    e.type = type;
    return e;
}

// Writes the entries in their given order and does not check their paths, which lets a test build
// absolute paths, climbing paths and duplicates. The result is a gzipped tar held in memory.
std::string makeArchive(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // This format writes plain ustar headers and adds pax ones just where an entry needs them.
    archive_write_set_format_pax_restricted(a);
    // A last block size of 1 turns off padding, so no filler follows the gzip data.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* self, const void* buffer, size_t n) -> la_ssize_t {
            static_cast<std::string*>(self)->append(static_cast<const char*>(buffer), n);
            // libarchive takes the result as the number of bytes consumed, so it has to be the
            // full n.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed time keeps the entries from depending on when the test runs.
        archive_entry_set_mtime(entry, 1700000000, 0);
        using T = ArchiveEntry::Type;
        switch (e.type) {
        case T::file: archive_entry_set_filetype(entry, AE_IFREG); break;
        case T::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case T::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.linkTarget.c_str());
            break;
        case T::hardlink:
            // Tar has no file type for hard links: the entry is a regular one, and the link target
            // set next is what makes it a link.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.linkTarget.c_str());
            break;
        case T::characterDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case T::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        bool data = e.type == T::file;
        // A tar header comes before its data and states the size, so this must be set before the
        // header is written. Entries other than files carry no data and need 0.
        archive_entry_set_size(entry, data ? static_cast<std::int64_t>(e.contents.size()) : 0);
        archive_write_header(a, entry);
        if (data && !e.contents.empty()) archive_write_data(a, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the last compressed bytes through the callback, so out
    // is not complete until this returns.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

namespace {

// The sed line in kReporter finds the version by its key and quotes, so both must stay on one
// line. The version goes in unescaped and must not contain a quote.
std::string infoText(const std::string& version) {
    return "{\"CFBundleName\": \"MurnvaleApp\", \"CFBundleShortVersionString\": \"" + version +
           "\", \"MVInstalled\": true}\n";
}

// Reads its own Info.json; the marker is written whole, then renamed.
constexpr const char* kReporter =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "version=$(sed -n 's/.*\"CFBundleShortVersionString\": *\"\\([^\"]*\\)\".*/\\1/p' \"$dir/Info.json\")\n"
    "printf '%s %s\\n' \"$version\" \"$*\" > \"$MURNVALE_TEST_RELAUNCH_MARKER.part\"\n"
    "mv \"$MURNVALE_TEST_RELAUNCH_MARKER.part\" \"$MURNVALE_TEST_RELAUNCH_MARKER\"\n";

}  // namespace

// MurnvaleApp is a script that writes its version and arguments to the marker file, so a test can
// tell which copy was started. The en.lproj folder has no entry of its own, so whoever unpacks
// this must create it.
std::vector<ArchiveEntry> installedCopy(const std::string& version) {
    return {
        ArchiveEntry::folder("./"),
        ArchiveEntry::file("./MurnvaleApp", kReporter, 0755),
        ArchiveEntry::file("./Info.json", infoText(version)),
        ArchiveEntry::folder("./Murnvale_SharedProtocol.bundle/"),
        ArchiveEntry::file("./Murnvale_SharedProtocol.bundle/en.lproj/Localizable.strings", "\"a\" = \"b\";\n"),
    };
}

void writeInstalledCopy(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder);
    for (const auto& e : installedCopy(version)) {
        auto path = (folder / e.path).lexically_normal();
        // Folders get the mode the umask gives them; e.mode is applied to files alone.
        if (e.type == ArchiveEntry::Type::folder) {
            fs::create_directories(path);
            continue;
        }
        // Needed for en.lproj, which installedCopy() does not list as a folder.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << e.contents;
        ::chmod(path.c_str(), e.mode);
    }
}

json::Value configuredInfo(const std::string& version, const std::string& feed, const std::string& publicKey) {
    return json::Value{{"CFBundleShortVersionString", version},
                       {"MVInstalled", true},
                       {"MVUpdateFeedURL", feed},
                       {"MVUpdatePublicKey", publicKey},
                       {"MVUpdateAllowsAutomaticUpdates", false}};
}

// The item starts out true to the bytes in length and signature. Because served is a separate
// copy, a test can then change either side and leave the other as it was.
Published publish(const std::string& version, const std::string& url, const std::string& bytes,
                  const SigningKey& key) {
    Published p;
    p.item.version = version;
    // Drops the last part, so 0.2.0 is shown as 0.2. Without a dot rfind gives npos and the whole
    // version stays.
    p.item.displayVersion = version.substr(0, version.rfind('.'));
    p.item.url = *Url::parse(url);
    p.item.length = static_cast<std::int64_t>(bytes.size());
    p.item.ed25519 = key.sign(bytes);
    p.served = bytes;
    return p;
}

// ---------------------------------------------------------------- server

UpdateServer::UpdateServer(bool tls) : tls_(tls) {
    if (tls) {
        certificates_ = testsupport::TestCertificates::make("updates.test");
        char pattern[] = "/tmp/murnvale-update-ca-XXXXXX";
        // mkstemp creates the file and writes its name over the X's, so the pattern must be a
        // writable array and is read after the call. The descriptor is closed because the file is
        // written through its name.
        int fd = ::mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("mkstemp");
        ::close(fd);
        caFile_ = pattern;
        std::ofstream(caFile_) << certificates_->caPem;
    }
    // Started last, since the handler uses this object and the server keeps a pointer to the
    // certificates.
    server_ = std::make_unique<testsupport::LoopbackServer>(
        [this](const testsupport::ServedRequest& r) { return answer(r); }, tls ? &*certificates_ : nullptr);
}

UpdateServer::~UpdateServer() {
    // The server goes first, while the certificates and tables its handler uses still exist.
    server_.reset();
    if (!caFile_.empty()) ::unlink(caFile_.c_str());
}

std::string UpdateServer::base() const {
    // With TLS the address has no port: transport() sends connections for updates.test:443 to the
    // server's real one.
    return tls_ ? std::string("https://updates.test") : server_->base();
}

// The key signs the feed, not the archives, whose signatures come with the items. Archives are
// found by URL path alone, so one offered under another host or scheme is still served here, and
// of two with the same path the later wins.
void UpdateServer::setFeed(const std::vector<Published>& items, const SigningKey& key) {
    UpdateFeed feed;
    std::lock_guard lock(mutex_);
    archives_.clear();
    for (const auto& p : items) {
        feed.items.push_back(p.item);
        if (!p.item.informationOnly) archives_[p.item.url.path()] = p.served;
    }
    // The signature covers these exact bytes, so the encoded text is kept and served as it is, not
    // encoded again for each request.
    feed_ = json::encode(feed);
    signature_ = key.sign(feed_) + "\n";
}

// Signs nothing and adds no newline, so feed and signature can disagree. The archives from the
// last setFeed() stay available.
void UpdateServer::serveFeed(std::string feed, std::string signature) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
    signature_ = std::move(signature);
}

std::string UpdateServer::feedBytes() const {
    std::lock_guard lock(mutex_);
    return feed_;
}

// Over TLS the client has to trust the test certificate and be led to the loopback port; without
// TLS it needs the exception for plain http on loopback.
ModelTransportOptions UpdateServer::transport() const {
    ModelTransportOptions options;
    if (tls_) {
        options.caFile = caFile_;
        options.connectTo = {"updates.test:443:127.0.0.1:" + std::to_string(server_->port())};
    } else {
        options.addresses.allowLoopbackHTTP = true;
    }
    return options;
}

std::size_t UpdateServer::feedRequests() const {
    std::size_t n = 0;
    // Adds 1 for each match. The whole target is compared, so requests for /feed.json.sig are not
    // counted.
    for (const auto& r : server_->requests()) n += r.target == "/feed.json";
    return n;
}

// Counts requests, not downloads: each range of one archive counts, and so does an archive
// answered with 404.
std::size_t UpdateServer::archiveRequests() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.target.ends_with(".tar.gz");
    return n;
}

// Feed and signature are two requests, each locked by itself, so a feed changed between them would
// reach the client with a signature that does not match.
testsupport::Reply UpdateServer::answer(const testsupport::ServedRequest& request) {
    std::lock_guard lock(mutex_);
    testsupport::Reply reply;
    if (request.target == "/feed.json") {
        reply.body = feed_;
    } else if (request.target == "/feed.json.sig") {
        reply.body = signature_;
    } else if (auto it = archives_.find(request.target); it != archives_.end()) {
        // Ranges are honoured, so a client can ask for the rest of a partly loaded archive.
        return testsupport::serveRange(testsupport::memoryFile("archive", it->second), request);
    } else {
        reply.status = 404;
    }
    return reply;
}

// ---------------------------------------------------------------- driver

bool RecordingDriver::called(const std::string& name) const {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
}

void RecordingDriver::showUpdatePermissionRequest(std::function<void(bool)> reply) {
    calls.push_back("permission");
    reply(automaticChecks);
}

void RecordingDriver::showUserInitiatedUpdateCheck(std::function<void()>) { calls.push_back("userCheck"); }

void RecordingDriver::showUpdateFound(const UpdateItem& item, const UpdateState&, std::function<void(UpdateChoice)> reply) {
    calls.push_back("found");
    offers.push_back(item);
    // Without a preset choice the reply is kept, so the test can look at the waiting offer and
    // answer it later. A further offer replaces the kept one.
    if (offerChoice) reply(*offerChoice);
    else keptReply = std::move(reply);
}

void RecordingDriver::showUpdateReleaseNotes(const std::string&) { calls.push_back("releaseNotes"); }
void RecordingDriver::showUpdateReleaseNotesFailedToDownload(const UpdateError&) { calls.push_back("releaseNotesFailed"); }

// Shares the errors list with showUpdaterError(); the entry in calls tells the two apart.
void RecordingDriver::showUpdateNotFound(const UpdateError& error, std::function<void()> acknowledgement) {
    calls.push_back("notFound");
    errors.push_back(error);
    acknowledgement();
}

void RecordingDriver::showUpdaterError(const UpdateError& error, std::function<void()> acknowledgement) {
    calls.push_back("error");
    errors.push_back(error);
    acknowledgement();
}

void RecordingDriver::showDownloadInitiated(std::function<void()>) { calls.push_back("downloadInitiated"); }

void RecordingDriver::showDownloadDidReceiveExpectedContentLength(std::uint64_t length) {
    calls.push_back("expectedLength");
    expectedLength = length;
}

// Adds up over the driver's life and is left out of calls, because the number of chunks can differ
// from run to run.
void RecordingDriver::showDownloadDidReceiveData(std::uint64_t length) { receivedBytes += length; }
void RecordingDriver::showDownloadDidStartExtractingUpdate() { calls.push_back("extracting"); }
void RecordingDriver::showExtractionReceivedProgress(double) {}

void RecordingDriver::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    calls.push_back("readyToInstall");
    reply(installChoice);
}

void RecordingDriver::showInstallingUpdate(bool, std::function<void()>) { calls.push_back("installing"); }

void RecordingDriver::showUpdateInstalledAndRelaunched(bool done, std::function<void()> acknowledgement) {
    calls.push_back("installedAndRelaunched");
    relaunched = done;
    acknowledgement();
}

void RecordingDriver::dismissUpdateInstallation() { calls.push_back("dismiss"); }
void RecordingDriver::showUpdateInFocus() { calls.push_back("inFocus"); }

// ---------------------------------------------------------------- files

ScratchFolder::ScratchFolder() {
    // mkdtemp writes the chosen name over the X's, so the array must be writable and is copied
    // afterwards.
    char pattern[] = "/tmp/murnvale-update-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // The form with an error code does not throw when removal fails; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same to
// the caller.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code a missing folder gives no entries instead of an exception. Names inside
    // subfolders are not listed.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting is what allows comparison with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace murnvale::updates::testing
