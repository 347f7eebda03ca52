// The entry point of the export readers: reads one file under the size limit,
// decodes it and hands it to the reader of its extension; and the shared way
// an item's chunks are located, with the link rule and the output budget.
#include "murnvale/fileparsers/WorkExportParser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>

#include "ExportInternal.h"
#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace exports {

void OutputBudget::charge(std::size_t bytes) {
    // Item fields repeat in every chunk of an item and table headers in every
    // row: without a cap a small file could build gigabytes.
    used_ += bytes;
    if (used_ > kLimit) throw MurnvaleError("文件内容超过当前处理上限");
}

const std::string& OutputBudget::kindTitle(WorkContentKind kind) {
    auto it = titles_.find(kind);
    if (it == titles_.end()) it = titles_.emplace(kind, murnvale::title(kind)).first;
    return it->second;
}

std::optional<Url> safeLink(const std::optional<Url>& url) {
    if (!url) return std::nullopt;
    // The scheme as written, compared exactly: "HTTPS:" is not accepted.
    if (url->absoluteString().compare(0, 6, "https:") != 0) return std::nullopt;
    if (url->userInfo()) return std::nullopt;
    return url;
}

std::optional<Url> safeLink(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return safeLink(Url::parse(*text));
}

void locatedChunks(std::vector<ParsedChunk>& out, std::string_view text, const ItemFields& fields,
                   OutputBudget& budget) {
    // The text is charged before it is split, so a parse past the cap stops early.
    budget.charge(text.size());
    auto chunks = DocumentParser::split(text, budget.kindTitle(fields.kind), std::nullopt, budget.chunkLimit());
    std::string title = graphemePrefix(fields.title, 500);
    std::optional<Url> link = safeLink(fields.url);
    // Each chunk also costs its record, which matters when chunks are many and short.
    std::size_t perChunk = fields.itemID.size() + title.size() + (fields.author ? fields.author->size() : 0) +
                           (fields.threadID ? fields.threadID->size() : 0) +
                           (link ? link->absoluteString().size() : 0);
    for (auto& chunk : chunks) {
        budget.charge(kChunkRecordCost + chunk.locator.label.size() + perChunk);
        chunk.locator.itemID = fields.itemID;
        chunk.locator.title = title;
        chunk.locator.kind = fields.kind;
        chunk.locator.author = fields.author;
        chunk.locator.threadID = fields.threadID;
        chunk.locator.originalURL = link;
        out.push_back(std::move(chunk));
    }
}

}  // namespace exports

namespace WorkExportParser {

const std::set<std::string>& extensions() {
    static const std::set<std::string> set = [] {
        const ExtensionSet registered = FileFormats::readBy(FormatReader::workExport);
        return std::set<std::string>(registered.begin(), registered.end());
    }();
    return set;
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

[[noreturn]] void fileError(const std::filesystem::path& file, const char* what) {
    throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

std::string readBounded(const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rb"));
    if (!f) fileError(file, "cannot open the export file");
    // Sized from the file's status and grown as needed up to the limit + 1:
    // zeroing the whole limit for every small export cost more than parsing it.
    struct stat st {};
    const std::size_t expected =
        ::fstat(::fileno(f.get()), &st) == 0 && st.st_size > 0
            ? static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaximumBytes))
            : 65'536;
    std::string bytes(expected + 1, '\0');
    std::size_t total = 0;
    while (total <= kMaximumBytes) {
        if (total == bytes.size()) bytes.resize(std::min<std::size_t>(kMaximumBytes + 1, bytes.size() * 2));
        std::size_t n = std::fread(bytes.data() + total, 1, bytes.size() - total, f.get());
        if (n == 0) {
            if (std::ferror(f.get())) fileError(file, "cannot read the export file");
            break;
        }
        total += n;
    }
    if (total > kMaximumBytes) throw MurnvaleError("导出文件超过当前 4 MB 上限，请拆分后导入");
    bytes.resize(total);
    return bytes;
}

}  // namespace

std::vector<ParsedChunk> parse(const std::filesystem::path& file) { return parse(file, nullptr); }

std::vector<ParsedChunk> parse(const std::filesystem::path& file, DocumentParser::ChunkLimit* limit) {
    std::string bytes = readBounded(file);
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = exports::lowercased(extension);
    auto text = exports::decodeExportText(bytes, extension == "html" || extension == "htm");
    if (!text) throw MurnvaleError("导出文件编码不支持");
    std::string name = file.filename().string();

    exports::OutputBudget budget(limit);
    auto chunks = [&]() -> std::vector<ParsedChunk> {
        if (extension == "eml") return exports::email(*text, name, "email", budget);
        if (extension == "mbox") return exports::mailbox(*text, budget);
        if (extension == "ics") return exports::calendar(*text, budget);
        if (extension == "csv") return exports::table(*text, ',', budget);
        if (extension == "tsv") return exports::table(*text, '\t', budget);
        if (extension == "json") return exports::records(bytes, budget);
        if (extension == "html" || extension == "htm") return exports::html(*text, name, budget);
        if (extension == "vtt" || extension == "srt") return exports::subtitles(*text, budget);
        return {};
    }();
    // NULs in text that gave nothing are an encoding we did not read, not an
    // empty file: say so rather than index the file as holding no text.
    if (chunks.empty() && text->find('\0') != std::string::npos && WorkExportParser::extensions().count(extension))
        throw MurnvaleError("导出文件编码不支持");
    return chunks;
}

std::vector<ParsedChunk> parseEmailData(std::string_view bytes, std::string_view fallback) {
    if (bytes.size() > kMaximumBytes) throw MurnvaleError("邮件超过当前 4 MB 上限");
    auto text = exports::decodeExportText(bytes);
    if (!text) throw MurnvaleError("邮件编码不支持");
    exports::OutputBudget budget;
    return exports::email(*text, fallback, "email", budget);
}

}  // namespace WorkExportParser

}  // namespace murnvale
