// Gmail: labels, every message id of a label listed before any message is
// read, each message in full format turned into a mail item and file items,
// and attachment bytes written to fresh private files of the sync's folder.
#include "murnvale/connectorcore/readers/GmailReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "ReaderSupport.h"
#include "murnvale/connectorcore/readers/GmailDecoding.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace {

using namespace readers;

// Turns Gmail labels into collections and the messages of one label into work items.
// gmailCollections supplies the label ids; a chosen one comes back as collection.id, and gmail
// passes the ids found by messageIDs to readMessage unless the builder turns them down.
// readMessage adds the email item first, then file items for the named parts. Nothing is kept here
// between calls: visited keys, reuse and the target folder belong to the builder.
constexpr std::size_t kMaxIDs = 10'000;
// With 100 ids to a full page the id cap is reached first; this one ends a listing made of short
// or empty pages.
constexpr int kMaxPages = 200;
constexpr std::int64_t kMaxBodyPart = 2'097'152;
constexpr std::size_t kMaxBodyText = 2'097'152;
constexpr std::int64_t kMaxAttachment = 8'388'608;

// A filename that makes a leaf an attachment: non-empty text.
std::optional<std::string> filenameOf(const Object& leaf) {
    // An empty filename counts as none, so a leaf is either a body candidate or an attachment, not
    // both.
    auto name = textAt(leaf, "filename");
    return name && !name->empty() ? name : std::nullopt;
}

std::string mimeTypeOf(const Object& leaf) { return text::lowercased(textAt(leaf, "mimeType").value_or("")); }

std::vector<std::string> messageIDs(const NativeContentClient& client, const std::string& label, std::stop_token stop) {
    std::map<std::string, std::string> query{{"labelIds", label}, {"maxResults", "100"}, {"includeSpamTrash", "true"}};
    std::vector<std::string> ids;
    std::set<std::string> tokens;
    for (int page = 0;; ++page) {
        Object answer = client.get("gmail/v1/users/me/messages", query, std::nullopt, stop);
        // A page without "messages" counts as empty, while a value of another shape fails.
        if (const auto* messages = member(answer, "messages")) {
            if (!isObjectArray(messages)) fail(Kind::invalidResponse);
            for (const auto& m : *messages) {
                auto id = textAt(m, "id");
                if (!id || id->empty()) fail(Kind::invalidResponse);
                ids.push_back(std::move(*id));
            }
        }
        if (ids.size() > kMaxIDs) fail(Kind::limit);
        auto token = textAt(answer, "nextPageToken");
        if (!token || token->empty()) return ids;
        // A token seen before would send the loop round the same pages, so the insert doubles as
        // the check.
        if (!tokens.insert(*token).second) fail(Kind::invalidResponse);
        query["pageToken"] = *token;
        if (page == kMaxPages - 1) fail(Kind::limit);
    }
}

// A new file of the sync's folder, 0600 from its creation, never through a link.
std::filesystem::path writeAttachment(const std::filesystem::path& folder, std::string_view bytes) {
    const std::filesystem::path path = folder / uuid::random();
    // O_EXCL makes an existing name an error instead of overwriting that file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "attachment file");
    // Takes errno by value because close and unlink may change it before the throw. It also
    // unlinks the partial file.
    auto failed = [&](int err) {
        ::close(fd);
        ::unlink(path.c_str());
        throw std::system_error(err, std::generic_category(), "attachment file");
    };
    // A umask cannot widen the mode, but one that took the owner's write bit is undone here.
    if (::fchmod(fd, 0600) != 0) failed(errno);
    // write may take fewer bytes than offered, so done advances by what was accepted; EINTR
    // retries from the same place. Empty input leaves an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Handled apart from failed, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw std::system_error(err, std::generic_category(), "attachment file");
    }
    return path;
}

