// Dispatch by extension, the plain-text path, time labels and thumbnails
// through the image-source layer (with a test decoder of a tiny format).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ExpandedDocumentParser.h"
#include "murnvale/fileparsers/ImageSource.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/sharedprotocol/FileFormats.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::messageOf;
using testing::labels;
using testing::scratchFolder;
using testing::texts;
using testing::writeFile;

// The extension in the name picks the reader, so the same bytes under another name can take
// another path.
std::vector<ParsedChunk> parseBytes(const std::string& name, std::string_view bytes) {
    return DocumentParser::parse(writeFile(name, bytes));
}

TEST(DocumentParser, DispatchLabels) {
    struct Case {
        std::string name;
        std::string label;
    };
    // Two video containers get different labels here: clip.m4v is media content while clip.MOV is
    // a video picture. The upper-case MOV also shows that the case of the extension does not
    // matter to the dispatch.
    const Case cases[] = {
        {"README", "文件"},
        {"deck.key", "文档页面 · 有限支持：转换后的静态页面，版式可能不同，不含交互与动画"},
        {"report.pdf", "文档页面"},
        {"scan.tiff", "媒体内容 · 有限支持：首个图像，不含后续图像页"},
        {"photo.png", "图片画面"},
        {"clip.m4v", "媒体内容"},
        {"clip.MOV", "视频画面"},
        {"raw.cr2", "媒体内容 · 有限支持：系统可解码的相机 RAW；索引可见画面，不含显影参数"},
        {"pic.heif", "媒体内容"},
        {"song.mp3", "媒体内容"},
        {"empty.ics", "导出文件没有可读取记录"},
    };
    for (const auto& c : cases) {
        // All files but the calendar are zero bytes long, so their label can come only from the
        // extension. The calendar has its outer lines but no event, which gives the label for an
        // export without records.
        auto chunks = parseBytes(c.name, c.name == "empty.ics" ? "BEGIN:VCALENDAR\nEND:VCALENDAR\n" : "");
        ASSERT_EQ(chunks.size(), 1u) << c.name;
        EXPECT_EQ(chunks[0].locator, Locator(c.label)) << c.name;
        EXPECT_EQ(chunks[0].text, "") << c.name;
    }
}

TEST(DocumentParser, PlainText) {
    EXPECT_EQ(labels(parseBytes("Report.TXT", "a\nb")), std::vector<std::string>{"正文 · 行 1–2"});
    EXPECT_EQ(texts(parseBytes("report.txt", "a\nb")), std::vector<std::string>{"a\nb\n"});

    // The limit is inclusive: a file of exactly kMaximumTextBytes is read, and one more byte makes
    // the parse throw.
    std::string limit(DocumentParser::kMaximumTextBytes, 'x');
    EXPECT_FALSE(parseBytes("limit.txt", limit).empty());
    EXPECT_EQ(messageOf([&] { parseBytes("over.txt", limit + "x"); }), "文本超过当前 4 MB 处理上限");

    // The explicit length of 6 is needed because the text holds zero bytes, at which a plain C
    // string would end. It covers the two-byte mark and two UTF-16 units of two bytes each.
    EXPECT_EQ(texts(parseBytes("le.txt", std::string("\xFF\xFE" "h\0i\0", 6))), std::vector<std::string>{"hi\n"});
    EXPECT_EQ(texts(parseBytes("be.txt", std::string("\xFE\xFF\0h\0i", 6))), std::vector<std::string>{"hi\n"});
    // Without a byte-order mark an even-length Latin-1 file is not taken for UTF-16.
    EXPECT_EQ(messageOf([&] { parseBytes("latin.txt", "caf\xE9"); }), "文本编码无效或包含二进制内容");
    // These three bytes are valid UTF-8, so it is the zero byte itself that makes the file count
    // as binary.
    EXPECT_EQ(messageOf([&] { parseBytes("nul.txt", std::string("a\0b", 3)); }), "文本编码无效或包含二进制内容");
    // After the little-endian mark the bytes 00 D8 form the unit 0xD800, a high surrogate. With no
    // low surrogate behind it there is no character to decode, so the whole file is refused.
    EXPECT_EQ(messageOf([&] { parseBytes("lone.txt", std::string("\xFF\xFE\x00\xD8", 4)); }),
              "文本编码无效或包含二进制内容");
}

