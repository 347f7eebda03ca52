// OneDrive and SharePoint drives over Graph. The walk is bounded by the
// queue (10,000 folders) and the sync-wide visited set (20,000), and each
// download is checked against the listed id, eTag, parent and size so that
// a file replaced meanwhile never passes under the old version.
#include "murnvale/connectorcore/readers/MicrosoftDriveReader.h"

#include <deque>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

using namespace readers;

// Offers drives and their first-level folders as collections, and reads a chosen one by walking
// its folders breadth first and adding an item per file. MicrosoftDriveReference links the two
// halves: listCollections packs drive and folder into the collection id, and DriveRead::run parses
// it again before the first request. run then fills the drive fields, lists folder after folder
// from its queue and passes files to file, which decides between reuse, a plain listing and a
// download.
constexpr std::size_t kMaxCollectionIDBytes = 4'096;
constexpr std::size_t kMaxDrives = 1'000;
constexpr std::size_t kMaxCollections = 10'000;
constexpr std::size_t kMaxQueue = 10'000;
const NativeContentClient::Query kPage{{"$top", "200"}};

bool has(const Object& o, const char* key) { return member(o, key) != nullptr; }

// The file item answer agrees with the listing: same id and eTag, still in the folder.
bool sameFile(const Object& answer, const std::string& id, const std::string& eTag, const std::string& folder) {
    const auto* parent = member(answer, "parentReference");
    // A missing field reads as nullopt, which equals no set optional, so an incomplete answer
    // counts as a mismatch.
    return textAt(answer, "id") == std::optional(id) && textAt(answer, "eTag") == std::optional(eTag) &&
           isObject(parent) && textAt(*parent, "id") == std::optional(folder);
}

// One read of one collection. The client and builder are held by reference and must outlive it;
// drive_ and drivePath_ are empty until run fills them, and file depends on both.
class DriveRead {
public:
    DriveRead(const NativeContentClient& client, NativeSnapshotBuilder& builder, const WorkCollection& collection,
              bool download, std::stop_token stop)
        : client_(client), builder_(builder), collection_(collection.id), download_(download), stop_(stop) {}

    void run() {
        const auto ref = MicrosoftDriveReference::parse(collection_);
        drivePath_ = "v1.0/drives/" + pathID(ref.drive);
        // "root" is a name for the top folder, not an item id, so it needs its own path.
        Object top = client_.get(ref.folder == "root" ? drivePath_ + "/root" : drivePath_ + "/items/" + pathID(ref.folder),
                                 {}, std::nullopt, stop_);
        if (top.empty() || !isObject(member(top, "folder")) || has(top, "deleted") || has(top, "remoteItem"))
            fail(Kind::permissionDenied);
        drive_ = ref.drive;
        // Starts from the id Graph returned, so the visited key holds the real folder id even when
        // the reference said "root".
        std::deque<std::string> queue{nativeString(top, "id")};
        while (!queue.empty()) {
            const std::string folder = std::move(queue.front());
            queue.pop_front();
            // A folder met twice is listed once. Item ids are unique within a drive, so the key
            // names both.
            if (!builder_.visit("msdrive:" + drive_ + "/" + folder)) continue;
            for (const auto& child :
                 client_.list(drivePath_ + "/items/" + pathID(folder) + "/children", kPage, "value", std::nullopt, stop_)) {
                if (has(child, "deleted") || has(child, "remoteItem")) continue;
                std::string id = nativeString(child, "id");
                if (isObject(member(child, "folder"))) {
                    // Counts folders still waiting, not those already listed, and is checked
                    // before the push so that the queue holds at most 10,000.
                    if (queue.size() >= kMaxQueue) fail(Kind::limit);
                    queue.push_back(std::move(id));
                } else if (isObject(member(child, "file"))) {
                    file(child, id, folder);
                }
            }
        }
    }

private:
    // Adds one file, with bytes when they are wanted, small enough and offered by Graph. For a
    // download the item is checked before and after the transfer, and a mismatch at either point
    // fails the read.
    void file(const Object& child, const std::string& id, const std::string& folder) {
        const std::string eTag = nativeString(child, "eTag");
        const std::string name = nativeString(child, "name");
        const std::string itemPath = drivePath_ + "/items/" + pathID(id);
        std::optional<Url> downloadURL;
        const auto* size = member(child, "size");
        const bool sized = size && size->is_number_integer();
        if (download_ && sized && size->get<std::int64_t>() <= NativeSnapshotBuilder::kMaxAssetBytes) {
            Object answer = client_.get(itemPath, {}, std::nullopt, stop_);
            if (!sameFile(answer, id, eTag, folder) || has(answer, "deleted")) fail(Kind::invalidResponse);
            // Without a URL in the answer the file is still added, as a listing without bytes.
            if (auto u = textAt(answer, "@microsoft.graph.downloadUrl")) downloadURL = Url::parse(*u);
        }
        std::optional<Url> web;
        if (auto u = textAt(child, "webUrl")) web = Url::parse(*u);
        // eTag e1 gives version e1:true with a download URL and e1:false without, so the two
        // states do not share a version.
        CloudWorkItem item = client_.item(drive_ + "/" + id, collection_, name, WorkContentKind::file,
                                          eTag + (downloadURL ? ":true" : ":false"), "", web);
        if (builder_.reuse(item, downloadURL.has_value()) || !downloadURL) {
            builder_.add(std::move(item));
            return;
        }
        const fs::path target = builder_.folder() / uuid::random();
        client_.download(*downloadURL, target, false, stop_);
        // size can be read here because downloadURL is set only inside the branch that tested
        // sized.
        if (static_cast<std::int64_t>(fs::file_size(target)) != size->get<std::int64_t>()) fail(Kind::invalidResponse);
        // The item is fetched anew: a change during the transfer shows as a different eTag, which
        // the size check misses when the length stays equal.
        if (!sameFile(client_.get(itemPath, {}, std::nullopt, stop_), id, eTag, folder)) fail(Kind::invalidResponse);
        // attach comes before add, which moves the item away.
        client_.attach(target, item, name, builder_);
        builder_.add(std::move(item));
    }

