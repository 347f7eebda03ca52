// The text chunker. Lines are kept whole where they fit, so a label's line
// range always points at real lines of the source; a line too long for one
// chunk is cut into fixed pieces first.
#include "murnvale/fileparsers/TextChunker.h"

#include <algorithm>
#include <cstdint>

#include "ExportInternal.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::DocumentParser {

namespace {

using exports::codePointAt;

// Byte length of the newline at `pos` (U+000A..U+000D, U+0085, U+2028, U+2029), or 0.
std::size_t newlineAt(std::string_view s, std::size_t pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    // The test runs on raw bytes, so the caller must give a `pos` below s.size(); a two- or
    // three-byte newline cut off by the end of the text counts as none.
    if (b >= 0x0A && b <= 0x0D) return 1;
    if (b == 0xC2 && pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x85) return 2;
    if (b == 0xE2 && pos + 2 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x80) {
        auto c = static_cast<unsigned char>(s[pos + 2]);
        if (c == 0xA8 || c == 0xA9) return 3;
    }
    return 0;
}

bool blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (!exports::isWhiteSpace(codePointAt(s, i, &len))) return false;
        i += len;
    }
    return true;
}

}  // namespace

void ChunkLimit::take(std::size_t n) {
    // Comparing with what is left, rather than adding first, cannot overflow. The subtraction
    // needs taken_ <= maximum_, which holds because taken_ grows only after this check.
    if (n > maximum_ - taken_) throw MurnvaleError("文件超过当前切块上限");
    taken_ += n;
}

std::vector<ParsedChunk> split(std::string_view text, std::string_view label, std::optional<std::int64_t> page,
                               ChunkLimit* limit) {
    std::vector<ParsedChunk> chunks;
    // An estimate from bytes, not characters; the cap keeps a huge text from reserving far more
    // chunks than the limit would let through.
    chunks.reserve(std::min(text.size() / kChunkCharacters + 1, limit ? limit->maximum() + 1 : SIZE_MAX));
    const std::string prefix = std::string(label) + " · 行 ";
    auto emit = [&](std::string_view body, std::string lineLabel) {
        // Counted before the body is copied, so the chunk that goes over the limit throws without
        // being built. A null limit means no cap.
        if (limit) limit->take();
        ParsedChunk chunk;
        chunk.text = std::string(body);
        chunk.locator = Locator(std::move(lineLabel), page);
        chunks.push_back(std::move(chunk));
    };
    auto range = [&](std::size_t a, std::size_t b) {
        return prefix + std::to_string(a) + "–" + std::to_string(b);
    };

    std::string buffer;
    std::size_t bufferChars = 0;
    std::size_t first = 1;
    std::size_t k = 0;
    std::size_t pos = 0;
    while (true) {
        // The next line runs from pos to the next newline character or the end.
        std::size_t end = pos, nl = 0;
        while (end < text.size()) {
            auto b = static_cast<unsigned char>(text[end]);
            // The lead-byte test spares most bytes the call. `nl` stays 0 when the scan reaches
            // the end of the text.
            if (((b >= 0x0A && b <= 0x0D) || b == 0xC2 || b == 0xE2) && (nl = newlineAt(text, end)) != 0) break;
            ++end;
        }
        std::string_view line = text.substr(pos, end - pos);
        ++k;
        std::size_t lineChars = exports::graphemeCount(line);
        if (!buffer.empty() && bufferChars + lineChars > kChunkCharacters) {
            emit(buffer, range(first, k - 1));
            buffer.clear();
            bufferChars = 0;
            first = k;
        }
        std::string_view rest = line;
        std::size_t restChars = lineChars;
        // A line this long has already flushed the buffer, so its pieces follow the earlier lines
        // in order. The strict comparison leaves a rest of at least one character: a line of two
        // and a half chunks gives two pieces, and the half goes on to the buffer.
        while (restChars > kChunkCharacters) {
            std::size_t cut = exports::graphemePrefixBytes(rest, kChunkCharacters);
            emit(rest.substr(0, cut), prefix + std::to_string(k));
            rest.remove_prefix(cut);
            restChars -= kChunkCharacters;
        }
        buffer.append(rest);
        buffer += '\n';
        bufferChars += restChars + 1;
        // Text that ends in a newline takes one more pass with an empty last line, which counts in
        // the range.
        if (end >= text.size()) break;
        pos = end + nl;
    }
    if (!blank(buffer)) emit(buffer, range(first, k));
    // Empty text reaches this point with only a newline buffered, which is blank. The caller still
    // gets one empty chunk, labelled without a line range, so the result is never empty.
    if (chunks.empty()) emit("", std::string(label));
    return chunks;
}

}  // namespace murnvale::DocumentParser
