// The murnvale-parse tool: one JSON line per chunk and exit 0, or the error's
// message alone on stderr and exit 1.
#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "ToolRunSupport.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {
namespace {

testing::ToolRun parseTool(const std::filesystem::path& file) {
    return testing::runTool({MURNVALE_PARSE_TOOL, file.string()}, testing::scratchFolder() / "parse.out",
                            testing::scratchFolder() / "parse.err");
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
