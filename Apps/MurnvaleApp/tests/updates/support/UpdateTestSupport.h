// What the update tests share: a signing key made in the test, tar.gz
// archives built with libarchive (also the malformed ones a server could
// send), a fake installed copy whose MurnvaleApp reports its version when
// started, an update server on ModelDelivery's loopback server (TLS for a
// made-up host, or plain http on 127.0.0.1 for the developer tool) and a
// user driver that records every call and answers as told.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Updates/UpdateFeed.h"
#include "Updates/UpdateSignature.h"
#include "Updates/UpdateUserDriver.h"
#include "murnvale/modeldelivery/ModelHTTP.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"

namespace murnvale::updates::testing {

struct SigningKey {
    std::array<std::uint8_t, 64> secret{};
    UpdatePublicKey publicKey;

    static SigningKey make();
    std::string publicBase64() const;
    // Base64 of the detached signature of `message`.
    std::string sign(std::string_view message) const;
};

struct ArchiveEntry {
    enum class Type { file, folder, symlink, hardlink, characterDevice, fifo };
    std::string path;
    Type type = Type::file;
    std::string contents;
    unsigned mode = 0644;
    std::string linkTarget;

    static ArchiveEntry file(std::string path, std::string contents, unsigned mode = 0644);
    static ArchiveEntry folder(std::string path);
    // A symbolic or hard link to `target`.
    static ArchiveEntry link(Type type, std::string path, std::string target);
    // A device or a pipe.
    static ArchiveEntry special(Type type, std::string path);
};

// A tar.gz of the entries, in order.
std::string makeArchive(const std::vector<ArchiveEntry>& entries);

// The entries of an installed copy at `version`: an executable MurnvaleApp that
// writes "<version> <arguments>" to $MURNVALE_TEST_RELAUNCH_MARKER, and Info.json.
std::vector<ArchiveEntry> installedCopy(const std::string& version);
// Writes those entries as a real folder.
void writeInstalledCopy(const std::filesystem::path& folder, const std::string& version);
// The Info.json of an installed copy configured for `feed` and `key`.
json::Value configuredInfo(const std::string& version, const std::string& feed, const std::string& publicKey);

// One published version: its item in the feed and the bytes served at its URL.
struct Published {
    UpdateItem item;
    std::string served;  // what the server answers for the archive
};

// Makes the item for an archive of `bytes` signed by `key`, served at `url`.
Published publish(const std::string& version, const std::string& url, const std::string& bytes, const SigningKey& key);

class UpdateServer {
public:
    // With `tls`, https for "updates.test" through the transport's caFile and
    // connectTo; without, plain http on 127.0.0.1.
    explicit UpdateServer(bool tls);
    ~UpdateServer();

    std::string base() const;
    std::string feedURL() const { return base() + "/feed.json"; }
    // The feed of `items` signed by `key`; `feed` and `signature` override what is served.
    void setFeed(const std::vector<Published>& items, const SigningKey& key);
    void serveFeed(std::string feed, std::string signature);
    std::string feedBytes() const;
    ModelTransportOptions transport() const;
    // Requests for the feed (not its signature) so far.
    std::size_t feedRequests() const;
    std::size_t archiveRequests() const;

private:
    testsupport::Reply answer(const testsupport::ServedRequest& request);

    bool tls_;
    std::optional<testsupport::TestCertificates> certificates_;
    std::filesystem::path caFile_;
    mutable std::mutex mutex_;
    std::string feed_, signature_;
    std::map<std::string, std::string> archives_;  // path -> bytes
    std::unique_ptr<testsupport::LoopbackServer> server_;
};

// A user driver that records the name of every call (and its main argument)
// and answers: permission with `automaticChecks`, every acknowledgement at
// once, an offer with `offerChoice` (none: keeps the reply), the question
// before install with `installChoice`.
class RecordingDriver final : public UpdateUserDriver {
public:
    bool automaticChecks = false;
    std::optional<UpdateChoice> offerChoice;
    UpdateChoice installChoice = UpdateChoice::install;

    std::vector<std::string> calls;
    std::vector<UpdateItem> offers;
    std::vector<UpdateError> errors;
    std::uint64_t expectedLength = 0, receivedBytes = 0;
    std::optional<bool> relaunched;
    std::function<void(UpdateChoice)> keptReply;

    bool called(const std::string& name) const;

    void showUpdatePermissionRequest(std::function<void(bool)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const UpdateItem& item, const UpdateState& state,
                         std::function<void(UpdateChoice)> reply) override;
    void showUpdateReleaseNotes(const std::string& data) override;
    void showUpdateReleaseNotesFailedToDownload(const UpdateError& error) override;
    void showUpdateNotFound(const UpdateError& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const UpdateError& error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) override;
    void showDownloadDidReceiveData(std::uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double fraction) override;
    void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retry) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;
    void showUpdateInFocus() override;
};

// A folder removed with its contents at the end of the test.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
// The names in `folder`, sorted; empty when it is missing.
std::vector<std::string> folderNames(const std::filesystem::path& folder);

}  // namespace murnvale::updates::testing
