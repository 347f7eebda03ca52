// Content location discovery; see ContentLocationDiscovery.h.
#include "murnvale/platformmac/ContentLocationDiscovery.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/FileWalker.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale {

// Finds which candidate folders hold files of supported formats, and reduces a list of locations
// to its outermost folders. scan tests each candidate and then walks it up to an entry limit,
// which ends in a location with a count, an issue text or nothing. minimalRoots works on such
// locations separately and compares their urls, which this constructor has standardised. Neither
// function keeps state between calls.
ContentLocation::ContentLocation(std::string u, std::optional<std::string> provider, int count, bool isPartial)
    : url(paths::standardized(u)), providerID(std::move(provider)), fileCount(count), partial(isPartial) {}

namespace ContentLocationDiscovery {

ContentDiscoveryReport scan(const std::vector<ContentLocation>& candidates, const std::vector<std::string>& watchedPaths,
                            int entryLimit, const CancellationCheck& cancelled, const PlatformEnvironment& env) {
    ContentDiscoveryReport report;
    const std::string home = currentHome();
    // A limit of zero or less becomes 1, so each walk may still examine one entry.
    const int limit = entryLimit < 1 ? 1 : entryLimit;
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        const std::string path = paths::standardized(candidate.url);
        // Two spellings of one folder standardise to the same path. The first candidate wins, and
        // its providerID is the one reported.
        if (!seen.insert(path).second) continue;
        // Cancelling returns the finished locations; the folder being walked at that moment is
        // left out.
        if (cancelled && cancelled()) return report;
        if (MeetingRecordingDiscovery::watchCoverage(path, watchedPaths) ==
            MeetingRecordingDiscovery::WatchCoverage::covered)
            continue;
        struct stat st {};
        // lstat does not follow links, so a candidate that is itself a link fails the directory
        // test below and becomes an issue. A missing path is passed over without one.
        if (::lstat(path.c_str(), &st) != 0) continue;
        const std::string name = paths::lastComponent(path);
        if (!FilePolicy::permitted(path, path, false, std::nullopt, home, env) || !S_ISDIR(st.st_mode) ||
            ::access(path.c_str(), R_OK) != 0) {
            report.issues.push_back(L10n::string("%@：无法检查，请重新选择目录。", {name}));
            continue;
        }
        bool partial = false;
        auto walker = FileWalker::open(path, WalkOptions{true, true}, [&](const std::string&, int) {
            partial = true;
            return true;
        });
        if (!walker) continue;
        int examined = 0;
        int count = 0;
        while (const WalkEntry* e = walker->next()) {
            if (cancelled && cancelled()) return report;
            // With a limit of 3, the fourth entry stops the walk and marks it partial, while a
            // folder of exactly 3 entries stays complete.
            if (examined + 1 > limit) {
                partial = true;
                break;
            }
            ++examined;
            if (!FilePolicy::permitted(e->path, path, false, std::nullopt, home, env)) {
                if (e->isDirectory()) walker->skipDescendants();
                continue;
            }
            const std::string ext = paths::extension(e->path);
            if (modality::classify(ext) == Modality::other) continue;
            // A package is a folder on disk but counts as one file.
            const bool package = e->isDirectory() && FileFormats::packages().count(paths::lowercased(ext)) > 0;
            if (e->isRegularFile() || package) ++count;
        }
        if (count >= 1) {
            report.locations.emplace_back(path, candidate.providerID, count, partial);
        } else if (partial) {
            report.issues.push_back(
                L10n::string("%@：检查未完成，暂未发现支持格式的文件。", {name}));
        }
    }
    return report;
}

std::vector<ContentLocation> minimalRoots(const std::vector<ContentLocation>& locations) {
    std::vector<ContentLocation> sorted = locations;
    // Shallow paths must come first, because each location is compared only with those already
    // kept: /a/b, /c and /a sort to /a, /c, /a/b, and /a/b is then dropped.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ContentLocation& a, const ContentLocation& b) {
        const auto ac = paths::components(a.url).size();
        const auto bc = paths::components(b.url).size();
        if (ac != bc) return ac < bc;
        return a.url < b.url;
    });
    std::vector<ContentLocation> kept;
    for (const auto& l : sorted) {
        const auto lc = paths::components(l.url);
        bool nested = false;
        for (const auto& k : kept) nested = nested || paths::hasPrefix(lc, paths::components(k.url));
        if (!nested) kept.push_back(l);
    }
    return kept;
}

}  // namespace ContentLocationDiscovery
}  // namespace murnvale
