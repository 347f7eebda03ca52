// The page the main window shows: the search workspace or the library.
#pragma once

#include <optional>
#include <string_view>

namespace murnvale::app {

enum class WorkspacePage { search, library };

constexpr std::string_view rawValue(WorkspacePage page) { return page == WorkspacePage::search ? "search" : "library"; }
constexpr std::optional<WorkspacePage> workspacePage(std::string_view raw) {
    if (raw == "search") return WorkspacePage::search;
    if (raw == "library") return WorkspacePage::library;
    return std::nullopt;
}

}  // namespace murnvale::app
