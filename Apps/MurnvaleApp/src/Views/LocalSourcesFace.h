// What the local sources manager sheet and its rows show, as pure functions:
// the three segments and which sources each holds, the Full Disk Access
// block's state word and where it appears, and a row's title, summary,
// location text and button. Texts come back in the current language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/platformmac/FullDiskAccess.h"

namespace murnvale::app {

// Full Disk Access has no counterpart here: the sheet never asks for it.
// The block and its rules stay, behind this flag.
inline constexpr bool kAsksForFullDiskAccess = false;

// The segments in their order.
enum class LocalSourceCategory { applications, folders, advanced };
inline constexpr LocalSourceCategory kLocalSourceCategories[] = {
    LocalSourceCategory::applications, LocalSourceCategory::folders, LocalSourceCategory::advanced};

// The segment title and the line above its list.
std::string categoryTitle(LocalSourceCategory category);
std::string categoryDescription(LocalSourceCategory category);
// Membership is by id: standard folders, the two hand-chosen locations, everything else.
LocalSourceCategory categoryOf(const std::string& sourceID);
std::vector<EnhancedLocalSource> displayedSources(const std::vector<EnhancedLocalSource>& visible,
                                                  LocalSourceCategory category);
bool showsPermissionBlock(LocalSourceCategory category, bool asksForFullDiskAccess);
std::string permissionTitle(FullDiskAccessState permission, bool checked);

// ---- One source's row.

std::string sourceRowTitle(const EnhancedLocalSource& source);
std::string sourceSummary(const EnhancedLocalSource& source, bool folderMissing = false);
// "~/" for a path inside the home (a plain prefix test), else the path unchanged.
std::string displayPath(const std::string& path, const std::string& home);

struct SourceLocationFace {
    std::string text;
    std::string tooltip;
    std::string button;
    std::string buttonName;  // for accessibility
    std::optional<std::string> hint;
    friend bool operator==(const SourceLocationFace&, const SourceLocationFace&) = default;
};
// None for a source without a location of its own.
std::optional<SourceLocationFace> sourceLocationFace(const EnhancedLocalSource& source,
                                                     const std::optional<std::string>& configuredPath,
                                                     const std::optional<std::string>& locationHint,
                                                     const std::string& home);

}  // namespace murnvale::app
