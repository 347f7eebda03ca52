// The search threshold and the working-folder preferences over the real
// settings file, and the working-folder rules over a throw-away home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "FakeHome.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/platformmac/SearchPreferences.h"
#include "murnvale/platformmac/SoftwareWorkingDirectory.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using testing::messageOf;

// Checks how the search threshold and the per-provider folders are stored, and how a working
// folder is chosen and created. The settings tests use FileDefaults on a real JSON file in a fresh
// temporary folder, and often open the file a second time to see what was really written. The
// resolve test passes its inputs in directly, while prepareDirectory works on folders in a
// throw-away home. This lookup throws on an unknown id, so a mistyped table row fails loudly.
const WorkProvider& provider(const std::string& id) {
    for (const auto& p : WorkProvider::all())
        if (p.id == id) return p;
    throw std::logic_error("no provider " + id);
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PreferencesFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::useSimplifiedChinese();
        folder = testing::makeTemporaryFolder("murnvale-prefs");
        // The "murnvale" folder is not created here, so the first save has to make it. A test that
        // plants a file beforehand creates the folder itself.
        file = folder / "murnvale" / "MurnvaleApp.json";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder, file;
};

TEST_F(PreferencesFileTest, ThresholdReadsAndWritesWithinRange) {
    struct Case {
        std::optional<json::Value> stored;
        double expected;
    };
    // Numbers are limited to 0 through 1, so 1.7 reads as 1.0, and true counts as 1. A string is
    // not converted: "0.9" gives the default 0.5, as do an object and a missing value.
    const Case cases[] = {
        {json::Value(0.35), 0.35}, {json::Value(1.7), 1.0},       {json::Value(-0.2), 0.0},
        {json::Value(true), 1.0},  {json::Value("0.9"), 0.5},     {std::nullopt, 0.5},
        {json::Value(1), 1.0},     {json::Value::object(), 0.5},
    };
    for (const auto& c : cases) {
        // The rows share one file, so the one without a value has to remove what the row before it
        // stored.
        FileDefaults defaults(file);
        if (c.stored) defaults.setValue(SearchPreferences::kThresholdKey, *c.stored);
        else defaults.removeValue(SearchPreferences::kThresholdKey);
        EXPECT_DOUBLE_EQ(SearchPreferences::semanticThreshold(defaults), c.expected)
            << (c.stored ? json::dump(*c.stored) : "nothing");
    }
    // Finite values are limited to the range, but NaN and infinity fall back to 0.5. Infinity is
    // not cut down to 1.
    const std::pair<double, double> saves[] = {
        {2.0, 1.0}, {0.42, 0.42}, {-3, 0}, {std::nan(""), 0.5}, {std::numeric_limits<double>::infinity(), 0.5}};
    for (auto [saved, expected] : saves) {
        FileDefaults defaults(file);
        SearchPreferences::saveSemanticThreshold(saved, defaults);
        // What reaches the file, read back by a fresh owner.
        FileDefaults reread(file);
        auto v = reread.value(SearchPreferences::kThresholdKey);
        // The stored value must be a floating-point number even when it is whole, as when -3 is
        // saved as 0. ASSERT guards the dereference in the next check.
        ASSERT_TRUE(v && v->is_number_float()) << saved;
        EXPECT_DOUBLE_EQ(v->get<double>(), expected) << saved;
    }
}

