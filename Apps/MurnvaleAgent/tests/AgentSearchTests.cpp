// A search over the socket answers what the coordinator answers in-process
// on the same index: the index is seeded through the database layer in the
// agent's data folder, searched first by an in-process coordinator, then by
// the real MurnvaleAgentTest process.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "AgentProcessHarness.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/indexcore/testing/WordHashRuntime.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/testing/Patience.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/RootFolders.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"

namespace murnvale::agenttest {
namespace {

namespace fs = std::filesystem;
using indexcore::testing::WordHashRuntime;

// Local chunks and cloud embeddings are both stored under this one space name, so a search by
// vector meets them side by side.
constexpr const char* kSpace = "word-hash-v1";  // not-localized

// Seeding, the in-process coordinator and the agent must all use these same 32 bytes, because the
// index made with one key does not open with another.
const Bytes& agentKey() {
    static const Bytes key(std::string(32, '\x5a'));  // what initializeRequest(32) sends
    return key;
}

// Local chunks carry their vector from the start, computed by the same WordHashRuntime that later
// serves the in-process searches.
ParsedChunk chunk(const std::string& text) {
    ParsedChunk c;
    c.text = text;
    c.locator = Locator("页 1");
    c.embedding = WordHashRuntime::textVector(text);
    return c;
}

// Files on disk under one root, their chunks, and one synced cloud source.
void seed(const std::string& dataFolder, const std::string& docs) {
    fs::create_directories(dataFolder);
    // Sets mode 0700 before the database is created inside, the mode the agent's own data folder
    // has.
    fs::permissions(dataFolder, fs::perms::owner_all);
    fs::create_directories(docs);
    // The database object is local, so it is destroyed when seeding returns, before a coordinator
    // opens the same file.
    storage::IndexDatabase db(fs::path(dataFolder) / "index.sqlite", agentKey());
    db.rootFolders().addRoot(RootRecord("R", docs));
    // The words overlap on purpose: "report" is in two file names but only one text, and
    // "oscillator" is in a text file and an image, which gives the image filter something to keep
    // and something to drop.
    const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
        {"Quarterly report.txt", {"revenue grew in the third quarter", "harmonic oscillator notes"}},
        {"report draft.md", {"draft of the annual report"}},
        {"holiday.mp4", {"beach sunset waves"}},
        {"voice memo.mp3", {"harmonic series lecture"}},
        {"diagram.png", {"oscillator circuit diagram"}},
    };
    for (const auto& [name, texts] : files) {
        const std::string path = docs + "/" + name;
        // The file holds only its own name. The searchable text is handed to publish directly, so
        // no parser has to read these files.
        std::ofstream(path) << name;
        std::vector<ParsedChunk> chunks;
        for (const auto& t : texts) chunks.push_back(chunk(t));
        db.indexedFiles().publish("F:" + name, "R", path, "v1", "seed", chunks, std::string(kSpace), std::nullopt);
    }
    CloudWorkSource source("G", "gmail", "Mail", *Url::parse("https://mail.example.com"), "conn",
                           {WorkCollection("inbox", "Inbox")});
    // The page committed below carries the same epoch "e" and the same source id "G".
    source.syncEpoch = "e";
    db.workItems().saveWorkSource(source);
    std::vector<CloudWorkItem> items;
    for (const auto& [title, text] : std::vector<std::pair<std::string, std::string>>{
             {"Report for the board", "oscillator budget"}, {"Lunch", "harmonic oscillator demo"}}) {
        // No embedding is set here, unlike in chunk(); the last loop of this function supplies it.
        ParsedChunk c;
        c.text = text;
        c.locator = Locator("正文");
        items.emplace_back(title, "inbox", title, WorkContentKind::email, "v1", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, WorkContentAvailability::content,
                           std::vector<ParsedChunk>{c});
    }
    db.workItems().commitWorkPage(CloudWorkPage("G", "e", std::nullopt, std::nullopt, false, std::move(items), {}));
    // Each source is read back and changed as a copy, so saving it again keeps whatever the commit
    // stored instead of writing the older local object over it.
    for (auto stored : db.workItems().workSources()) {
        stored.lastSync = Date::now();
        db.workItems().saveWorkSource(stored);
    }
    // The limit of 100 is far above the two cloud chunks seeded, so one call covers them all.
    for (const auto& p : db.workMedia().pendingWorkEmbeddings(kSpace, 100))
        db.workMedia().saveWorkEmbedding(p.chunkID, p.itemID, p.version, kSpace, WordHashRuntime::textVector(p.text));
}

// The requests both sides get: pause (no scan rewrites the seeded rows), the model, then the searches.
std::vector<std::string> requests(const std::string& modelFolder) {
    // Positions matter: the test looks at answers 2 and 3, the "report" and "harmonic oscillator"
    // searches, so a request inserted earlier shifts them.
    return {
        R"({"action":"pause"})",
        R"({"action":"loadModel","path":")" + modelFolder + "\"}",
        R"({"action":"search","query":"report"})",
        R"({"action":"search","query":"harmonic oscillator"})",
        R"({"action":"search","query":"oscillator","modality":"image"})",
        R"({"action":"search","query":"oscillator","minimumSemanticScore":0.3})",
        R"({"action":"search","query":"report","sourceFilters":["cloud"]})",
        R"({"action":"search","query":"report","sourceFilter":"local"})",
        R"({"action":"search"})",
    };
}

