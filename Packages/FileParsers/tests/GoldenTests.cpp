// Whole exports in their real formats against the exact chunk lists they must
// give, in process and through the developer tool.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ExportTestSupport.h"
#include "murnvale/sharedprotocol/Json.h"

// POSIX leaves it to the program to declare this variable. runTool passes it on so that the tool
// runs in the test's own environment.
extern char** environ;

namespace murnvale {
namespace {

const std::filesystem::path golden = std::filesystem::path(MURNVALE_TEST_DATA) / "golden";

// Returns an empty string for a file that cannot be opened, so a comparison fails as soon as the
// other side has content.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ToolRun {
    // Stays -1 when the tool cannot be started, and is -1 again when a signal ends it, so neither
    // looks like an exit code.
    int status = -1;
    std::string out, err;
};

// Runs the tool on one file, its output captured in files of the scratch folder.
ToolRun runTool(const std::filesystem::path& file) {
    // Both files are reused by each run and truncated on opening, so one run's output cannot leak
    // into the next.
    auto outPath = testing::scratchFolder() / "tool.out", errPath = testing::scratchFolder() / "tool.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs writable characters, hence the local copies, which must live until the spawn
    // call.
    std::string tool = MURNVALE_PARSE_EXPORT_TOOL, arg = file.string();
    char* argv[] = {tool.data(), arg.data(), nullptr};
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        // The output files are complete only once the tool has ended, so this wait must come
        // before they are read.
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

const char* const fixtures[] = {"mail.mbox", "calendar.ics", "table.csv",  "table.tsv", "chat.json",
                                "bookmarks.html", "page.html", "film.srt", "talk.vtt"};

TEST(GoldenExports, ChunkListsMatchExactly) {
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        std::string lines;
        // One JSON object per line, the form of the .jsonl files and of the tool's output.
        for (const auto& chunk : WorkExportParser::parse(golden / name)) lines += json::encode(chunk) + "\n";
        EXPECT_EQ(lines, slurp(golden / (std::string(name) + ".jsonl")));
    }
}

TEST(GoldenExports, ToolPrintsChunksOrTheFailure) {
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        auto run = runTool(golden / name);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, slurp(golden / (std::string(name) + ".jsonl")));
    }
    // A failure must leave standard output empty and put just the message and a newline on
    // standard error.
    auto failed = runTool(golden / "unfinished.ics");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "日历导出尚未完成\n");
}

}  // namespace
}  // namespace murnvale
