// Page documents with hand-written PDFs and fake converters run in the real
// sandbox: opening rules and limits, the converter's command line and
// profile, its failures and stop, rendering, and that nothing of a
// conversion reaches the disk, even when its process is killed. The real
// LibreOffice runs in the slow suite.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "PdfTestSupport.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/sharedprotocol/testing/Patience.h"

using namespace murnvale;
using namespace murnvale::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kConverterMissing = "文档解析组件缺失或损坏，请重新安装 Orlivo；文件名和正文仍可搜索。";

class PageDocuments : public ::testing::Test {
protected:
    DocumentPagesOptions options() const {
        DocumentPagesOptions o;
        o.temporaryFolder = scratch.path;
        return o;
    }
    fs::path pdf(const std::string& name, const std::vector<std::pair<double, double>>& pages, bool locked = false) {
        auto path = files / name;
        writeFile(path, makePdf(pages, locked));
        return path;
    }
    // A converter that writes `body` (after the argument parsing) with $out the output folder.
    fs::path converter(const std::string& name, const std::string& body) {
        return writeScript(files / name,
                           "printf '%s\\n' \"$0\" \"$@\" > /tmp/args.txt\n"
                           "while [ \"$1\" != --outdir ]; do shift; done; out=$2\n" + body);
    }
    // A converter that writes a one-page PDF and, as "%" comment lines after
    // it, what it saw in its sandbox: its arguments, the profile, the copy
    // (or a package's file), the workspace's mode and its environment.
    fs::path goodConverter() {
        return converter("good.sh", "cat > \"$out/document.pdf\" <<'PDF'\n" + makePdf({{200, 100}}) +
                                        "PDF\nexec >> \"$out/document.pdf\"\n"
                                        "sed 's/^/%arg /' /tmp/args.txt\n"
                                        "sed 's/^/%registry /' \"$out/profile/user/registrymodifications.xcu\"; echo\n"
                                        "if [ -d \"$3\" ]; then echo \"%package $(cat \"$3/Data/image.png\")\"; "
                                        "else echo \"%copy $(cat \"$3\")\"; fi\n"
                                        "echo \"%mode $(stat -c %a \"$out\")\"\n"
                                        "env | sed 's/^/%env /'");
    }
    // The lines of what goodConverter() saw, by kind, in order.
    static std::map<std::string, std::vector<std::string>> seen(const DocumentPages& pages) {
        std::map<std::string, std::vector<std::string>> out;
        std::istringstream in(readFile(pages.pdf()));
        for (std::string line; std::getline(in, line);) {
            if (line.size() < 2 || line[0] != '%') continue;
            auto space = line.find(' ');
            if (space == std::string::npos) continue;
            out[line.substr(1, space - 1)].push_back(line.substr(space + 1));
        }
        return out;
    }
    bool residue() const { return hasResidue(scratch.path, "murnvale-pages-"); }

    TestFolder scratch{"pages-scratch-"};
    TestFolder files{"pages-files-"};
};

}  // namespace

