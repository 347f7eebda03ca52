// What a result row and the results list show, as pure functions of a hit
// and the store's values: the row's icon kind, its excerpt, reason, place
// and kind texts, the count above the list and the hit a command acts on.
// Every text is already in the current language. No widgets here, so the
// rules are tested as tables.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::app {

// A cloud hit draws the "cloud" symbol; every other hit its file's icon.
enum class RowIcon { cloud, file };

struct RowFace {
    RowIcon icon = RowIcon::file;
    std::string name;
    std::string excerpt;
    std::string reason;
    std::string reasonSymbol;
    std::string location;
    std::string kind;
    // The tooltip of the whole row.
    std::string path;

    friend bool operator==(const RowFace&, const RowFace&) = default;
};

RowIcon rowIcon(const SearchResult& result);
// The excerpt with each line feed as one space; the displayed locator label
// when it holds nothing but white space.
std::string excerptText(const SearchResult& result);
// The provider's name for a cloud or enhanced local source; else the name of
// the folder that holds the file.
std::string locationText(const SearchResult& result);
std::string kindText(const SearchResult& result);
RowFace rowFace(const SearchResult& result);

// "%@ 个结果" with the number as a plain integer of the interface language.
std::string countText(std::size_t count);

// The first hit of `shown` whose id is in `ids`, as its position; none when
// no hit matches. The context menu and the double click act on it.
std::optional<std::size_t> commandTarget(const std::vector<SearchResult>& shown, const std::set<std::string>& ids);
// The position of the first hit whose id is the selection.
std::optional<std::size_t> selectedPosition(const std::vector<SearchResult>& shown,
                                            const std::optional<std::string>& selection);
// The emphasised look: the selected row while the list has the focus in the
// active window.
constexpr bool emphasized(bool selected, bool listFocused, bool windowActive) {
    return selected && listFocused && windowActive;
}

}  // namespace murnvale::app
