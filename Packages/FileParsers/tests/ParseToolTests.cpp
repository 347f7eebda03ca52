// The murnvale-parse tool: one JSON line per chunk and exit 0, or the error's
// message alone on stderr and exit 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "murnvale/sharedprotocol/Json.h"

extern char** environ;

namespace murnvale {
namespace {

struct Run {
    int status = -1;
    std::string out, err;
};

Run parseTool(const std::filesystem::path& file) {
    auto outPath = testing::scratchFolder() / "parse.out", errPath = testing::scratchFolder() / "parse.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string tool = MURNVALE_PARSE_TOOL, arg = file.string();
    char* argv[] = {tool.data(), arg.data(), nullptr};
    pid_t pid = 0;
    Run run;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = testing::readAll(outPath);
    run.err = testing::readAll(errPath);
    return run;
}

TEST(ParseTool, PrintsChunksOrTheMessage) {
    auto ok = parseTool(testing::writeFile("tool.txt", "a\nb"));
    EXPECT_EQ(ok.status, 0);
    auto line = json::parse(ok.out.substr(0, ok.out.find('\n')));
    EXPECT_EQ(line["text"], "a\nb\n");
    EXPECT_EQ(line["label"], "正文 · 行 1–2");
    EXPECT_FALSE(line.contains("page"));

    auto refused = parseTool(testing::writeFile("tool-bad.txt", std::string("a\0b", 3)));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "文本编码无效或包含二进制内容\n");
}

}  // namespace
}  // namespace murnvale
