// Adding picked or dropped content: one table of batches over a temporary
// tree (home folder included) and a scripted agent that takes every
// "addRoot" into its roots; then the guards (disconnected, a batch already
// running, the connection lost mid-batch) and the picker's texts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/ContentStore.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "support/FakePickers.h"
#include "support/StoreFixture.h"

namespace fs = std::filesystem;

namespace murnvale::app::testing {
namespace {

// Relative to the tree and below the folder $HOME points at. It serves both as the place to look
// for copies and as the root path expected in the table.
constexpr const char* kImports = "home/Documents/Orlivo Imports";

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, closed at the end of its statement, so the bytes are on disk when this returns.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A home folder and content around it; $HOME points into it while the test runs.
class ContentDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, since the pointer from getenv may no longer hold once setenv has
        // run. An unset HOME leaves the optional empty, and TearDown then unsets it again.
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        tree_ = root() / "tree";
        write(tree_ / "work/a.txt", "alpha");
        write(tree_ / "work/sub/b.md", "# beta");
        write(tree_ / "loose/note.txt", "a note");
        write(tree_ / "loose/bad.xyz", "unknown");
        // A folder with files at two depths that is to be treated as one item: the table expects
        // both files among the copies, under the package's own name.
        write(tree_ / "loose/x.pages/index.xml", "<doc/>");
        write(tree_ / "loose/x.pages/Data/p.txt", "inside the package");
        write(tree_ / "rooted/inside.txt", "indexed already");
        write(tree_ / "outer/inner/c.txt", "gamma");
        // Only Documents is made, not the import folder, so the tests can tell from its absence
        // that nothing was copied.
        fs::create_directories(tree_ / "home/Documents");
        ::setenv("HOME", (tree_ / "home").c_str(), 1);
        // The root is added to the agent's status before the standard reply is made, so that the
        // reply can already carry it. The root counts at the end of each batch depend on this
        // order.
        agent.setScript([this](const AgentRequest& r) -> ScriptedReply {
            if (r.action == "addRoot" && r.root) {
                auto status = agent.statusNow();
                status.roots.push_back(*r.root);
                agent.setStatus(status);
            }
            return agent.standardReply(r);
        });
    }
    // The environment belongs to the whole process, so a changed HOME would leak into the tests
    // that run afterwards.
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    const fs::path& root() const { return parts.folder.path(); }

    // The status is set before the store starts, so the store meets these roots when it connects.
    // With `connect` false the store is built but never started, which is how the disconnected
    // test gets its state.
    void makeStore(const std::vector<std::string>& existingRoots, bool connect = true) {
        IndexStatus status;
        for (const auto& relative : existingRoots)
            status.roots.push_back(RootRecord("R-" + relative, (tree_ / relative).string()));
        agent.setStatus(status);
        auto services = parts.services(agent.options());
        services.inputPicker = picker;
        store = std::make_unique<AppStore>(std::move(services));
        if (connect) runTask(*store, store->start(false));
    }
    // A tree-relative path as a file URL; anything with a scheme as it stands.
    QUrl input(const std::string& text) const {
        if (text.find("://") != std::string::npos) return QUrl(QString::fromStdString(text));
        // Joined as plain text, with nothing normalised here, so spellings such as "work/sub/.."
        // are left for the store to resolve.
        return QUrl::fromLocalFile(QString::fromStdString(tree_.string() + "/" + text));
    }
    // Runs the whole batch to its end, so it cannot be used for a batch the agent holds; those are
    // started with start().
    void add(const std::vector<std::string>& inputs, std::optional<std::string> provider = std::nullopt) {
        std::vector<QUrl> urls;
        for (const auto& text : inputs) urls.push_back(input(text));
        runTask(*store, store->contentDiscovery().addInputs(urls, std::move(provider)));
    }
    // Keeps the order in which the requests arrived, which the table compares position by
    // position.
    std::vector<AgentRequest> addRoots() const {
        std::vector<AgentRequest> sent;
        for (auto& r : agent.requests())
            if (r.action == "addRoot") sent.push_back(r);
        return sent;
    }
    // Every file below the import folder, relative to it.
    std::vector<std::string> imported() const {
        std::vector<std::string> found;
        const auto folder = tree_ / kImports;
        // The iterator below would throw on a folder that does not exist, and a batch without
        // copies leaves none.
        if (!fs::exists(folder)) return found;
        for (auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), folder).string());
        // Directory iteration has no defined order. Sorting is by bytes, so expected lists must be
        // too: "x.pages/Data/p.txt" stands before "x.pages/index.xml" because D sorts before i.
        std::sort(found.begin(), found.end());
        return found;
    }

    ScriptedAgent agent;
    StoreParts parts;
    fs::path tree_;
    std::optional<std::string> savedHome_;
    // Shared with the store's services, so a test can still change the answer and read what was
    // asked after the store is built.
    std::shared_ptr<FakeInputPicker> picker = std::make_shared<FakeInputPicker>();
    // The last member, hence the first destroyed: the agent and the parts it was built from
    // outlive it.
    std::unique_ptr<AppStore> store;
};

