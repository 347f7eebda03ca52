// xlsx workbooks: the shared strings, then every worksheet as one line per
// row of "ref: value<TAB>" fields. Entity declarations are refused (no OOXML
// part needs them and they are how small files expand without bound), and a
// sheet's text is capped like a member, since a cell can repeat a large
// shared string many times.
#include <expat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "ExportInternal.h"
#include "ZipInternal.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::DocumentParser {

namespace {

// Turns a workbook archive into text chunks. The archive's entries are listed once, the shared
// string table is parsed first, and then each worksheet is parsed in numeric order with a pointer
// to those strings, because cells refer to them by index. Both passes use the same expat handler,
// XmlText, switched by sharedMode or sheetMode. Handlers cannot throw through expat, so they
// record a message and stop the parser, and run turns that into an exception afterwards.
constexpr const char* kTooLarge = "Office 内容解压超过安全上限";
constexpr const char* kCorrupt = "Office 文件损坏或处理超时";
constexpr const char* kBadXml = "XML 无法解析或超过节点上限";
constexpr std::chrono::seconds kTimeLimit{15};

// Drops a namespace prefix, so "x:row" and "row" are treated alike. The parser is created without
// namespace processing, so prefixes arrive as written.
std::string_view localName(const XML_Char* name) {
    std::string_view s(name);
    auto colon = s.rfind(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Parser state for one archive member; use a fresh object for each. In shared mode the result is
// left in values, in sheet mode in text. current collects the string or cell being read, and
// strings must be set before a sheet is run.
struct XmlText {
    std::vector<std::string> values;
    std::string text;
    std::string current;
    std::string cellType, cellRef;
    bool sheetMode = false, sharedMode = false;
    const std::vector<std::string>* strings = nullptr;
    bool capture = false;
    std::size_t nodes = 0;
    std::size_t sharedBytes = 0;
    const char* failure = nullptr;
    XML_Parser parser = nullptr;

    void stop(const char* message) {
        // The first message wins, since expat may still deliver a callback after being stopped and
        // a later failure must not replace the cause.
        if (!failure) failure = message;
        XML_StopParser(parser, XML_FALSE);
    }
    bool append(std::string_view piece) {
        // Checked before appending, so text never exceeds the cap. A false return tells the caller
        // that the parser has been stopped.
        if (text.size() + piece.size() > workbook::kMaximumMemberBytes) {
            stop(kTooLarge);
            return false;
        }
        text.append(piece);
        return true;
    }

    static void XMLCALL start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<XmlText*>(data);
        // Counts start tags of every name, not just cells, so a member full of irrelevant elements
        // is bounded too.
        if (++self->nodes > workbook::kMaximumElements) return self->stop(kBadXml);
        std::string_view local = localName(name);
        if (local == "si") {
            // Cleared per string item, not per "t": an item split into formatted runs has several
            // "t" elements, and their text must join into one entry.
            self->current.clear();
        } else if (local == "c") {
            self->cellType.clear();
            self->cellRef.clear();
            // Expat passes names and values alternately, ending with a null name, hence the step
            // of two.
            for (auto a = attributes; *a; a += 2) {
                std::string_view key(a[0]);
                if (key == "t") self->cellType = a[1];
                if (key == "r") self->cellRef = a[1];
            }
            // Without this a cell that has no value would repeat the text of the cell before it.
            self->current.clear();
        } else if (local == "t" || (local == "v" && self->sheetMode)) {
            self->capture = true;
        }
    }

    static void XMLCALL characters(void* data, const XML_Char* s, int len) {
        auto* self = static_cast<XmlText*>(data);
        // Text outside "t" and "v", such as formulas or indentation between tags, is ignored.
        if (!self->capture) return;
        // Captured text cannot outgrow the member it came from, but guard the sum of shared strings too.
        if (self->current.size() + static_cast<std::size_t>(len) > workbook::kMaximumMemberBytes)
            return self->stop(kTooLarge);
        // Expat may deliver one run of text in several calls, so pieces are appended, never
        // assigned.
        self->current.append(s, static_cast<std::size_t>(len));
    }

    static void XMLCALL end(void* data, const XML_Char* name) {
        auto* self = static_cast<XmlText*>(data);
        std::string_view local = localName(name);
        if (local == "t" || local == "v") {
            self->capture = false;
        } else if (local == "si" && self->sharedMode) {
            // Empty items are stored as well: cells refer to strings by position, and skipping one
            // would shift all later indices.
            self->values.push_back(self->current);
        } else if (local == "c" && self->sheetMode) {
            std::string_view value = self->current;
            // Type "s" means the cell holds an index into the shared strings. With three strings,
            // "2" yields the last one, while "3", "-1" or "2x" leaves the value empty and the cell
            // is still written as its reference and a colon.
            if (self->cellType == "s") {
                value = {};
                std::string_view digits = self->current;
                // from_chars does not accept a leading plus sign, so it is removed by hand.
                if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
                long long index = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
                if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && index >= 0 &&
                    static_cast<std::size_t>(index) < self->strings->size())
                    value = (*self->strings)[static_cast<std::size_t>(index)];
            }
            if (!self->append(self->cellRef) || !self->append(": ") || !self->append(value)) return;
            self->append("\t");
        } else if (local == "row" || local == "p") {
            if (self->sheetMode) self->append("\n");
        }
    }

    static void XMLCALL entityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                          const XML_Char*, const XML_Char*, const XML_Char*) {
        // Stops at the declaration itself, before any use of the entity could expand.
        static_cast<XmlText*>(data)->stop(kBadXml);
    }

