// The main window's rules, each a function of plain values.
#include "Views/MainWindowFace.h"

#include <algorithm>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Works out what the window displays as fresh values computed from the inputs, with nothing
// remembered between calls. The header and the search page both judge the query through
// trimmedQuery, so they agree on when something has been typed. The arrow keys and Return both
// find the selection through indexOf, so they agree on which hit is current. Fixed wording is
// looked up in the current language at the call, so a face must be rebuilt after a language
// change.
std::string text(const char* key) { return L10n::string(key); }

// The index of the selected hit in the ordered list; -1 when none is.
long indexOf(const std::vector<SearchResult>& ordered, const std::optional<std::string>& selection) {
    if (!selection) return -1;
    auto found = std::find_if(ordered.begin(), ordered.end(), [&](const auto& r) { return r.id == *selection; });
    // A selection that is no longer in the list gives -1 just like no selection, so callers need
    // only one test.
    return found == ordered.end() ? -1 : static_cast<long>(found - ordered.begin());
}

}  // namespace

DetailPage detailPage(bool connected, std::optional<WorkspacePage> page) {
    if (!connected) return DetailPage::connection;
    // An empty optional never equals library, so no page needs no test of its own.
    return page == WorkspacePage::library ? DetailPage::library : DetailPage::search;
}

std::string pageTitle(std::optional<WorkspacePage> page) {
    return text(page == WorkspacePage::library ? "资料库" : "搜索");
}

std::string windowTitle(std::optional<WorkspacePage> page) { return pageTitle(page) + " — Orlivo"; }

// The error takes the message even while starting, so a retry can show the connecting title and
// spinner above the reason of the last failure.
ConnectionFace connectionFace(bool starting, const std::optional<std::string>& connectionError) {
    ConnectionFace face;
    face.state.icon = "externaldrive";
    face.state.title = text(starting ? "正在连接资料库" : "资料库暂时不可用");
    // The reason was worded in the language of the failed start: shown again in today's.
    face.state.message =
        connectionError ? L10n::display(*connectionError) : text("正在恢复这台 Mac 上的加密索引。已有文件和索引会保留。");
    face.spinner = starting;
    return face;
}

ToolbarFace toolbarFace(const ToolbarInputs& in) {
    ToolbarFace face;
    bool library = in.page == WorkspacePage::library;
    // Shown and enabled are separate: with roots but no connection, the search page keeps the
    // button visible and disabled.
    face.addFolderShown = !library && in.hasRoots;
    face.addFolderEnabled = in.connected;
    face.previewShown = !library;
    face.previewEnabled = in.hasResults && in.connected;
    face.previewLabel = text(in.showEvidence ? "隐藏预览" : "显示预览");
    return face;
}

std::string trimmedQuery(const std::string& query) {
    constexpr const char* kSpace = " \t\n\r\v\f";
    auto first = query.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    // The last position exists because a first one was found. For two spaces, "a b" and one space,
    // first is 2 and last is 4, so 3 characters are kept; inner spaces stay.
    return query.substr(first, query.find_last_not_of(kSpace) - first + 1);
}

HeaderFace headerFace(const HeaderInputs& in) {
    HeaderFace face;
    // Three spaces count as not typed: search stays disabled and the file name card hidden, though
    // the clear button shows.
    bool typed = !trimmedQuery(in.query).empty();
    face.clearShown = !in.query.empty();
    face.searchEnabled = in.connected && typed;
    face.fileNameCard = !in.semanticReady && typed;
    face.searchSymbol = in.rightToLeft ? "arrow.left" : "arrow.right";
    return face;
}

std::vector<KindChip> kindChips() {
    std::vector<KindChip> chips{{text("全部"), std::nullopt, {}}};
    for (auto kind : {Modality::document, Modality::image, Modality::video, Modality::audio})
        chips.push_back({modality::title(kind), kind, std::string(modality::symbol(kind))});
    return chips;
}

std::optional<std::string> arrowSelection(const std::vector<SearchResult>& ordered,
                                          const std::optional<std::string>& selection, ArrowKey key) {
    if (ordered.empty()) return std::nullopt;
    // Signed, so that the -1 of indexOf can take part in the arithmetic; the list is not empty
    // here, so last is at least 0.
    long last = static_cast<long>(ordered.size()) - 1;
    long index = indexOf(ordered, selection);
    // No wrapping at the ends: with three hits, down from 2 stays at 2 and up from 0 stays at 0.
    // Without a selection, either key picks the first hit.
    long next = key == ArrowKey::down ? std::min(index + 1, last) : (index < 0 ? 0 : std::max(index - 1, 0L));
    return ordered[static_cast<std::size_t>(next)].id;
}

std::optional<SearchResult> returnTarget(const std::vector<SearchResult>& ordered,
                                         const std::optional<std::string>& selection, bool searching) {
    long index = indexOf(ordered, selection);
    if (index < 0 || searching) return std::nullopt;
    return ordered[static_cast<std::size_t>(index)];
}

SearchState searchState(const SearchPageInputs& in) {
    if (trimmedQuery(in.query).empty()) return SearchState::welcome;
    // Only a filter set that exists and is empty stops here; an unset one passes.
    if (in.sourceFilters && in.sourceFilters->empty()) return SearchState::chooseSources;
    // The order is the priority: an error hides a running search, and a running search hides
    // results already held.
    if (in.searchError) return SearchState::error;
    if (in.searching) return SearchState::progress;
    if (in.hasResults) return SearchState::results;
    return SearchState::noResults;
}

EmptyStateFace chooseSourcesFace() {
    return {"line.3.horizontal.decrease.circle", text("选择搜索来源"), text("勾选一个或多个来源后，即可搜索。")};
}

EmptyStateFace searchErrorFace(const std::string& searchError) {
    return {"exclamationmark.triangle", text("搜索暂时不可用"), searchError};
}

std::string searchErrorAction(bool connected) { return text(connected ? "重试搜索" : "重新连接"); }

std::string emptyMessage(bool semanticReady, bool running) {
    // Comes first, so running has no say until semantic search is ready.
    if (!semanticReady) return text("试试更短的文件名，或检查文件所在的文件夹是否已加入资料库。");
    return text(running ? "部分内容仍在索引。可以换个描述，或稍后再试。"
                        : "没有找到符合当前匹配要求的内容。可以调整内容匹配程度，或换个描述。");
}

EmptyStateFace noResultsFace(bool semanticReady, bool running) {
    return {"magnifyingglass", text("没有找到匹配的文件"), emptyMessage(semanticReady, running)};
}

NoResultActions noResultActions(bool semanticReady, const std::optional<Modality>& modality) {
    // Filled by position: threshold, all kinds, library. Reordering the struct's bools would swap
    // the actions without a compile error.
    return {semanticReady, modality.has_value(), true};
}

}  // namespace murnvale::app