// What a reply says about the search: results and cacheability (the status moves on its own).
std::string searchPart(const std::string& reply) {
    auto v = json::parse(reply);
    json::Value out = json::Value::object();
    // A key is copied only if present, so one that appears on just one side still shows up as a
    // difference, and so does an error.
    for (auto key : {"results", "searchCacheable", "error"})
        if (v.contains(key)) out[key] = v[key];
    return out.dump();
}

std::vector<std::string> inProcess(const std::string& dataFolder, const std::string& home,
                                   const std::vector<std::string>& all) {
    murnvale::ManualExecutor executor;
    indexcore::IndexCoordinator::Options options;
    options.directory = dataFolder;
    options.key = agentKey();
    options.localSourceHome = home;
    options.runtime = std::make_shared<WordHashRuntime>();
    // An empty monitor and a scanner that finishes at once leave the seeded rows as the only
    // content.
    options.monitorFactory = [](const std::string&, std::function<void()>) {
        return std::unique_ptr<indexcore::FolderMonitor>();
    };
    options.scanner = [](indexcore::IndexCoordinator&, RootRecord, std::int64_t,
                         std::stop_token) -> murnvale::Task<void> { co_return; };
    auto coordinator = indexcore::IndexCoordinator::create(executor, options);
    std::vector<std::string> out;
    for (const auto& request : all) {
        // Decoding the same JSON text that the socket client sends keeps both sides on identical
        // requests.
        auto reply = murnvale::start(executor, coordinator->handle(json::decode<AgentRequest>(request)));
        // The first search opens the read connections: slow beside a full test run.
        EXPECT_TRUE(executor.runUntil([&] { return reply.isReady(); }, murnvale::testing::kPatience));
        out.push_back(searchPart(json::encode(reply.take())));
    }
    // The coordinator is let go first, then the executor runs what remains while it still exists;
    // the agent opens this folder next.
    coordinator.reset();
    executor.runUntilIdle();
    return out;
}

TEST(AgentSearch, TheSocketGivesTheInProcessAnswer) {
    AgentHome home;
    const std::string docs = home.root + "/docs", model = home.root + "/model";
    fs::create_directories(model);
    seed(home.dataFolder(), docs);
    const auto all = requests(model);
    const auto expected = inProcess(home.dataFolder(), home.root + "/home", all);
    // The in-process answers hold what the seed makes findable.
    ASSERT_NE(expected[2].find("Quarterly report.txt"), std::string::npos) << expected[2];
    // This text marks a match by meaning, so the comparison cannot pass merely because both sides
    // found nothing semantic.
    ASSERT_NE(expected[3].find("内容语义匹配"), std::string::npos) << expected[3];

    auto agent = home.startAgent();
    auto client = home.connect();
    ASSERT_EQ(client.call(1, initializeRequest(32)), R"({"message":"ready"})");
    // Requests go one by one in the in-process order, since the pause and the model load affect
    // the searches after them. Ids start at 10, so the first search, at index 2, is sent as 12.
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(searchPart(client.call(10 + i, all[i])), expected[i]) << all[i];
}

}  // namespace
}  // namespace murnvale::agenttest
