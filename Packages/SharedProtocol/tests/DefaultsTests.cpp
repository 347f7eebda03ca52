// The settings file: private, atomic, types kept, damage set aside, concurrent writers kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "murnvale/sharedprotocol/Defaults.h"

using namespace murnvale;
namespace fs = std::filesystem;

namespace {
// Exercises the settings store against real files below a temporary directory. Each test owns a
// TempDir that removes its tree at the end, writes through FileDefaults and reads back through a
// newly made one, so that the file rather than memory supplies the answers.
struct TempDir {
    // Process id and object address keep the names of live directories apart. The path is only
    // cleared, not created, so the store or the test has to make the directory.
    TempDir() : path(fs::temp_directory_path() / ("murnvale-defaults-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        fs::remove_all(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};
}  // namespace

TEST(FileDefaultsStore, TypesAndFileMode) {
    TempDir dir;
    auto file = dir.path / "murnvale" / "Program.json";
    {
        FileDefaults d(file);
        d.setValue("flag", true);
        d.setValue("ratio", 0.35);
        d.setString("name", "x");
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(e.path().filename(), "Program.json") << "no temporary file remains";

    FileDefaults d(file);
    EXPECT_EQ(d.boolean("flag"), true);
    EXPECT_EQ(d.number("flag"), 1.0) << "a Bool reads as 1 where a number is asked for";
    EXPECT_EQ(d.number("ratio"), 0.35);
    EXPECT_FALSE(d.number("name"));
    EXPECT_EQ(d.string("name"), "x");
    EXPECT_FALSE(d.string("missing"));
}

TEST(FileDefaultsStore, MalformedFileIsMovedAside) {
    TempDir dir;
    fs::create_directories(dir.path);
    auto file = dir.path / "Program.json";
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the store opens the file.
    std::ofstream(file) << "{not json";
    FileDefaults d(file);
    EXPECT_FALSE(d.value("anything"));
    EXPECT_TRUE(fs::exists(dir.path / "Program.json.bad"));
    d.setString("k", "v");
    EXPECT_EQ(FileDefaults(file).string("k"), "v");
}

TEST(FileDefaultsStore, ConcurrentWritersOfDifferentKeysAllPersist) {
    TempDir dir;
    auto file = dir.path / "Program.json";
    FileDefaults first(file);
    FileDefaults second(file);  // another owner of the same file, as another process would be
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Odd threads use first and even ones second, so four threads share each object while
            // both objects write one file. A store that saved only its own view would drop the
            // other's keys.
            auto& d = t % 2 ? first : second;
            for (int i = 0; i < 5; ++i) d.setString("key-" + std::to_string(t) + "-" + std::to_string(i), "v");
        });
    for (auto& t : threads) t.join();
    FileDefaults reread(file);
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(reread.string("key-" + std::to_string(t) + "-" + std::to_string(i))) << t << " " << i;
}
