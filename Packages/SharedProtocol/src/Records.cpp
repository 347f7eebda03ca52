// Coding and classification of the shared chunk records.
#include "murnvale/sharedprotocol/Records.h"

#include <functional>

#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

// Turns chunk records into JSON and back, and maps content kinds and modalities to display
// strings. The titleKey functions return the Chinese source strings, which the title functions
// pass to L10n for the text to show. Each toJson mirrors its fromJson, so a key, or whether it is
// required, has to change in both. hashValue folds the fields of a Locator into one number,
// starting from the label and taking the optional fields in a fixed order.
std::string_view titleKey(WorkContentKind kind) {
    switch (kind) {
    case WorkContentKind::file: return "文件";
    case WorkContentKind::message: return "消息";
    case WorkContentKind::email: return "邮件";
    case WorkContentKind::meeting: return "会议";
    case WorkContentKind::page: return "页面";
    case WorkContentKind::task: return "任务";
    case WorkContentKind::event: return "日程";
    case WorkContentKind::record: return "记录";
    case WorkContentKind::bookmark: return "书签";
    }
    return "文件";
}

std::string title(WorkContentKind kind) { return L10n::string(titleKey(kind)); }

namespace modality {

// The sets are searched by exact string, hence the lowercasing: "PDF" is looked up as "pdf". They
// are tried in turn and the first match wins, so an extension listed in two sets takes the earlier
// modality.
Modality classify(std::string_view extension) {
    std::string e = text::lowercased(extension);
    if (FileFormats::documents().count(e)) return Modality::document;
    if (FileFormats::images().count(e)) return Modality::image;
    if (FileFormats::videos().count(e)) return Modality::video;
    if (FileFormats::audio().count(e)) return Modality::audio;
    return Modality::other;
}

std::string_view titleKey(Modality m) {
    switch (m) {
    case Modality::document: return "文档";
    case Modality::image: return "图片";
    case Modality::video: return "视频";
    case Modality::audio: return "音频";
    case Modality::other: return "其他";
    }
    // Reached only when m holds a value outside the listed enumerators, such as one cast from an
    // integer.
    return "其他";
}

std::string title(Modality m) { return L10n::string(titleKey(m)); }

std::string_view symbol(Modality m) {
    switch (m) {
    case Modality::document: return "doc.text";
    case Modality::image: return "photo";
    case Modality::video: return "film";
    case Modality::audio: return "waveform";
    case Modality::other: return "doc";
    }
    return "doc";
}

}  // namespace modality

// Only the label has to be present; the other fields stay empty when their key is absent.
Locator Locator::fromJson(const json::ObjectReader& in) {
    Locator l;
    l.label = in.required<std::string>("label");
    l.page = in.optional<std::int64_t>("page");
    l.start = in.optional<double>("start");
    l.end = in.optional<double>("end");
    l.itemID = in.optional<std::string>("itemID");
    l.title = in.optional<std::string>("title");
    l.kind = in.optional<WorkContentKind>("kind");
    l.originalURL = in.optional<Url>("originalURL");
    l.author = in.optional<std::string>("author");
    l.threadID = in.optional<std::string>("threadID");
    return l;
}

void Locator::toJson(json::ObjectWriter& out) const {
    out.required("label", label);
    out.optional("page", page);
    out.optional("start", start);
    out.optional("end", end);
    out.optional("itemID", itemID);
    out.optional("title", title);
    out.optional("kind", kind);
    out.optional("originalURL", originalURL);
    out.optional("author", author);
    out.optional("threadID", threadID);
}

namespace {
// An absent value adds 0 and a present one its hash plus 1, so where integers hash to themselves,
// page 0 adds 1 and stays apart from no page. Shifting the running seed makes the order of calls
// matter, so swapping two fields generally changes the result.
template <class T>
void combine(std::size_t& seed, const std::optional<T>& v) {
    std::size_t h = v ? std::hash<T>{}(*v) + 1 : 0;
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t hashValue(const Locator& l) {
    std::size_t seed = std::hash<std::string>{}(l.label);
    combine(seed, l.page);
    combine(seed, l.start);
    combine(seed, l.end);
    combine(seed, l.itemID);
    combine(seed, l.title);
    combine(seed, l.kind);
    // Hashing the URL as its absolute string spares combine from needing a std::hash for Url.
    std::optional<std::string> url;
    if (l.originalURL) url = l.originalURL->absoluteString();
    combine(seed, url);
    combine(seed, l.author);
    combine(seed, l.threadID);
    return seed;
}

ParsedChunk ParsedChunk::fromJson(const json::ObjectReader& in) {
    ParsedChunk c;
    c.text = in.required<std::string>("text");
    c.locator = in.required<Locator>("locator");
    c.embedding = in.optional<std::vector<float>>("embedding");
    return c;
}

void ParsedChunk::toJson(json::ObjectWriter& out) const {
    out.required("text", text);
    out.required("locator", locator);
    out.optional("embedding", embedding);
}

}  // namespace murnvale
