// The actions on one result, over every kind of result, with a fake desktop
// opener and clipboard; and the folder choice with a fake picker.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/platformmac/Bookmark.h"
#include "support/FakePickers.h"
#include "support/StoreFixture.h"

namespace fs = std::filesystem;

namespace murnvale::app::testing {
namespace {

// Notes each call before answering, so a refused URL or path is listed as well. The two answers
// are set separately: accepts for open, shows for both reveal calls.
struct FakeOpener final : UrlOpener {
    bool accepts = true;
    bool shows = true;  // a file manager (or an opener for the folder) is there
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
    bool open(const QUrl& url) override {
        opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        return accepts;
    }
    bool reveal(const std::string& path) override {
        // Files and folders go into the same list; a test sees the path but not which of the two
        // calls brought it.
        revealed.push_back(path);
        return shows;
    }
    bool revealFolder(const std::string& folder) override {
        revealed.push_back(folder);
        return shows;
    }
};

struct FakeClipboard final : TextClipboard {
    // Empty optional means nothing was copied, which differs from a copied empty text.
    std::optional<std::string> text;
    void setText(const std::string& value) override { text = value; }
};

// The excerpt follows from the name: "/m/chat.db" gives "excerpt of chat.db", the text the
// messages case expects on the clipboard.
SearchResult fileResult(const std::string& path) {
    SearchResult r;
    r.id = path;
    r.path = path;
    r.name = fs::path(path).filename().string();
    r.excerpt = "excerpt of " + r.name;
    return r;
}

// A file result with a source on top. Without a link the source has no URL, which is how the cases
// without an original to open are made.
SearchResult sourced(const std::string& path, const std::string& provider, bool cloud,
                     std::optional<std::string> link, std::optional<WorkContentKind> kind = std::nullopt) {
    auto r = fileResult(path);
    std::optional<Url> url;
    if (link) url = Url::parse(*link);
    r.source = WorkResultSource("source-1", provider, cloud, std::nullopt, url);
    r.locator.kind = kind;
    return r;
}

// The opener, clipboard and picker are shared with the store, so a test can set their answers and
// read their records after the store is built. The store is declared last and therefore destroyed
// before the agent and folder it uses.
class ResultActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto services = parts.services(agent.options());
        services.opener = opener;
        services.clipboard = clipboard;
        services.picker = picker;
        store = std::make_unique<AppStore>(std::move(services));
        // The spaces around the query let the tests see that it is trimmed before it is
        // remembered.
        store->searchStore().setQuery("  quarterly  ");
    }
    std::string makeFile(const std::string& name, const std::string& bytes, fs::perms mode) {
        auto path = parts.folder.path() / name;
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before anything reads them.
        std::ofstream(path, std::ios::binary) << bytes;
        // Replaces the mode outright, so the result does not depend on the umask.
        fs::permissions(path, mode);
        return path.string();
    }

    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeFolderPicker> picker = std::make_shared<FakeFolderPicker>();
    std::unique_ptr<AppStore> store;
};