// These texts are compared whole. When a batch adds both folders and files, the folder text comes
// first and a newline joins the two.
const std::string kNothing = "没有新增文件夹或文件。";
const std::string kOneFolder = "已添加 1 个文件夹，其中的文件正在加入索引。";
// The import folder is where the copies go, not a folder the person added.
const std::string kOneFile = "已导入 1 个文件。\n导入副本保存在文档/Orlivo Imports。";

TEST_F(ContentDiscoveryTest, BatchesOverATree) {
    struct Case {
        const char* what;
        // Tree-relative folders the agent reports as roots before the batch starts.
        std::vector<std::string> existingRoots;
        std::vector<std::string> inputs;
        // What the caller passes, as against `rootProvider`, which is what the sent root must
        // carry. The two differ for "Slack": only the lower-case id is known, so the root has no
        // provider and the copy goes straight into the import folder.
        std::optional<std::string> provider;
        std::vector<std::string> sentRoots;  // tree-relative, in the order sent
        std::optional<std::string> rootProvider;
        std::vector<std::string> importedFiles;  // relative to the import folder
        std::string message;
        std::vector<std::string> errors;  // in the order they happen; "@" stands for the tree's path
    } cases[] = {
        {"nothing", {}, {}, std::nullopt, {}, std::nullopt, {}, kNothing, {}},
        {"one folder four ways", {}, {"work", "work/.", "work/sub/..", "./work/"}, std::nullopt, {"work"},
         std::nullopt, {}, kOneFolder, {}},
        {"a folder with a file and a subfolder of it", {}, {"work/a.txt", "work/sub", "work"}, std::nullopt,
         {"work"}, std::nullopt, {}, kOneFolder, {}},
        {"a root, a folder and a file inside it", {"rooted"}, {"rooted", "rooted/inside.txt"}, std::nullopt, {},
         std::nullopt, {}, kNothing, {}},
        {"a folder holding a root, the rest goes on", {"outer/inner"}, {"outer", "work"}, std::nullopt, {"work"},
         std::nullopt, {}, kOneFolder, {"@/outer：部分子目录已添加，请调整范围后重试"}},
        {"a package is copied whole", {}, {"loose/x.pages"}, std::nullopt, {kImports}, std::nullopt,
         {"x.pages/Data/p.txt", "x.pages/index.xml"}, kOneFile, {}},
        {"a failed copy adds no import folder", {}, {"loose/bad.xyz", "https://example.com/a.txt"}, std::nullopt, {},
         std::nullopt, {}, kNothing, {"仅支持本机文件与文件夹", "不支持或无法读取：bad.xyz"}},
        {"slack", {}, {"loose/note.txt", "work"}, "slack", {"work", std::string(kImports) + "/slack"}, "slack",
         {"slack/note.txt"}, kOneFolder + "\n" + kOneFile, {}},
        {"an unknown provider, a file twice", {}, {"loose/note.txt", "work", "loose/../loose/./note.txt"}, "Slack", {"work", kImports}, std::nullopt,
         {"note.txt"}, kOneFolder + "\n" + kOneFile, {}},
        {"the import folder is a root already", {kImports}, {"loose/note.txt", "loose/bad.xyz"}, std::nullopt, {},
         std::nullopt, {"note.txt"}, kOneFile, {"不支持或无法读取：bad.xyz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The copies of the case before would otherwise turn up in imported(). The rest of the
        // tree is shared by all the cases.
        fs::remove_all(tree_ / "home/Documents");
        fs::create_directories(tree_ / "home/Documents");
        agent.clearRequests();
        makeStore(c.existingRoots);
        add(c.inputs, c.provider);

        const auto& discovery = store->contentDiscovery();
        EXPECT_FALSE(discovery.adding());
        EXPECT_EQ(discovery.message(), c.message);
        std::vector<std::string> errors;
        // Taken by value because the marker is replaced: "@/outer…" becomes the tree's path
        // followed by "/outer…", the slash being kept by substr(1).
        for (auto line : c.errors) {
            if (line.starts_with("@")) line = tree_.string() + line.substr(1);
            errors.push_back(line);
        }
        // Order counts, and it is not the order of the inputs: in the failed copy case the web
        // address comes second in the batch, yet its error is expected first.
        EXPECT_EQ(discovery.errors(), errors);
        EXPECT_EQ(imported(), c.importedFiles);

        auto sent = addRoots();
        // Fatal on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(sent.size(), c.sentRoots.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto& root = *sent[i].root;
            const auto path = (tree_ / c.sentRoots[i]).string();
            // Compared as exact text, so a folder given as "work/sub/.." or "./work/" has to be
            // sent in its plain form.
            EXPECT_EQ(root.path, path);
            EXPECT_EQ(root.providerID, c.rootProvider);
            EXPECT_FALSE(root.enhancedSourceID);
            EXPECT_EQ(root.id.size(), 36u);
            // Fatal when missing, since the next line dereferences it. Resolving the bookmark has
            // to lead back to the path that was sent.
            ASSERT_TRUE(root.bookmark);
            EXPECT_EQ(Bookmark::resolve(*root.bookmark).path, path);
        }
        // With "outer/inner" already a root and "work" added, this is 1 + 1 = 2; the refused
        // "outer" must not count.
        EXPECT_EQ(store->agent().status().roots.size(), c.existingRoots.size() + c.sentRoots.size())
            << "the reply's status is the store's";
        // Assigning a new store would build it before the old one is destroyed, so the old one is
        // dropped here, ahead of the next case's changes to the tree and the agent.
        store.reset();
    }
    // The user's files stay where they were.
    EXPECT_TRUE(fs::exists(tree_ / "loose/note.txt"));
    EXPECT_TRUE(fs::exists(tree_ / "loose/x.pages/Data/p.txt"));
}

TEST_F(ContentDiscoveryTest, DisconnectedOrBusyChangesNothing) {
    makeStore({}, /*connect=*/false);
    auto& discovery = store->contentDiscovery();
    // Marker texts: a refused batch must leave both as they are, so any write to them shows up
    // below.
    discovery.setMessage("earlier");
    discovery.setErrors({"earlier line"});
    picker->answer = std::vector<QUrl>{input("work")};
    discovery.chooseInputs();
    // The choice should lead to nothing, so there is no event to wait for; a fixed time gives an
    // unwanted batch the chance to show itself.
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(picker->asked.size(), 1u) << "the dialog opens all the same";
    add({"work", "loose/note.txt"});
    EXPECT_EQ(discovery.message(), "earlier");
    EXPECT_EQ(discovery.errors(), std::vector<std::string>{"earlier line"});
    EXPECT_TRUE(imported().empty());
    // Stronger than counting requests: the store has not even opened a connection.
    EXPECT_EQ(agent.connectionsAccepted(), 0u);

    // A scan in progress holds additions back the same way.
    runTask(*store, store->start(false));
    discovery.setScanning(true);
    add({"work"});
    EXPECT_EQ(discovery.message(), "earlier");
    // Left on, this would hold back the batch below as well.
    discovery.setScanning(false);

    // While a batch waits for the agent, another one is ignored.
    agent.setScript([](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "addRoot") return Hold{};
        return AgentResponse();
    });
    // Started rather than run, because it cannot finish before the agent answers further down.
    auto first = start(store->executor(), discovery.addInputs({input("work")}, std::nullopt));
    ASSERT_TRUE(agent.waitFor("addRoot"));
    EXPECT_TRUE(discovery.adding());
    // The marker texts are gone: an accepted batch clears the message and errors of the one before
    // as it starts.
    EXPECT_FALSE(discovery.message());
    EXPECT_TRUE(discovery.errors().empty());
    // This returns while the first batch is still held, so a second batch is dropped and not
    // queued; waiting its turn would block here.
    add({"loose/note.txt"});
    EXPECT_TRUE(imported().empty());
    EXPECT_FALSE(discovery.message());
    // A bare response without an error or a status is enough for the folder to count as added.
    agent.reply(agent.held("addRoot").front(), AgentResponse());
    ASSERT_TRUE(pumpUntil([&] { return first.isReady(); }));
    EXPECT_FALSE(discovery.adding());
    EXPECT_EQ(discovery.message(), kOneFolder);
    // Requests were not cleared in this test, so the single one also covers the attempts refused
    // earlier.
    EXPECT_EQ(agent.count("addRoot"), 1u);
}