TEST_F(PageDocuments, OpeningRules) {
    auto upper = pdf("report.PDF", {{612, 792}, {612, 792}});
    auto pages = DocumentPages::open(upper, std::nullopt, 120, options());
    EXPECT_EQ(pages->count(), 2);
    EXPECT_EQ(pages->pdf(), upper);
    EXPECT_TRUE(filesIn(scratch.path).empty());

    std::vector<std::pair<double, double>> many(500, {100, 100});
    EXPECT_EQ(DocumentPages::open(pdf("500.pdf", many), std::nullopt, 120, options())->count(), 500);
    many.push_back({100, 100});
    auto textFile = files / "notes.txt";
    writeFile(textFile, "text");
    auto garbage = files / "garbage.pdf";
    writeFile(garbage, "%PDF-1.4 nothing else");
    auto notPdfAi = files / "drawing.ai";
    writeFile(notPdfAi, "%!PS-Adobe-3.0 not a PDF");
    auto docx = files / "letter.docx";
    writeFile(docx, "PK fake");
    struct Case {
        fs::path file;
        const char* message;
    };
    const Case cases[] = {
        {pdf("locked.pdf", {{612, 792}}, true), "文档不可读取或需要密码"},
        {garbage, "文档不可读取或需要密码"},
        {pdf("501.pdf", many), "文档页数无效或超过 500 页处理上限"},
        {notPdfAi, "AI 文件没有可读取的 PDF 兼容内容；请导出 PDF"},
        {pdf("empty.ai", {}), "AI 文件没有可读取的 PDF 兼容内容；请导出 PDF"},
        {textFile, "此格式不支持逐页预览"},
        {docx, kConverterMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        EXPECT_EQ(errorOf([&] { DocumentPages::open(c.file, std::nullopt, 120, options()); }), c.message);
    }
    EXPECT_EQ(DocumentPages::open(pdf("compatible.ai", {{100, 100}}), std::nullopt, 120, options())->count(), 1);
    EXPECT_FALSE(residue());
}

TEST_F(PageDocuments, OfficeSizeLimitsComeBeforeAnyWorkspace) {
    auto tool = goodConverter();
    struct Case {
        std::uintmax_t size;
        bool converts;
    };
    for (const Case c : {Case{0, false}, Case{104'857'601, false}, Case{104'857'600, true}}) {
        SCOPED_TRACE(c.size);
        auto file = files / "big.odt";
        writeFile(file, "");
        fs::resize_file(file, c.size);
        auto message = errorOf([&] {
            auto pages = DocumentPages::open(file, tool, 120, options());
            EXPECT_EQ(pages->count(), 1);
        });
        EXPECT_EQ(message, c.converts ? "" : "Office 文件为空或超过 100 MB 转页上限");
        EXPECT_FALSE(residue());
    }
}

TEST_F(PageDocuments, TheConverterRunsSandboxedWithItsProfile) {
    auto tool = goodConverter();
    struct Case {
        const char* name;
        const char* filter;
    };
    const Case cases[] = {{"deck.key", "pdf:impress_pdf_Export"}, {"sheet.ods", "pdf:calc_pdf_Export"},
                          {"note.RTF", "pdf:writer_pdf_Export"}, {"book.pages", "pdf:writer_pdf_Export"},
                          {"slides.pptx", "pdf:impress_pdf_Export"}, {"old.xls", "pdf:calc_pdf_Export"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = files / c.name;
        writeFile(file, "content");
        {
            auto pages = DocumentPages::open(file, tool, 120, options());
            EXPECT_EQ(pages->count(), 1);
            auto saw = seen(*pages);
            auto& args = saw["arg"];
            ASSERT_EQ(args.size(), 11u);
            // The workspace exists only in the sandbox, named as a host one would be.
            fs::path workspace = args[9];
            const std::string prefix = "/tmp/murnvale-pages-", name = workspace.string();
            EXPECT_TRUE(name.starts_with(prefix) && name.size() == prefix.size() + 36 &&
                        name.find_first_not_of("0123456789ABCDEF-", prefix.size()) == std::string::npos)
                << workspace;
            std::string ext = fs::path(c.name).extension().string().substr(1);
            for (char& ch : ext) ch = static_cast<char>(std::tolower(ch));
            std::vector<std::string> expected{tool.string(),
                                              "-env:UserInstallation=file://" + (workspace / "profile").string() + "/",
                                              "--headless", "--nologo", "--nodefault", "--norestore", "--convert-to",
                                              c.filter, "--outdir", workspace.string(),
                                              (workspace / ("document." + ext)).string()};
            EXPECT_EQ(args, expected);
            EXPECT_EQ(saw["copy"], std::vector<std::string>{"content"});
            std::string registry;
            for (const auto& line : saw["registry"]) registry += (registry.empty() ? "" : "\n") + line;
            EXPECT_EQ(registry, DocumentPages::registryModifications());
            EXPECT_EQ(saw["mode"], std::vector<std::string>{"700"});
            auto& env = saw["env"];
            EXPECT_NE(std::find(env.begin(), env.end(), "PYTHONDONTWRITEBYTECODE=1"), env.end());
            EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + workspace.string()), env.end());
        }
        EXPECT_TRUE(filesIn(scratch.path).empty());
    }
}

