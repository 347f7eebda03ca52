// The real LibreOffice converting in the real sandbox: an RTF and an ODT
// become PDFs with their text, a section linked to a local file keeps its
// cached text instead of pulling the file in, a document bomb fails with the
// conversion's message, a conversion whose process is killed leaves nothing
// on the disk, and the pipeline version names the installed converter.
// Slow: each conversion starts a fresh profile.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "MediaTestSupport.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/sharedprotocol/testing/Patience.h"

using namespace murnvale;
using namespace murnvale::testing;

namespace {

constexpr const char* kSoffice = "/usr/lib/libreoffice/program/soffice";

// An ODT package: the stored mimetype first, then the manifest and content.
void writeOdt(const fs::path& path, const std::string& body) {
    // The body goes in unescaped, so callers pass well-formed XML that uses only the office, text
    // and xlink prefixes declared here.
    std::string content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "office:version=\"1.2\"><office:body><office:text>" +
        body + "</office:text></office:body></office:document-content>";
    std::string manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
        "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
        "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
        "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>";
    std::string mimetype = "application/vnd.oasis.opendocument.text";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    auto add = [&](const char* name, const std::string& bytes, bool stored) {
        // With a last argument of 0, libzip neither copies nor frees the buffer and reads it only
        // in zip_close. The strings must therefore outlive that call, which is why the three are
        // locals of the function and not temporaries.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
        ASSERT_GE(index, 0);
        // OpenDocument asks for an uncompressed mimetype entry, so that the type can be read
        // straight from the start of the file.
        if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    add("mimetype", mimetype, true);
    add("META-INF/manifest.xml", manifest, false);
    add("content.xml", content, false);
    // The archive is written here, so an unreadable source or a full disk shows up as a failure of
    // this call.
    ASSERT_EQ(zip_close(archive), 0);
}

// A word-processing package whose document part inflates from a few
// kilobytes to `inflated` bytes that no XML reader accepts.
void writeDocxBomb(const fs::path& path, std::size_t inflated) {
    static const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    static const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"r1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>";
    // A run of zero bytes deflates about a thousandfold, and NUL is not a legal character in XML.
    const std::string document(inflated, '\0');
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // The pairs hold pointers so that the large document is not copied, and the buffers they point
    // at stay alive until zip_close.
    for (auto [name, bytes] : {std::pair<const char*, const std::string*>{"[Content_Types].xml", &types},
                               {"_rels/.rels", &rels}, {"word/document.xml", &document}}) {
        zip_source_t* source = zip_source_buffer(archive, bytes->data(), bytes->size(), 0);
        ASSERT_GE(zip_file_add(archive, name, source, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

std::string pdfText(const fs::path& pdf) {
    // A PDF that does not load gives an empty text. A check for absent words alone would pass on
    // that, so each case of the test also names words that must be present.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    if (!doc) return {};
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        auto bytes = page->text().to_utf8();
        text.append(bytes.begin(), bytes.end());
    }
    return text;
}

}  // namespace

TEST(OfficeConversion, RealDocumentsBecomePages) {
    TestFolder files("office-files-");
    TestFolder scratch("office-scratch-");
    writeFile(files / "note.rtf", "{\\rtf1\\ansi Quarterly rtf summary\\par}");
    writeOdt(files / "plain.odt", "<text:p>Plain odt paragraph</text:p>");
    // The section names a file outside the document and carries a cached paragraph. PRETTY_NAME is
    // a key in os-release, so finding it in the PDF would mean that the converter had followed the
    // link.
    writeOdt(files / "linked.odt",
             "<text:p>Before the section</text:p><text:section text:name=\"Linked\"><text:section-source "
             "xlink:href=\"file:///etc/os-release\" text:filter-name=\"Text\"/><text:p>Cached section text</text:p>"
             "</text:section>");
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"note.rtf", {"Quarterly rtf summary"}, {}},
        {"plain.odt", {"Plain odt paragraph"}, {}},
        {"linked.odt", {"Before the section", "Cached section text"}, {"PRETTY_NAME"}},
    };
    DocumentPagesOptions options;
    options.temporaryFolder = scratch.path;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto pages = DocumentPages::open(files / c.name, fs::path(kSoffice), DocumentPages::kConversionTimeout, options);
            EXPECT_GE(pages->count(), 1);
            auto text = pdfText(pages->pdf());
            for (const auto& word : c.present) EXPECT_NE(text.find(word), std::string::npos) << text;
            for (const auto& word : c.absent) EXPECT_EQ(text.find(word), std::string::npos) << text;
            auto image = pages->image(0, 256);
            // The size passed to image() bounds the longer side, whichever way the page is turned.
            EXPECT_EQ(std::max(image.width, image.height), 256u);
            EXPECT_TRUE(filesIn(scratch.path).empty()) << "the conversion's files stay off the disk";
        }
    }
    EXPECT_FALSE(hasResidue(scratch.path, "murnvale-pages-"));
}