// The connection goes while the first folder's request is out: the folders
// after it fail too, and the summary is still written.
TEST_F(ContentDiscoveryTest, LostConnectionFailsTheRemainingFolders) {
    makeStore({});
    agent.setScript([](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "addRoot") return Hold{};
        return AgentResponse();
    });
    auto& discovery = store->contentDiscovery();
    auto batch = start(store->executor(), discovery.addInputs({input("work"), input("loose")}, std::nullopt));
    ASSERT_TRUE(agent.waitFor("addRoot"));
    // The request for the first folder is out and unanswered at this point, so that folder fails
    // by the loss itself and the other one after it.
    agent.dropClients();
    ASSERT_TRUE(pumpUntil([&] { return batch.isReady(); }));
    // Which of the two texts the next folder meets depends on whether the
    // loss was handled before the batch resumed.
    const std::set<std::string> lost = {"本地服务已断开，重新连接后即可继续搜索。", "本地索引服务尚未连接"};
    ASSERT_EQ(discovery.errors().size(), 2u);
    // The batch names "work" before "loose", but the errors are expected with "loose" first.
    const std::string prefixes[] = {(tree_ / "loose").string() + "：", (tree_ / "work").string() + "："};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& line = discovery.errors()[i];
        ASSERT_TRUE(line.starts_with(prefixes[i])) << line;
        // What remains after the prefix must be one of the two texts, whichever folder the line is
        // for.
        EXPECT_TRUE(lost.contains(line.substr(prefixes[i].size()))) << line;
    }
    EXPECT_EQ(discovery.message(), kNothing);
    EXPECT_FALSE(discovery.adding());
    // Once the loss is handled, a folder is refused before anything is sent.
    ASSERT_TRUE(pumpUntil([&] { return !store->agent().connected(); }));
    bool refused = false;
    // The results go out through references, and nothing is captured, so the coroutine does not
    // depend on the lambda object. `refused` turns true for this one text only: no exception, or
    // another description, leaves it false and fails the test.
    auto addOne = [](AppStore& s, std::string folder, bool& refused) -> Task<void> {
        auto adding = s.content().addContentDirectory(std::move(folder), std::nullopt);
        try {
            co_await std::move(adding);
        } catch (const MurnvaleError& e) {
            refused = e.description() == "本地索引服务尚未连接";
        }
    };
    runTask(*store, addOne(*store, (tree_ / "work").string(), refused));
    EXPECT_TRUE(refused);
}

