// The library page's and the manager sheet's rules as tables: the status
// bar's ten states, the add-source enabling, the index status block's
// counts and menu, a root's symbol, title and issue, the sheet's segments
// and permission word, a source row's summary and its display path.
#include <gtest/gtest.h>

#include "Views/LibraryFace.h"
#include "Views/LocalSourcesFace.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app::testing {
namespace {

// The title column is both an input and the expected text, so it shows that the bar passes its
// title through. What the rows really decide is the indicator, the button and whether that button
// can be pressed.
TEST(LibraryFace, TheStatusBarInEachState) {
    struct Case {
        const char* what;
        bool connected, starting, running, paused;
        // With nothing running, this count alone brings up the details button: paused with 0
        // failures gives no button, paused with 2 gives an enabled one.
        std::int64_t failed;
        const char* title;
        // Progress wins over paused: the row that is both paused and running expects progress, and
        // the paused indicator appears only once running is false.
        StatusIndicator indicator;
        StatusButton button;
        // Not the same as having a button: while connecting the button is there but disabled, and
        // the rows without a button also expect false.
        bool enabled;
    } cases[] = {
        {"connecting", false, true, false, false, 0, "正在连接", StatusIndicator::progress, StatusButton::connecting, false},
        {"disconnected", false, false, false, false, 0, "连接已断开", StatusIndicator::disconnected, StatusButton::reconnect, true},
        {"connected, starting", true, true, false, false, 0, "索引已就绪", StatusIndicator::progress, StatusButton::none, false},
        {"paused and running", true, false, true, true, 0, "索引已暂停", StatusIndicator::progress, StatusButton::details, true},
        {"paused", true, false, false, true, 0, "索引已暂停", StatusIndicator::paused, StatusButton::none, false},
        {"paused with failures", true, false, false, true, 2, "索引已暂停", StatusIndicator::paused, StatusButton::details, true},
        {"running", true, false, true, false, 0, "正在整理文件", StatusIndicator::progress, StatusButton::details, true},
        {"an issue", true, false, false, false, 0, "部分来源需要检查访问权限", StatusIndicator::ready, StatusButton::none, false},
        {"no roots", true, false, false, false, 0, "尚未添加目录", StatusIndicator::ready, StatusButton::none, false},
        {"failures", true, false, false, false, 1, "部分文件未完成", StatusIndicator::ready, StatusButton::details, true},
        {"ready", true, false, false, false, 0, "索引已就绪", StatusIndicator::ready, StatusButton::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The inputs are filled by position, and the four flags are neighbouring bools, so
        // swapping two of them would still compile and quietly test another state.
        StatusBarInputs in{c.connected, c.starting, c.running, c.paused, c.failed, 12345, c.title, std::nullopt};
        auto face = statusBarFace(in);
        EXPECT_EQ(face.indicator, c.indicator);
        EXPECT_EQ(face.text, c.title);
        EXPECT_EQ(face.button, c.button);
        EXPECT_EQ(face.buttonEnabled, c.enabled);
        // Five digits are used because a grouped number would read 12,345 and fail here; a count
        // below 1000 could not show the difference.
        EXPECT_EQ(face.fileCount, "12345 个文件") << "no grouping separator";
        // A notice replaces the text and nothing else.
        in.notice = "已复制文件路径";
        auto noticed = statusBarFace(in);
        EXPECT_EQ(noticed.text, "已复制文件路径");
        // With the text put back, the whole-face comparison covers the indicator, the button, its
        // title and the file count at once, so a notice that altered one of them would fail.
        noticed.text = face.text;
        EXPECT_EQ(noticed, face);
    }
    // The table compares only the kind of button, so the words on it are checked here, once for
    // each kind that has a title.
    EXPECT_EQ(statusBarFace({false, false, false, false, 0, 0, "连接已断开", {}}).buttonTitle, "重新连接");
    EXPECT_EQ(statusBarFace({false, true, false, false, 0, 0, "正在连接", {}}).buttonTitle, "连接中…");
    EXPECT_EQ(statusBarFace({true, false, true, false, 0, 0, "正在整理文件", {}}).buttonTitle, "查看详情");
}

TEST(LibraryFace, TheAddSourcePopUpNeedsAConnectionAndNothingBusy) {
    // Counts through all 16 combinations of the four flags, one bit each. Only 1 (binary 0001) is
    // connected with nothing busy; 3, for example, is connected but busy and must be refused.
    for (int bits = 0; bits < 16; ++bits) {
        const bool connected = bits & 1, busy = bits & 2, savingChoice = bits & 4, savingSources = bits & 8;
        EXPECT_EQ(addSourceEnabled(connected, busy, savingChoice, savingSources), bits == 1) << bits;
    }
}

// One status object is changed step by step and never rebuilt, so each block starts from what the
// block before left in it and the order of the checks matters.
TEST(LibraryFace, TheIndexStatusBlock) {
    IndexStatus status;
    status.roots = {RootRecord("r", "/home/user/Notes")};
    status.indexed = 12345;
    auto face = indexStatusFace(status, true, "索引已就绪");
    EXPECT_EQ(face.indexed, "12345 个文件");
    // A zero count gives no text at all instead of a "0" label; the same field holds "1 待处理" once
    // a file is pending.
    EXPECT_FALSE(face.pending);
    EXPECT_FALSE(face.failed);
    EXPECT_FALSE(face.running);
    EXPECT_FALSE(face.issueNotice);
    EXPECT_FALSE(face.lastError);
    EXPECT_TRUE(face.menuEnabled);
    // The item names what a click will do, not the present state: it offers to pause while updates
    // run and to continue once they are paused.
    EXPECT_EQ(face.pauseItem, "暂停本地更新");

    status.pending = 1;
    status.failed = 3;
    status.running = true;
    // Set together with running on purpose: the block must still report running while paused, as a
    // file in progress may be finishing.
    status.paused = true;
    status.current = "正在读取 report.pdf";
    status.lastError = "无法读取文件";
    status.enhancedSourceIssues = std::map<std::string, std::string>{{"chrome", "无法访问"}};
    face = indexStatusFace(status, true, "索引已暂停");
    EXPECT_EQ(face.pending, "1 待处理");
    EXPECT_EQ(face.failed, "3 未完成");
    EXPECT_TRUE(face.running);
    EXPECT_EQ(face.current, "正在读取 report.pdf");
    EXPECT_EQ(face.pauseItem, "继续本地更新");
    EXPECT_TRUE(face.issueNotice);
    EXPECT_EQ(face.lastError, "无法读取文件");

    // The menu needs a connection and at least one root. This call takes away only the connection;
    // the next restores it and removes the roots.
    EXPECT_FALSE(indexStatusFace(status, false, "连接已断开").menuEnabled) << "no connection";
    status.roots.clear();
    EXPECT_FALSE(indexStatusFace(status, true, "尚未添加目录").menuEnabled) << "no roots";
    // A table that is present but empty differs from no table, and must not raise the notice
    // either.
    status.enhancedSourceIssues = std::map<std::string, std::string>{};
    EXPECT_FALSE(indexStatusFace(status, true, "").issueNotice) << "an empty table";
    EXPECT_EQ(pauseAction(true), AgentAction::resume);
    EXPECT_EQ(pauseAction(false), AgentAction::pause);
}

TEST(LibraryFace, ARootsSymbolTitleAndIssue) {
    const std::string home = "/home/user";
    const auto& platform = PlatformEnvironment::standard();
    IndexStatus status;
    // The firefox entry has an empty reason. The entry itself marks the issue, so the expected
    // value is an empty string, not nullopt.
    status.enhancedSourceIssues = std::map<std::string, std::string>{{"firefox", ""}, {"unknown-app", "无法访问"}};
    struct Case {
        RootRecord root;
        const char* symbol;
        const char* title;
        // Looked up by the root's source id, not by its path: the firefox root at /srv/elsewhere
        // gets the plain folder symbol and its own folder name, yet still carries the issue.
        std::optional<std::string> issue;
    } cases[] = {
        {RootRecord("1", "/srv/Notes"), "folder", "Notes", std::nullopt},
        {RootRecord("2", "/srv/Firefox", std::nullopt, std::nullopt, "unknown-app"), "folder", "Firefox", "无法访问"},
        {RootRecord("3", "/home/user/.mozilla/firefox", std::nullopt, std::nullopt, "firefox"), "globe", "Firefox", ""},
        {RootRecord("4", "/srv/elsewhere", std::nullopt, std::nullopt, "firefox"), "folder", "elsewhere", ""},
        {RootRecord("5", "/media/backup/Family.photoslibrary", std::nullopt, std::nullopt, "apple-photos"),
         "photo.on.rectangle", "照片图库", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.path);
        auto face = localRootFace(c.root, status, home, platform);
        EXPECT_EQ(face.symbol, c.symbol);
        EXPECT_EQ(face.title, c.title);
        EXPECT_EQ(face.issue, c.issue);
        EXPECT_EQ(face.menuName, std::string(c.title) + "：来源操作");
    }
    // The third case had an issue with an empty reason, so it shows that losing the table turns an
    // empty string into nullopt.
    status.enhancedSourceIssues.reset();
    EXPECT_FALSE(localRootFace(cases[2].root, status, home, platform).issue) << "no table, no issue";
}

TEST(LocalSourcesFace, SegmentsAndTheirSources) {
    const auto catalogue = EnhancedLocalSources::all("/home/user", PlatformEnvironment::standard());
    // Keeps the order of the returned sources, so the lists below fix the order of the rows as
    // well as their membership.
    auto ids = [&](LocalSourceCategory category) {
        std::vector<std::string> out;
        for (const auto& s : displayedSources(catalogue, category)) out.push_back(s.id);
        return out;
    };
    EXPECT_EQ(ids(LocalSourceCategory::applications),
              (std::vector<std::string>{"apple-mail", "safari", "apple-messages", "apple-notes", "chrome", "edge",
                                        "firefox", "apple-photos"}));
    EXPECT_EQ(ids(LocalSourceCategory::folders),
              (std::vector<std::string>{"desktop", "documents", "downloads", "pictures", "movies", "music"}));
    EXPECT_EQ(ids(LocalSourceCategory::advanced), (std::vector<std::string>{"other-local-app", "time-machine"}));
    // An id that none of the three lists holds falls into the applications segment, so a new
    // source still has a place to appear.
    EXPECT_EQ(categoryOf("a-new-app"), LocalSourceCategory::applications);
    EXPECT_EQ(categoryTitle(LocalSourceCategory::applications), "应用资料");

    for (auto category : kLocalSourceCategories) {
        EXPECT_FALSE(showsPermissionBlock(category, false)) << "never where the platform does not ask";
        EXPECT_EQ(showsPermissionBlock(category, true), category != LocalSourceCategory::folders);
    }
    struct Word {
        FullDiskAccessState permission;
        // Tells the two unknown rows apart: a check that gave no answer reads differently from no
        // check yet.
        bool checked;
        const char* text;
    } words[] = {
        {FullDiskAccessState::available, false, "上次检查可访问"},
        {FullDiskAccessState::needsAuthorization, true, "需要授权"},
        {FullDiskAccessState::unknown, true, "暂无法确认访问状态"},
        {FullDiskAccessState::unknown, false, "尚未检查"},
    };
    for (const auto& w : words) EXPECT_EQ(permissionTitle(w.permission, w.checked), w.text);
}

TEST(LocalSourcesFace, ARowsTitleSummaryAndLocation) {
    const auto catalogue = EnhancedLocalSources::all("/home/user", PlatformEnvironment::standard());
    const std::map<std::string, std::string> summaries{
        {"desktop", "文件夹中的支持格式文档与媒体"}, {"documents", "文件夹中的支持格式文档与媒体"},
        {"downloads", "文件夹中的支持格式文档与媒体"}, {"pictures", "本地图片文件"},
        {"movies", "文件夹中的支持格式视频"}, {"music", "文件夹中的支持格式音频"},
        {"apple-mail", "已下载的邮件正文与附件"}, {"safari", "本机浏览历史与书签，不读取登录信息"},
        {"chrome", "本机浏览历史与书签，不读取登录信息"}, {"edge", "本机浏览历史与书签，不读取登录信息"},
        {"firefox", "本机浏览历史与书签，不读取登录信息"}, {"apple-messages", "已同步到本机的聊天文字与附件"},
        {"apple-notes", "未锁定笔记的正文，暂不加入附件"}, {"apple-photos", "已下载的原始照片与视频，不下载 iCloud 原图"},
        {"other-local-app", "手动选择应用保存的文档与媒体，不读取专用数据库"},
        {"time-machine", "已挂载备份中的历史用户文件夹"}};
    // The at() call throws for an id missing from the table, so a source added to the catalogue
    // fails here until its summary is listed.
    for (const auto& source : catalogue) EXPECT_EQ(sourceSummary(source), summaries.at(source.id)) << source.id;
    EnhancedLocalSource unknown("new-app", "新应用", "新应用的资料", "folder", "/home/user/x");
    EXPECT_EQ(sourceSummary(unknown), "新应用的资料");
    // The isolate marks U+2066 and U+2069 around the path keep its slashes and names in order
    // inside right-to-left text.
    EXPECT_EQ(sourceSummary(catalogue[1], true), "文件夹不存在：\u2066/home/user/Documents\u2069")
        << "a missing common folder, its path left to right";
    EXPECT_EQ(sourceSummary(unknown, true), "新应用的资料") << "only the common folders are checked";

    // Taken by position, so the assertion on the id stops the test if the catalogue's order has
    // changed.
    const auto& other = catalogue[14];
    ASSERT_EQ(other.id, "other-local-app");
    EXPECT_EQ(sourceRowTitle(other), "应用资料文件夹");
    EXPECT_EQ(sourceLocationFace(other, std::nullopt, std::nullopt, "/home/user")->buttonName,
              "为 应用资料文件夹（手动添加） 选择位置") << "the button names the catalogue entry";

    struct Path {
        const char* path;
        const char* shown;
    } shown[] = {
        {"/home/user/Pictures/Family.photoslibrary", "~/Pictures/Family.photoslibrary"},
        {"/home/user", "/home/user"},
        {"/home/users/Documents", "/home/users/Documents"},
        {"/media/Backup/home/user", "/media/Backup/home/user"},
    };
    // The home folder is shortened only as a whole leading folder: /home/users begins with the
    // same characters but stays as it is, and so does the home folder itself.
    for (const auto& p : shown) EXPECT_EQ(displayPath(p.path, "/home/user"), p.shown);

    const auto& photos = catalogue[13];
    auto unset = sourceLocationFace(photos, std::nullopt, "正在查找“图片”中的照片图库…", "/home/user");
    EXPECT_EQ(unset->text, "尚未选择位置");
    EXPECT_EQ(unset->button, "选择位置…");
    EXPECT_EQ(unset->hint, "正在查找“图片”中的照片图库…");
    // A hint is passed here too, so its absence below comes from the path being set and not from a
    // missing argument.
    auto set = sourceLocationFace(photos, "/home/user/Pictures/Family.photoslibrary", "已找到", "/home/user");
    EXPECT_EQ(set->text, "~/Pictures/Family.photoslibrary");
    EXPECT_EQ(set->tooltip, "/home/user/Pictures/Family.photoslibrary");
    EXPECT_EQ(set->button, "更改…");
    EXPECT_EQ(set->buttonName, "更改 照片图库 的位置");
    EXPECT_FALSE(set->hint) << "no hint once a path is set";
    // Both a path and a hint are given, so the empty result depends on the source alone.
    EXPECT_FALSE(sourceLocationFace(catalogue[0], "/x", "hint", "/home/user")) << "the desktop has no location";
}

}  // namespace
}  // namespace murnvale::app::testing
