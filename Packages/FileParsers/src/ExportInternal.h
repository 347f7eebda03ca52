// What the export readers share inside the package: text decoding, grapheme
// walking, the scanners for the few patterns the formats use, the output
// budget and the way an item's chunks are located. Not part of the public API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::exports {

// ---- text decoding (TextDecoding.cpp) ----

// Well-formed UTF-8; a leading byte-order mark is dropped.
std::optional<std::string> utf8Strict(std::string_view bytes);
// UTF-16 only with a byte-order mark, which decides the byte order.
std::optional<std::string> utf16WithBom(std::string_view bytes);
// UTF-32 or UTF-16 with a byte-order mark.
std::optional<std::string> unicodeWithBom(std::string_view bytes);
std::string latin1(std::string_view bytes);
// Undefined bytes of code page 1252 become the C1 controls of the same value.
std::string windows1252(std::string_view bytes);
// Each maximal invalid subpart becomes U+FFFD.
std::string utf8Lenient(std::string_view bytes);
// The encoding that ASCII-compatible bytes declare near their top: an XML
// declaration's `encoding`, and for a web page (`markup`) a <meta> charset.
std::optional<std::string> declaredEncoding(std::string_view bytes, bool markup);
// The bytes in a declared encoding (ICU's converters); none when the
// encoding is unknown or the bytes are not valid in it.
std::optional<std::string> decodeDeclared(std::string_view bytes, const std::string& encoding);
// 7-bit ISO-2022 text (Japanese, Korean, Chinese) decoded where its escape
// sequences show it; none for anything else.
std::optional<std::string> escapedText(std::string_view bytes);
// UTF-8 (unless ICU's detector is sure that it is UTF-16 or UTF-32 without a
// mark, or ISO-2022), else UTF-32 or UTF-16 with a byte-order mark, else the
// declared encoding, else the encoding ICU's detector is confident of, else Latin-1.
std::optional<std::string> decodeExportText(std::string_view bytes, bool markup = false);
// JSON text in UTF-16 or UTF-32 (byte-order mark or the NUL pattern of the
// first four bytes) converted to UTF-8; UTF-8 passes unchanged, its BOM dropped.
std::optional<std::string> jsonToUtf8(std::string_view bytes);
using text::appendUtf8;

// ---- grapheme clusters (Graphemes.cpp) ----

// Walks the grapheme clusters of valid UTF-8, ASCII without ICU.
class Graphemes {
public:
    explicit Graphemes(std::string_view text);
    ~Graphemes();
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;
    // The byte offset of the boundary after the cluster that starts at `pos` (< size).
    std::size_t next(std::size_t pos);

private:
    std::string_view text_;
    struct Icu;
    Icu* icu_ = nullptr;
};

std::size_t graphemeCount(std::string_view text);
// Bytes of the first `limit` clusters.
std::size_t graphemePrefixBytes(std::string_view text, std::size_t limit);
std::string graphemePrefix(std::string_view text, std::size_t limit);

// ---- small text helpers (TextHelpers.cpp) ----

// The White_Space set: Swift's whitespaces and newlines.
bool isWhiteSpace(char32_t c);
// Regular-expression \s.
bool isRegexSpace(char32_t c);
// Regular-expression \w, with what \b skips (extending marks, format characters).
bool continuesWord(char32_t c);
// Decodes the code point at `pos` of valid UTF-8; `length` receives its byte count.
char32_t codePointAt(std::string_view s, std::size_t pos, std::size_t* length = nullptr);
// Whether a word character followed by what stands at `pos` forms a \b boundary.
bool wordBoundaryAfterWordChar(std::string_view s, std::size_t pos);
std::size_t skipRegexSpace(std::string_view s, std::size_t pos);
bool startsWithIgnoringAsciiCase(std::string_view s, std::size_t pos, std::string_view word);
std::size_t findIgnoringAsciiCase(std::string_view s, std::string_view needle, std::size_t from = 0);
std::string trimWhiteSpace(std::string_view s);
std::string trimBlanksAndTabs(std::string_view s);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string_view> splitOn(std::string_view s, std::string_view separator);
std::string lowercased(std::string_view s);
std::string decimal(std::size_t n);