TEST_F(PreferencesFileTest, SaveAndResetKeepTheDictionaryValid) {
    FileDefaults defaults(file);
    SoftwareDirectoryPreferences prefs(defaults);
    prefs.save("/home/u/Exports/./Slack/", "slack");
    // A file URL is accepted and stored as a plain path, with %20 decoded to a space. The path in
    // the line above loses its "." and its trailing slash.
    prefs.save("file:///home/u/My%20Drive", "google-drive");
    EXPECT_EQ(prefs.paths(), (std::map<std::string, std::string>{{"google-drive", "/home/u/My Drive"},
                                                                  {"slack", "/home/u/Exports/Slack"}}));

    // A web address, a relative path, a file URL naming a host and an unknown provider are refused
    // with one message, and the two stored entries stay as they were.
    for (auto [folder, id] : std::initializer_list<std::pair<const char*, const char*>>{
             {"https://example.com/x", "slack"}, {"relative/folder", "slack"}, {"file://server/share", "slack"},
             {"/home/u/x", "not-a-provider"}})
        EXPECT_EQ(messageOf([&] { prefs.save(folder, id); }), "请选择有效的软件和本地目录") << folder << " " << id;
    EXPECT_EQ(prefs.paths().size(), 2u);

    prefs.reset("box");  // no entry: written back unchanged
    EXPECT_EQ(prefs.paths().size(), 2u);
    prefs.reset("slack");
    EXPECT_EQ(prefs.paths(), (std::map<std::string, std::string>{{"google-drive", "/home/u/My Drive"}}));

    // A dictionary holding a number reads as empty, and a save replaces all of it.
    defaults.setValue(SoftwareDirectoryPreferences::kKey, json::parse(R"({"slack":"/a","box":3})"));
    EXPECT_TRUE(prefs.paths().empty());
    prefs.save("/b", "notion");
    EXPECT_EQ(prefs.paths(), (std::map<std::string, std::string>{{"notion", "/b"}}));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Saving must leave no helper file next to the settings file.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename(), "MurnvaleApp.json");
}

TEST_F(PreferencesFileTest, MalformedFileIsSetAsideNotOverwritten) {
    std::filesystem::create_directories(file.parent_path());
    // The JSON breaks off in the middle of a value, as after an interrupted write. Reading then
    // gives defaults, and saving has to work all the same.
    std::ofstream(file) << "{\"softwareWorkingDirectories.v1\": {\"slack\": ";
    FileDefaults defaults(file);
    SoftwareDirectoryPreferences prefs(defaults);
    EXPECT_TRUE(prefs.paths().empty());
    EXPECT_DOUBLE_EQ(SearchPreferences::semanticThreshold(defaults), 0.5);
    prefs.save("/x", "slack");
    // The damaged text is kept byte for byte under ".bad", so the save does not destroy it.
    EXPECT_EQ(readFile(file.string() + ".bad"), "{\"softwareWorkingDirectories.v1\": {\"slack\": ");
    EXPECT_EQ(FileDefaults(file).value(SoftwareDirectoryPreferences::kKey), json::parse(R"({"slack":"/x"})"));
}

TEST_F(PreferencesFileTest, ConcurrentSavesOfEveryProviderAllPersist) {
    FileDefaults defaults(file);
    std::vector<std::thread> threads;
    // Each thread copies its id but shares one FileDefaults. A save reads the dictionary, adds an
    // entry and writes it back, so without a lock around the whole step two threads could start
    // from the same state and one entry would be lost.
    for (const auto& p : WorkProvider::all())
        threads.emplace_back([&defaults, id = p.id] {
            SoftwareDirectoryPreferences(defaults).save("/work/" + id, id);
        });
    for (auto& t : threads) t.join();
    auto stored = SoftwareDirectoryPreferences(defaults).paths();
    EXPECT_EQ(stored.size(), WorkProvider::all().size());
    FileDefaults reread(file);
    // A fresh owner reads the file, which shows that the entries were written and not only held in
    // memory.
    EXPECT_EQ(SoftwareDirectoryPreferences(reread).paths(), stored);
}