TEST_F(ResultActionsTest, OpenAndCopyOverEveryKind) {
    auto document = makeFile("report.pdf", "%PDF-1.4\n", fs::perms(0644));
    // The rows pin down which link may be opened. A cloud link must be written in lower case
    // "https" and carry no password; a browser page is also accepted as "HTTPS". Copying is
    // looser: it takes the cloud link as written, even one that was not opened, but not a page's
    // file link. The provider alone does not decide either: "apple-notes" with an ordinary PDF is
    // treated as a file.
    struct Case {
        const char* what;
        SearchResult result;
        // The opener's answer. It has no effect in rows whose opened list is empty.
        bool opens;
        std::vector<std::string> opened;  // what the opener is handed
        std::vector<std::string> revealed;
        std::optional<std::string> error;
        std::optional<std::string> copied;
        // Empty means not compared: the notice of an earlier row may still be showing.
        std::optional<std::string> notice;
    } cases[] = {
        {"file", fileResult(document), true, {"file://" + document}, {}, std::nullopt, document, "已复制文件路径"},
        {"file there, but no application takes it", fileResult(document), false, {"file://" + document}, {},
         "没有可以打开此文件的应用。请在系统设置中为这类文件选择默认应用。", document, "已复制文件路径"},
        {"file gone", fileResult(parts.folder.path() / "gone.pdf"), false,
         {"file://" + (parts.folder.path() / "gone.pdf").string()}, {},
         "无法打开文件。文件可能已移动或删除，请重新扫描目录。", (parts.folder.path() / "gone.pdf").string(),
         "已复制文件路径"},
        {"cloud item over http", sourced("/x", "gmail", true, "http://mail.example/1"), true, {}, {},
         "此内容尚无可用的原文链接", "http://mail.example/1", "已复制原文链接"},
        {"cloud item over https", sourced("/x", "gmail", true, "https://mail.example/1"), true,
         {"https://mail.example/1"}, {}, std::nullopt, "https://mail.example/1", "已复制原文链接"},
        {"cloud item written HTTPS", sourced("/x", "gmail", true, "HTTPS://mail.example/1"), true, {}, {},
         "此内容尚无可用的原文链接", "HTTPS://mail.example/1", "已复制原文链接"},
        {"cloud item with a password", sourced("/x", "gmail", true, "https://me:pw@mail.example/1"), true, {}, {},
         "此内容尚无可用的原文链接", "https://me:pw@mail.example/1", "已复制原文链接"},
        {"cloud item refused", sourced("/x", "gmail", true, "https://mail.example/1"), false,
         {"https://mail.example/1"}, {}, "无法打开原文链接", "https://mail.example/1", "已复制原文链接"},
        {"cloud item without link", sourced("/x", "gmail", true, std::nullopt), true, {}, {},
         "此内容尚无可用的原文链接", std::nullopt, std::nullopt},
        {"browser page HTTPS", sourced("/h", "chrome", false, "HTTPS://news.example/a", WorkContentKind::page), true,
         {"https://news.example/a"}, {}, std::nullopt, "HTTPS://news.example/a", "已复制原文链接"},
        {"browser page refused", sourced("/h", "firefox", false, "https://news.example/a", WorkContentKind::page),
         false, {"https://news.example/a"}, {}, "无法打开网页", "https://news.example/a", "已复制原文链接"},
        {"browser page on file scheme", sourced("/h", "chrome", false, "file:///etc/passwd", WorkContentKind::bookmark),
         true, {}, {}, "此记录尚无可用的网页链接", std::nullopt, std::nullopt},
        {"messages record", sourced("/m/chat.db", "apple-messages", false, std::nullopt), true, {}, {},
         "无法打开来源应用", "excerpt of chat.db", "已复制内容"},
        {"notes provider, other file", sourced(document, "apple-notes", false, std::nullopt), true,
         {"file://" + document}, {}, std::nullopt, document, "已复制文件路径"},
    };
    // The rows share one store, so whatever a row checks is reset first, or it could pass on what
    // the row before left behind.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        opener->accepts = c.opens;
        opener->opened.clear();
        opener->revealed.clear();
        clipboard->text.reset();
        store->workspace().clearError();
        store->searchStore().setRecentQueries({});
        store->resultActions().open(c.result);
        EXPECT_EQ(opener->opened, c.opened);
        EXPECT_EQ(opener->revealed, c.revealed);
        EXPECT_EQ(store->workspace().error(), c.error);
        // Expected in every row, so the query is remembered even if nothing could be opened.
        EXPECT_EQ(store->searchStore().recentQueries(), std::vector<std::string>{"quarterly"}) << "remembered, trimmed";
        // Comes after the checks on opening, so that copying cannot affect them.
        store->resultActions().copyPath(c.result);
        EXPECT_EQ(clipboard->text, c.copied);
        if (c.notice) EXPECT_EQ(store->workspace().notice(), c.notice);
    }
}

// An indexed program, script or desktop entry is shown, never run.
TEST_F(ResultActionsTest, LaunchableFilesAreRevealedWithoutAnError) {
    // Three different signs of a program: an executable mode with a "#!" line, the ELF bytes at
    // mode 0644, and a desktop entry at mode 0644. A check of the mode alone would miss the last
    // two. The ELF literal is split so that the E is not read as a hex digit of the escape, and
    // its length of 8 is given because it ends in a zero byte.
    std::string launchable[] = {
        makeFile("tool.sh", "#!/bin/sh\ntouch /tmp/ran\n", fs::perms(0755)),
        makeFile("program", std::string("\x7f" "ELF\x02\x01\x01\x00", 8), fs::perms(0644)),
        makeFile("Launcher.desktop", "[Desktop Entry]\nType=Application\nExec=sh\n", fs::perms(0644)),
    };
    for (const auto& path : launchable) {
        SCOPED_TRACE(path);
        opener->opened.clear();
        opener->revealed.clear();
        store->resultActions().open(fileResult(path));
        // The opener would have accepted, so an empty list means it was not asked.
        EXPECT_TRUE(opener->opened.empty());
        EXPECT_EQ(opener->revealed, std::vector<std::string>{path});
        EXPECT_FALSE(store->workspace().error());
    }
}

TEST_F(ResultActionsTest, RevealShowsFilesAndOpensCloudItems) {
    store->searchStore().setRecentQueries({});
    // The file need not exist: the path goes to the opener, whose yes is enough.
    store->resultActions().reveal(fileResult("/home/u/a.txt"));
    EXPECT_EQ(opener->revealed, std::vector<std::string>{"/home/u/a.txt"});
    EXPECT_TRUE(store->searchStore().recentQueries().empty()) << "revealing a file is no use of the query";
    // For a cloud item there is no place to show, so revealing opens the link, and that does count
    // as a use of the query.
    store->resultActions().reveal(sourced("/x", "gmail", true, "https://mail.example/1"));
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://mail.example/1"});
    EXPECT_EQ(store->searchStore().recentQueries(), std::vector<std::string>{"quarterly"});
}

