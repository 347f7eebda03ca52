// The reader of one directly connected service: the credential and the
// direct HTTP layer, the three requests every reader shares (one JSON
// object, a paged list read to its end, an item made from what was found),
// the account name, the collection listing and the snapshot dispatch over
// the service readers, and the download and attachment steps.
//
// Service readers plug in through NativeReaders, a table from service to
// reader; a service without a reader answers invalidResponse. Calls block
// the caller's thread, one request at a time, and stop on its stop_token.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/connectorcore/NativeHTTP.h"
#include "murnvale/connectorcore/NativeSnapshot.h"
#include "murnvale/connectorcore/NativeText.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"

namespace murnvale {

class NativeContentClient;

// One service's reader. `collections` serves the services whose listing is
// not done by the client itself; `accountName` only where the service needs
// its own request for it.
struct NativeReader {
    std::function<std::vector<WorkCollection>(const NativeContentClient&, std::stop_token)> collections;
    std::function<void(const NativeContentClient&, const WorkCollection&, NativeSnapshotBuilder&, bool download,
                       std::stop_token)>
        read;
    std::function<std::string(const NativeContentClient&, std::stop_token)> accountName;
};

using NativeReaders = std::map<NativePlatform, NativeReader>;

struct NativeContentOptions {
    std::shared_ptr<Sleeper> sleeper = std::make_shared<SystemSleeper>();
    ConnectorEndpoints endpoints = ConnectorEndpoints::defaults();
    NativeReaders readers = standardReaders();
    // Where per-sync folders are made.
    std::filesystem::path syncParent = NativeSyncStorage::handOverFolder();

    // The readers built into the application.
    static NativeReaders standardReaders();
};

class NativeContentClient {
public:
    using Object = json::Value;
    using Query = std::map<std::string, std::string>;

    static constexpr int kMaxListRequests = 200;
    static constexpr std::size_t kMaxListRows = 10'000;
    static constexpr std::size_t kTitleCharacters = 2'000;
    static constexpr std::size_t kMaxSnapshotCollections = 100;
    static constexpr std::size_t kMaxOutlookFolders = 1'000;
    static constexpr int kZoomMonths = 24;

    NativeContentClient(NativeCredential credential, std::shared_ptr<WorkplaceTransport> transport,
                        NativeContentOptions options = {});

    const NativeCredential& credential() const { return credential_; }
    const NativeHTTP& http() const { return http_; }
    const ConnectorEndpoints& endpoints() const { return options_.endpoints; }
    const Url& apiOrigin() const { return options_.endpoints.apiOrigin(credential_.platform); }

    // The top-level JSON object of one answer; POST with the body when given.
    Object get(const std::string& path, const Query& query = {}, const std::optional<Object>& body = std::nullopt,
               std::stop_token stop = {}) const;
    // The same request's answer as it came, for a reader that decodes a large page itself.
    std::string getText(const std::string& path, const Query& query = {},
                        const std::optional<Object>& body = std::nullopt, std::stop_token stop = {}) const;
    // The rows under `key` of every page, in order, under 200 requests and 10,000 rows.
    std::vector<Object> list(const std::string& path, const Query& query, const std::string& key,
                             const std::optional<Object>& body = std::nullopt, std::stop_token stop = {}) const;
    CloudWorkItem item(const std::string& id, const std::string& collection, const std::string& title,
                       WorkContentKind kind, const std::string& version, const std::string& text,
                       const std::optional<Url>& url = std::nullopt,
                       const std::optional<std::string>& author = std::nullopt,
                       const std::optional<std::string>& thread = std::nullopt) const;

    std::string accountName(std::stop_token stop = {}) const;
    std::vector<WorkCollection> collections(Date now, std::stop_token stop = {}) const;
    // 1 to 100 distinct collections, read in ascending id order into a new
    // per-sync folder; on any failure or a stop the folder is removed.
    NativeSnapshotResult snapshot(const std::vector<WorkCollection>& collections, bool downloadAssets,
                                  const std::vector<CloudWorkItem>& knownItems, const std::set<std::string>& cachedIDs,
                                  std::stop_token stop = {}) const;

    // The mail road: the folders of an outlook-mail source streamed into
    // "snapshot.ndjson" of a new per-sync folder (no item or text caps), with
    // the downloaded attachments. invalidResponse for another service, source
    // or connection, or not 1 to 100 distinct collections.
    struct SnapshotFile {
        std::filesystem::path file;
        std::map<std::string, std::filesystem::path> assets;
        std::filesystem::path temporaryDirectory;
    };
    SnapshotFile outlookSnapshotFile(const CloudWorkSource& source, const std::vector<CloudWorkItem>& knownItems,
                                     const std::set<std::string>& cachedIDs, std::stop_token stop = {}) const;

    // One file to `destination`: checked URL, Bearer token only when asked
    // and only towards the service's own host.
    void download(const Url& url, const std::filesystem::path& destination, bool token, std::stop_token stop = {}) const;
    // Records a downloaded file as the item's asset (size, SHA-256) in the builder.
    // The asset's name is the text after the last "/" of `filename` without
    // control characters, "attachment" when that leaves "", "." or "..".
    // limit over 256 MiB, or past 512 MiB in a run without an item sink.
    void attach(const std::filesystem::path& file, CloudWorkItem& item, const std::string& filename,
                NativeSnapshotBuilder& builder) const;

    // A Drive video an earlier sync recorded as `item`'s asset, fetched again
    // to `destination` once the file is shown unchanged and still below the
    // source's collection, before and after the transfer; the bytes must
    // match the asset's size and SHA-256. On any failure nothing is left at
    // `destination`.
    void downloadDriveVideo(const CloudWorkItem& item, const CloudWorkSource& source,
                            const std::filesystem::path& destination, std::stop_token stop = {}) const;

    // GraphQL of Linear: the "data" object, or the error the codes name.
    Object linearQuery(const std::string& query, const Object& variables, std::stop_token stop = {}) const;

private:
    Object send(const Url& url, const std::optional<Object>& body, std::stop_token stop) const;
    std::string sendText(const Url& url, const std::optional<Object>& body, std::stop_token stop) const;
    const NativeReader& reader() const;
    void readSorted(const std::vector<WorkCollection>& collections, NativeSnapshotBuilder& builder, bool download,
                    std::stop_token stop) const;
    std::vector<WorkCollection> outlookFolders(std::stop_token stop) const;
    std::vector<WorkCollection> teamsCollections(std::stop_token stop) const;
    std::vector<WorkCollection> notionCollections(std::stop_token stop) const;

    NativeCredential credential_;
    std::shared_ptr<WorkplaceTransport> transport_;
    NativeContentOptions options_;
    NativeHTTP http_;
};

// An id as one path segment: ASCII letters and digits stay, every other
// byte is escaped ("-" as %2D, UTF-8 byte by byte). invalidResponse for "".
std::string nativePathSegment(std::string_view id);

// The headers every request of the service carries besides the token
// (Outlook's "Prefer", Notion's version, GitHub's media type).
std::map<std::string, std::string> nativeServiceHeaders(NativePlatform platform);

// The months offered for Zoom: `now`'s month and the 23 before it, "yyyy-MM" in UTC.
std::vector<std::string> zoomMonths(Date now, int count = NativeContentClient::kZoomMonths);

}  // namespace murnvale
