// Notebooks, EPUB books, web archives (binary and XML property lists),
// Sketch files, Outlook sources and Mail messages, with their limits.
#include <plist/plist.h>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ExpandedDocumentParser.h"
#include "murnvale/fileparsers/ImageSource.h"
#include "murnvale/sharedprotocol/FileFormats.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::messageOf;
using testing::labels;
using testing::repeat;
using testing::scratchFolder;
using testing::texts;
using testing::writeFile;
using testing::ZipMember;

// The extension in name picks the format, so a test chooses its parser through the file name. A
// later call with the same name overwrites the earlier file.
std::vector<ParsedChunk> parseBytes(const std::string& name, std::string_view bytes) {
    return ExpandedDocumentParser::parse(writeFile(name, bytes));
}

// Like parseBytes, but packs the members into an archive first. The file stays in the scratch
// folder, so a test can open it again by name.
std::vector<ParsedChunk> parseZip(const std::string& name, const std::vector<ZipMember>& members) {
    auto path = scratchFolder() / name;
    testing::writeZip(path, members);
    return ExpandedDocumentParser::parse(path);
}

// Checks how cells become chunks, then the refusals: no text, too many cells, wrong JSON shape,
// too deep nesting and an extension this parser does not take.
TEST(Notebook, Cells) {
    // The second cell is blank and gives no chunk, and the last has no cell_type, which shows up
    // as "text" in its label.
    auto chunks = parseBytes("n.ipynb", R"js({"cells": [
        {"cell_type": "markdown", "source": ["# Title", "\n", "line"]},
        {"cell_type": "markdown", "source": ""},
        {"cell_type": "code", "source": "print(1)", "outputs": [{"text": "1"}]},
        {"source": "x", "outputs": [{"data": {"text/plain": ["4", "2"]}}]}]})js");
    // List sources are joined without a separator: "# Title", "\n" and "line" become two lines.
    // Outputs follow the source in the same chunk, whether they sit under "text" or under "data".
    EXPECT_EQ(texts(chunks), (std::vector<std::string>{"# Title\nline\n", "print(1)\n1\n\n", "x\n\n42\n"}));
    // Cell numbers are positions in the notebook, not chunk numbers: the skipped blank cell still
    // uses up number 2, so the labels run 1, 3, 4.
    EXPECT_EQ(labels(chunks), (std::vector<std::string>{"Notebook 单元格 1 · markdown · 行 1–2",
                                                        "Notebook 单元格 3 · code · 行 1–3",
                                                        "Notebook 单元格 4 · text · 行 1–3"}));
    EXPECT_EQ(messageOf([] { parseBytes("e.ipynb", R"({"cells": [{"cell_type": "markdown", "source": ""}]})"); }),
              "未找到可索引正文；可能仅含扫描图片、加密或不支持的结构");
    // 10,000 repeated cells plus a last one without a trailing comma make 10,001 cells in valid
    // JSON, so the refusal comes from the count and not from a syntax error.
    std::string many = "{\"cells\": [" + repeat("{\"source\": \"a\"},", 10'000) + "{\"source\": \"a\"}]}";
    EXPECT_EQ(messageOf([&] { parseBytes("many.ipynb", many); }), "Notebook 缺少有效单元格或超过上限");
    // An object in place of the cell list gets the same message as too many cells.
    EXPECT_EQ(messageOf([] { parseBytes("bad.ipynb", R"({"cells": {}})"); }), "Notebook 缺少有效单元格或超过上限");
    // Nesting past the parser's limit is a JSON error, not a stack overflow.
    EXPECT_THROW(parseBytes("deep.ipynb", repeat("[", 100'000)), json::Error);
    // Markdown is outside this parser's formats, so the extension alone is refused although the
    // file can be read.
    EXPECT_EQ(messageOf([] { ExpandedDocumentParser::parse(writeFile("x.md", "a")); }), "文件解析器未注册");
}

// Builds the two files an EPUB reader needs to find its chapters. The package file lies in OEBPS,
// so chapter paths in the manifest are relative to that folder, while the names in chapters must
// be full archive paths. The opf: prefix makes the reader match elements whatever their namespace
// prefix.
std::vector<ZipMember> book(const std::string& manifest, const std::string& spine, std::vector<ZipMember> chapters) {
    std::vector<ZipMember> members = {
        {"META-INF/container.xml", R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"},
        {"OEBPS/content.opf", "<opf:package><opf:manifest>" + manifest + "</opf:manifest><opf:spine>" + spine +
                                  "</opf:spine></opf:package>"}};
    members.insert(members.end(), chapters.begin(), chapters.end());
    return members;
}

TEST(Epub, Chapters) {
    // The first href needs its fragment dropped and %20 decoded before it matches "OEBPS/ch
    // 1.xhtml". The spine lists b before a, the reverse of the manifest.
    auto chunks = parseZip("Book.EPUB", book(R"(<item id="a" href="ch%201.xhtml#top"/><item id="b" href="img.xhtml"/>)",
                                             R"(<itemref idref="b"/><itemref idref="a"/>)",
                                             {{"OEBPS/ch 1.xhtml", "<html><body><p>Hello</p></body></html>"},
                                              {"OEBPS/img.xhtml", "<html><body><img/></body></html>"}}));
    EXPECT_EQ(texts(chunks), std::vector<std::string>{"Hello\n"});
    // The number is the place in the spine: the image-only chapter b is 1 and gives no chunk, so
    // the text of a is labelled 2.
    EXPECT_EQ(labels(chunks), std::vector<std::string>{"EPUB 章节 2 · 行 1–1"});

    // In order: a web address, an absolute path, a backslash, and a percent sign without two hex
    // digits. No chapter is stored, yet the message is about the path.
    for (const char* href : {"http://x/a.xhtml", "/OEBPS/a.xhtml", "a\\b.xhtml", "bad%zz"}) {
        auto members = book(std::string(R"(<item id="a" href=")") + href + R"("/>)", R"(<itemref idref="a"/>)", {});
        EXPECT_EQ(messageOf([&] { parseZip("bad.epub", members); }), "EPUB 章节路径无效") << href;
    }
    // A spine entry whose id is not in the manifest counts as an invalid path.
    EXPECT_EQ(messageOf([] { parseZip("m.epub", book("", R"(<itemref idref="none"/>)", {})); }), "EPUB 章节路径无效");
    // 1001 spine entries are refused before any chapter is read (none exists here).
    EXPECT_EQ(messageOf([] { parseZip("long.epub", book(R"(<item id="a" href="a.xhtml"/>)", repeat(R"(<itemref idref="a"/>)", 1001), {})); }),
              "EPUB 阅读顺序为空或章节过多");
    // An empty spine shares its message with one that is too long.
    EXPECT_EQ(messageOf([] { parseZip("nospine.epub", book("", "", {})); }), "EPUB 阅读顺序为空或章节过多");
    EXPECT_EQ(messageOf([] { parseZip("noroot.epub", {{"META-INF/container.xml", "<container/>"}}); }),
              "EPUB 缺少阅读顺序描述");
    EXPECT_EQ(messageOf([] {
                  // The root file path would come from an entity declared in the document's own
                  // DOCTYPE, and the XML is refused instead of being expanded.
                  parseZip("ent.epub", {{"META-INF/container.xml",
                                         "<!DOCTYPE c [<!ENTITY x \"y\">]><container><rootfile full-path=\"&x;\"/></container>"}});
              }),
              "EPUB XML 无效或超过处理上限");
    // A Latin-1 chapter without a byte-order mark is not read as UTF-16.
    EXPECT_EQ(messageOf([] {
                  // E9 would open a three-byte sequence in UTF-8, but "<" cannot continue it, so
                  // the chapter is not valid UTF-8 either.
                  parseZip("latin.epub", book(R"(<item id="a" href="a.xhtml"/>)", R"(<itemref idref="a"/>)",
                                              {{"OEBPS/a.xhtml", "<p>caf\xE9</p>"}}));
              }),
              "EPUB 章节编码不支持");
    // The chapter budget is shared: a bomb stops at the cap.
    EXPECT_EQ(messageOf([] {
                  // 5 << 20 is 5,242,880 spaces. The message is the archive reader's unpacking
                  // limit, not an EPUB one.
                  parseZip("bomb.epub", book(R"(<item id="a" href="a.xhtml"/>)", R"(<itemref idref="a"/>)",
                                             {{"OEBPS/a.xhtml", std::string(5 << 20, ' ')}}));
              }),
              "归档解压内容超过处理上限");
}

// A web archive as a property list, binary or XML.
std::string webArchive(const std::optional<std::string>& encoding, const std::string& mime, const std::string& data,
                       bool binary) {
    plist_t main = plist_new_dict();
    // Data nodes take a length, so bytes that are not valid text reach the parser unchanged.
    plist_dict_set_item(main, "WebResourceData", plist_new_data(data.data(), data.size()));
    plist_dict_set_item(main, "WebResourceMIMEType", plist_new_string(mime.c_str()));
    // Without an encoding the key is left out altogether, which is a different case from an empty
    // name.
    if (encoding) plist_dict_set_item(main, "WebResourceTextEncodingName", plist_new_string(encoding->c_str()));
    plist_t root = plist_new_dict();
    // The dictionary takes ownership of the nodes put into it, so main must not be freed
    // separately.
    plist_dict_set_item(root, "WebMainResource", main);
    char* out = nullptr;
    uint32_t length = 0;
    binary ? plist_to_bin(root, &out, &length) : plist_to_xml(root, &out, &length);
    // Copies the bytes before the library's buffer is released below.
    std::string bytes(out, length);
    // The buffer has to go back through the free function that matches the writer that made it.
    binary ? plist_to_bin_free(out) : plist_to_xml_free(out);
    plist_free(root);
    return bytes;
}

TEST(WebArchive, MainResource) {
    // Both property list encodings must give the same results, so the whole set of cases runs
    // twice.
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        auto parse = [&](const std::optional<std::string>& encoding, const std::string& mime, const std::string& data) {
            return parseBytes("page.webarchive", webArchive(encoding, mime, data, binary));
        };
        // C3 A9 is é in UTF-8, which is how a page without a declared encoding is read here.
        auto page = parse(std::nullopt, "text/html", "<p>caf\xC3\xA9</p>");
        EXPECT_EQ(texts(page), std::vector<std::string>{"café\n"});
        EXPECT_EQ(labels(page), std::vector<std::string>{"归档主网页 · 行 1–1"});
        // Plain text keeps its angle brackets as content.
        EXPECT_EQ(texts(parse("UTF-8", "text/plain", "<b>kept</b>")), std::vector<std::string>{"<b>kept</b>\n"});
        // E9 is é in ISO 8859-1. Here the upper-case type is accepted and the tags are dropped,
        // whereas lower-case text/plain above keeps them.
        EXPECT_EQ(texts(parse("iso-8859-1", "TEXT/PLAIN", "<b>caf\xE9</b>")), std::vector<std::string>{"café\n"});
        EXPECT_EQ(messageOf([&] { parse("Shift_JIS", "text/html", "x"); }), "网页归档字符编码不支持");
        EXPECT_EQ(messageOf([&] { parse(std::nullopt, "image/png", "x"); }), "网页归档缺少可读取的主网页");
        // FF and FE cannot occur in UTF-8. They are also a UTF-16 byte-order mark, but the
        // declared encoding holds and the page is refused.
        EXPECT_EQ(messageOf([&] { parse("utf-8", "text/html", "\xFF\xFE"); }), "网页归档字符编码无效");
    }
}

TEST(Sketch, TextAndLimits) {
    // The archive holds b.json before a.json, yet page a comes out first, so page order does not
    // follow archive order.
    auto chunks = parseZip("d.sketch", {{"pages/b.json", R"({"name": "Page B"})"},
                                        {"pages/a.json", R"({"name": "Page", "layers": [{"name": "Title",
                                          "attributedString": {"string": "Hello"}, "layers": [{"name": "Child"}]}]})"}});
    // A layer gives its name, then its attributed string, then its child layers, one line each.
    EXPECT_EQ(texts(chunks), (std::vector<std::string>{"Page\nTitle\nHello\nChild\n", "Page B\n"}));
    EXPECT_EQ(labels(chunks)[0], "Sketch 页面 1 · 文字与图层名称 · 行 1–4");
    // Through the document parser each label gets the format's limitation note.
    EXPECT_EQ(DocumentParser::parse(scratchFolder() / "d.sketch")[0].locator.label,
              labels(chunks)[0] + " · " + *FileFormats::limitation("sketch"));

    // Depth: the page is 0, each "layers" list one deeper, each element one deeper again.
    auto nested = [](int levels) {
        // Wraps an empty object in the given number of lists: nested(2) is [[{}]].
        std::string s = "{}";
        for (int i = 0; i < levels; ++i) s = "[" + s + "]";
        return s;
    };
    // With 99 lists the outermost is at depth 1, the innermost at 99 and the empty object at 100,
    // the deepest level accepted. The next line adds one list and puts the object at 101.
    EXPECT_FALSE(parseZip("ok.sketch", {{"pages/a.json", R"({"name": "n", "layers": )" + nested(99) + "}"}}).empty());
    EXPECT_EQ(messageOf([&] { parseZip("deep.sketch", {{"pages/a.json", R"({"name": "n", "layers": )" + nested(100) + "}"}}); }),
              "Sketch 结构超过处理上限");
    // 100,000 values across pages, each below the limit alone.
    std::string half = "[" + repeat("1,", 59'999) + "1]";
    // One page holds 60,000 numbers and the list around them, 60,001 values. Two pages make
    // 120,002, so the count must carry over from page to page.
    EXPECT_EQ(messageOf([&] { parseZip("wide.sketch", {{"pages/a.json", half}, {"pages/b.json", half}}); }),
              "Sketch 结构超过处理上限");

    // A file with an image but no text still gives one chunk, whose label says that the image is
    // not a full artboard.
    auto placeholder = parseZip("img.sketch", {{"pages/a.json", "{}"}, {"images/a.png", "png"}});
    ASSERT_EQ(placeholder.size(), 1u);
    EXPECT_EQ(placeholder[0].locator, Locator("Sketch 内嵌图片（非完整画板）"));
    // A bare folder entry named images/ does not count as an image.
    EXPECT_EQ(messageOf([] { parseZip("folder.sketch", {{"pages/a.json", "{}"}, {"images/", "", false, true}}); }),
              "Sketch 未找到可索引文字或图片");
    EXPECT_EQ(messageOf([] { parseZip("nopages.sketch", {{"document.json", "{}"}}); }), "Sketch 缺少可读取的页面");
}

// Lets tests describe images with a few plain bytes: the header is chosen from the text of the
// file, and the thumbnail is the same small picture for whatever it is given.
class StubDecoder : public ImageSource::Decoder {
public:
    std::optional<ImageSource::Header> header(std::string_view bytes) const override {
        // Recognised as an image, but 70,000 pixels wide, which makes embeddedImages refuse it.
        if (bytes == "huge") return ImageSource::Header{70'000, 10};
        if (bytes.rfind("img", 0) == 0) return ImageSource::Header{4, 2};
        return std::nullopt;
    }
    std::optional<DecodedImage> thumbnail(std::string_view, int) const override {
        DecodedImage image;
        image.width = 4;
        image.height = 2;
        image.layout = PixelLayout::gray;
        image.rowStride = 4;
        // Eight samples are 4 × 2 pixels of one gray byte, matching the stride of 4 above.
        image.pixels.assign(8, 1);
        return image;
    }
};

TEST(Sketch, EmbeddedImages) {
    // The installed decoder outlives this test, so it is cleared again at the end.
    ImageSource::install(std::make_shared<StubDecoder>());
    auto path = scratchFolder() / "pics.sketch";
    testing::writeZip(path, {{"pages/a.json", "{}"}, {"images/b.png", "img b"}, {"previews/preview.png", "img p"},
                             {"images/a.png", "img a"}});
    auto images = DocumentParser::embeddedImages(path);
    // The picture under previews/ counts along with the two under images/.
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].first, "Sketch 内嵌图片 1（非完整画板）");
    EXPECT_EQ(images[2].first, "Sketch 内嵌图片 3（非完整画板）");
    EXPECT_EQ(images[0].second.width, 4u);

    testing::writeZip(path, {{"images/a.png", "huge"}});
    EXPECT_EQ(messageOf([&] { DocumentParser::embeddedImages(path); }), "Sketch 内嵌图片无法解码");
    std::vector<ZipMember> many;
    // 101 entries that would each decode, one more than the limit, so only their number can cause
    // the failure.
    for (int i = 0; i < 101; ++i) many.push_back({"images/" + std::to_string(i) + ".png", "img"});
    testing::writeZip(path, many);
    EXPECT_EQ(messageOf([&] { DocumentParser::embeddedImages(path); }), "Sketch 内嵌图片超过 100 张上限");
    // Another format is not even opened.
    EXPECT_TRUE(DocumentParser::embeddedImages(scratchFolder() / "missing.epub").empty());
    ImageSource::install(nullptr);
}

TEST(Outlook, MailSources) {
    // Header names in lower case and bare line feeds are accepted.
    auto mail = parseBytes("m.olk15MsgSource", "from: a@x\nsubject: Hi\n\nbody\n");
    ASSERT_FALSE(mail.empty());
    EXPECT_NE(mail[0].text.find("body"), std::string::npos);
    // The refused sources are headers with no empty line after them, a body with NUL bytes, and a
    // lone Date header. The explicit length of 14 is needed because a string built from the bare
    // literal would stop at the first NUL.
    for (std::string bad : {std::string("Subject: x\nno empty line"), std::string("Subject: x\n\n\0", 14),
                            std::string("Date: x\n\nbody")})
        EXPECT_EQ(messageOf([&] { parseBytes("bad.olk15msgsource", bad); }),
                  "Outlook 文件不是可识别的 MIME 邮件源；请导出为 EML");
}

TEST(MailMessage, ByteCountPrefix) {
    // The message is 29 bytes long with its CRLF line ends, and the file starts with that number
    // on a line of its own.
    const std::string message = "Subject: Hello\r\n\r\nbody text\r\n";
    const std::string count = std::to_string(message.size());
    // The count tells where the message ends, so the property list behind it is not part of the
    // mail.
    EXPECT_FALSE(parseBytes("1.emlx", count + "\r\n" + message + "<?xml plist?>").empty());
    EXPECT_FALSE(parseBytes("2.EMLX", count + "\n" + message).empty());  // no trailing property list
    struct Case {
        std::string bytes;
        const char* message;
    };
    // 4194305 is one byte more than 4 × 1024 × 1024. Eleven digits are still read as a number that
    // is too large, while 32 digits no longer count as a prefix. 999 promises more than the 29
    // bytes that follow.
    const Case cases[] = {
        {"12\r0\n" + message, "Mail 邮件字节长度前缀损坏"},
        {"0\n" + message, "Mail 邮件字节长度无效或超过 4 MB 上限"},
        {"4194305\n" + message, "Mail 邮件字节长度无效或超过 4 MB 上限"},
        {"12345678901\n", "Mail 邮件字节长度无效或超过 4 MB 上限"},
        {"\n" + message, "Mail 邮件缺少有效的字节长度前缀"},
        {std::string(32, '1') + "\n", "Mail 邮件缺少有效的字节长度前缀"},
        {"999\n" + message, "Mail 邮件尚未完整保存"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf([&] { parseBytes("c.emlx", c.bytes); }), c.message) << c.bytes;
    // The content is complete, so the refusals below come from the .Partial.emlx name alone.
    auto partial = writeFile("x.Partial.emlx", count + "\n" + message);
    EXPECT_FALSE(NativeLocalContentParser::supports(partial, "apple-mail"));
    // This file was not written, so support is judged from the name, with the extension in either
    // case.
    EXPECT_TRUE(NativeLocalContentParser::supports(scratchFolder() / "x.EMLX", "apple-mail"));
    EXPECT_EQ(messageOf([&] { ExpandedDocumentParser::parse(partial); }), "本地来源文件格式不受支持");
}

}  // namespace
}  // namespace murnvale
