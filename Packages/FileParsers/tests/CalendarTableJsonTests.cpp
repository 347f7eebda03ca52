// Calendars, tables and JSON exports: item fields, limits, unfinished files
// and the output cap.
#include <gtest/gtest.h>

#include "ExportTestSupport.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {
namespace {

using testing::failureOf;
using testing::parseFile;
using testing::repeat;

TEST(CalendarExport, ReadsEventsWithTheirIds) {
    const std::string ics =
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:Plan\\, review\r\n  and ship\r\nURL:http://x.test/a\r\n"
        "ORGANIZER;CN=Ann:mailto:a@x\r\nDESCRIPTION:one\\ntwo\\;three\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID;TZID=X:20240102T100000\r\nURL:https://x.test/b\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nno colon here\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto chunks = parseFile("cal.ics", ics);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].locator.itemID, "u1:master");
    EXPECT_EQ(chunks[0].locator.title, "Plan, review and ship");
    EXPECT_EQ(chunks[0].locator.author, "mailto:a@x");
    EXPECT_FALSE(chunks[0].locator.originalURL);  // http is not safe
    EXPECT_EQ(chunks[0].text, "UID:u1\nSUMMARY:Plan\\, review and ship\nURL:http://x.test/a\nORGANIZER;CN=Ann:mailto:a@x\n"
                              "DESCRIPTION:one\ntwo\\;three\n\n");
    EXPECT_EQ(chunks[0].locator.label, "日程 · 行 1–7");
    EXPECT_EQ(chunks[1].locator.itemID, "u1:20240102T100000");
    EXPECT_EQ(chunks[1].locator.title, "日程 2");
    EXPECT_EQ(chunks[1].locator.originalURL->absoluteString(), "https://x.test/b");
    EXPECT_EQ(chunks[2].locator.itemID, "event-2:master");
    EXPECT_EQ(chunks[2].locator.kind, WorkContentKind::event);

    auto bare = parseFile("bare.ics", "BEGIN:VEVENT\nSUMMARY:a\nSUMMARY:b\nEND:VEVENT\n");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].locator.title, "a; b");
}

TEST(CalendarExport, RefusesUnfinishedFiles) {
    for (const std::string ics : {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\n",
                                  "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nEND:VEVENT\n"})
        EXPECT_EQ(failureOf([&] { parseFile("open.ics", ics); }), "日历导出尚未完成") << ics;
}

TEST(TableExport, ReadsCellsAndRows) {
    auto chunks = parseFile("t.csv", "id,Title,x\r\n1,\"a,b\r\nc \"\"q\"\"\",3,4\r\n2,x\"y\r\n\r\n");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, "id：1\nTitle：a,b\n\nc \"q\"\nx：3\n列 4：4\n");  // CR LF splits twice
    EXPECT_EQ(chunks[0].locator.title, "a,b\r\nc \"q\"");
    EXPECT_EQ(chunks[0].locator.itemID, "row-2");
    EXPECT_EQ(chunks[1].text, "id：2\nTitle：x\"y\n");
    EXPECT_EQ(chunks[1].locator.title, "x\"y");
    EXPECT_EQ(chunks[2].locator.itemID, "row-4");
    EXPECT_EQ(chunks[2].locator.title, "");  // the empty line is a row of one empty cell

    auto tsv = parseFile("t.tsv", "名称\tb\n甲,乙\t2");
    ASSERT_EQ(tsv.size(), 1u);
    EXPECT_EQ(tsv[0].locator.title, "甲,乙");
    EXPECT_TRUE(parseFile("header.csv", "a,b,c\n").empty());
    EXPECT_TRUE(parseFile("empty.csv", "").empty());
}

TEST(TableExport, HoldsRowAndCellLimits) {
    auto row = [](std::size_t cells) { return repeat("x,", cells - 1) + "x\n"; };
    struct Case {
        const char* name;
        std::string csv;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"1,001 cells", "h\n" + row(1001), ""},
        {"1,002 cells", "h\n" + row(1002), "表格导出超过行列上限"},
        {"10,000 ended rows", repeat("r\n", 10000), ""},
        {"10,001 ended rows", repeat("r\n", 10001), "表格导出超过行列上限"},
        {"10,000 ended rows and an open one", repeat("r\n", 10000) + "last", ""},
        {"open quote", "a\n\"b,c\n", "CSV 引号未闭合，文件可能尚未写完"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { parseFile("limits.csv", c.csv); }), c.failure);
    }
}