TEST(DocumentParser, TextFilesAreNeverFollowedOrBlockedOn) {
    // The target is an ordinary readable text file, so the refusal below can only be due to the
    // link.
    auto target = writeFile("link-target.txt", "secret");
    fs::create_symlink(target, scratchFolder() / "link.txt");
    EXPECT_EQ(messageOf([] { DocumentParser::parse(scratchFolder() / "link.txt"); }),
              "本地来源需要普通文件，不支持符号链接");
    auto fifo = scratchFolder() / "pipe.md";
    // Opening a pipe for reading normally waits until somebody writes to it, and nobody does here.
    // The parser has to recognise the file type without such a wait. If it did block, the test
    // would hang at the parse and never reach the time check.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { DocumentParser::parse(fifo); }), "本地来源需要普通文件，不支持符号链接");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    fs::remove(fifo);
}

// Every registered format reaches its reader: never the unknown file's
// placeholder, never a reader that has no case for it. An export reader
// with no case gives nothing, so each export format has a sample that must
// give a record. The readers' own lists are the registry's.
TEST(DocumentParser, EveryRegisteredFormatReachesItsReader) {
    // Keyed by extension without the dot. A new format with the workExport reader needs an entry
    // here, or the loop below stops at its ASSERT before at() can throw.
    const std::map<std::string, std::string> exportSamples{
        {"eml", "Subject: a\n\nbody\n"},
        {"mbox", "From a@b.c Mon Jan  1 00:00:00 2024\nSubject: a\n\nbody\n"},
        {"ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:a\nEND:VEVENT\nEND:VCALENDAR\n"},
        {"csv", "a,b\n1,2\n"},
        {"tsv", "a\tb\n1\t2\n"},
        {"json", R"([{"a":"b"}])"},
        {"html", "<html><body><p>body</p></body></html>"},
        {"htm", "<html><body><p>body</p></body></html>"},
        {"vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nbody\n"},
        {"srt", "1\n00:00:00,000 --> 00:00:01,000\nbody\n"},
    };
    for (const auto& format : FileFormats::all()) {
        const std::string ext(format.extension);
        SCOPED_TRACE(ext);
        // This compares addresses, not contents, so find() must return the very entry that all()
        // lists. The loop variable has to stay a reference for that. An extension registered twice
        // would fail for at least one of its two entries.
        EXPECT_EQ(FileFormats::find(ext), &format);
        const bool isExport = format.reader == FormatReader::workExport;
        EXPECT_EQ(WorkExportParser::extensions().count(ext) > 0, isExport);
        // Membership is checked in both directions: an extension must be in the reader's set when
        // the registry names that reader, and must be absent when it names another.
        EXPECT_EQ(ExpandedDocumentParser::extensions().count(ext) > 0,
                  format.reader == FormatReader::expandedDocument);
        if (isExport) {
            ASSERT_TRUE(exportSamples.count(ext)) << "an export format without a sample";
        }

        // Formats other than exports get an empty file, because the point is only which reader
        // they reach. They may therefore return chunks or throw, while an export sample has to
        // give a real record.
        const fs::path file = writeFile("sample." + ext, isExport ? exportSamples.at(ext) : "");
        try {
            auto chunks = DocumentParser::parse(file);
            for (const auto& chunk : chunks) EXPECT_NE(chunk.locator.label, "文件");
            if (isExport) {
                ASSERT_FALSE(chunks.empty());
                EXPECT_NE(chunks[0].locator.label, "导出文件没有可读取记录");
            }
        } catch (const MurnvaleError& e) {
            // An empty file may fail inside its reader; it must not fail for want of one.
            EXPECT_FALSE(isExport) << e.message();
            EXPECT_NE(e.message(), "文件解析器未注册");
        } catch (const std::exception& e) {
            EXPECT_FALSE(isExport) << e.what();
        }
    }
    EXPECT_EQ(FileFormats::find("zip"), nullptr);
    // Callers of find() must lower the extension first; a file such as Report.TXT still parses
    // because the dispatch accepts either case.
    EXPECT_EQ(FileFormats::find("PDF"), nullptr) << "the registry is keyed by lower-case extensions";
}

