// Notion pages and data sources into page items. Depth and text are bounded
// (30 steps from the selected object, 2 MiB per tree) so that a deep or
// cyclic workspace fails the sync instead of running without end.
#include "murnvale/connectorcore/readers/NotionReader.h"

#include "ReaderSupport.h"

namespace murnvale {

namespace {

using namespace readers;

// Reads a selected Notion page or data source and, depth first, what hangs below it, adding one
// item per page. object and blocks call each other: object gathers title and properties and asks
// blocks for the content, while blocks returns nested text and hands child pages and databases
// back to object. Both raise the depth at each step and mark keys in the builder's visited set,
// which ends cycles. The version is a hash over the edit time and the finished text.
constexpr int kMaxDepth = 30;

// Compact, keys sorted (the tree's map order), "/" written as "\/": the
// property value as it enters the text and so the version. A "/" can only
// stand inside a string of the compact form.
std::string propertyJSON(const json::Value& value) {
    std::string compact = json::dump(value);
    std::string out;
    out.reserve(compact.size());
    for (char c : compact) {
        // The value "a/b" comes out as "a\/b"; leaving this out would change the version of pages
        // whose properties hold a slash.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::string elementsText(const json::Value& elements) {
    std::string out;
    for (const auto& e : elements) {
        // plain_text wins and text.content is the fallback. Pieces are joined without a separator,
        // since rich text splits one sentence where its format changes.
        if (auto t = textAt(e, "plain_text")) {
            out += *t;
        } else if (const auto* text = member(e, "text"); isObject(text)) {
            if (auto c = textAt(*text, "content")) out += *c;
        }
    }
    return out;
}

void checkTextSize(const std::string& text) {
    if (text.size() > kNativeTextLimit) fail(Kind::limit);
}

class NotionRead {
public:
    NotionRead(const NativeContentClient& client, NativeSnapshotBuilder& builder, std::string collection,
               std::stop_token stop)
        : client_(client), builder_(builder), collection_(std::move(collection)), stop_(stop) {}

    // Reads one page or data source; a kind other than data_source is taken as a page. The key is
    // marked before the first request, so a page that leads back to itself returns at once, though
    // the depth check still comes first.
    void object(const std::string& id, const std::string& kind, int depth) {
        if (depth > kMaxDepth) fail(Kind::limit);
        if (!builder_.visit("notion:" + id)) return;
        if (kind == "data_source") {
            const std::string path = "v1/data_sources/" + pathID(id);
            Object source = client_.get(path, {}, std::nullopt, stop_);
            if (isTrue(source, "archived") || isTrue(source, "in_trash")) return;
            auto rows = client_.list(path + "/query", {}, "results", Object{{"page_size", 100}}, stop_);
            for (const auto& row : rows) object(nativeString(row, "id"), "page", depth + 1);
            return;
        }
        Object page = client_.get("v1/pages/" + pathID(id), {}, std::nullopt, stop_);
        if (isTrue(page, "archived") || isTrue(page, "in_trash")) return;
        const std::string title = notionTitle(page);
        std::string text = title;
        if (const auto* properties = member(page, "properties"); isObject(properties)) {
            // The tree's map keeps names in byte order.
            for (const auto& [name, value] : properties->items()) {
                if (!value.is_object()) continue;
                auto type = textAt(value, "type");
                if (!type) continue;
                const auto* content = member(value, type->c_str());
                // Title and text properties enter as plain words, others as JSON: a number 3 named
                // Count adds the line "Count: 3".
                if (*type == "title" || *type == "rich_text") {
                    text += "\n" + name + ": " + notionRichText(content);
                } else if (content && !content->is_null()) {
                    text += "\n" + name + ": " + propertyJSON(*content);
                }
            }
        }
        // Child pages met in here are added to the builder before this page, and their text stays
        // out of it.
        text += blocks(id, depth + 1);
        std::string stamp = textAt(page, "last_edited_time").value_or("");
        std::optional<Url> url;
        if (auto u = textAt(page, "url")) url = Url::parse(*u);
        builder_.add(client_.item(id, collection_, title, WorkContentKind::page, nativeHash(stamp + text), text, url));
    }

    std::string blocks(const std::string& id, int depth) {
        if (depth > kMaxDepth) fail(Kind::limit);
        // Needs its own prefix: a page's id also addresses its block list, and object has already
        // marked "notion:" plus that id. With one prefix the content would come back empty.
        if (!builder_.visit("blocks:" + id)) return {};
        auto children = client_.list("v1/blocks/" + pathID(id) + "/children", {{"page_size", "100"}}, "results",
                                     std::nullopt, stop_);
        std::string text;
        for (const auto& block : children) {
            if (isTrue(block, "archived") || isTrue(block, "in_trash")) continue;
            const std::string blockID = nativeString(block, "id");
            const std::string type = nativeString(block, "type");
            // A block keeps its content under a key named after its type, such as "paragraph"; if
            // that is missing, the empty object lets the lookups below find nothing.
            const auto* found = member(block, type.c_str());
            const Object payload = isObject(found) ? *found : Object::object();
            text += "\n" + notionRichText(member(payload, "rich_text"));
            if (const auto* cells = member(payload, "cells"); cells && cells->is_array()) {
                text += "\n";
                bool first = true;
                for (const auto& cell : *cells) {
                    if (!first) text += " | ";
                    first = false;
                    if (isObjectArray(&cell)) text += elementsText(cell);
                }
            }
            if (const auto* caption = member(payload, "caption")) text += "\n" + notionRichText(caption);
            if (type == "child_page") {
                object(blockID, "page", depth + 1);
            } else if (type == "child_database") {
                Object database = client_.get("v1/databases/" + pathID(blockID), {}, std::nullopt, stop_);
                if (const auto* sources = member(database, "data_sources"); isObjectArray(sources))
                    for (const auto& source : *sources) object(nativeString(source, "id"), "data_source", depth + 1);
            } else if (isTrue(block, "has_children")) {
                text += blocks(blockID, depth + 1);
            }
            // Checked after each block with nested text included, so a long tree stops early
            // instead of at the end.
            checkTextSize(text);
        }
        return text;
    }

private:
    const NativeContentClient& client_;
    NativeSnapshotBuilder& builder_;
    std::string collection_;
    std::stop_token stop_;
};

std::pair<std::string, std::string> splitCollection(std::string_view id) {
    // "page:abc" gives "page" and "abc"; other kinds fail before a request is made.
    auto pieces = splitAtColon(id);
    if (!pieces || (pieces->first != "page" && pieces->first != "data_source")) fail(Kind::invalidResponse);
    return *pieces;
}

}  // namespace

std::string notionRichText(const json::Value* value) {
    if (!isObjectArray(value)) return {};
    return elementsText(*value);
}

// Looks for a title on the object itself, then for a property whose type is title, whatever its
// name. The result is never empty.
std::string notionTitle(const json::Value& object) {
    if (auto t = notionRichText(member(object, "title")); !t.empty()) return t;
    if (const auto* properties = member(object, "properties"); isObject(properties))
        for (const auto& [name, p] : properties->items())
            if (p.is_object() && textAt(p, "type") == std::optional<std::string>("title"))
                if (auto t = notionRichText(member(p, "title")); !t.empty()) return t;
    // This placeholder also enters the page text and so its version hash; changing it makes
    // untitled pages look changed.
    return "无标题页面";
}

NativeReader notionReader() {
    NativeReader reader;
    reader.read = [](const NativeContentClient& client, const WorkCollection& collection,
                     NativeSnapshotBuilder& builder, bool, std::stop_token stop) {
        auto [kind, id] = splitCollection(collection.id);
        NotionRead(client, builder, collection.id, stop).object(id, kind, 0);
    };
    return reader;
}

}  // namespace murnvale
