// What the main window shows, as pure functions of the values it reads from
// the store: the page of the detail column, the window title, the toolbar,
// the connection state, the search header, the state of the search page and
// its no-result actions, and what the arrow keys and Return do in the search
// field. No widgets here, so every rule is tested without a window; texts
// come back already in the current language.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Stores/WorkspacePage.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::app {

// ---- The window (connection state, page, title, toolbar).

enum class DetailPage { connection, library, search };
// Not connected: the connection state, whatever the page; nil counts as search.
DetailPage detailPage(bool connected, std::optional<WorkspacePage> page);

// "资料库" on the library page, else "搜索".
std::string pageTitle(std::optional<WorkspacePage> page);
// The page title, then " — Orlivo".
std::string windowTitle(std::optional<WorkspacePage> page);

struct EmptyStateFace {
    std::string icon;
    std::string title;
    std::string message;
    friend bool operator==(const EmptyStateFace&, const EmptyStateFace&) = default;
};

// The connection state; the progress indicator replaces the reconnect
// button while starting.
struct ConnectionFace {
    EmptyStateFace state;
    bool spinner = false;
    friend bool operator==(const ConnectionFace&, const ConnectionFace&) = default;
};
ConnectionFace connectionFace(bool starting, const std::optional<std::string>& connectionError);

struct ToolbarInputs {
    std::optional<WorkspacePage> page;
    bool hasRoots = false;
    bool connected = false;
    bool hasResults = false;
    bool showEvidence = true;
};
struct ToolbarFace {
    bool addFolderShown = false;
    bool addFolderEnabled = false;
    bool previewShown = false;
    bool previewEnabled = false;
    std::string previewLabel;
    friend bool operator==(const ToolbarFace&, const ToolbarFace&) = default;
};
ToolbarFace toolbarFace(const ToolbarInputs& in);

// ---- The search header.

// The query without white space and line breaks at either end.
std::string trimmedQuery(const std::string& query);

struct HeaderInputs {
    std::string query;
    bool connected = false;
    bool semanticReady = false;
    bool rightToLeft = false;
};
struct HeaderFace {
    // Shown for any query that is not empty, spaces included.
    bool clearShown = false;
    bool searchEnabled = false;
    bool fileNameCard = false;
    // "arrow.right", or "arrow.left" right to left.
    std::string searchSymbol;
    friend bool operator==(const HeaderFace&, const HeaderFace&) = default;
};
HeaderFace headerFace(const HeaderInputs& in);

// One kind chip: its title, the kind it selects (none: all kinds) and symbol.
struct KindChip {
    std::string title;
    std::optional<Modality> modality;
    std::string symbol;
};
// "全部", then document, image, video and audio; other has no chip.
std::vector<KindChip> kindChips();

enum class ArrowKey { up, down };
// The id the key selects in the ordered list; none: the key is left to the field.
std::optional<std::string> arrowSelection(const std::vector<SearchResult>& ordered,
                                          const std::optional<std::string>& selection, ArrowKey key);
// What Return opens: the selected hit of the ordered list, unless a search is running.
std::optional<SearchResult> returnTarget(const std::vector<SearchResult>& ordered,
                                         const std::optional<std::string>& selection, bool searching);

// ---- The search page.

enum class SearchState { welcome, chooseSources, error, progress, results, noResults };

struct SearchPageInputs {
    std::string query;
    std::optional<std::set<std::string>> sourceFilters;
    std::optional<std::string> searchError;
    bool searching = false;
    bool hasResults = false;
};
SearchState searchState(const SearchPageInputs& in);

EmptyStateFace chooseSourcesFace();
// The message is the search error as stored.
EmptyStateFace searchErrorFace(const std::string& searchError);
// "重试搜索" while connected, else "重新连接".
std::string searchErrorAction(bool connected);

// The message of the no-result state.
std::string emptyMessage(bool semanticReady, bool running);
EmptyStateFace noResultsFace(bool semanticReady, bool running);
struct NoResultActions {
    bool adjustThreshold = false;
    bool allKinds = false;
    // Always offered.
    bool manageLibrary = true;
    friend bool operator==(const NoResultActions&, const NoResultActions&) = default;
};
NoResultActions noResultActions(bool semanticReady, const std::optional<Modality>& modality);

}  // namespace murnvale::app