TEST_F(ContentDiscoveryTest, ThePickerAsksWithTheProvidersTextsAndAddsTheChoice) {
    makeStore({});
    // No answer stands for a cancelled dialog. Both dialogs have to be asked within the calls
    // themselves, since the count is checked without turning the loop in between.
    picker->answer = std::nullopt;
    store->contentDiscovery().chooseInputs("slack");
    picker->answer = std::vector<QUrl>{input("work")};
    store->contentDiscovery().chooseInputs("notion");
    ASSERT_EQ(picker->asked.size(), 2u);
    for (const auto& [prompt, message] : picker->asked) EXPECT_EQ(prompt, "加入搜索");
    EXPECT_EQ(picker->asked[0].second, "选择已解压的 Slack 导出目录、JSON 或下载的附件。不会读取 Slack 应用缓存。");
    // "notion" has no wording of its own here and gets the general text about folders and single
    // files.
    EXPECT_EQ(picker->asked[1].second, "文件夹会在原位置持续监听；单独文件会复制到“文档/Orlivo Imports”，原文件保留。");
    // The message starts unset and the cancelled choice writes none, so its appearance marks the
    // end of the second choice's batch.
    ASSERT_TRUE(pumpUntil([&] { return store->contentDiscovery().message().has_value(); }));
    ASSERT_EQ(addRoots().size(), 1u) << "the cancelled choice added nothing";
    // The provider given to chooseInputs travels with the chosen folder to the root that is sent.
    EXPECT_EQ(addRoots()[0].root->providerID, "notion");
}

