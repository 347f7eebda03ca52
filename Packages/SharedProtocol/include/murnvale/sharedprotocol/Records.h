// The small value types that every stage of indexing and search shares:
// work content kinds, modality, locators and parsed chunks. Plain values with
// strict JSON coding; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

// What kind of thing a cloud work item is.
enum class WorkContentKind { file, message, email, meeting, page, task, event, record, bookmark };

// Whether an item's content text was read, or only its metadata.
enum class WorkContentAvailability { metadataOnly, content };

template <>
struct json::EnumTraits<WorkContentKind> {
    static constexpr std::array<std::pair<WorkContentKind, std::string_view>, 9> values{{
        {WorkContentKind::file, "file"},
        {WorkContentKind::message, "message"},
        {WorkContentKind::email, "email"},
        {WorkContentKind::meeting, "meeting"},
        {WorkContentKind::page, "page"},
        {WorkContentKind::task, "task"},
        {WorkContentKind::event, "event"},
        {WorkContentKind::record, "record"},
        {WorkContentKind::bookmark, "bookmark"},
    }};
};

template <>
struct json::EnumTraits<WorkContentAvailability> {
    static constexpr std::array<std::pair<WorkContentAvailability, std::string_view>, 2> values{{
        {WorkContentAvailability::metadataOnly, "metadataOnly"},
        {WorkContentAvailability::content, "content"},
    }};
};

// The display name of a kind in the current language.
std::string title(WorkContentKind kind);
// The untranslated lookup key of that name.
std::string_view titleKey(WorkContentKind kind);

// The broad kind of a piece of content.
enum class Modality { document, image, video, audio, other };

template <>
struct json::EnumTraits<Modality> {
    static constexpr std::array<std::pair<Modality, std::string_view>, 5> values{{
        {Modality::document, "document"},
        {Modality::image, "image"},
        {Modality::video, "video"},
        {Modality::audio, "audio"},
        {Modality::other, "other"},
    }};
};

namespace modality {
// By extension (without the dot), lower-cased; the first set that holds it decides.
Modality classify(std::string_view extension);
std::string title(Modality m);
std::string_view titleKey(Modality m);
// The icon name in the system symbol set.
std::string_view symbol(Modality m);
inline constexpr std::array<Modality, 5> allCases{Modality::document, Modality::image, Modality::video,
                                                   Modality::audio, Modality::other};
}  // namespace modality

// Where a chunk lies inside its source.
struct Locator {
    std::string label;
    std::optional<std::int64_t> page;
    std::optional<double> start;
    std::optional<double> end;
    std::optional<std::string> itemID;
    std::optional<std::string> title;
    std::optional<WorkContentKind> kind;
    std::optional<Url> originalURL;
    std::optional<std::string> author;
    std::optional<std::string> threadID;

    Locator() = default;
    explicit Locator(std::string label, std::optional<std::int64_t> page = std::nullopt,
                     std::optional<double> start = std::nullopt, std::optional<double> end = std::nullopt)
        : label(std::move(label)), page(page), start(start), end(end) {}

    friend bool operator==(const Locator&, const Locator&) = default;

    static Locator fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

std::size_t hashValue(const Locator& locator);

// One unit of text or media content with where it lies and, when its producer
// already has one, its embedding vector.
struct ParsedChunk {
    std::string text;
    Locator locator;
    std::optional<std::vector<float>> embedding;

    static ParsedChunk fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale

template <>
struct std::hash<murnvale::Locator> {
    std::size_t operator()(const murnvale::Locator& l) const { return murnvale::hashValue(l); }
};