TEST(DocumentParser, EmptyBookStaysEmpty) {
    // A book whose only chapter is markup fails the content test; that error passes through.
    auto book = scratchFolder() / "markup.epub";
    // The entries form a chain that the reader has to follow: the container names c.opf, the spine
    // there refers to the id "a", and the manifest maps that id to a.xhtml. Each link is intact,
    // so the failure comes from the chapter, whose body holds an image and no text.
    testing::writeZip(book, {{"META-INF/container.xml", R"(<container><rootfiles><rootfile full-path="c.opf"/></rootfiles></container>)"},
                             {"c.opf", R"(<package><manifest><item id="a" href="a.xhtml"/></manifest><spine><itemref idref="a"/></spine></package>)"},
                             {"a.xhtml", "<html><body><img src='x'/></body></html>"}});
    EXPECT_EQ(messageOf([&] { DocumentParser::parse(book); }), "未找到可索引正文；可能仅含扫描图片、加密或不支持的结构");
}

// Each reader counts its chunks as it makes them, so a file past the cap
// fails at the first chunk too many: `taken` stops at the cap although the
// files below would give far more chunks. Small caps keep the fixtures small.
TEST(DocumentParser, ChunkCapStopsTheParseAtTheFirstChunkTooMany) {
    std::string lines, rows = "title,body\n", cues = "WEBVTT\n\n";
    // The counter doubles as the seconds field of the cues, so the number of rounds must stay
    // below 60. Forty rounds give 40 chunks for the text file and 80 for the table.
    for (int i = 0; i < 40; ++i) {
        lines += std::string(399, 'a') + "\n";  // one line, one chunk
        rows += fmt::format("row {},{}\n", i, std::string(390, 'b'));  // two chunks a row
        cues += fmt::format("00:00:{:02}.000 --> 00:00:{:02}.500\ncue {}\n\n", i, i, i);
    }
    struct Case {
        std::string name, bytes;
        std::size_t cap;
        std::optional<std::size_t> chunks;  // none: the cap is crossed
    };
    // The caps sit on both sides of the edge: 40 lines pass with a cap of 40 and fail with 39. The
    // empty PDF shows that a placeholder counts too: its single chunk fits a cap of 1 and is
    // refused by a cap of 0.
    const Case cases[] = {
        {"notes.txt", lines, 40, 40},
        {"notes.txt", lines, 39, std::nullopt},
        {"table.csv", rows, 80, 80},
        {"table.csv", rows, 10, std::nullopt},
        {"talk.vtt", cues, 3, std::nullopt},
        {"deck.pdf", "", 1, 1},
        {"deck.pdf", "", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto file = writeFile(c.name, c.bytes);
        // The parse counts into this object, so each case needs a new one; a reused limit would
        // start with the chunks of the case before.
        DocumentParser::ChunkLimit limit(c.cap);
        if (c.chunks) {
            EXPECT_EQ(DocumentParser::parse(file, {}, limit).size(), *c.chunks) << c.name << " " << c.cap;
        } else {
            EXPECT_EQ(messageOf([&] { DocumentParser::parse(file, {}, limit); }), "文件超过当前切块上限")
                << c.name << " " << c.cap;
        }
        // After a success the count equals the chunks returned. After a failure it equals the cap,
        // because the chunk that was refused is not counted: with a cap of 39, taken() stays at
        // 39.
        EXPECT_EQ(limit.taken(), c.chunks.value_or(c.cap)) << c.name << " " << c.cap;
    }
    // Without a cap every chunk comes back, as before.
    EXPECT_EQ(DocumentParser::parse(writeFile("table.csv", rows)).size(), 80u);
}

TEST(DocumentParser, TimeLabel) {
    // Fractions of a second are cut off, not rounded, so 59.9 gives 00:59. Minutes never roll over
    // into hours: 3600 seconds is 60:00, and 6000 seconds needs three digits, 100:00.
    const std::pair<double, const char*> cases[] = {{0, "00:00"}, {59.9, "00:59"}, {61, "01:01"},
                                                    {3600, "60:00"}, {6000, "100:00"}};
    for (auto [seconds, label] : cases) EXPECT_EQ(DocumentParser::timeLabel(seconds), label) << seconds;
}

// "TIMG" + width and height as 4-byte little-endian numbers, then gray pixels.
class TestDecoder : public ImageSource::Decoder {
public:
    // Mutable because the decoder interface is const. It counts calls to thumbnail(), which lets a
    // test prove that an image was turned down before any decoding.
    mutable int decodes = 0;
    std::optional<ImageSource::Header> header(std::string_view bytes) const override {
        // Twelve bytes are the marker and both numbers, so the reads at offsets 4 and 8 below stay
        // inside the data.
        if (bytes.size() < 12 || bytes.substr(0, 4) != "TIMG") return std::nullopt;
        auto number = [&](std::size_t at) {
            std::uint32_t v = 0;
            // Starts at the highest byte and shifts it up, so 40 00 00 00 in hex gives 64. The
            // cast stops a byte of 0x80 or more from being sign-extended where char is signed.
            for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
            return v;
        };
        return ImageSource::Header{number(4), number(8)};
    }
    // Expects bytes that header() accepts, since the result is used without a check. Each side is
    // clamped separately, so the proportions are not kept: 64 by 32 with a maximum of 16 becomes
    // 16 by 16. Gray takes one byte per pixel, hence a row stride equal to the width.
    std::optional<DecodedImage> thumbnail(std::string_view bytes, int maxPixel) const override {
        ++decodes;
        auto h = header(bytes);
        DecodedImage image;
        image.width = std::min<std::uint32_t>(h->width, static_cast<std::uint32_t>(maxPixel));
        image.height = std::min<std::uint32_t>(h->height, static_cast<std::uint32_t>(maxPixel));
        image.layout = PixelLayout::gray;
        image.rowStride = image.width;
        image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, 0x80);
        return image;
    }
};