    const NativeContentClient& client_;
    NativeSnapshotBuilder& builder_;
    std::string collection_;
    bool download_;
    std::stop_token stop_;
    std::string drive_;
    std::string drivePath_;
};

std::vector<WorkCollection> listCollections(const NativeContentClient& client, std::stop_token stop) {
    // Each drive with the name of the site that listed it ("" on OneDrive).
    std::vector<std::pair<Object, std::optional<std::string>>> drives;
    if (client.credential().platform == NativePlatform::oneDrive) {
        drives.emplace_back(client.get("v1.0/me/drive", {}, std::nullopt, stop), std::nullopt);
    } else {
        for (const auto& site : client.list("v1.0/sites", {{"search", "*"}}, "value", std::nullopt, stop)) {
            const std::string siteID = nativeString(site, "id");
            std::string siteName = textAt(site, "displayName").value_or(textAt(site, "name").value_or(siteID));
            for (auto& d : client.list("v1.0/sites/" + pathID(siteID) + "/drives", {}, "value", std::nullopt, stop)) {
                drives.emplace_back(std::move(d), siteName);
                if (drives.size() > kMaxDrives) fail(Kind::limit);
            }
        }
    }
    std::vector<WorkCollection> result;
    std::set<std::string> handled;
    for (const auto& [drive, site] : drives) {
        const std::string driveID = nativeString(drive, "id");
        // A drive reached through several sites is kept once, under the first site's name.
        if (!handled.insert(driveID).second) continue;
        std::string name = textAt(drive, "name").value_or("OneDrive");
        if (site) name = *site + " / " + name;
        // The drive's root comes before its folders, which name it as parent. A site Sales with
        // drive Docs gives "Sales / Docs" and below it "Sales / Docs / Plans".
        const std::string parent = MicrosoftDriveReference{driveID, "root"}.collectionID();
        result.emplace_back(parent, name);
        for (const auto& child : client.list("v1.0/drives/" + pathID(driveID) + "/root/children", kPage, "value",
                                             std::nullopt, stop)) {
            if (!isObject(member(child, "folder")) || has(child, "remoteItem")) continue;
            const std::string id = nativeString(child, "id");
            result.emplace_back(MicrosoftDriveReference{driveID, id}.collectionID(),
                                name + " / " + nativeString(child, "name"), parent);
        }
        if (result.size() > kMaxCollections) fail(Kind::limit);
    }
    return result;
}

}  // namespace

// Packs both ids into one text that parse can take apart; the same pair gives the same id on a
// later listing.
std::string MicrosoftDriveReference::collectionID() const {
    // The tree keeps its keys sorted: "drive" before "folder".
    const std::string text = json::dump(Object{{"drive", drive}, {"folder", folder}});
    return "msdrive:" + base64Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

MicrosoftDriveReference MicrosoftDriveReference::parse(std::string_view id) {
    constexpr std::string_view prefix = "msdrive:";
    // The length, prefix included, is checked before decoding, so oversized input costs no further
    // work.
    if (!id.starts_with(prefix) || id.size() > kMaxCollectionIDBytes) fail(Kind::invalidResponse);
    auto bytes = base64Decode(id.substr(prefix.size()));
    if (!bytes) fail(Kind::invalidResponse);
    Object value;
    try {
        value = json::parse(bytes->view());
    } catch (const json::Error&) {
        fail(Kind::invalidResponse);
    }
    auto drive = textAt(value, "drive");
    auto folder = textAt(value, "folder");
    // Both parts go into request paths, where an empty one would address something else.
    if (!drive || !folder || drive->empty() || folder->empty()) fail(Kind::invalidResponse);
    return {*drive, *folder};
}

std::vector<WorkCollection> microsoftDriveCollections(const NativeContentClient& client, std::stop_token stop) {
    return listCollections(client, stop);
}

NativeReader microsoftDriveReader() {
    NativeReader reader;
    reader.collections = [](const NativeContentClient& client, std::stop_token stop) {
        return microsoftDriveCollections(client, stop);
    };
    reader.read = [](const NativeContentClient& client, const WorkCollection& collection,
                     NativeSnapshotBuilder& builder, bool download, std::stop_token stop) {
        DriveRead(client, builder, collection, download, stop).run();
    };
    return reader;
}

}  // namespace murnvale
