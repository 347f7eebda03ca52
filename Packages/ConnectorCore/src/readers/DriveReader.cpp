// The Google Drive reader: one selected folder walked breadth-first with
// its subfolders, every other file one item. Docs and Slides are exported
// as text; with downloads on, Sheets are attached as .xlsx exports and
// ordinary files as downloaded copies. The version carries everything that
// changes what was read, so an unchanged file is taken over from the last
// sync without an export or a download.
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

using namespace readers;

constexpr const char* kDocument = "application/vnd.google-apps.document";
constexpr const char* kPresentation = "application/vnd.google-apps.presentation";
constexpr const char* kSpreadsheet = "application/vnd.google-apps.spreadsheet";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// Drive returns only the fields named here. A field that handle() or content() starts to read must
// be added, or it will look absent in each row.
constexpr const char* kListFields =
    "nextPageToken,incompleteSearch,files(id,name,mimeType,modifiedTime,version,webViewLink,trashed,"
    "capabilities(canDownload),size)";

// Inside a quoted "q" literal: backslashes doubled first, then apostrophes escaped.
std::string queryLiteral(std::string_view id) {
    // One pass over the input, so a backslash added for an apostrophe is not doubled in turn: a'b
    // becomes a\'b.
    std::string out;
    for (char c : id) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
    }
    return out;
}

// The bytes under a fresh name in the run folder: written aside, then renamed.
fs::path writeRunFile(const fs::path& folder, const std::string& bytes) {
    // The random name keeps the file's own title out of the path, so titles with slashes or two
    // files with the same title cannot clash.
    const fs::path target = folder / uuid::random();
    fs::path aside = target;
    aside += ".partial";
    int fd = NativeSyncStorage::createPrivateFile(aside);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may set errno itself.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "export");
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close. Checking it before the rename means
    // that the final name appears only for a file whose writes and close all succeeded.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "export");
    if (::rename(aside.c_str(), target.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "export");
    return target;
}

// Walks one collection for a single run() call. Client, collection and builder are held by
// reference and must outlive the object, which googleDriveReader() ensures by running it as a
// temporary inside the call.
class DriveWalk {
public:
    DriveWalk(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
              bool download, std::stop_token stop)
        : c_(client), collection_(collection), builder_(builder), download_(download), stop_(std::move(stop)) {}

    void run() {
        json::Value top = c_.get("drive/v3/files/" + nativePathSegment(collection_.id),
                                 {{"fields", "id,mimeType,trashed"}, {"supportsAllDrives", "true"}}, std::nullopt,
                                 stop_);
        // The chosen id must be a live folder. Without this check a trashed folder, or an id that
        // names a file, would go on to be listed as if it were a folder.
        if (textAt(top, "mimeType") != std::optional<std::string>(drivefields::kFolderType) || isTrue(top, "trashed"))
            fail(Kind::accessDenied);
        // The walk starts from the id Drive reports: "root" becomes the real root id.
        std::deque<std::string> queue{nativeString(top, "id")};
        while (!queue.empty()) {
            std::string folder = std::move(queue.front());
            queue.pop_front();
            // Asked when a folder leaves the queue and not when it enters, so the same id may wait
            // there twice. A refusal by visit() skips the folder before any listing request is
            // made.
            if (!builder_.visit("drive:" + folder)) continue;
            auto rows = c_.list("drive/v3/files",
                                {{"q", "'" + queryLiteral(folder) + "' in parents and trashed = false"},
                                 {"pageSize", "1000"},
                                 {"fields", kListFields},
                                 {"supportsAllDrives", "true"},
                                 {"includeItemsFromAllDrives", "true"}},
                                "files", std::nullopt, stop_);
            for (const auto& row : rows) handle(row, queue);
        }
    }

private:
    void handle(const json::Value& row, std::deque<std::string>& queue) {
        auto id = textAt(row, "id");
        auto mime = textAt(row, "mimeType");
        // One row without an id or type fails the whole read, so an incomplete answer cannot pass
        // for a shorter folder.
        if (!id || id->empty() || !mime || mime->empty()) fail(Kind::invalidResponse);
        if (*mime == drivefields::kFolderType) {
            queue.push_back(*id);
            return;
        }
        const std::string name = nativeString(row, "name");
        const std::string driveVersion = nativeString(row, "version");
        const bool canDownload = drivefields::canDownload(row);
        const bool native = mime->starts_with(drivefields::kGooglePrefix);
        // Sheets carry the Google prefix but can be exported as a file, so they are named beside
        // the ordinary files. With downloads on and allowed, a PDF and a Sheet give true and a Doc
        // gives false.
        const bool assetWanted = download_ && canDownload && (*mime == kSpreadsheet || !native);
        // Goes into the version as a suffix: a downloadable Sheet at Drive version 12 with
        // downloads on has "12:true:true:export-v2" before the collection hash. Changing the
        // suffix makes Sheets and Slides read again, and leaves other files alone.
        const bool exportMarker = *mime == kSpreadsheet || *mime == kPresentation;
        std::optional<Url> link;
        if (auto web = textAt(row, "webViewLink")) link = Url::parse(*web);
        CloudWorkItem item = c_.item(*id, collection_.id, name, WorkContentKind::file,
                                     drivefields::version(driveVersion, canDownload, assetWanted, exportMarker), "",
                                     link);
        // The item needs its version before reuse() is asked. Only if nothing is taken over does
        // content() make its requests, and the item is added either way, even when it has no
        // content.
        if (!builder_.reuse(item, assetWanted)) content(item, row, *mime, name, canDownload, native);
        builder_.add(std::move(item));
    }