// Builds only the 12-byte header. The decoder never reads pixels from the file, so a claimed size
// of 10,000 by 10,000 costs nothing.
std::string testImage(std::uint32_t w, std::uint32_t h) {
    std::string s = "TIMG";
    for (auto v : {w, h})
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

TEST(DocumentParser, ThumbnailGuardsThePixelBudget) {
    auto decoder = std::make_shared<TestDecoder>();
    // The installed decoder is shared state outside this test, so it has to be removed again at
    // the end. The test keeps its own pointer to read the counter.
    ImageSource::install(decoder);
    struct Case {
        std::uint32_t w, h;
        int maxPixel;
        bool decoded;
    };
    // Two separate limits show here. A side may be 65,535 but not 65,536, even if the image has
    // few pixels. The area may be 100,000,000 pixels, while 10,001 by 10,000 is refused. A maximum
    // of 0 gives no thumbnail either.
    const Case cases[] = {{64, 32, 16, true},        {65'535, 1'000, 8, true},  {65'536, 1, 8, false},
                          {10'000, 10'000, 8, true}, {10'001, 10'000, 8, false}, {64, 64, 0, false}};
    for (const auto& c : cases) {
        // The counter runs on across the cases, so only the difference belongs to this one.
        int before = decoder->decodes;
        auto image = DocumentParser::thumbnail(writeFile("t.timg", testImage(c.w, c.h)), c.maxPixel);
        EXPECT_EQ(image.has_value(), c.decoded) << c.w << "x" << c.h;
        EXPECT_EQ(decoder->decodes - before, c.decoded ? 1 : 0) << "no decode past the header check";
    }
    // Unknown content and a missing file both give an empty result instead of an exception.
    EXPECT_FALSE(DocumentParser::thumbnail(writeFile("t.bin", "not an image"), 16));
    EXPECT_FALSE(DocumentParser::thumbnail(scratchFolder() / "missing.timg", 16));
    ImageSource::install(nullptr);
    // A small image that would pass the size limits now gives nothing, which shows that the
    // successes above came from the installed decoder.
    EXPECT_FALSE(DocumentParser::thumbnail(writeFile("t.timg", testImage(4, 4)), 16));
}

}  // namespace
}  // namespace murnvale
