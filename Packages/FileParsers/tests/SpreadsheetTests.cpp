// xlsx workbooks built with libzip: cells, shared strings, sheet order and
// the limits on sheets, member size, elements, entities and sheet text.
#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "murnvale/fileparsers/DocumentParser.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::messageOf;
using testing::labels;
using testing::repeat;
using testing::scratchFolder;
using testing::texts;
using testing::ZipMember;

// Builds small xlsx archives in memory descriptions, writes them with libzip and checks the chunks
// or the error message that the document parser returns. This helper does the writing and parsing
// for nearly all cases, reusing one path, so each call replaces the previous book. The sheet text
// passes through the line chunker, which explains the closing blank line and the row ranges in the
// expected labels. The limit cases sit just past a bound, and some also just at it.
std::vector<ParsedChunk> workbook(const std::vector<ZipMember>& members) {
    auto path = scratchFolder() / "book.xlsx";
    testing::writeZip(path, members);
    return DocumentParser::parse(path);
}

// Cells refer to these by index from 0. Entry 2 is split into two formatted runs, "tw" and "o",
// which must be joined to "two".
const std::string shared =
    "<sst><si><t>zero</t></si><si><t>one</t></si><si><r><t>tw</t></r><r><t>o</t></r></si><si><t>three</t></si></sst>";

// Adds two elements of its own around the rows, which the element limit below has to count.
std::string sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }

TEST(Spreadsheet, Cells) {
    // Index 3 gives "three", while 99 lies past the four entries and gives empty text, as does a
    // cell without a value. "+2" is accepted as index 2. The formula is dropped and its stored 42
    // kept, and the x: prefix makes no difference.
    auto chunks = workbook({
        {"xl/sharedStrings.xml", shared},
        {"xl/worksheets/sheet1.xml",
         sheet("<row><c r=\"B2\" t=\"s\"><v>3</v></c><c r=\"B3\" t=\"s\"><v>99</v></c><c r=\"C1\"/></row>"
               "<x:row><x:c r=\"D1\" t=\"inlineStr\"><x:is><x:t>inline</x:t></x:is></x:c>"
               "<c r=\"E1\"><f>SUM(A1:A2)</f><v>42</v></c><c r=\"F1\" t=\"s\"><v>+2</v></c></x:row>")},
    });
    // Every cell ends in a tab and every row in a newline. The newline after the second row opens
    // an empty third line, hence the label 1–3.
    EXPECT_EQ(texts(chunks), std::vector<std::string>{"B2: three\tB3: \tC1: \t\nD1: inline\tE1: 42\tF1: two\t\n\n"});
    EXPECT_EQ(labels(chunks), std::vector<std::string>{"工作表 1 · 行 1–3"});
}

// Sorting by name would put sheet10 before sheet2, and the archive itself lists 10 first. Labels
// count positions, so sheet10 becomes the third sheet, and the .rels member is no sheet at all.
TEST(Spreadsheet, SheetsInNumericOrder) {
    auto chunks = workbook({{"xl/worksheets/sheet10.xml", sheet("<row><c r=\"A1\"><v>ten</v></c></row>")},
                            {"xl/worksheets/sheet2.xml", sheet("<row><c r=\"A1\"><v>two</v></c></row>")},
                            {"xl/worksheets/sheet1.xml", sheet("<row><c r=\"A1\"><v>one</v></c></row>")},
                            {"xl/worksheets/_rels/sheet1.xml.rels", "<x/>"}});
    EXPECT_EQ(texts(chunks), (std::vector<std::string>{"A1: one\t\n\n", "A1: two\t\n\n", "A1: ten\t\n\n"}));
    EXPECT_EQ(labels(chunks), (std::vector<std::string>{"工作表 1 · 行 1–2", "工作表 2 · 行 1–2", "工作表 3 · 行 1–2"}));
    EXPECT_EQ(DocumentParser::workbook::numeric("xl/worksheets/sheet12.xml"), 12);
    EXPECT_EQ(DocumentParser::workbook::numeric("no digits"), 0);
    EXPECT_EQ(DocumentParser::workbook::numeric("sheet\xD9\xA3.xml"), 0);  // an Arabic-Indic three
}

TEST(Spreadsheet, SheetCountsAndEmptyWorkbooks) {
    std::vector<ZipMember> members;
    for (int i = 1; i <= 100; ++i) members.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet("")});
    // An empty sheet still yields one chunk, so the count of chunks equals the count of sheets.
    EXPECT_EQ(workbook(members).size(), 100u);
    members.push_back({"xl/worksheets/sheet101.xml", sheet("")});
    EXPECT_EQ(messageOf([&] { workbook(members); }), "工作表超过 100 张");
    EXPECT_TRUE(workbook({{"docProps/app.xml", "<x/>"}}).empty());
    auto empty = workbook({{"xl/worksheets/sheet1.xml", sheet("")}});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].text, "");
    EXPECT_EQ(empty[0].locator.label, "工作表 1");
}

TEST(Spreadsheet, Limits) {
    // A member over 8 MiB once inflated.
    EXPECT_EQ(messageOf([] {
                  // 8 MiB is 8,388,608 bytes, so the cell text alone exceeds it by 11,392,
                  // although the repeated letter compresses to very little.
                  workbook({{"xl/worksheets/sheet1.xml", sheet("<row><c r=\"A1\"><v>" + repeat("v", 8'400'000) + "</v></c></row>")}});
              }),
              "Office 内容解压超过安全上限");
    // One large shared string repeated by many small cells: the sheet text is capped.
    std::string cells;
    // 120 cells of 100,000 characters make 12,000,000, while both members stay far below the
    // member limit.
    for (int i = 0; i < 120; ++i) cells += "<c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>0</v></c>";
    EXPECT_EQ(messageOf([&] {
                  workbook({{"xl/sharedStrings.xml", "<sst><si><t>" + repeat("s", 100'000) + "</t></si></sst>"},
                            {"xl/worksheets/sheet1.xml", sheet("<row>" + cells + "</row>")}});
              }),
              "Office 内容解压超过安全上限");
    // 500,000 element starts are read, the next one aborts.
    std::string rows = repeat("<x/>", 500'000 - 2);
    // The 499,998 small elements plus worksheet and sheetData are exactly 500,000.
    EXPECT_EQ(workbook({{"xl/worksheets/sheet1.xml", sheet(rows)}}).size(), 1u);
    EXPECT_EQ(messageOf([&] { workbook({{"xl/worksheets/sheet1.xml", sheet(rows + "<x/>")}}); }),
              "XML 无法解析或超过节点上限");
    // Any entity declaration is refused before it can expand.
    EXPECT_EQ(messageOf([] {
                  // Fully expanded, &b; is only 8 × 10 = 80 characters, so the refusal cannot come
                  // from a size limit.
                  workbook({{"xl/sharedStrings.xml",
                             "<!DOCTYPE sst [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                             "<sst><si><t>&b;</t></si></sst>"}});
              }),
              "XML 无法解析或超过节点上限");
    EXPECT_EQ(messageOf([] { workbook({{"xl/worksheets/sheet1.xml", "<worksheet><row>"}}); }),
              "XML 无法解析或超过节点上限");
    auto damaged = testing::writeFile("damaged.xlsx", "PK\x03\x04 not really a zip");
    EXPECT_EQ(messageOf([&] { DocumentParser::parse(damaged); }), "Office 文件损坏或处理超时");
    EXPECT_EQ(messageOf([] { workbook({{"xl/worksheets/sheet1.xml", sheet(""), true}}); }), "Office 文件损坏或处理超时");
}

}  // namespace
}  // namespace murnvale
