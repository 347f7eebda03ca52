// The texts of a result row and of the list around it.
#include "Views/ResultRowFace.h"

#include <filesystem>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::app {

namespace {

// Derives the texts and symbols of a result row from a hit, and finds hits by id among those
// shown. rowFace() gathers the pieces from the helpers, then revises the excerpt, which needs the
// kind to be filled in first. No state is kept, so calling again after a language change gives the
// new texts.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

RowIcon rowIcon(const SearchResult& result) { return result.isCloud() ? RowIcon::cloud : RowIcon::file; }

std::string excerptText(const SearchResult& result) {
    if (blank(result.excerpt)) return L10n::display(result.locator.label);
    // Works on a copy and swaps each newline for one space, so the text fits a single line and the
    // hit keeps its original.
    std::string shown = result.excerpt;
    for (char& c : shown)
        if (c == '\n') c = ' ';
    return shown;
}

std::string locationText(const SearchResult& result) {
    if (result.source && (result.source->isCloud || !result.source->providerID.empty()))
        return WorkProvider::name(result.source->providerID);
    // Only the last folder is shown: "/data/Reports/a.pdf" gives "Reports".
    return std::filesystem::path(result.path).parent_path().filename().string();
}

std::string kindText(const SearchResult& result) {
    // Video is tested first, so it wins over any kind the locator carries.
    if (result.modality == Modality::video) return L10n::string("视频");
    if (result.locator.kind) return title(*result.locator.kind);
    return modality::title(result.modality);
}

RowFace rowFace(const SearchResult& result) {
    RowFace face;
    face.icon = rowIcon(result);
    face.name = result.name;
    face.excerpt = excerptText(result);
    face.kind = kindText(result);
    // A label that only repeats the kind ("Image" and "Image") gives way to
    // the folder the file is in.
    if (face.excerpt == face.kind || blank(face.excerpt))
        face.excerpt = result.isCloud() ? std::string() : std::filesystem::path(result.path).parent_path().string();
    // Only a content match carries a semantic score, alone or merged with a name match.
    const bool semantic = result.semanticScore.has_value();
    // One flag chooses both the reason and its symbol, so the two agree.
    face.reason = semantic ? L10n::string("语义相似") : L10n::display(result.reason);
    face.reasonSymbol = semantic ? "sparkles" : "doc.text.magnifyingglass";
    face.location = locationText(result);
    face.path = result.path;
    return face;
}

std::string countText(std::size_t count) {
    return L10n::tr(LocalizedText::make(static_cast<std::uint64_t>(count), " 个结果"));
}

// The order of the list decides, not that of the set: with a, b, c shown and the ids b and c, the
// result is 1.
std::optional<std::size_t> commandTarget(const std::vector<SearchResult>& shown, const std::set<std::string>& ids) {
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (ids.contains(shown[i].id)) return i;
    return std::nullopt;
}

std::optional<std::size_t> selectedPosition(const std::vector<SearchResult>& shown,
                                            const std::optional<std::string>& selection) {
    if (!selection) return std::nullopt;
    // A selected id that is no longer shown gives no position, the same as no selection.
    return commandTarget(shown, {*selection});
}

}  // namespace murnvale::app