// A dropped folder of many files is one folder added and no file imported;
// every count takes its language's plural form.
TEST(ContentDiscoverySummary, CountsAreTrueAndGrammatical) {
    struct Case {
        AppLanguage language;
        int folders;
        int files;
        std::string shown;
    } cases[] = {
        {AppLanguage::english, 1, 0, "Added 1 folder; its files are being indexed."},
        {AppLanguage::english, 2, 0, "Added 2 folders; their files are being indexed."},
        {AppLanguage::english, 0, 1, "Imported 1 file.\nImported copies are kept in Documents/Orlivo Imports."},
        {AppLanguage::english, 0, 0, "Nothing new was added."},
        {AppLanguage::french, 1, 3,
         "1 dossier ajouté ; ses fichiers sont en cours d’indexation.\n3 fichiers importés.\n"
         "Les copies importées sont conservées dans Documents/Orlivo Imports."},
        {AppLanguage::arabic, 2, 0, "أُضيف مجلدان، وتجري فهرسة ملفاتهما."},
        {AppLanguage::arabic, 0, 1, "استُورد ملف واحد.\nتُحفظ النسخ المستوردة في Documents/Orlivo Imports."},
        {AppLanguage::traditionalChineseHongKong, 1, 0, "已加入 1 個資料夾，其中的檔案正在加入索引。"},
    };
    // The settings are shared by the whole process, so the language found here is put back at the
    // end. The loop uses only non-fatal checks, which means that a wrong text cannot skip the
    // restoring line.
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();
    for (const auto& c : cases) {
        settings.setLanguage(c.language);
        // Not const, since the isolate marks are cut out below. U+2068 and U+2069 each take three
        // bytes in UTF-8, which is why three are erased per mark.
        std::string shown = ContentDiscoveryStore::summaryText(c.folders, c.files);
        // Arabic puts each inserted number in an isolate; the words are what is checked.
        for (const char* mark : {"\u2068", "\u2069"})
            for (auto at = shown.find(mark); at != std::string::npos; at = shown.find(mark)) shown.erase(at, 3);
        EXPECT_EQ(shown, c.shown) << language::rawValue(c.language) << " " << c.folders << "/" << c.files;
    }
    settings.setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
