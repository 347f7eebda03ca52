// The connected cloud sources' rules as tables: a row's label, colour,
// primary control and menu for the states and flags that change them, the
// cache sheet's rows and clear button from usage, clearing and error, and a
// collection list's layout and symbol.
#include <gtest/gtest.h>

#include "Views/ConnectedCloudSourcesFace.h"
#include "Views/OrlivoSymbols.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app::testing {
namespace {

using E = ConnectorExecution;
using S = WorkSourceState;

// Builds a source with fixed id, name, address and connection, so a row differs only in provider,
// state and execution. Leaving execution out means no record of where the source runs, which is a
// case of its own in these tests. downloadAssets isn't set here; callers that depend on it set it
// afterwards.
CloudWorkSource source(const std::string& provider, S state, std::optional<E> execution = std::nullopt) {
    CloudWorkSource s("s1", provider, "Team drive", *Url::parse("https://svc.test"), "c1", {});
    s.state = state;
    s.execution = execution;
    return s;
}

// Passing false for all turns off one field and leaves the rest of the record as it is, which is
// how the table gets a provider that has a record yet cannot sync.
CloudProviderCapability capable(const std::string& provider, bool all = true) {
    return {provider, true, true, all, std::nullopt};
}

// Lets a case name the one flag it sets while the others keep their defaults. The setters return
// the object itself, so they can be chained.
struct Flags {
    CloudSourceFlags value;
    // The comma operator runs the assignment first and then yields *this, so one return statement
    // both sets the flag and passes the object on.
    Flags& removing() { return value.removing = true, *this; }
    Flags& syncing() { return value.nativeSyncing = true, *this; }
    Flags& authorizing() { return value.authorizing = true, *this; }
    Flags& expanded() { return value.expanded = true, *this; }
    Flags& capability(CloudProviderCapability c) { return value.capability = std::move(c), *this; }
};
// Returns by value because the chained reference points into a temporary that ends with the
// statement; the flags are copied out before then. The helpers below work the same way.
CloudSourceFlags removing() { return Flags().removing().value; }
CloudSourceFlags syncing() { return Flags().syncing().value; }
CloudSourceFlags authorizing() { return Flags().authorizing().value; }
CloudSourceFlags expanded() { return Flags().expanded().value; }
CloudSourceFlags withCapability(CloudProviderCapability c) { return Flags().capability(std::move(c)).value; }

// The menu as "title" entries, "-title" when disabled.
std::string menuOf(const CloudSourceRowFace& face) {
    // An empty menu gives an empty string. The order of the entries is kept, so comparing the text
    // checks order, titles and enabled state together.
    std::string out;
    for (const auto& entry : face.menu) {
        if (!out.empty()) out += ", ";
        // A disabled entry titled 暂停同步 becomes "-暂停同步"; an enabled one is added as it stands.
        out += (entry.enabled ? "" : "-") + entry.title;
    }
    return out;
}

TEST(CloudSourcesFace, RowsOfTheStatesAndFlagsThatChangeThem) {
    // One row holds the inputs, a source and its flags, and then the expected parts of the face.
    // The field what only names the row in a failure message.
    struct Case {
        const char* what;
        CloudWorkSource source;
        CloudSourceFlags flags;
        const char* label;
        // The colour follows the source's state, not the label. Two rows read 正在移除, but only the
        // one whose source had failed is orange, and a source needing authorisation stays orange
        // while its label says 同步中.
        bool orange;
        CloudPrimary primary;
        const char* primaryTitle;
        // A source in the syncing state keeps its sync button enabled. The nativeSyncing flag is
        // what disables it and changes the title to 同步中….
        bool primaryEnabled;
        // This is the menu button as a whole, apart from its entries. While a source is being
        // removed the button is off, though the entries in the face still count as enabled.
        bool menuEnabled;
        const char* menu;
    };
    // Lambdas build the sources that need a field set after construction, so the table below can
    // stay a single initialiser.
    auto failedError = [] {
        auto s = source("notion", S::failed);
        s.lastError = "连接服务暂时不可用（HTTP 503）";
        return s;
    };
    // With file contents off, the entry 启用文件内容搜索 depends on the execution: the device rows have
    // it, the service and hybrid rows don't. During a direct sync or while authorisation is needed
    // it is shown disabled.
    auto driveFilesOnly = [](S state, std::optional<E> execution) {
        auto s = source("google-drive", state, execution);
        s.downloadAssets = false;
        return s;
    };
    // This row expects the same label, button and menu as the service row with contents off. What
    // sets the two apart is fileNamesOnly, checked in the loop.
    auto driveWithContents = [] {
        auto s = source("google-drive", S::ready, E::service);
        s.downloadAssets = true;
        return s;
    };
    // Rows needing authorisation show how the primary control is chosen. Drive and gmail with an
    // execution can reauthorise without a capability record. Notion needs a record that says it
    // can sync, so a missing record and one with false both leave the button disabled. The unknown
    // acme-wiki falls back to a disabled 同步. Retrying is offered for device and hybrid execution,
    // and pausing is disabled until authorisation is restored.
    const Case cases[] = {
        {"ready, service", source("notion", S::ready, E::service), {}, "已连接", false, CloudPrimary::sync, "同步",
         true, true, "暂停同步, 移除…"},
        {"failed and being removed", failedError(), removing(), "正在移除", true, CloudPrimary::removing,
         "正在移除…", false, false, "暂停同步, 移除…"},
        {"ready and being removed", source("notion", S::ready), removing(), "正在移除", false,
         CloudPrimary::removing, "正在移除…", false, false, "暂停同步, 移除…"},
        {"direct sync of a Drive source without file contents", driveFilesOnly(S::ready, E::device),
         syncing(), "同步中", false, CloudPrimary::sync, "同步中…", false, true,
         "缓存管理…, -启用文件内容搜索, 暂停同步, 移除…"},
        {"Drive on the device, file contents off", driveFilesOnly(S::ready, E::device), {}, "已连接", false,
         CloudPrimary::sync, "同步", true, true, "缓存管理…, 启用文件内容搜索, 暂停同步, 移除…"},
        {"Drive through the service, file contents off", driveFilesOnly(S::ready, E::service), {}, "已连接", false,
         CloudPrimary::sync, "同步", true, true, "缓存管理…, 暂停同步, 移除…"},
        {"Drive with file contents", driveWithContents(), {}, "已连接", false, CloudPrimary::sync, "同步", true, true,
         "缓存管理…, 暂停同步, 移除…"},
        {"direct source needing authorisation", driveFilesOnly(S::needsAuthorization, E::device), {}, "需要重新授权",
         true, CloudPrimary::reauthorize, "重新授权…", true, true,
         "缓存管理…, 尝试恢复连接, -启用文件内容搜索, -暂停同步, 移除…"},
        {"the same during a direct sync", driveFilesOnly(S::needsAuthorization, E::hybrid), syncing(),
         "同步中", true, CloudPrimary::reauthorize, "重新授权…", true, true,
         "缓存管理…, -尝试恢复连接, -暂停同步, 移除…"},
        {"direct service read through the service", source("gmail", S::needsAuthorization, E::service), {},
         "需要重新授权", true, CloudPrimary::reauthorize, "重新授权…", true, true, "-暂停同步, 移除…"},
        {"needing authorisation while one runs", source("gmail", S::needsAuthorization, E::device),
         authorizing(), "需要重新授权", true, CloudPrimary::reauthorize, "重新授权…", false, true,
         "尝试恢复连接, -暂停同步, 移除…"},
        {"service source without a capability record", source("notion", S::needsAuthorization), {}, "需要重新授权",
         true, CloudPrimary::reauthorize, "重新授权…", false, true, "-暂停同步, 移除…"},
        {"service source whose provider cannot sync", source("notion", S::needsAuthorization),
         withCapability(capable("notion", false)), "需要重新授权", true, CloudPrimary::reauthorize, "重新授权…", false,
         true, "-暂停同步, 移除…"},
        {"service source with a full record", source("notion", S::needsAuthorization),
         withCapability(capable("notion")), "需要重新授权", true, CloudPrimary::reauthorize, "重新授权…", true, true,
         "-暂停同步, 移除…"},
        {"needing authorisation, unknown provider", source("acme-wiki", S::needsAuthorization, E::service), {},
         "需要重新授权", true, CloudPrimary::sync, "同步", false, true, "-暂停同步, 移除…"},
        {"paused", source("notion", S::paused), {}, "已暂停", false, CloudPrimary::sync, "同步", false, true,
         "继续同步, 移除…"},
        {"syncing", source("notion", S::syncing), {}, "同步中", false, CloudPrimary::sync, "同步", true, true,
         "暂停同步, 移除…"},
        {"another drive service", source("onedrive", S::ready, E::device), {}, "已连接", false, CloudPrimary::sync,
         "同步", true, true, "暂停同步, 移除…"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure inside the loop, since the checks themselves are the
        // same lines for the whole table.
        SCOPED_TRACE(c.what);
        auto face = cloudSourceRowFace(c.source, c.flags);
        EXPECT_EQ(face.stateLabel, c.label);
        EXPECT_EQ(face.stateOrange, c.orange);
        EXPECT_EQ(face.primary, c.primary);
        EXPECT_EQ(face.primaryTitle, c.primaryTitle);
        EXPECT_EQ(face.primaryEnabled, c.primaryEnabled);
        EXPECT_EQ(face.menuEnabled, c.menuEnabled);
        EXPECT_EQ(menuOf(face), c.menu);
        // A separator after every group but the last, so "移除…" stands alone.
        for (const auto& entry : face.menu)
            EXPECT_EQ(entry.separatorAfter, entry.item != CloudMenuItem::remove) << entry.title;
        EXPECT_EQ(face.name, "Team drive");
        const bool drive = c.source.providerID == "google-drive";
        // An unset downloadAssets counts as off, and the marker belongs to google-drive alone: the
        // onedrive row leaves the field unset too and still expects false.
        EXPECT_EQ(face.fileNamesOnly, drive && !c.source.downloadAssets.value_or(false));
    }
    // A provider without a known name is shown by its id.
    EXPECT_EQ(cloudSourceRowFace(source("acme-wiki", S::ready), {}).providerName, "acme-wiki");
    EXPECT_EQ(cloudSourceRowFace(source("google-drive", S::ready), {}).providerName, WorkProvider::name("google-drive"));
    EXPECT_TRUE(cloudSourceRowFace(source("google-drive", S::ready), {}).fileNamesOnly) << "absent counts as off";
}

// The label is chosen in order: an open fold-out reads 收起详情 even with a problem, a closed one
// names the problem if there is one, and otherwise the sync scope.
TEST(CloudSourcesFace, TheFoldOutsLabelAndDetails) {
    auto plain = source("notion", S::ready);
    auto broken = source("notion", S::failed);
    broken.lastError = "连接服务暂时不可用（HTTP 503）";
    broken.lastSync = Date::fromUnixSeconds(1'765'000'000);
    struct Case {
        const char* what;
        // The rows refer to plain and broken instead of copying them, so both must outlive the
        // table.
        const CloudWorkSource& source;
        CloudSourceFlags flags;
        const char* label;
        // A direct sync hides the error text but not the hint in the label: the last row expects
        // 查看同步问题 with no lastError.
        bool lastError;
    } cases[] = {
        {"closed, no problem", plain, {}, "查看同步范围", false},
        {"closed, a problem", broken, {}, "查看同步问题", true},
        {"open", broken, expanded(), "收起详情", true},
        {"a problem during a direct sync", broken, syncing(), "查看同步问题", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto face = cloudSourceRowFace(c.source, c.flags);
        EXPECT_EQ(face.foldOutLabel, c.label);
        EXPECT_EQ(face.lastError.has_value(), c.lastError);
        if (c.lastError) {
            EXPECT_EQ(*face.lastError, "连接服务暂时不可用（HTTP 503）");
        }
    }
    // A source that has not synced gets no line at all, not one with an empty date.
    EXPECT_FALSE(cloudSourceRowFace(plain, {}).lastSync);
    auto shown = cloudSourceRowFace(broken, {}).lastSync;
    ASSERT_TRUE(shown);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(shown->rfind("上次完整同步：", 0), 0u) << *shown;
    // Both sizes count UTF-8 bytes, so their difference is the length of what follows the prefix,
    // which must be more than 8.
    EXPECT_GT(shown->size(), std::string("上次完整同步：").size() + 8) << "a date and a time";
}

// Two things are needed: a provider with a native platform and an execution of some kind. Service
// execution is enough, as the first line shows.
TEST(CloudSourcesFace, ReauthorisingDirectlyNeedsAServiceAndAnExecution) {
    EXPECT_EQ(directReauthorization(source("gmail", S::needsAuthorization, E::service)), NativePlatform::gmail);
    EXPECT_EQ(directReauthorization(source("google-drive", S::needsAuthorization, E::device)),
              NativePlatform::googleDrive);
    // The first refusal lacks an execution; the second has one, but its provider has no native
    // platform.
    EXPECT_FALSE(directReauthorization(source("gmail", S::needsAuthorization)));
    EXPECT_FALSE(directReauthorization(source("notion-wiki", S::needsAuthorization, E::service)));
    // These are the table's known and unknown providers, so the rows above rest on this
    // difference.
    EXPECT_TRUE(providerEntry("notion"));
    EXPECT_FALSE(providerEntry("acme-wiki"));
}

TEST(CloudSourcesFace, TheCacheSheetFromUsageClearingAndError) {
    // Turns mebibytes into bytes in 64 bits: 300 gives 314,572,800.
    const auto mib = [](std::int64_t n) { return n * 1024 * 1024; };
    // The expected cap text comes from the same constants and formatter as the face, so a changed
    // limit needs no edit here.
    const std::string cap256 = L10n::byteCount(VideoCacheUsage::playbackLimit);
    const std::string cap128 = L10n::byteCount(VideoCacheUsage::screenshotLimit);
    struct Case {
        const char* what;
        std::optional<WorkCacheUsage> usage;
        bool clearing;
        std::optional<std::string> error;
        // Usage decides first: once there is some, the rows show, even beside an error. Without
        // usage, an error leaves the block empty, and with neither the sheet still counts as
        // loading.
        CloudCacheBlock block;
        const char* clearTitle;
        // Clearing needs loaded usage, at least one playback byte and no clear in progress. Three
        // offline videos with 0 playback bytes leave the button off, while a single byte turns it
        // on.
        bool clearEnabled;
    } cases[] = {
        {"loading", std::nullopt, false, std::nullopt, CloudCacheBlock::progress, "清理视频播放缓存", false},
        {"failed before any load", std::nullopt, false, "请求超时，请查看索引状态", CloudCacheBlock::nothing,
         "清理视频播放缓存", false},
        {"no playback bytes", WorkCacheUsage(0, VideoCacheUsage(0, 0, 3)), false, std::nullopt, CloudCacheBlock::rows,
         "清理视频播放缓存", false},
        {"one playback byte", WorkCacheUsage(0, VideoCacheUsage(1, 0, 0)), false, std::nullopt, CloudCacheBlock::rows,
         "清理视频播放缓存", true},
        {"clearing", WorkCacheUsage(0, VideoCacheUsage(1, 0, 0)), true, std::nullopt, CloudCacheBlock::rows,
         "正在清理…", false},
        {"a failed clear keeps the rows", WorkCacheUsage(0, VideoCacheUsage(1, 0, 0)), false, "代理协议不可用",
         CloudCacheBlock::rows, "清理视频播放缓存", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto face = cloudCacheFace(c.usage, c.clearing, c.error);
        EXPECT_EQ(face.block, c.block);
        EXPECT_EQ(face.clearTitle, c.clearTitle);
        EXPECT_EQ(face.clearEnabled, c.clearEnabled);
        EXPECT_EQ(face.error, c.error);
        // The four rows come together or not at all; there is no partly filled sheet.
        EXPECT_EQ(face.rows.size(), c.usage ? 4u : 0u);
    }

    // Above the caps nothing is clamped; the caps are the shared constants, never the agent's.
    auto face = cloudCacheFace(WorkCacheUsage(mib(900), VideoCacheUsage(mib(300), mib(200), 3)), false, std::nullopt);
    // Stops here on a wrong count, before the rows are compared in full.
    ASSERT_EQ(face.rows.size(), 4u);
    // Only the two video caches show a cap after the slash. File cache has a size alone, and
    // offline videos are a count without an explanation.
    const std::vector<CloudCacheRow> expected{
        {"文件缓存", L10n::byteCount(mib(900)), "文档、图片、音频等文件，以及待索引的视频副本。"},
        {"视频播放缓存", L10n::byteCount(mib(300)) + " / " + cap256, "播放时按需下载的视频，超限自动清理旧缓存。"},
        {"视频镜头截图", L10n::byteCount(mib(200)) + " / " + cap128,
         "每个镜头保留的截图，超限自动清理旧截图；语义索引保留。"},
        {"离线视频", "3 个", std::nullopt},
    };
    EXPECT_EQ(face.rows, expected);
    // Guards the comparison above: if 300 MiB and the cap were spelled alike, a clamped figure
    // would pass unnoticed.
    EXPECT_NE(L10n::byteCount(mib(300)), cap256);
    auto empty = cloudCacheFace(WorkCacheUsage(0, VideoCacheUsage(0, 0, 0)), false, std::nullopt);
    EXPECT_EQ(empty.rows[0].value, L10n::byteCount(0)) << "zero as the formatter spells it";
    EXPECT_EQ(empty.rows[3].value, "0 个");
}

TEST(CloudSourcesFace, CollectionLayoutAndSymbols) {
    // The counts sit on both sides of the change: five collections still stack, six scroll.
    const std::pair<std::size_t, CollectionLayout> layouts[] = {{0, CollectionLayout::empty},
                                                                {1, CollectionLayout::stack},
                                                                {5, CollectionLayout::stack},
                                                                {6, CollectionLayout::scroll},
                                                                {40, CollectionLayout::scroll}};
    for (auto [count, layout] : layouts) EXPECT_EQ(collectionLayout(count), layout) << count;
    // The lookup is by exact id. "Gmail" with a capital and "outlook" without its suffix both fall
    // back to folder, as the unknown acme-wiki does.
    const std::pair<const char*, const char*> symbols[] = {
        {"gmail", "tray"},
        {"outlook-mail", "tray"},
        {"zoom", "video"},
        {"teams-chat", "bubble.left.and.bubble.right"},
        {"notion", "doc.text"},
        {"github", "chevron.left.forwardslash.chevron.right"},
        {"linear", "checklist"},
        {"google-drive", "folder"},
        {"onedrive", "folder"},
        {"sharepoint", "folder"},
        {"dropbox", "folder"},
        {"acme-wiki", "folder"},
        {"Gmail", "folder"},
        {"outlook", "folder"},
    };
    for (auto [provider, symbol] : symbols) {
        EXPECT_EQ(collectionSymbol(provider), symbol) << provider;
        // A name that the symbol table lacks would satisfy the check above and still have no entry
        // to draw from.
        EXPECT_TRUE(OrlivoSymbols::has(symbol)) << symbol << " is in the symbol table";
    }
}

}  // namespace
}  // namespace murnvale::app::testing