// Without a file manager the person is told so; a file or folder that is
// gone is named as gone, not handed to the desktop's fallback.
TEST_F(ResultActionsTest, RevealSaysWhyNothingCouldShowIt) {
    auto document = makeFile("notes.txt", "lamp\n", fs::perms(0644));
    const auto folder = parts.folder.path().string();
    // A path that is not created, used both as a file and as a folder.
    const auto gone = (parts.folder.path() / "gone.txt").string();
    const auto noManager = "没有可用的文件管理器，无法显示此位置。";
    struct Case {
        const char* what;
        // A function, because the rows call two different actions.
        std::function<void()> act;
        bool shows;
        std::optional<std::string> error;
    } cases[] = {
        {"file shown", [&] { store->resultActions().reveal(fileResult(document)); }, true, std::nullopt},
        {"file, no file manager", [&] { store->resultActions().reveal(fileResult(document)); }, false, noManager},
        {"file gone", [&] { store->resultActions().reveal(fileResult(gone)); }, false,
         "找不到此文件。文件可能已移动或删除，请重新扫描目录。"},
        {"folder, no file manager", [&] { store->resultActions().showFolderInFileManager(folder); }, false, noManager},
        {"folder gone", [&] { store->resultActions().showFolderInFileManager(gone); }, false,
         "找不到此目录。它可能已移动、删除或无权读取。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->workspace().clearError();
        opener->shows = c.shows;
        opener->revealed.clear();
        c.act();
        // The opener is asked once in each row, even for a path that is gone. After a no, the
        // message depends on whether the path exists: the same answer gives "no file manager" for
        // notes.txt and "not found" for gone.txt.
        EXPECT_EQ(opener->revealed.size(), 1u);
        EXPECT_EQ(store->workspace().error(), c.error);
    }
}

// The store is not started here, so these steps run without an agent connection.
TEST_F(ResultActionsTest, FolderChoiceAndRemoval) {
    // Cancelled: nothing sent, nothing shown.
    store->resultActions().chooseFolder();
    EXPECT_EQ(picker->asked.size(), 1u);
    // Gives queued work time to run; a request sent by mistake would otherwise go unnoticed by the
    // next checks.
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(store->workspace().error());
    EXPECT_EQ(agent.connectionsAccepted(), 0u);
    // A folder that does not exist has no bookmark.
    picker->answer = (parts.folder.path() / "missing").string();
    store->resultActions().chooseFolder();
    // Checked without pumping, so the error has to be set before chooseFolder returns.
    EXPECT_EQ(store->workspace().error(), "文件不可访问");
    // The removal waits while the enhanced sources are saved.
    store->enhancedLocalSources().setSaving(true);
    store->resultActions().setRootToRemove(RootRecord("ID-1", "/home/u/docs"));
    store->resultActions().removeSelectedRoot();
    EXPECT_EQ(store->workspace().error(), "正在保存来源，请完成后再移出目录。");
    // The choice survives the refusal, so the removal can be asked for again after the save.
    EXPECT_TRUE(store->resultActions().rootToRemove());
}

TEST_F(ResultActionsTest, ChosenFolderBecomesANewRoot) {
    runTask(*store, store->start(false));
    ASSERT_TRUE(store->agent().connected());
    auto folder = parts.folder.path() / "docs";
    // The folder has to exist, or no bookmark can be made and no request is sent.
    fs::create_directories(folder);
    picker->answer = folder.string();
    store->resultActions().chooseFolder();
    // The request goes out asynchronously. The check is fatal because the search below would
    // otherwise yield the end iterator, which is then dereferenced.
    ASSERT_TRUE(pumpUntil([&] { return agent.count("addRoot") > 0; }));
    auto requests = agent.requests();
    auto added = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.action == "addRoot"; });
    ASSERT_TRUE(added->root);
    EXPECT_EQ(added->root->path, folder.string());
    EXPECT_EQ(added->root->id.size(), 36u);
    ASSERT_TRUE(added->root->bookmark);
    // The bookmark is compared by resolving it, so the test does not depend on how it is encoded.
    EXPECT_EQ(Bookmark::resolve(*added->root->bookmark).path, folder.string());
    EXPECT_FALSE(added->root->providerID);

    // The app chose this id, so the test learns it from the recorded request and removes the root
    // by it.
    auto id = added->root->id;
    store->resultActions().setRootToRemove(RootRecord(id, folder.string()));
    store->resultActions().removeSelectedRoot();
    EXPECT_FALSE(store->resultActions().rootToRemove()) << "cleared before the request goes";
    ASSERT_TRUE(pumpUntil([&] { return agent.count("removeRoot") > 0; }));
    // The earlier list is a copy from before the removal, so it is fetched again.
    requests = agent.requests();
    // Looks at the newest request, which holds as long as nothing is sent after the removal.
    EXPECT_EQ(requests.back().id, id);
}

}  // namespace
}  // namespace murnvale::app::testing