TEST(SoftwareWorkingDirectoryTest, ResolveTakesTheFirstRuleThatApplies) {
    using O = WorkingDirectoryOrigin;
    const std::string home = "/home/u";
    struct Case {
        const char* provider;
        std::optional<std::string> custom;
        std::vector<std::string> discovered, legacy;
        std::string url;
        O origin;
    };
    // The rows run from the strongest rule to the weakest. A custom folder wins over everything.
    // An empty one counts as absent, and the legacy folder then beats the discovered one while
    // still being reported as custom. After these come the first discovered folder, the provider's
    // default and the suggested folder.
    const Case cases[] = {
        {"zoom", "/data/zoom/../Zoom/", {"/d"}, {"/l"}, "/data/Zoom", O::custom},
        {"zoom", "", {"/d"}, {"/legacy/rec"}, "/legacy/rec", O::custom},
        {"slack", std::nullopt, {"/found/a", "/found/b"}, {}, "/found/a", O::existing},
        {"zoom", std::nullopt, {}, {}, "/home/u/Documents/Zoom", O::applicationDefault},
        {"dropbox", std::nullopt, {}, {}, "/home/u/Dropbox", O::applicationDefault},
        {"onedrive", std::nullopt, {}, {}, "/home/u/OneDrive", O::applicationDefault},
        // Teams keeps no candidate folder: on to the suggested folder.
        {"teams-meetings", std::nullopt, {}, {}, "/home/u/Documents/Orlivo Sources/teams-meetings", O::suggested},
        {"notion", std::nullopt, {}, {}, "/home/u/Documents/Orlivo Sources/notion", O::suggested},
    };
    for (const auto& c : cases) {
        auto r = SoftwareWorkingDirectory::resolve(provider(c.provider), c.custom, c.discovered, c.legacy, home);
        EXPECT_EQ(r.url, c.url) << c.provider;
        EXPECT_EQ(r.origin, c.origin) << c.provider;
    }
    auto relative = SoftwareWorkingDirectory::resolve(provider("slack"), "exports", {}, {}, home);
    // A relative custom folder is taken from the process's current directory, not from the home
    // folder passed in.
    EXPECT_EQ(relative.url, paths::appending(std::filesystem::current_path().string(), "exports"));
    EXPECT_EQ(workingDirectoryOrigin::fromRawValue("applicationDefault"), O::applicationDefault);
    EXPECT_EQ(workingDirectoryOrigin::fromRawValue("Custom"), std::nullopt);
}

TEST(SoftwareWorkingDirectoryTest, PrepareCreatesOnlyWherePolicyAllows) {
    testing::useSimplifiedChinese();
    testing::FakeHome home;
    home.mkdir("Work");
    // .config exists beforehand, so the refusal below it cannot be blamed on a missing parent.
    home.mkdir(".config");
    home.write("Notes.txt");
    struct Case {
        std::string relative;
        std::string message;  // empty: succeeds
        // True when a folder stands there afterwards, including one that was there before, such as
        // "Work".
        bool created;
    };
    // A path that is itself a file and a path leading through a file fail with different messages:
    // the first exists but is no folder, the second cannot be created.
    const Case cases[] = {
        {"Library/Exports", "该路径属于排除范围，请选择工作资料目录", false},
        {"Work/Old.photoslibrary/x", "该路径属于排除范围，请选择工作资料目录", false},
        {"Work/a/b/c", "", true},
        {"Work", "", true},
        {"Notes.txt", "该工作目录不可访问或不受支持", false},
        {".config/exports", "无法在此位置创建目录，请选择可访问的位置", false},
        {"Notes.txt/sub", "无法在此位置创建目录，请选择可访问的位置", false},
    };
    for (const auto& c : cases) {
        SoftwareWorkingDirectory folder(home.path(c.relative), WorkingDirectoryOrigin::custom);
        EXPECT_EQ(messageOf([&] { folder.prepareDirectory(*home.env); }), c.message.empty() ? "(no error)" : c.message)
            << c.relative;
        EXPECT_EQ(std::filesystem::is_directory(folder.url), c.created) << c.relative;
    }
    // The excluded path is refused before anything is created, so not even its parent folder
    // appears.
    EXPECT_FALSE(std::filesystem::exists(home.path("Library")));
    struct stat st {};
    // Looks at "Work/a", an intermediate folder, to show that parents made on the way are private
    // to the owner as well. ASSERT stops the test before the mode of an unfilled struct would be
    // compared.
    ASSERT_EQ(::stat(home.path("Work/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace murnvale