// Builds the items of one message. The body is complete before the email item is added, so a
// failure up to that point adds nothing for this message; an attachment failure comes when that
// item is already in the builder.
void readMessage(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
                 bool download, const std::string& id, std::stop_token stop) {
    Object message =
        client.get("gmail/v1/users/me/messages/" + nativePathSegment(id), {{"format", "full"}}, std::nullopt, stop);
    const auto* payload = member(message, "payload");
    if (message.empty() || textAt(message, "id") != std::optional(id) || !payload || !payload->is_object())
        fail(Kind::invalidResponse);
    const auto history = textAt(message, "historyId");
    // historyId is the version of the email and the first half of the version of its files, so it
    // cannot be missing.
    if (!history || history->empty()) fail(Kind::invalidResponse);
    const auto thread = textAt(message, "threadId");

    const auto* headers = member(*payload, "headers");
    if (!isObjectArray(headers)) headers = nullptr;
    auto header = [&](const std::string& name) -> std::string {
        if (!headers) return {};
        const std::string wanted = text::lowercased(name);
        // The first header of that name wins, compared without regard to case; if it has no value
        // the search ends with empty text.
        for (const auto& h : *headers) {
            auto n = textAt(h, "name");
            if (!n || text::lowercased(*n) != wanted) continue;
            auto value = textAt(h, "value");
            return value ? gmailHeader(*value) : std::string();
        }
        return {};
    };
    const std::string subject = header("Subject");
    const std::string from = header("From");

    const std::vector<Object> leaves = gmailLeafParts(*payload);
    std::vector<const Object*> body;
    // HTML is used only when no unnamed plain text leaf exists. Two plain leaves and one HTML leaf
    // give a body of the two plain ones, in order.
    for (const char* kind : {"text/plain", "text/html"}) {
        for (const auto& leaf : leaves)
            if (!filenameOf(leaf) && mimeTypeOf(leaf) == kind) body.push_back(&leaf);
        if (!body.empty()) break;
    }
    std::string text;
    for (const Object* part : body) {
        std::string bytes = gmailPartBytes(client, *part, id, kMaxBodyPart, stop);
        std::string piece;
        if (text::isValidUtf8(bytes)) {
            piece = std::move(bytes);
        } else {
            // Each byte becomes the code point of the same number: 0xE9 becomes U+00E9, two bytes
            // in UTF-8. The piece can grow to twice its size, so the total is checked after
            // conversion.
            for (unsigned char c : bytes) text::appendUtf8(piece, c);  // ISO Latin 1
        }
        if (mimeTypeOf(*part) == "text/html") piece = nativeText(piece);
        if (!text.empty()) text += '\n';
        text += piece;
        if (text.size() > kMaxBodyText) fail(Kind::limit);
    }

    std::string web = client.endpoints().gmailWebOrigin.absoluteString();
    while (!web.empty() && web.back() == '/') web.pop_back();
    const std::optional<Url> link = Url::parse(web + "/mail/u/0/#all/" + id);

    builder.add(client.item(id, collection.id, subject.empty() ? "Gmail" : subject, WorkContentKind::email, *history,
                            text, link, from, thread));

    for (const auto& leaf : leaves) {
        const auto filename = filenameOf(leaf);
        if (!filename) continue;
        const auto* leafBody = member(leaf, "body");
        if (!leafBody || !leafBody->is_object()) continue;
        const auto part = textAt(leaf, "partId");
        if (!part || part->empty()) fail(Kind::invalidResponse);
        const auto size = integerAt(*leafBody, "size");
        // A missing or negative size, or one above 8,388,608, means the file is listed without
        // being fetched.
        const bool fetch = download && size && *size >= 0 && *size <= kMaxAttachment;
        const std::string name = gmailHeader(*filename);
        // Message abc with part 2 and history 77 gives id abc/part/2 and version 77:true or
        // 77:false, so a listing without bytes does not share a version with a fetched one.
        CloudWorkItem item = client.item(id + "/part/" + *part, collection.id, name, WorkContentKind::file,
                                         *history + ":" + (fetch ? "true" : "false"), "", link, std::nullopt, thread);
        if (builder.reuse(item, fetch)) {
            builder.add(std::move(item));
            continue;
        }
        if (fetch) {
            const std::string bytes = gmailPartBytes(client, leaf, id, kMaxAttachment, stop);
            // attach needs the item before add moves it away.
            client.attach(writeAttachment(builder.folder(), bytes), item, name, builder);
        }
        builder.add(std::move(item));
    }
}

}  // namespace

std::vector<WorkCollection> gmailCollections(const NativeContentClient& client, std::stop_token stop) {
    Object answer = client.get("gmail/v1/users/me/labels", {}, std::nullopt, stop);
    const auto* labels = member(answer, "labels");
    if (!isObjectArray(labels)) fail(Kind::invalidResponse);
    std::vector<WorkCollection> result;
    for (const auto& label : *labels) {
        auto id = textAt(label, "id");
        auto name = textAt(label, "name");
        // One label without id or name fails the whole list rather than being dropped.
        if (!id || id->empty() || !name || name->empty()) fail(Kind::invalidResponse);
        result.emplace_back(std::move(*id), std::move(*name));
    }
    return result;
}

void gmail(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
           bool download, std::stop_token stop) {
    for (const auto& id : messageIDs(client, collection.id, stop)) {
        // visit() refuses once 20,000 keys are held, before the key is looked at.
        if (!builder.visit("gmail:" + id)) continue;
        readMessage(client, collection, builder, download, id, stop);
    }
}

NativeReader gmailReader() {
    NativeReader reader;
    reader.collections = [](const NativeContentClient& c, std::stop_token stop) { return gmailCollections(c, stop); };
    reader.read = [](const NativeContentClient& c, const WorkCollection& collection, NativeSnapshotBuilder& builder,
                     bool download, std::stop_token stop) { gmail(c, collection, builder, download, stop); };
    return reader;
}

}  // namespace murnvale