TEST_F(PageDocuments, PackageFoldersAreConvertedWhole) {
    auto tool = goodConverter();
    auto package = files / "Brochure.key";
    fs::create_directories(package / "Data");
    writeFile(package / "Index.zip", "index");
    writeFile(package / "Data" / "image.png", "png");
    auto pages = DocumentPages::open(package, tool, 120, options());
    auto saw = seen(*pages);
    EXPECT_EQ(saw["package"], std::vector<std::string>{"png"});
    ASSERT_EQ(saw["arg"].size(), 11u);
    EXPECT_EQ(saw["arg"][7], "pdf:impress_pdf_Export");
    EXPECT_EQ(fs::path(saw["arg"][10]).filename(), "document.key");
    EXPECT_TRUE(filesIn(scratch.path).empty()) << "no copy of the package";
}

// The process converting is killed: its sandbox dies with it, and no copy of
// the document nor any of the converter's output is left on the disk.
TEST_F(PageDocuments, AKilledConversionLeavesNothingOnDisk) {
    auto file = files / "letter.odt";
    writeFile(file, "private words");
    std::string marker = "296." + std::to_string(::getpid());
    auto tool = converter("stuck.sh", "cp \"$3\" \"$out/document.pdf\"\nsleep " + marker + " &\nwhile :; do sleep 1; done");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            DocumentPages::open(file, tool, 120, options());
        } catch (...) {
        }
        ::_exit(0);
    }
    // The converter has its copy and has written its output.
    EXPECT_TRUE(murnvale::testing::waitUntil([&] { return !processesWithCommandLine({"sleep", marker}).empty(); }, 30s));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(murnvale::testing::waitUntil([&] { return processesWithCommandLine({"sleep", marker}).empty(); }, 30s))
        << "the sandbox outlived its owner";
    EXPECT_TRUE(filesIn(scratch.path).empty());
    auto left = filesIn(files.path);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"letter.odt", "stuck.sh"}));
}

TEST_F(PageDocuments, RegistryProfile) {
    auto registry = DocumentPages::registryModifications();
    EXPECT_EQ(registry.size(), 594u);
    EXPECT_EQ(registry.substr(0, 38), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_NE(registry.back(), '\n');
    EXPECT_NE(registry.find("Office.Writer/Content/Update\"><prop oor:name=\"Link\" oor:op=\"fuse\"><value>0</value>"),
              std::string::npos);
    EXPECT_NE(registry.find("Office.Calc/Content/Update\"><prop oor:name=\"Link\" oor:op=\"fuse\"><value>1</value>"),
              std::string::npos);
    EXPECT_NE(registry.find("\"DisableMacrosExecution\" oor:op=\"fuse\"><value>true</value>"), std::string::npos);
    EXPECT_NE(registry.find("\"MacroSecurityLevel\" oor:op=\"fuse\"><value>3</value>"), std::string::npos);
}

TEST_F(PageDocuments, ConverterFailures) {
    auto file = files / "letter.odt";
    writeFile(file, "content");
    auto emptyPdf = converter("empty.sh", ": > \"$out/document.pdf\"");
    auto failing = converter("failing.sh", "exit 3");
    auto linked = converter("linked.sh", "ln -s /etc/passwd \"$out/document.pdf\"");
    auto silent = converter("silent.sh", "exit 0");
    auto hang = converter("hang.sh", "trap '' TERM\nsleep 297." + std::to_string(::getpid()) + " &\nwhile :; do sleep 1; done");
    struct Case {
        const char* name;
        fs::path tool;
        double timeout;
        const char* message;
    };
    const Case cases[] = {
        {"empty PDF", emptyPdf, 120, "Office 转页结果为空或超过 512 MB 上限"},
        {"link instead of a PDF", linked, 120, "Office 转页结果为空或超过 512 MB 上限"},
        {"exit status 3", failing, 120, "Office 文档转页失败，请检查文件是否损坏或受密码保护"},
        {"exit status 0 without a PDF", silent, 120, "Office 文档转页失败，请检查文件是否损坏或受密码保护"},
        {"never ends", hang, 0.5, "Office 文档转页超时（120 秒），请检查文件大小或字体"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { DocumentPages::open(file, c.tool, c.timeout, options()); }), c.message);
        expectNothingPrivate(shownFailure([&] { DocumentPages::open(file, c.tool, c.timeout, options()); }),
                             scratch.path);
        EXPECT_FALSE(residue());
    }
    EXPECT_TRUE(processesWithCommandLine({"sleep", "297." + std::to_string(::getpid())}).empty());

    // Cancelled while converting: the converter is stopped, nothing remains.
    std::atomic<bool> stop{false};
    auto o = options();
    o.cancelled = [&] { return stop.load(); };
    std::thread canceller([&] {
        // Once the converter runs, so the stop reaches it while it converts.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (processesWithCommandLine({"sleep", "297." + std::to_string(::getpid())}).empty() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        stop = true;
    });
    EXPECT_THROW(DocumentPages::open(file, hang, 120, o), OperationCancelled);
    canceller.join();
    EXPECT_FALSE(residue());

    // No sandbox, no conversion: the converter never runs.
    auto marker = files / "ran";
    auto marking = writeScript(files / "marking.sh", "touch " + marker.string());
    o = options();
    o.sandbox.bwrap = files / "no-bwrap";
    EXPECT_EQ(errorOf([&] { DocumentPages::open(file, marking, 120, o); }), kConverterMissing);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(residue());
}