// ---- links and located chunks (WorkExportParser.cpp) ----

// What one parse keeps: the cap on what it builds (chunk texts, locator
// texts and the chunk records themselves) and the kind labels, looked up once per parse rather than per item.
// A chunk record and the slack of the growing list that holds it.
inline constexpr std::size_t kChunkRecordCost = 2 * sizeof(ParsedChunk);

class OutputBudget {
public:
    static constexpr std::size_t kLimit = 64u * 1024u * 1024u;
    OutputBudget() = default;
    // Also counts every chunk made against `chunks` (none: uncounted).
    explicit OutputBudget(DocumentParser::ChunkLimit* chunks) : chunks_(chunks) {}
    void charge(std::size_t bytes);
    std::size_t remaining() const { return kLimit - used_; }
    const std::string& kindTitle(WorkContentKind kind);
    DocumentParser::ChunkLimit* chunkLimit() const { return chunks_; }

private:
    std::size_t used_ = 0;
    DocumentParser::ChunkLimit* chunks_ = nullptr;
    std::map<WorkContentKind, std::string> titles_;
};

// Only "https" exactly as written, with no user or password.
std::optional<Url> safeLink(const std::optional<Url>& url);
std::optional<Url> safeLink(const std::optional<std::string>& text);

struct ItemFields {
    WorkContentKind kind = WorkContentKind::record;
    std::string itemID;
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> threadID;
    std::optional<std::string> url;
};

// Appends the chunks of one item: split under the kind's title, item fields set.
void locatedChunks(std::vector<ParsedChunk>& out, std::string_view text, const ItemFields& fields,
                   OutputBudget& budget);

// ---- HTML (PlainHtml.cpp) ----

std::string entities(std::string_view s);
std::string removeScriptsAndStyles(std::string_view s);
std::string lineEndTagsToNewlines(std::string_view s);
std::string tagsToBlanks(std::string_view s);
// Group 1 of the first title element, if any.
std::optional<std::string> titleElement(std::string_view html);
struct Anchor {
    std::string address;  // group 1
    std::string inner;    // group 2
};
std::vector<Anchor> anchors(std::string_view html);

// ---- mail (EmailParser.cpp, MimeCodecs.cpp) ----

using Headers = std::map<std::string, std::string>;
std::pair<Headers, std::string> headersAndBody(std::string_view entity);
std::string mimeText(std::string_view entity, int depth);
std::vector<ParsedChunk> email(std::string_view text, std::string_view fallback, std::string_view fallbackID,
                               OutputBudget& budget);
std::vector<ParsedChunk> mailbox(std::string_view text, OutputBudget& budget);

enum class Base64Mode { lenient, strict };
// Lenient skips characters outside the alphabet; strict refuses them. Either
// way the rest must be whole groups of four with padding only at the end.
std::optional<std::string> base64(std::string_view text, Base64Mode mode);
std::string quotedPrintable(std::string_view text);
std::string decodeCharset(std::string_view bytes, const std::optional<std::string>& charset);
std::string decodeHeader(std::string_view value);
// Group 1 (quoted) and group 2 (bare) of the first boundary parameter.
std::optional<std::pair<std::string, std::string>> boundaryParameter(std::string_view contentType);
std::optional<std::string> charsetParameter(std::string_view contentType);

// ---- calendars, tables, JSON (CalendarExport.cpp, TableExport.cpp, JsonExport.cpp) ----

std::vector<ParsedChunk> calendar(std::string_view text, OutputBudget& budget);
std::vector<ParsedChunk> table(std::string_view text, char delimiter, OutputBudget& budget);
std::vector<ParsedChunk> records(std::string_view bytes, OutputBudget& budget);

// ---- web pages, bookmarks, subtitles (WebExport.cpp, SubtitleExport.cpp) ----

std::vector<ParsedChunk> html(std::string_view text, std::string_view fileName, OutputBudget& budget);
std::vector<ParsedChunk> subtitles(std::string_view text, OutputBudget& budget);
std::optional<double> subtitleTime(std::string_view text);

}  // namespace murnvale::exports
