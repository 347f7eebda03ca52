// Enhanced source selection into roots; see EnhancedSourceSelection.h.
#include "murnvale/platformmac/EnhancedSourceSelection.h"

#include <filesystem>
#include <set>

#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::EnhancedSourceSelection {

namespace {
[[noreturn]] void invalid() { throw MurnvaleError(L10n::string("来源选择无效，请重新勾选")); }

[[noreturn]] void failNaming(const char* key, const EnhancedLocalSource& source) {
    throw MurnvaleError(L10n::string(key, {source.name()}));
}

// Compares whole path components, so /a/Doc and /a/Documents do not overlap while /a and
// /a/Documents do. Both directions are tested because either path may be the outer one.
bool overlap(const std::string& a, const std::string& b) {
    auto ac = paths::components(paths::standardized(a));
    auto bc = paths::components(paths::standardized(b));
    return paths::hasPrefix(ac, bc) || paths::hasPrefix(bc, ac);
}
}  // namespace

// The single overlap that roots() tolerates: an apple-photos folder lying inside the pictures
// folder. Either one may have been accepted first, so both orders are handled, but a pictures
// folder inside the apple-photos one still counts as an overlap.
bool picturesAndPhotosMayOverlap(const std::optional<std::string>& rootID, const std::string& rootPath,
                                 const EnhancedLocalSource& source) {
    const std::string r = paths::standardized(rootPath);
    if (!rootID) return false;
    if (*rootID == "pictures" && source.id == "apple-photos") return paths::isInside(source.url, r);
    if (*rootID == "apple-photos" && source.id == "pictures") return paths::isInside(r, source.url);
    return false;
}

std::vector<RootRecord> roots(const std::vector<std::string>& ids, const std::vector<RootRecord>& existing,
                              const std::string& home, const std::map<std::string, std::string>& paths,
                              const PlatformEnvironment& env) {
    const auto catalogue = EnhancedLocalSources::all(home, env);
    std::set<std::string> selected(ids.begin(), ids.end());
    // The set drops duplicates, so a size difference means an id was passed twice: two times
    // "pictures" gives 1 against 2.
    if (selected.size() != ids.size() || ids.size() > catalogue.size()) invalid();
    for (const auto& id : ids) {
        bool known = false;
        for (const auto& s : catalogue) known = known || s.id == id;
        if (!known) invalid();
    }
    // A path for an id that is not selected, or whose location is not configurable, rejects the
    // whole request instead of being ignored. The loop below can therefore use any entry it finds.
    for (const auto& [id, path] : paths)
        if (selected.count(id) == 0 || EnhancedLocalSources::configurableIDs().count(id) == 0) invalid();

    std::vector<RootRecord> out;
    // Walking the catalogue rather than ids gives the result catalogue order, whatever order the
    // caller used. With several bad sources, the first in that order is the one reported.
    for (const auto& c : catalogue) {
        if (selected.count(c.id) == 0) continue;
        const bool configurable = EnhancedLocalSources::configurableIDs().count(c.id) > 0;
        auto entry = paths.find(c.id);
        if (configurable && entry == paths.end()) failNaming("请先为%@选择要搜索的具体位置", c);
        const std::string path = entry != paths.end() ? entry->second : c.url;
        // A common folder not made yet (no XDG folder of that kind) is named as missing.
        std::error_code ec;
        // An error in ec means the check itself failed, for example on a parent that cannot be
        // searched. That is not reported as missing but left to the access check below.
        if (EnhancedLocalSources::standardFolderIDs().count(c.id) && !std::filesystem::exists(path, ec) && !ec)
            throw MurnvaleError(
                L10n::string("%1$@文件夹不存在：%2$@。请创建该文件夹，或选择其他位置后重试", {c.name(), path}));
        auto s = EnhancedLocalSources::source(c.id, path, home, env);
        if (!s || !EnhancedLocalSources::isSafeSelection(*s, home, env))
            failNaming("%@的位置不可访问或范围过大，请选择具体目录并检查访问权限", c);
        // Only ordinary roots are compared here. An earlier enhanced root reaches the result only
        // if its source is selected again at the same path.
        for (const auto& root : existing)
            if (!root.enhancedSourceID && overlap(root.path, s->url))
                failNaming("%@与已添加的目录重叠，请先在资料库移出该目录，再勾选此来源", *s);
        for (const auto& root : out)
            if (overlap(root.path, s->url) && !picturesAndPhotosMayOverlap(root.enhancedSourceID, root.path, *s))
                failNaming("%@与其他所选来源重叠，请缩小目录范围或取消重复来源", *s);
        const RootRecord* reused = nullptr;
        // The same source at an unchanged path keeps its record, and with it its id. A changed
        // path falls through and gets a new random id.
        for (const auto& root : existing)
            if (root.enhancedSourceID == s->id && paths::standardized(root.path) == s->url) {
                reused = &root;
                break;
            }
        if (reused != nullptr) {
            out.push_back(*reused);
            continue;
        }
        std::optional<std::string> provider;
        if (EnhancedLocalSources::standardFolderIDs().count(s->id) == 0) provider = s->id;
        out.emplace_back(uuid::random(), s->url, std::nullopt, provider, s->id);
    }
    return out;
}

}  // namespace murnvale::EnhancedSourceSelection