    // Each early return leaves the item with its metadata alone, which is a valid result and not
    // an error. Failures are thrown, and they end the whole walk.
    void content(CloudWorkItem& item, const json::Value& row, const std::string& mime, const std::string& name,
                 bool canDownload, bool native) {
        if (!canDownload) return;
        const std::string path = "drive/v3/files/" + nativePathSegment(item.id);
        if (mime == kDocument || mime == kPresentation) {
            std::string text = exported(path, "text/plain");
            // Checked before the text is cut into chunks, so that no invalid bytes reach the
            // stored item.
            if (!text::isValidUtf8(text)) fail(Kind::invalidResponse);
            item.chunks = nativeChunks(text);
            item.availability = WorkContentAvailability::content;
            return;
        }
        // Stands after the text branch because Docs and Slides are read as text even with
        // downloads off. Everything below produces a file.
        if (!download_) return;
        if (mime == kSpreadsheet) {
            fs::path file = writeRunFile(builder_.folder(), exported(path, kXlsx));
            std::string lower = nativefields::lowerASCII(name);
            // The ending is compared in lower case, so "Plan.XLSX" keeps its name while "Plan"
            // becomes "Plan.xlsx".
            c_.attach(file, item, lower.ends_with(".xlsx") ? name : name + ".xlsx", builder_);
            return;
        }
        // The remaining Google types have no bytes of their own to download and no export chosen
        // here, so they stay metadata only.
        if (native) return;
        // A missing size counts as 0, and one that is not a decimal gives no value. Neither stops
        // the download; only a readable size above the cap does.
        auto size = drivefields::decimal(textAt(row, "size").value_or("0"));
        if (size && *size > NativeSnapshotBuilder::kMaxAssetBytes) return;
        const fs::path file = builder_.folder() / uuid::random();
        c_.download(nativeURL(c_.apiOrigin(), path, {{"alt", "media"}, {"supportsAllDrives", "true"}}), file, true,
                    stop_);
        c_.attach(file, item, name, builder_);
    }

    // Asks for the file converted to the given type, at the file's own path with "/export" added.
    // The whole result is held in memory, for text and for spreadsheets alike.
    std::string exported(const std::string& path, const char* type) const {
        return c_.http().data(nativeURL(c_.apiOrigin(), path + "/export", {{"mimeType", type}}), c_.apiOrigin(),
                              c_.credential().accessToken, "GET", std::nullopt, {}, stop_);
    }

    const NativeContentClient& c_;
    const WorkCollection& collection_;
    NativeSnapshotBuilder& builder_;
    bool download_;
    std::stop_token stop_;
};

}  // namespace

NativeReader googleDriveReader() {
    NativeReader reader;
    // The walk keeps its queue and references for this one call, so nothing carries over between
    // collections except what the builder holds.
    reader.read = [](const NativeContentClient& client, const WorkCollection& collection,
                     NativeSnapshotBuilder& builder, bool download, std::stop_token stop) {
        DriveWalk(client, collection, builder, download, std::move(stop)).run();
    };
    return reader;
}

}  // namespace murnvale
