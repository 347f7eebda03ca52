// The entry of file parsing: any local file becomes its ordered, located
// chunks, chosen by the lower-cased extension. Plain text is read here;
// workbooks, exports and the expanded formats go to their readers; page
// documents and media get one placeholder chunk naming what they are.
//
// Stateless; any number of calls may run at once. Failures are MurnvaleError
// (or a file-system error, json::Error or OperationCancelled); a failed parse
// returns nothing partial.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/DecodedImage.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::DocumentParser {

// Largest plain-text file (4 MiB); one byte more fails.
inline constexpr std::size_t kMaximumTextBytes = 4'194'304;

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled = {});
// The same under a chunk cap: text and export files fail at the first chunk
// past `limit` ("文件超过当前切块上限") without chunking the rest; files of
// the other readers, which bound their own output, are counted as a whole.
std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled,
                               ChunkLimit& limit);

// "mm:ss" of an offset, minutes unbounded.
std::string timeLabel(double seconds);

// The images inside a document (Sketch pictures) as (name, image).
std::vector<std::pair<std::string, DecodedImage>> embeddedImages(const std::filesystem::path& file);

// Image 0 of an image file, longer side at most maxPixel, orientation applied; never fails.
std::optional<DecodedImage> thumbnail(const std::filesystem::path& file, int maxPixel);

// The lower-cased text after the last dot of the last component; empty without one.
std::string extensionOf(const std::filesystem::path& file);

// Text bytes as UTF-8: valid UTF-8, else UTF-32 or UTF-16 with a byte-order
// mark, else (xml) the encoding the XML declaration names; NUL refused.
std::string decodeText(std::string_view bytes, bool xml = false);

// The worksheets of an xlsx workbook, one chunk list per sheet in sheet order.
std::vector<ParsedChunk> spreadsheet(const std::filesystem::path& file);

namespace workbook {
inline constexpr std::size_t kMaximumListingBytes = 1'048'576;
inline constexpr std::size_t kMaximumMemberBytes = 8'388'608;
inline constexpr std::size_t kMaximumSheets = 100;
inline constexpr std::size_t kMaximumElements = 500'000;
// Sort key of a worksheet name: its numeric characters read as an integer, else 0.
std::int64_t numeric(std::string_view name);
}  // namespace workbook

}  // namespace murnvale::DocumentParser
