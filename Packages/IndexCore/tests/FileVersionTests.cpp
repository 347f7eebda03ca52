// File versions by kind of file and root, and the checks work on a file
// passes before it may store its result.
#include "CoordinatorFixture.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/modelruntime/ShotModels.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/RootFolders.h"

namespace murnvale::indexcore::test {
namespace {

// Checks the version string that indexVersion gives a file, and validGeneration, which holds a
// remembered version and epoch against the present state. A version is FilePolicy::version of the
// file plus a suffix that depends on the kind of file and on the source of its root, so the tests
// build their expected strings from that same base. The roots are written to the database before
// the coordinator is created, which then loads them with their source kinds. The last test changes
// the file, the model, the roots or the index between remembering and checking, and tells the
// outcomes apart by exception type and message.
constexpr const char* kChanged = "文件或索引配置已变化，将在下一轮继续";

void write(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class FileVersionTest : public CoordinatorTest {
protected:
    // A plain folder root, a Safari and a Chrome source in the home folder.
    IndexCoordinator& makeWithRoots() {
        plain = folder("plain");
        safari = (home / "Library" / "Safari").string();
        chrome = (home / ".config" / "google-chrome").string();
        fs::create_directories(safari);
        fs::create_directories(fs::path(chrome) / "Default");
        // The database is opened here before a coordinator exists to create the data folder.
        fs::create_directories(data);
        {
            // The connection closes at the end of the block, before make() opens the file with the
            // same key.
            storage::IndexDatabase db(data / "index.sqlite", key(7));
            db.rootFolders().addRoot(RootRecord("P", plain));
            db.rootFolders().addRoot(RootRecord("SAF", safari, std::nullopt, std::nullopt, "safari"));
            db.rootFolders().addRoot(RootRecord("CHR", chrome, std::nullopt, std::nullopt, "chrome"));
        }
        return make();
    }
    static AgentRequest loadRequest() {
        AgentRequest r("loadModel");
        r.path = "/models/m";
        return r;
    }
    std::string plain, safari, chrome;
};

TEST_F(FileVersionTest, SuffixFollowsTheKindOfFileAndItsSource) {
    auto& c = makeWithRoots();
    struct Case {
        std::string file;
        std::string suffix;
    };
    // photo.JPG expects the image suffix despite its capitals, so the extension is matched without
    // regard to case. archive.xyz expects the bare base, since a kind without a rule adds nothing.
    // Both browser history stores end in wal:absent because no log has been written beside them
    // yet.
    const std::vector<Case> cases = {
        {plain + "/notes.txt", ":embeddinggemma2-768-bf16-audiofp32-visionuint8-v2:expanded-formats-v1"},
        {plain + "/photo.JPG", ":visual-only-v1:expanded-formats-v1"},
        {plain + "/talk.wav", ":gemma-audio-30s-segments-v2:expanded-formats-v1"},
        {plain + "/mail.eml", ":work-exports-v1"},
        {plain + "/table.csv", ":work-exports-v1"},
        {plain + "/archive.xyz", ""},
        // The names of the native stores under a plain root are ordinary files.
        {plain + "/History.db", ""},
        {safari + "/History.db", ":native-local-v2:wal:absent"},
        {safari + "/Bookmarks.plist", ":native-local-v2"},
        {chrome + "/Default/History", ":native-local-v2:native-browser-v2:wal:absent"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        // The file must exist first, because indexVersion throws for a missing one.
        write(tc.file);
        EXPECT_EQ(c.localFiles().indexVersion(tc.file), FilePolicy::version(tc.file) + tc.suffix);
    }

    // The write-ahead log alone changes a native store's version.
    std::string history = chrome + "/Default/History";
    // The loop above wrote History but no log, so this version still ends in wal:absent.
    std::string before = c.localFiles().indexVersion(history);
    write(history + "-wal", "log");
    std::string withLog = c.localFiles().indexVersion(history);
    EXPECT_NE(withLog, before);
    // The log's own version takes the place of "absent", so a change in the log shows even while
    // the store itself stays untouched.
    EXPECT_EQ(withLog, FilePolicy::version(history) + ":native-local-v2:native-browser-v2:wal:" +
                           FilePolicy::version(history + "-wal"));
    // The log grows from 3 to 10 bytes, so the two states differ in size even if both writes share
    // a timestamp.
    write(history + "-wal", "longer log");
    EXPECT_NE(c.localFiles().indexVersion(history), withLog);
}

TEST_F(FileVersionTest, VideoAndPageDocumentsCarryTheirPipelineVersions) {
    auto& c = makeWithRoots();
    std::string video = plain + "/clip.mp4";
    write(video);
    EXPECT_EQ(c.localFiles().indexVersion(video),
              FilePolicy::version(video) + ":" + shots::pipelineVersion() + ":expanded-formats-v1");

    // Page documents take the page pipeline's version, not the document rule's.
    std::string pdf = plain + "/paper.pdf";
    write(pdf);
    std::string pages = DocumentPages::pipelineVersion(DocumentPages::officeExecutable());
    // rfind from position 0 tests only for a prefix. The rest is left open because the string is
    // built from the office program found on the machine.
    EXPECT_EQ(pages.rfind("document-pages-v5-expanded-lo", 0), 0u) << pages;
    EXPECT_EQ(c.localFiles().indexVersion(pdf), FilePolicy::version(pdf) + ":" + pages);
}

TEST_F(FileVersionTest, MetadataChangesTheBaseAndARenameKeepsIt) {
    auto& c = makeWithRoots();
    std::string file = plain + "/a.txt";
    write(file, "one");
    std::string first = c.localFiles().indexVersion(file);
    // The text goes from 3 to 4 bytes, so the change does not hang on the clock moving between the
    // writes.
    write(file, "two!");
    EXPECT_NE(c.localFiles().indexVersion(file), first);
    std::string second = c.localFiles().indexVersion(file);
    // Both names end in .txt and so share a suffix. Equal versions then mean that the path is no
    // part of the base.
    fs::rename(file, plain + "/b.txt");
    EXPECT_EQ(c.localFiles().indexVersion(plain + "/b.txt"), second);
    try {
        c.localFiles().indexVersion(file);
        ADD_FAILURE() << "a missing file has no version";
    } catch (const MurnvaleError& e) {
        EXPECT_EQ(e.message(), "文件已移除或不可访问");
    }
}

TEST_F(FileVersionTest, ValidGeneration) {
    // changed and removed both arrive as MurnvaleError and differ by message, while cancelled is
    // the separate type OperationCancelled.
    enum class Outcome { ok, changed, cancelled, removed };
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> meanwhile;
        // Decides how a moved epoch is reported. After loadModel, true gives OperationCancelled
        // and false gives the kChanged error, though the file is the same in both cases.
        bool indexingAccess;
        Outcome outcome;
    };
    // In this order on one coordinator: each case starts from a fresh version and epoch.
    const std::vector<Case> cases = {
        {"untouched", [](const std::string&) {}, true, Outcome::ok},
        {"untouched preview", [](const std::string&) {}, false, Outcome::ok},
        {"modified", [](const std::string& f) { write(f, "modified"); }, true, Outcome::changed},
        {"deleted", [](const std::string& f) { fs::remove(f); }, true, Outcome::removed},
        {"model loaded", [this](const std::string&) { send(loadRequest()); }, true, Outcome::cancelled},
        {"model loaded, preview", [this](const std::string&) { send(loadRequest()); }, false, Outcome::changed},
        {"root removed", [this](const std::string&) { sendID("removeRoot", "P"); }, false, Outcome::changed},
        {"purged", [this](const std::string&) { send("purge"); }, true, Outcome::cancelled},
    };
    auto& c = makeWithRoots();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string file = plain + "/a.txt";
        // Puts back the file that an earlier case may have rewritten or deleted.
        write(file, "one");
        std::string version = c.localFiles().indexVersion(file);
        // Version and epoch are both taken before meanwhile runs, as work would remember them at
        // its start.
        std::int64_t epoch = c.epoch();
        tc.meanwhile(file);
        try {
            c.localFiles().validGeneration(file, version, epoch, tc.indexingAccess);
            // Reached only when nothing was thrown, so a case that expects a refusal fails here.
            EXPECT_EQ(tc.outcome, Outcome::ok);
        } catch (const OperationCancelled&) {
            EXPECT_EQ(tc.outcome, Outcome::cancelled);
        } catch (const MurnvaleError& e) {
            EXPECT_EQ(e.message(), tc.outcome == Outcome::removed ? "文件已移除或不可访问" : kChanged);
            // An unexpected error in an ok or cancelled case could still carry the kChanged text,
            // so the outcome is checked as well.
            EXPECT_TRUE(tc.outcome == Outcome::changed || tc.outcome == Outcome::removed);
        }
    }
}

}  // namespace
}  // namespace murnvale::indexcore::test
