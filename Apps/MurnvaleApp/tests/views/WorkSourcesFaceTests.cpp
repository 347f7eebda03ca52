// The work sources block's and the collection picker's rules as tables: the
// drop gate and the reading of a drop's items, the browser notice, which
// sheet the cloud store asks for, the picker's per-service texts, messages,
// reload button and enablings, the 100-collection limit, the filter and the
// owner line.
#include <gtest/gtest.h>

#include "Views/CollectionPickerFace.h"
#include "Views/WorkSourcesFace.h"

namespace murnvale::app::testing {
namespace {

constexpr const char* kUnreadable = "无法读取一个拖入的项目，请重新拖入，或使用“添加 → 本地目录”。";

QUrl file(const char* path) { return QUrl::fromLocalFile(QString::fromUtf8(path)); }

TEST(WorkSourcesFace, DropsAreRefusedWhileBusyAndKeepThePreviousErrors) {
    struct Case {
        const char* what;
        DropGate gate;
        int pending;
        int items;
        bool accepted;
    } cases[] = {
        {"disconnected", {false, false, false}, 0, 1, false},
        {"an add runs", {true, true, false}, 0, 1, false},
        {"a scan runs", {true, false, true}, 0, 1, false},
        {"a drop is still read", {true, false, false}, 2, 1, false},
        {"no items", {true, false, false}, 0, 0, false},
        {"idle", {true, false, false}, 0, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DropState state;
        state.pendingDrops = c.pending;
        state.droppedURLs = {file("/old")};
        state.dropErrors = {"earlier"};
        EXPECT_EQ(beginDrop(state, c.gate, c.items), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(state.pendingDrops, c.items);
            EXPECT_TRUE(state.droppedURLs.empty());
            EXPECT_TRUE(state.dropErrors.empty());
        } else {
            EXPECT_EQ(state.pendingDrops, c.pending);
            EXPECT_EQ(state.dropErrors, std::vector<std::string>{"earlier"});
        }
    }
}

TEST(WorkSourcesFace, TheLastItemReadHandsTheFileURLsOverOnce) {
    struct Case {
        const char* what;
        std::vector<std::optional<QUrl>> items;  // in completion order
        std::vector<QUrl> added;                 // empty: no add
        std::size_t errors;
    } cases[] = {
        {"three items, one https", {file("/a"), QUrl("https://example.com/x"), file("/b")}, {file("/a"), file("/b")}, 1},
        {"all failing", {std::nullopt, QUrl("https://example.com/x"), QUrl("mailto:a@b.c")}, {}, 3},
        {"one folder", {file("/work")}, {file("/work")}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DropState state;
        ASSERT_TRUE(beginDrop(state, {true, false, false}, static_cast<int>(c.items.size())));
        std::optional<std::vector<QUrl>> handed;
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            auto out = finishDroppedItem(state, c.items[i]);
            if (i + 1 < c.items.size()) {
                EXPECT_FALSE(out) << "nothing before the last item";
            } else {
                handed = out;
            }
        }
        EXPECT_EQ(state.pendingDrops, 0);
        EXPECT_EQ(handed.has_value(), !c.added.empty());
        if (handed) {
            EXPECT_EQ(*handed, c.added);
        }
        EXPECT_EQ(state.dropErrors, std::vector<std::string>(c.errors, kUnreadable));
    }
}

TEST(WorkSourcesFace, TheBrowserNoticeAndTheSheets) {
    EXPECT_TRUE(showsBrowserNotice(std::string("notion"), std::nullopt));
    EXPECT_FALSE(showsBrowserNotice(std::string("notion"), NativePlatform::notion)) << "the panel shows its own";
    EXPECT_FALSE(showsBrowserNotice(std::nullopt, std::nullopt));
    struct Case {
        bool settings;
        std::optional<NativePlatform> platform;
        bool collections;
        WorkSheets sheets;
    } cases[] = {
        {false, std::nullopt, false, {false, CloudSheet::none}},
        {true, std::nullopt, false, {true, CloudSheet::none}},
        {false, NativePlatform::gmail, false, {false, CloudSheet::directPanel}},
        {false, NativePlatform::gmail, true, {false, CloudSheet::directPicker}},
        {false, std::nullopt, true, {false, CloudSheet::servicePicker}},
        {true, NativePlatform::zoom, true, {true, CloudSheet::directPicker}},
    };
    for (const auto& c : cases) EXPECT_EQ(workSheets(c.settings, c.platform, c.collections), c.sheets);
}

constexpr const char* k256 = "每个附件最多 256 MB；不勾选时只同步可用文字与元数据。";
constexpr const char* kDefaultTitle = "选择云端目录 / 内容集合";
constexpr const char* kDefaultEmpty = "此账号暂时没有可选择的目录或集合，可以稍后重新读取。";

TEST(CollectionPickerFace, EachServiceHasItsTitleEmptyMessageSwitchAndNotes) {
    struct Case {
        std::optional<NativePlatform> platform;
        const char* title;
        const char* empty;
        bool downloadSwitch;
        std::vector<std::string> notes;
    } cases[] = {
        {NativePlatform::googleDrive, kDefaultTitle, kDefaultEmpty, true,
         {k256, "勾选后也会下载 Sheets 工作簿并索引全部工作表；Docs 与 Slides 文字始终同步。"}},
        {NativePlatform::outlook, kDefaultTitle, kDefaultEmpty, true, {k256}},
        {NativePlatform::zoom, "选择云端录制月份", kDefaultEmpty, true, {k256}},
        {NativePlatform::teams, "选择聊天与频道", "没有可用聊天或频道。请确认使用了工作或学校账号，并已获得组织允许。", true,
         {k256}},
        {NativePlatform::notion, "选择页面与数据库",
         "没有可用页面。请在 Notion 中确认已向 Valdrune 授权页面，然后重新读取目录。", false, {}},
        {NativePlatform::oneDrive, kDefaultTitle, kDefaultEmpty, true, {k256}},
        {NativePlatform::sharePoint, "选择文档库与目录", "没有可用文档库。请确认账号拥有站点访问权限，并已获得组织允许。",
         true, {k256}},
        {NativePlatform::dropbox, kDefaultTitle, kDefaultEmpty, true, {k256}},
        {NativePlatform::github, "选择仓库", "没有可用仓库。请先安装 GitHub App，并向它授权需要搜索的仓库。", false, {}},
        {NativePlatform::linear, "选择团队", "没有可用团队。请确认已授权正确的 Linear 工作空间。", false, {}},
        {NativePlatform::gmail, "选择邮件标签", kDefaultEmpty, true, {"每个 Gmail 附件最多 8 MB；更大的附件仅保留元数据。"}},
        {std::nullopt, kDefaultTitle, kDefaultEmpty, true, {k256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform ? std::string(native::rawValue(*c.platform)) : std::string("service path"));
        CollectionPickerInputs in;
        in.directPlatform = c.platform;
        const auto face = collectionPickerFace(in);
        EXPECT_EQ(face.title, c.title);
        EXPECT_EQ(face.listMessage, std::optional<std::string>(c.empty));
        EXPECT_EQ(face.downloadSwitch, c.downloadSwitch);
        EXPECT_EQ(face.notes, c.notes);
        EXPECT_EQ(face.directNotes, c.platform.has_value());
    }
}

TEST(CollectionPickerFace, MessagesReloadButtonAndEnablings) {
    auto with = [](auto change) {
        CollectionPickerInputs in;
        in.collections = 5;
        in.shownCollections = 5;
        in.selected = 2;
        change(in);
        return collectionPickerFace(in);
    };
    using In = CollectionPickerInputs;
    // The list's last line.
    EXPECT_EQ(with([](In& in) { in.queryEmpty = false, in.shownCollections = 0; }).listMessage,
              std::optional<std::string>("没有匹配的目录或集合，请换个关键词。"));
    EXPECT_FALSE(with([](In& in) { in.queryEmpty = false, in.shownCollections = 0, in.loading = true; }).listMessage);
    EXPECT_FALSE(with([](In& in) { in.collections = in.shownCollections = 0, in.loading = true; }).listMessage);
    EXPECT_FALSE(with([](In& in) { in.collections = in.shownCollections = 0, in.error = true; }).listMessage)
        << "the error explains an empty list";
    EXPECT_FALSE(with([](In&) {}).listMessage);
    // The reload button.
    struct Reload {
        const char* what;
        bool direct, cursor, error, warning, empty;
        std::optional<std::string> title;
    } reloads[] = {
        {"service, more pages", false, true, false, false, false, "加载更多"},
        {"service, last page", false, false, false, false, false, std::nullopt},
        {"service, failed", false, true, true, false, false, "重试读取目录"},
        {"direct, empty", true, false, false, false, true, "重新读取目录"},
        {"direct, failed", true, false, true, false, false, "重新读取目录"},
        {"direct, name unread", true, false, false, true, false, "重新读取目录"},
        {"direct, listed", true, false, false, false, false, std::nullopt},
    };
    for (const auto& r : reloads) {
        SCOPED_TRACE(r.what);
        const auto face = with([&](In& in) {
            if (r.direct) in.directPlatform = NativePlatform::dropbox;
            in.cursor = r.cursor, in.error = r.error, in.accountWarning = r.warning;
            if (r.empty) in.collections = in.shownCollections = 0;
        });
        EXPECT_EQ(face.reloadTitle, r.title);
    }
    // Enablings: the primary button needs 1 to 100 ids and nothing running.
    struct Enabling {
        const char* what;
        std::size_t selected;
        bool loading, saving;
        bool primary, clear, others;
    } enablings[] = {
        {"nothing chosen", 0, false, false, false, false, true},
        {"one", 1, false, false, true, true, true},
        {"100", 100, false, false, true, true, true},
        {"101", 101, false, false, false, true, true},
        {"loading", 3, true, false, false, true, true},
        {"saving", 3, false, true, false, false, false},
    };
    for (const auto& e : enablings) {
        SCOPED_TRACE(e.what);
        const auto face = with([&](In& in) { in.selected = e.selected, in.loading = e.loading, in.saving = e.saving; });
        EXPECT_EQ(face.primaryEnabled, e.primary);
        EXPECT_EQ(face.clearEnabled, e.clear);
        EXPECT_EQ(face.cancelEnabled, e.others);
        EXPECT_EQ(face.switchEnabled, e.others);
        EXPECT_EQ(face.reloadEnabled, e.others && !e.loading);
        EXPECT_EQ(face.primaryTitle, e.saving ? "正在添加…" : "添加并同步");
        EXPECT_EQ(face.selectedCount, "已选 " + std::to_string(e.selected) + " 项");
    }
}

TEST(CollectionPickerFace, TheLimitTheFilterTheOrderAndTheOwner) {
    struct Row {
        bool ticked;
        std::size_t selected;
        bool saving;
        bool enabled;
    } rows[] = {{false, 99, false, true}, {false, 100, false, false}, {true, 100, false, true},
                {true, 120, false, true}, {true, 3, true, false},     {false, 0, true, false}};
    for (const auto& r : rows)
        EXPECT_EQ(rowEnabled(r.ticked, r.selected, r.saving), r.enabled) << r.ticked << " " << r.selected;

    std::set<std::string> ninetyNine, hundred;
    for (int i = 0; i < 99; ++i) ninetyNine.insert("c" + std::to_string(i));
    hundred = toggledSelection(ninetyNine, "x", true);
    EXPECT_EQ(hundred.size(), 100u);
    EXPECT_EQ(toggledSelection(hundred, "y", true), hundred) << "a 101st tick is ignored";
    EXPECT_EQ(toggledSelection(hundred, "x", false), ninetyNine);

    struct Match {
        const char* name;
        const char* query;
        bool kept;
    } matches[] = {{"Project Plans", "", true},   {"Project Plans", "plans", true}, {"Project Plans", " ", true},
                   {"Projects", " ", false},      {"Straße", "STRASSE", true},      {"收件箱", "件", true},
                   {"Inbox", "inbox ", false}};
    for (const auto& m : matches)
        EXPECT_EQ(collectionMatches(m.name, m.query), m.kept) << m.name << " / \"" << m.query << "\"";

    EXPECT_EQ(pickerProviderID(NativePlatform::outlook, std::string("notion")), "outlook-mail");
    EXPECT_EQ(pickerProviderID(std::nullopt, std::string("outlook")), "outlook");
    EXPECT_EQ(pickerProviderID(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_TRUE(ordersLikeOutlook(std::string("outlook-mail")));
    EXPECT_TRUE(ordersLikeOutlook(std::string("outlook")));
    EXPECT_FALSE(ordersLikeOutlook(std::string("gmail")));
    EXPECT_FALSE(ordersLikeOutlook(std::nullopt));

    EXPECT_EQ(ownerLine("p-1", std::string("收件箱")), "所属：收件箱");
    EXPECT_EQ(ownerLine("AAMkADk=", std::nullopt), "所属：AAMkADk=");
}

}  // namespace
}  // namespace murnvale::app::testing
