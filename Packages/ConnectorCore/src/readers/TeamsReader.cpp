// Teams chats and channels into message and file items. A shared file is
// looked up only for links on the configured SharePoint or OneDrive hosts,
// so a message cannot make the reader ask Graph about arbitrary addresses.
#include "murnvale/connectorcore/readers/TeamsReader.h"

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace {

using namespace readers;

// Lists the messages of one chat or channel and adds a message item for each that is not deleted,
// followed by a file item per attachment. The prefix of the collection id picks the Graph path;
// each message then passes its item id and modified time down to its attachments, which are looked
// up, reused or downloaded as the link and flags allow. Items reach the shared builder in reading
// order, so a message precedes its files. The reading object keeps references to client and
// builder and must not outlive the call.
constexpr std::size_t kTitleFromText = 120;

// A string member that is not empty.
std::optional<std::string> nonEmpty(const Object& o, const char* key) {
    auto t = textAt(o, key);
    return t && !t->empty() ? t : std::nullopt;
}

std::optional<Url> urlAt(const Object& o, const char* key) {
    auto t = textAt(o, key);
    return t ? Url::parse(*t) : std::nullopt;
}

class TeamsRead {
public:
    TeamsRead(const NativeContentClient& client, NativeSnapshotBuilder& builder, const WorkCollection& collection,
              bool download, std::stop_token stop)
        : client_(client), builder_(builder), collection_(collection.id), download_(download), stop_(stop) {}

    void run() {
        std::string messages;
        bool channel = false;
        if (collection_.starts_with("chat:")) {
            messages = "v1.0/chats/" + pathID(collection_.substr(5)) + "/messages";
        } else if (collection_.starts_with("channel:")) {
            // Only the first colon separates: "channel:T1:19:abc" leaves "T1:19:abc", giving team
            // "T1" and channel "19:abc", so colons inside the channel id survive.
            auto parts = splitAtColon(std::string_view(collection_).substr(8));
            if (!parts) fail(Kind::invalidResponse);
            messages = "v1.0/teams/" + pathID(parts->first) + "/channels/" + pathID(parts->second) + "/messages";
            channel = true;
        } else {
            fail(Kind::invalidResponse);
        }
        const Query top{{"$top", "50"}};
        for (const auto& message : client_.list(messages, top, "value", std::nullopt, stop_)) {
            readMessage(message);
            // Replies need their own listing per post. A deleted post adds no item, yet its
            // replies are still listed.
            if (!channel) continue;
            const std::string id = nativeString(message, "id");
            for (const auto& reply : client_.list(messages + "/" + pathID(id) + "/replies", top, "value",
                                                  std::nullopt, stop_))
                readMessage(reply);
        }
    }

private:
    using Query = NativeContentClient::Query;

    void readMessage(const Object& m) {
        // A null or absent value means the message is live; only a string here marks a deletion.
        if (const auto* deleted = member(m, "deletedDateTime"); deleted && deleted->is_string()) return;
        const std::string id = nativeString(m, "id");
        const std::string modified = nativeString(m, "lastModifiedDateTime");
        std::string text;
        if (const auto* body = member(m, "body"); isObject(body)) {
            text = textAt(*body, "content").value_or("");
            if (textAt(*body, "contentType") == std::optional<std::string>("html")) text = nativeText(text);
        }
        std::optional<std::string> author;
        if (const auto* from = member(m, "from"); isObject(from))
            if (const auto* user = member(*from, "user"); isObject(user)) author = nonEmpty(*user, "displayName");
        // Subject first, then the first 120 graphemes of the converted text, then a fixed title
        // when both are empty.
        std::string title;
        if (auto subject = nonEmpty(m, "subject")) title = *subject;
        else if (!text.empty()) title = text::graphemePrefix(text, kTitleFromText);
        if (title.empty()) title = "Teams 消息";  // not-localized: a stored title
        const std::string itemID = collection_ + "/" + id;
        // A reply carries its parent's id and a root message its own, so a thread shares one
        // value.
        builder_.add(client_.item(itemID, collection_, title, WorkContentKind::message, modified, text,
                                  urlAt(m, "webUrl"), author, nonEmpty(m, "replyToId").value_or(id)));

        const auto* attachments = member(m, "attachments");
        // One element that is not an object drops the whole list, but the message item is already
        // added.
        if (!isObjectArray(attachments)) return;
        for (const auto& a : *attachments) attachment(a, itemID, id, modified);
    }

    void attachment(const Object& a, const std::string& messageItem, const std::string& messageID,
                    const std::string& modified) {
        const std::string id = nativeString(a, "id");
        const std::string name = textAt(a, "name").value_or("Teams 附件");  // not-localized: a stored title
        auto contentURL = textAt(a, "contentUrl");
        CloudWorkItem item = client_.item(messageItem + "/attachment/" + id, collection_, name, WorkContentKind::file,
                                          modified, "", contentURL ? Url::parse(*contentURL) : std::nullopt,
                                          std::nullopt, messageID);
        // The null test on contentURL must stay ahead of sharedFile(), which dereferences it.
        // Whatever fails here is still added, without content.
        if (!download_ || textAt(a, "contentType") != std::optional<std::string>("reference") || !contentURL ||
            !sharedFile(*contentURL)) {
            builder_.add(std::move(item));
            return;
        }
        Object drive = client_.get("v1.0/shares/" + teamsShareID(*contentURL) + "/driveItem", {}, std::nullopt, stop_);
        // The eTag is part of the version, so an edited file differs even when its message did not
        // change. It must be set before reuse() sees the item.
        item.version = modified + ":" + textAt(drive, "eTag").value_or("");
        if (builder_.reuse(item, true)) {
            builder_.add(std::move(item));
            return;
        }
        auto url = urlAt(drive, "@microsoft.graph.downloadUrl");
        const auto* size = member(drive, "size");
        bool tooLarge = size && size->is_number_integer() && size->get<std::int64_t>() > NativeSnapshotBuilder::kMaxAssetBytes;
        if (url && !tooLarge) {
            const auto file = builder_.folder() / uuid::random();
            // The random name keeps the attachment's own name out of the path. The URL is a direct
            // link, so it is fetched without the access token.
            client_.download(*url, file, false, stop_);
            client_.attach(file, item, name, builder_);
        }
        builder_.add(std::move(item));
    }

    // https exactly, on a SharePoint online host or the consumer OneDrive host.
    bool sharedFile(const std::string& link) const {
        auto url = Url::parse(link);
        if (!url || url->scheme() != "https" || !url->absoluteString().starts_with("https:") || !url->host())
            return false;
        const auto& e = client_.endpoints();
        const std::string& host = *url->host();
        // The added dot demands a subdomain: for "sharepoint.com", "contoso.sharepoint.com" passes
        // and "notsharepoint.com" does not. An empty setting matches nothing.
        return (!e.sharePointDomain.empty() && host.ends_with("." + e.sharePointDomain)) ||
               (!e.oneDriveWebHost.empty() && host == e.oneDriveWebHost);
    }

    const NativeContentClient& client_;
    NativeSnapshotBuilder& builder_;
    std::string collection_;
    bool download_;
    std::stop_token stop_;
};

}  // namespace

// Base64 in its URL form behind "u!": '+' and '/' are swapped and padding is dropped, so the id
// fits in one path segment. The bytes ">>>" encode to "Pj4+" and give "u!Pj4-"; "a" encodes to
// "YQ==" and gives "u!YQ".
std::string teamsShareID(std::string_view contentURL) {
    std::string b64 = base64Encode(reinterpret_cast<const std::uint8_t*>(contentURL.data()), contentURL.size());
    std::string id = "u!";
    for (char c : b64) {
        if (c == '+') id += '-';
        else if (c == '/') id += '_';
        else if (c != '=') id += c;
    }
    return id;
}

NativeReader teamsReader() {
    NativeReader reader;
    reader.read = [](const NativeContentClient& client, const WorkCollection& collection,
                     NativeSnapshotBuilder& builder, bool download, std::stop_token stop) {
        TeamsRead(client, builder, collection, download, stop).run();
    };
    return reader;
}

}  // namespace murnvale