// The converter gives up on a bomb without writing a PDF: the user reads the
// conversion's message, never the path of our workspace.
TEST(OfficeConversion, ADocumentBombFailsAsAConversion) {
    TestFolder files("office-files-");
    TestFolder scratch("office-scratch-");
    // 64u << 20 is 67,108,864 bytes of document part. The assertion below makes sure that the
    // package itself stays under 1 MiB, so only the inflated size is extreme.
    writeDocxBomb(files / "bomb.docx", 64u << 20);
    ASSERT_LT(fs::file_size(files / "bomb.docx"), 1u << 20);
    DocumentPagesOptions options;
    options.temporaryFolder = scratch.path;
    // The attempt is a callable because both checks below need one: the first looks at the
    // message, the second at what is shown of the failure.
    auto open = [&] { DocumentPages::open(files / "bomb.docx", fs::path(kSoffice), DocumentPages::kConversionTimeout, options); };
    EXPECT_EQ(errorOf(open), "Office 文档转页失败，请检查文件是否损坏或受密码保护");
    expectNothingPrivate(shownFailure(open), scratch.path);
    EXPECT_FALSE(hasResidue(scratch.path, "murnvale-pages-"));
}

// Parent pids of every process now.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read, so one that can't be read is
        // skipped and is not an error.
        if (!std::getline(in, line)) continue;
        // The second field is the command name in parentheses and may itself hold blanks or
        // brackets, so parsing starts after the last one. From "812 (a) b) S 640" the rest is " S
        // 640": state S, parent 640.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        // A zombie keeps its pid until it is reaped, though it no longer runs. Leaving it out lets
        // a killed process count as gone at once.
        if (rest >> state >> parent && state != "Z") out[std::stoi(name)] = parent;
    }
    return out;
}

// Live processes below `root`, itself excluded.
std::vector<pid_t> descendants(pid_t root) {
    // One snapshot serves the whole walk, so every chain is followed through the same moment.
    auto all = parents();
    std::vector<pid_t> out;
    for (const auto& [pid, parent] : all) {
        // Climbs from parent to parent until it meets the root, pid 1 or a pid that is not in the
        // snapshot. With 100 starting 120 and 120 starting 130, process 130 climbs to 120 and then
        // 100, so it is below 100. The count() test keeps operator[] from adding entries to the
        // map being walked.
        for (pid_t up = parent; up > 1; up = all.count(up) ? all[up] : 0)
            if (up == root) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

// Whether the office suite's own process runs below `root`.
bool converting(pid_t root) {
    // Any other descendant may be a launcher or the sandbox, so only the suite's own name shows
    // that a conversion is under way.
    for (pid_t pid : descendants(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(in, name) && name == "soffice.bin") return true;
    }
    return false;
}

// The process that converts is killed while the office suite runs: the
// suite goes with it, and neither the document's copy nor the PDF is left.
TEST(OfficeConversion, AKilledConversionLeavesNoCopyOnDisk) {
    TestFolder files("office-files-");
    TestFolder scratch("office-scratch-");
    std::string paragraphs;
    // Three thousand paragraphs keep the suite busy long enough for the polling below to catch it
    // running.
    for (int i = 0; i < 3000; ++i) paragraphs += "<text:p>Private paragraph " + std::to_string(i) + "</text:p>";
    writeOdt(files / "long.odt", paragraphs);
    DocumentPagesOptions options;
    options.temporaryFolder = scratch.path;
    // The conversion runs in a process of its own, so SIGKILL can end its owner without ending the
    // test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test. _exit skips the destructors, so it can't remove the
    // folders that the parent still checks, and the catch keeps an exception from unwinding out of
    // the branch.
    if (child == 0) {
        try {
            DocumentPages::open(files / "long.odt", fs::path(kSoffice), DocumentPages::kConversionTimeout, options);
        } catch (...) {
        }
        ::_exit(0);
    }
    ASSERT_TRUE(murnvale::testing::waitUntil([&] { return converting(child); })) << "the conversion never started";
    // Taken before the kill: once the child is dead its orphans get another parent and can no
    // longer be found from its pid.
    auto sandbox = descendants(child);
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, so that it does not stay behind as a zombie.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The descendants end some time after the child does, so their absence is polled for and not
    // checked once.
    EXPECT_TRUE(murnvale::testing::waitUntil([&] {
        auto alive = parents();
        return std::none_of(sandbox.begin(), sandbox.end(), [&](pid_t pid) { return alive.count(pid) > 0; });
    })) << "the converter outlived the process that started it";
    EXPECT_TRUE(filesIn(scratch.path).empty());
    // The document's own folder is checked too, because an office suite may put a lock file beside
    // the file it opens.
    EXPECT_EQ(filesIn(files.path), std::vector<std::string>{"long.odt"});
}

TEST(OfficeConversion, PipelineVersionNamesTheInstalledConverter) {
    auto version = DocumentPages::pipelineVersion(fs::path(kSoffice));
    // rfind with position 0 matches only at the start, so this is a prefix test. It holds only
    // where a 7.4 release of the converter is installed.
    EXPECT_EQ(version.rfind("document-pages-v5-expanded-lo7.4.", 0), 0u) << version;
    EXPECT_EQ(version.substr(version.size() - 8), "-source1");
    EXPECT_EQ(DocumentPages::pipelineVersion(fs::path(kSoffice)), version);  // asked once, remembered
}