TEST(TableExport, CapsTheOutputOfRepeatedHeaders) {
    // 1,000 columns of 2 KiB each stand over every row: each row's text holds 2 MiB of header.
    std::string header;
    for (int j = 0; j < 1000; ++j) header += (j ? "," : "") + repeat("h", 2000);
    std::string csv = header + "\n" + repeat(repeat("1,", 999) + "1\n", 1000);
    EXPECT_EQ(failureOf([&] { parseFile("wide.csv", csv); }), "文件内容超过当前处理上限");
}

TEST(JsonExport, ChoosesRecordsAndFields) {
    struct Case {
        const char* name;
        std::string json;
        std::vector<std::string> itemIDs;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"messages before items", R"({"items":[{"id":"i"}],"messages":[{"id":"m"}]})", {"m"}, {"记录 1"}},
        {"object is one record", R"({"id":"solo","title":"T"})", {"solo"}, {"T"}},
        {"number id falls back", R"([{"id":5,"ts":"t1","subject":"S"}])", {"t1"}, {"S"}},
        {"no id at all", R"([{"id":5}, 7, {"key":"k"}])", {"record-0", "k"}, {"记录 1", "记录 3"}},
        {"fields win", R"([{"title":"top","fields":{"title":"inner"}}])", {"record-0"}, {"inner"}},
        {"text gives the title", "[{\"text\":\"" + repeat("字", 150) + "\"}]", {"record-0"}, {repeat("字", 100)}},
        {"utf-16 input", std::string("[\0{\0}\0]\0", 8), {"record-0"}, {"记录 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = parseFile("r.json", c.json);
        std::vector<std::string> ids, titles;
        for (const auto& chunk : chunks) {
            ids.push_back(*chunk.locator.itemID);
            titles.push_back(*chunk.locator.title);
        }
        EXPECT_EQ(ids, c.itemIDs);
        EXPECT_EQ(titles, c.titles);
    }

    auto chat = parseFile("chat.json",
                          R"([{"ts":"1.2","user":"U1","thread_ts":"1.0","permalink":"https://c.test/p","text":"hi"},)"
                          R"({"author":"A","url":"https://u@c.test/"}])");
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].locator.kind, WorkContentKind::message);
    EXPECT_EQ(chat[0].locator.label.substr(0, 6), "消息");
    EXPECT_EQ(chat[0].locator.author, "U1");
    EXPECT_EQ(chat[0].locator.threadID, "1.0");
    EXPECT_EQ(chat[0].locator.originalURL->absoluteString(), "https://c.test/p");
    EXPECT_EQ(chat[1].locator.kind, WorkContentKind::record);
    EXPECT_FALSE(chat[1].locator.originalURL);
}

TEST(JsonExport, RefusesWhatItCannotRead) {
    auto records = [](std::size_t n) { return "[" + repeat("{},", n - 1) + "{}]"; };
    auto nested = [](std::size_t depth) { return "[" + repeat("[", depth - 1) + repeat("]", depth - 1) + "]"; };
    struct Case {
        const char* name;
        std::string json;
        std::string failure;  // empty: none
    };
    // The parser's complaint and its byte offset stay in the log.
    const std::string kUnreadable = "JSON 导出格式不正确，无法读取；文件可能尚未写完或已损坏";
    const std::vector<Case> cases = {
        {"10,000 records", records(10000), ""},
        {"10,001 records", records(10001), "JSON 导出记录过多"},
        {"scalar top level", "42", "JSON 导出需要对象或对象数组"},
        {"syntax error", "[{]", kUnreadable},
        {"512 deep", nested(512), ""},
        {"100,000 deep", nested(100000), kUnreadable},
        {"invalid utf-8", "[\"\xFF\"]", kUnreadable},
        {"unterminated string", "[{\"a\": \"b", kUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        try {
            parseFile("bad.json", c.json);
        } catch (const MurnvaleError& e) {
            got = e.message();
        } catch (const json::Error& e) {
            got = std::string("the parser's own words: ") + e.what();
        }
        EXPECT_EQ(got, c.failure);
    }
}

TEST(JsonExport, CapsTheOutputOfDeepIndentation) {
    // 500 levels of indentation over a million small values would write gigabytes.
    std::string deep = "[{\"a\":" + repeat("[", 500) + repeat("1,", 1'000'000) + "1" + repeat("]", 500) + "}]";
    EXPECT_EQ(failureOf([&] { parseFile("deep.json", deep); }), "文件内容超过当前处理上限");
}

}  // namespace
}  // namespace murnvale
