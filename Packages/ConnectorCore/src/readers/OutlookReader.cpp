// The Outlook mail reader: the messages of one mail folder, page by page,
// each handed on as soon as it is read so that a whole mailbox streams into
// the snapshot file without being held. One email item per message, one
// file item per attachment; with downloads on, file attachments of at most
// 256 MiB are fetched and attached, and known ones the agent holds are
// taken over without a request for their content.
#include <functional>
#include <set>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

using namespace readers;
using Message = json::Value;

constexpr const char* kMessageFields = "id,subject,body,from,conversationId,lastModifiedDateTime,webLink,hasAttachments";
constexpr const char* kFileAttachment = "#microsoft.graph.fileAttachment";

// The messages of one folder in page order; the consumer runs before the next is looked at.
void outlookMessages(const NativeContentClient& c, const WorkCollection& folder, const std::string& fields,
                     const std::function<void(const Message&)>& consume, std::stop_token stop) {
    const Url& origin = c.apiOrigin();
    const auto headers = nativeServiceHeaders(NativePlatform::outlook);
    Url url = nativeURL(origin, "v1.0/me/mailFolders/" + nativePathSegment(folder.id) + "/messages",
                        {{"$top", "50"}, {"$select", fields}});
    std::set<std::string> requested;
    for (;;) {
        if (stop.stop_requested()) throw OperationCancelled();
        if (!requested.insert(url.absoluteString()).second) fail(Kind::invalidResponse);
        json::Value page =
            json::parse(c.http().data(url, origin, c.credential().accessToken, "GET", std::nullopt, headers, stop));
        if (!page.is_object() || page.empty()) fail(Kind::invalidResponse);
        const auto* messages = member(page, "value");
        if (!messages || !messages->is_array()) fail(Kind::invalidResponse);
        for (const auto& m : *messages)
            if (!m.is_object()) fail(Kind::invalidResponse);
        for (const auto& m : *messages) {
            if (stop.stop_requested()) throw OperationCancelled();
            consume(m);
        }
        const auto* next = member(page, "@odata.nextLink");
        if (!next || !next->is_string()) return;
        auto parsed = Url::parse(next->get_ref<const std::string&>());
        if (!parsed || !NativeHTTP::safeURL(*parsed, origin) || !parsed->path().starts_with("/v1.0/"))
            fail(Kind::invalidResponse);
        url = std::move(*parsed);
    }
}

const json::Value* object(const json::Value& parent, const char* key) {
    const auto* v = member(parent, key);
    return v && v->is_object() ? v : nullptr;
}

void readMessage(const NativeContentClient& c, const WorkCollection& folder, const Message& m,
                 NativeSnapshotBuilder& builder, bool download, std::stop_token stop) {
    const std::string id = nativeString(m, "id");
    const std::string modified = nativeString(m, "lastModifiedDateTime");
    std::string text;
    if (const auto* body = object(m, "body")) {
        text = textAt(*body, "content").value_or("");
        if (textAt(*body, "contentType") == std::optional<std::string>("html")) text = nativeText(text);
    }
    std::optional<std::string> author;
    if (const auto* from = object(m, "from"))
        if (const auto* address = object(*from, "emailAddress")) author = textAt(*address, "address");
    const std::string subject = textAt(m, "subject").value_or("无主题邮件");  // not-localized: a stored title
    std::optional<Url> link;
    if (auto web = textAt(m, "webLink")) link = Url::parse(*web);
    builder.add(c.item(id, folder.id, subject, WorkContentKind::email, modified, text, link, author,
                       textAt(m, "conversationId")));

    const auto* has = member(m, "hasAttachments");
    if (!has || !has->is_boolean() || !has->get<bool>()) return;
    const std::string messagePath = "v1.0/me/messages/" + nativePathSegment(id);
    for (const auto& row :
         c.list(messagePath + "/attachments", {{"$select", "id,name,contentType,size,isInline"}}, "value",
                std::nullopt, stop)) {
        const std::string attachmentID = nativeString(row, "id");
        const std::string name = nativeString(row, "name");
        // Same version as the message; item() adds the folder hash to both.
        CloudWorkItem item = c.item(id + "/attachment/" + attachmentID, folder.id, name, WorkContentKind::file,
                                    modified, "", link, std::nullopt, id);
        if (!builder.reuse(item, download)) {
            const auto* size = member(row, "size");
            const bool tooLarge = size && size->is_number_integer() &&
                                  size->get<std::int64_t>() > NativeSnapshotBuilder::kMaxAssetBytes;
            if (download && textAt(row, "@odata.type") == std::optional<std::string>(kFileAttachment) && !tooLarge) {
                const fs::path file = builder.folder() / uuid::random();
                c.download(nativeURL(c.apiOrigin(),
                                     messagePath + "/attachments/" + nativePathSegment(attachmentID) + "/$value", {}),
                           file, true, stop);
                c.attach(file, item, name, builder);
            }
        }
        builder.add(std::move(item));
    }
}

}  // namespace

NativeReader outlookReader() {
    NativeReader reader;
    reader.read = [](const NativeContentClient& client, const WorkCollection& folder, NativeSnapshotBuilder& builder,
                     bool download, std::stop_token stop) {
        outlookMessages(
            client, folder, kMessageFields,
            [&](const Message& m) { readMessage(client, folder, m, builder, download, stop); }, stop);
    };
    return reader;
}

}  // namespace murnvale
