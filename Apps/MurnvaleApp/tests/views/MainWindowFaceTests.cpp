// The main window's rules without a window: the page and title, the
// toolbar, the connection state, the header, the order of the search page's
// states, the no-result message and actions, and the arrow keys and Return.
#include <gtest/gtest.h>

#include "Views/MainWindowFace.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {
namespace {

using Page = std::optional<WorkspacePage>;
constexpr auto kSearch = WorkspacePage::search;
constexpr auto kLibrary = WorkspacePage::library;

class MainWindowFaceTest : public ::testing::Test {
protected:
    // The rules give their texts in the current language; the keys are Chinese.
    void SetUp() override {
        before_ = LocalizationSettings::shared().language();
        LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
    }
    void TearDown() override { LocalizationSettings::shared().setLanguage(before_); }

private:
    AppLanguage before_ = AppLanguage::system;
};

SearchResult hit(const std::string& id) {
    SearchResult result;
    result.id = id;
    result.name = id + ".txt";
    return result;
}

TEST_F(MainWindowFaceTest, PageAndTitle) {
    struct Row {
        bool connected;
        Page page;
        DetailPage shown;
        const char* title;
    };
    for (const Row& row : {Row{false, kLibrary, DetailPage::connection, "资料库"},
                           Row{false, std::nullopt, DetailPage::connection, "搜索"},
                           Row{true, kLibrary, DetailPage::library, "资料库"},
                           Row{true, kSearch, DetailPage::search, "搜索"},
                           Row{true, std::nullopt, DetailPage::search, "搜索"}}) {
        EXPECT_EQ(detailPage(row.connected, row.page), row.shown) << row.title;
        EXPECT_EQ(pageTitle(row.page), row.title);
        EXPECT_EQ(windowTitle(row.page), std::string(row.title) + " — Orlivo");
    }
}

TEST_F(MainWindowFaceTest, Toolbar) {
    struct Row {
        ToolbarInputs in;
        ToolbarFace face;
    };
    const Row rows[] = {
        // The library page has an empty toolbar.
        {{kLibrary, true, true, true, true}, {false, true, false, true, "隐藏预览"}},
        // No roots: no add-folder button, even on the search page; nil is the search page.
        {{std::nullopt, false, true, true, true}, {false, true, true, true, "隐藏预览"}},
        // No results: the toggle is there, disabled, its label following showEvidence.
        {{kSearch, true, true, false, false}, {true, true, true, false, "显示预览"}},
        // Disconnected: both disabled.
        {{kSearch, true, false, true, true}, {true, false, true, false, "隐藏预览"}},
    };
    for (const auto& row : rows) EXPECT_EQ(toolbarFace(row.in), row.face) << row.face.previewLabel;
}

TEST_F(MainWindowFaceTest, ConnectionState) {
    auto failed = connectionFace(false, std::nullopt);
    // The Simplified-Chinese table words the Mac of the key for this computer.
    EXPECT_EQ(failed.state, (EmptyStateFace{"externaldrive", "资料库暂时不可用",
                                            "正在恢复这台电脑上的加密索引。已有文件和索引会保留。"}));
    EXPECT_FALSE(failed.spinner) << "the reconnect button";
    auto starting = connectionFace(true, std::nullopt);
    EXPECT_EQ(starting.state.title, "正在连接资料库");
    EXPECT_TRUE(starting.spinner);
    // A reason replaces the default message verbatim.
    EXPECT_EQ(connectionFace(false, "无法连接索引代理").state.message, "无法连接索引代理");
    // A reason worded before a language switch reads in the new language.
    const std::string wrongKey = L10n::string(
        "无法用当前密钥打开索引：密钥与已有索引不一致，或索引文件已损坏。已有索引不会被覆盖；如需重新开始，可在设置中清除搜索数据。");
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
    EXPECT_EQ(connectionFace(false, wrongKey).state.message,
              "The index cannot be opened with the current key: the key does not match the existing index, or the "
              "index file is damaged. The existing index will not be overwritten; to start again, clear the search "
              "data in Settings.");
}

TEST_F(MainWindowFaceTest, Header) {
    struct Row {
        HeaderInputs in;
        HeaderFace face;
    };
    const Row rows[] = {
        {{"", true, false, false}, {false, false, false, "arrow.right"}},
        // Spaces only: the clear button, but no search and no file-name card.
        {{"   ", true, false, false}, {true, false, false, "arrow.right"}},
        {{"ab", true, false, false}, {true, true, true, "arrow.right"}},
        {{"ab", true, true, false}, {true, true, false, "arrow.right"}},
        // Disconnected: the search button is disabled whatever the query.
        {{"ab", false, true, false}, {true, false, false, "arrow.right"}},
        {{"ab", true, true, true}, {true, true, false, "arrow.left"}},
    };
    for (const auto& row : rows) EXPECT_EQ(headerFace(row.in), row.face) << "'" << row.in.query << "'";
    EXPECT_EQ(trimmedQuery(" \n ab c\t\n"), "ab c");
}

TEST_F(MainWindowFaceTest, KindChips) {
    auto chips = kindChips();
    ASSERT_EQ(chips.size(), 5u) << "all, then four kinds; other has none";
    EXPECT_EQ(chips[0].title, "全部");
    EXPECT_FALSE(chips[0].modality);
    EXPECT_TRUE(chips[0].symbol.empty());
    const std::pair<Modality, const char*> kinds[] = {
        {Modality::document, "doc.text"}, {Modality::image, "photo"}, {Modality::video, "film"}, {Modality::audio, "waveform"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chips[i + 1].modality, kinds[i].first);
        EXPECT_EQ(chips[i + 1].symbol, kinds[i].second);
    }
    EXPECT_EQ(chips[2].title, "图片");
}

TEST_F(MainWindowFaceTest, ArrowKeysAndReturn) {
    std::vector<SearchResult> list{hit("a"), hit("b"), hit("c")};
    using Sel = std::optional<std::string>;
    struct Row {
        Sel selection;
        ArrowKey key;
        Sel selected;
    };
    for (const Row& row : {Row{std::nullopt, ArrowKey::down, "a"}, Row{"a", ArrowKey::down, "b"},
                           Row{"c", ArrowKey::down, "c"}, Row{"a", ArrowKey::up, "a"}, Row{"c", ArrowKey::up, "b"},
                           Row{std::nullopt, ArrowKey::up, "a"}, Row{"stale", ArrowKey::up, "a"},
                           Row{"stale", ArrowKey::down, "a"}})
        EXPECT_EQ(arrowSelection(list, row.selection, row.key), row.selected)
            << row.selection.value_or("none") << (row.key == ArrowKey::up ? " up" : " down");
    // An empty list leaves the key to the field.
    EXPECT_EQ(arrowSelection({}, std::nullopt, ArrowKey::down), std::nullopt);
    EXPECT_EQ(arrowSelection({}, "a", ArrowKey::up), std::nullopt);

    EXPECT_EQ(returnTarget(list, "b", false).value().id, "b");
    EXPECT_FALSE(returnTarget(list, "b", true)) << "nothing while searching";
    EXPECT_FALSE(returnTarget(list, std::nullopt, false)) << "no fall-back to the first hit";
    EXPECT_FALSE(returnTarget(list, "stale", false));
}

TEST_F(MainWindowFaceTest, SearchStatesInTheirOrder) {
    using Filters = std::optional<std::set<std::string>>;
    const Filters none = std::set<std::string>{};
    struct Row {
        SearchPageInputs in;
        SearchState state;
    };
    const Row rows[] = {
        // A blank query is the welcome, whatever else holds.
        {{"  \n", none, "失败", true, true}, SearchState::welcome},
        // No source chosen beats the error, the search and the results; nil never chooses it.
        {{"ab", none, "失败", true, true}, SearchState::chooseSources},
        {{"ab", std::nullopt, std::nullopt, false, false}, SearchState::noResults},
        // The error beats the search in progress.
        {{"ab", std::nullopt, "失败", true, false}, SearchState::error},
        // Results while searching show the progress.
        {{"ab", std::set<std::string>{"local"}, std::nullopt, true, true}, SearchState::progress},
        {{"ab", std::nullopt, std::nullopt, false, true}, SearchState::results},
    };
    for (const auto& row : rows) EXPECT_EQ(searchState(row.in), row.state) << static_cast<int>(row.state);

    EXPECT_EQ(chooseSourcesFace().icon, "line.3.horizontal.decrease.circle");
    EXPECT_EQ(searchErrorFace("本地服务尚未连接。请先重新连接。").message, "本地服务尚未连接。请先重新连接。");
    EXPECT_EQ(searchErrorAction(true), "重试搜索");
    EXPECT_EQ(searchErrorAction(false), "重新连接");
}

TEST_F(MainWindowFaceTest, NoResultMessageAndActions) {
    struct Row {
        bool semanticReady;
        bool running;
        const char* message;
    };
    for (const Row& row : {Row{true, true, "部分内容仍在索引。可以换个描述，或稍后再试。"},
                           Row{true, false, "没有找到符合当前匹配要求的内容。可以调整内容匹配程度，或换个描述。"},
                           Row{false, true, "试试更短的文件名，或检查文件所在的文件夹是否已加入资料库。"}}) {
        EXPECT_EQ(emptyMessage(row.semanticReady, row.running), row.message);
        EXPECT_EQ(noResultsFace(row.semanticReady, row.running), (EmptyStateFace{"magnifyingglass", "没有找到匹配的文件", row.message}));
    }
    EXPECT_EQ(emptyMessage(false, false), emptyMessage(false, true)) << "not ready: the file-name hint either way";

    EXPECT_EQ(noResultActions(true, Modality::image), (NoResultActions{true, true, true}));
    EXPECT_EQ(noResultActions(true, std::nullopt), (NoResultActions{true, false, true}));
    EXPECT_EQ(noResultActions(false, Modality::audio), (NoResultActions{false, true, true}));
    EXPECT_EQ(noResultActions(false, std::nullopt), (NoResultActions{false, false, true})) << "管理资料库 alone";
}

}  // namespace
}  // namespace murnvale::app