TEST_F(PageDocuments, Rendering) {
    auto pages = DocumentPages::open(pdf("landscape.pdf", {{842, 595}, {100, 300}}), std::nullopt, 120, options());
    struct Bad {
        int index, maxPixel;
    };
    for (auto [index, maxPixel] : {Bad{0, 0}, Bad{0, 4097}, Bad{2, 100}, Bad{-1, 100}})
        EXPECT_EQ(errorOf([&] { pages->image(index, maxPixel); }), "文档页码或渲染尺寸无效") << index << " " << maxPixel;
    EXPECT_THROW(pages->image(0, 100, [] { return true; }), OperationCancelled);

    auto image = pages->image(0, 1024);
    ASSERT_TRUE(image.isConsistent());
    EXPECT_EQ(image.layout, PixelLayout::rgb);
    EXPECT_EQ(image.width, 1024u);
    EXPECT_NEAR(image.height, 723.6, 1.0);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = image.row(y) + 3 * x;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(pixel(10, 10), (std::array<int, 3>{255, 0, 0}));  // the red block, top left
    EXPECT_EQ(pixel(image.width - 10, image.height - 10), (std::array<int, 3>{255, 255, 255}));  // paper

    auto portrait = pages->image(1, 64);
    EXPECT_EQ(portrait.height, 64u);
    EXPECT_NEAR(portrait.width, 21.3, 1.0);
}

TEST(PageDocumentsVersion, ConverterVersionText) {
    struct Case {
        const char* output;
        std::optional<std::string> version;
    };
    const Case cases[] = {{"LibreOffice 7.4.7.2 40(Build:2)\n", "7.4.7"},
                          {"Warning: javaldx\nLibreOffice 24.8.1.1 xyz\n", "24.8.1"},
                          {"LibreOffice 7.4\n", "7.4"},
                          {"LibreOffice\n", std::nullopt},
                          {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(DocumentPages::converterVersion(c.output), c.version) << c.output;
    EXPECT_EQ(DocumentPages::pipelineVersion(std::nullopt), "document-pages-v5-expanded-lonone-source1");
}

TEST(PageDocumentsVersion, WhereTheConverterComesFrom) {
    TestFolder folder;
    auto tool = writeScript(folder / "soffice", "exit 0");
    struct Case {
        bool packaged;
        fs::path installed;
        std::optional<std::string> variable;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {{true, tool, std::nullopt, tool},
                          {true, folder / "missing", tool.string(), std::nullopt},
                          {false, folder / "missing", tool.string(), tool},
                          {false, tool, std::string("soffice"), std::nullopt}};
    for (const auto& c : cases) {
        OutsideToolSettings settings;
        settings.packaged = c.packaged;
        settings.office = c.installed;
        settings.environment = [&](const std::string& name) -> std::optional<std::string> {
            return name == "MV_OFFICE_EXECUTABLE" ? c.variable : std::nullopt;
        };
        EXPECT_EQ(DocumentPages::officeExecutable(settings), c.expected);
    }
    EXPECT_TRUE(DocumentPages::supports("a/b.KEY"));
    EXPECT_TRUE(DocumentPages::supports("a/b.ai"));
    EXPECT_FALSE(DocumentPages::supports("a/b.xlsx"));
}