    void run(std::string_view bytes) {
        parser = XML_ParserCreate(nullptr);
        if (!parser) throw std::bad_alloc();
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, start, end);
        XML_SetCharacterDataHandler(parser, characters);
        XML_SetEntityDeclHandler(parser, entityDeclaration);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        auto status = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
        XML_ParserFree(parser);
        parser = nullptr;
        // The parser is freed before either throw. A stop from a handler also makes XML_Parse
        // report an error, so failure is tested first to keep its more specific message.
        if (failure) throw MurnvaleError(failure);
        if (status != XML_STATUS_OK) throw MurnvaleError(kBadXml);
    }
};

// "^xl/worksheets/sheet\d+\.xml$" with \d any decimal digit.
bool isWorksheet(std::string_view name) {
    constexpr std::string_view head = "xl/worksheets/sheet", tail = ".xml";
    // The extra 1 demands at least one digit, so "xl/worksheets/sheet.xml" is rejected, and the
    // size test also keeps head and tail from overlapping.
    if (name.size() < head.size() + tail.size() + 1 || name.substr(0, head.size()) != head ||
        name.substr(name.size() - tail.size()) != tail)
        return false;
    std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    for (std::size_t i = 0; i < digits.size();) {
        std::size_t len = 1;
        if (!u_isdigit(static_cast<UChar32>(exports::codePointAt(digits, i, &len)))) return false;
        i += len;
    }
    return true;
}

}  // namespace

namespace workbook {

// Joins the numeric characters of the whole name into one number, so "sheet12.xml" gives 12 and
// sorts after "sheet2.xml", which plain text order would reverse. No digits, overflow, or numeric
// characters outside ASCII give 0, which sorts first.
std::int64_t numeric(std::string_view name) {
    std::string digits;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        char32_t c = exports::codePointAt(name, i, &len);
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE)
            digits.append(name.substr(i, len));
        i += len;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

}  // namespace workbook

std::vector<ParsedChunk> spreadsheet(const std::filesystem::path& file) {
    zipping::Zip z = zipping::open(file, std::nullopt, kTooLarge, kCorrupt);
    // Called for the limit it enforces; its result is not used.
    zipping::listing(z.get(), workbook::kMaximumListingBytes, kTooLarge);  // the listing cap
    // Names are taken whole; one holding a line break cannot be a sheet or the string table.
    std::vector<std::pair<std::string, zip_uint64_t>> entries;
    zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        std::string name = exports::utf8Lenient(raw ? raw : "");
        // The archive index is kept beside the name, and members are later read by that index
        // instead of being looked up by name again.
        if (name.find_first_of("\n\r\v\f") == std::string::npos) entries.emplace_back(name, i);
    }
    auto member = [&](zip_uint64_t index) {
        // The deadline is computed on each call, so every member gets its own 15 seconds rather
        // than a share of one total.
        return zipping::readMember(z.get(), index, workbook::kMaximumMemberBytes,
                                   std::chrono::steady_clock::now() + kTimeLimit, kTooLarge, kCorrupt);
    };
    std::vector<std::string> shared;
    // The first entry with this name is used and later duplicates are ignored. Without a string
    // table, shared stays empty and cells of type "s" show no value.
    for (const auto& [name, index] : entries) {
        if (name != "xl/sharedStrings.xml") continue;
        XmlText xml;
        xml.sharedMode = true;
        xml.run(member(index));
        shared = std::move(xml.values);
        break;
    }
    std::vector<std::pair<std::string, zip_uint64_t>> sheets;
    for (const auto& entry : entries)
        if (isWorksheet(entry.first)) sheets.push_back(entry);
    // Stable, so sheets with equal numbers keep their archive order.
    std::stable_sort(sheets.begin(), sheets.end(), [](const auto& a, const auto& b) {
        return workbook::numeric(a.first) < workbook::numeric(b.first);
    });
    // Tested before any sheet is read, so an oversized workbook costs no sheet decompression.
    if (sheets.size() > workbook::kMaximumSheets) throw MurnvaleError("工作表超过 100 张");
    std::vector<ParsedChunk> chunks;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        XmlText xml;
        xml.sheetMode = true;
        xml.strings = &shared;
        xml.run(member(sheets[i].second));
        // The label gives the position after sorting, not the file's number: sheet2.xml and
        // sheet5.xml alone become 1 and 2.
        auto part = split(xml.text, "工作表 " + std::to_string(i + 1));
        chunks.insert(chunks.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return chunks;
}

}  // namespace murnvale::DocumentParser
