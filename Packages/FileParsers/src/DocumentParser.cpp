// Dispatch by extension and the plain-text path. Text files are opened
// without following a link and read once, one byte past the limit, so an
// oversized file is refused after a single bounded read.
#include "murnvale/fileparsers/DocumentParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "ExportInternal.h"
#include "murnvale/fileparsers/ExpandedDocumentParser.h"
#include "murnvale/fileparsers/ImageSource.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::DocumentParser {

namespace {

// One chunk that carries a label and no text, so a file whose content is not read here still
// yields an entry to find it by.
std::vector<ParsedChunk> placeholder(std::string label) {
    ParsedChunk chunk;
    chunk.locator = Locator(std::move(label));
    return {std::move(chunk)};
}

std::string withLimitation(std::string label, const std::string& ext) {
    if (auto note = FileFormats::limitation(ext)) label += " · " + *note;
    return label;
}

}  // namespace

// The part after the last dot, lowercased: "a.tar.GZ" gives "gz". A name whose only dot comes
// first, such as ".profile", has no extension, and "name." gives an empty one too.
std::string extensionOf(const std::filesystem::path& file) {
    std::string name = file.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return exports::lowercased(name.substr(dot + 1));
}

// Fractions are dropped and minutes run on past the hour: 3725.9 seconds becomes 3725, then
// "62:05".
std::string timeLabel(double seconds) {
    auto s = static_cast<std::int64_t>(std::trunc(seconds));
    return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
}

std::vector<std::pair<std::string, DecodedImage>> embeddedImages(const std::filesystem::path& file) {
    return ExpandedDocumentParser::embeddedImages(file);
}

std::optional<DecodedImage> thumbnail(const std::filesystem::path& file, int maxPixel) {
    return ImageSource::thumbnail(file, maxPixel);
}

// Encodings are tried from the strictest claim to the weakest: valid UTF-8, then a byte order
// mark, then the XML declaration. Each step runs only when those before it gave nothing, so a
// declaration never overrules bytes that are valid UTF-8.
std::string decodeText(std::string_view bytes, bool xml) {
    auto text = exports::utf8Strict(bytes);
    if (!text) text = exports::unicodeWithBom(bytes);
    // An XML file says which encoding it is in; other text has no such claim.
    if (!text && xml)
        if (auto declared = exports::declaredEncoding(bytes, false)) text = exports::decodeDeclared(bytes, *declared);
    // A NUL counts as binary even when the decoding succeeded, since NUL is itself a valid UTF-8
    // character.
    if (!text || text->find('\0') != std::string::npos) throw MurnvaleError("文本编码无效或包含二进制内容");
    return std::move(*text);
}

// Returns at most maximum bytes or throws. The path is checked first, then the open descriptor is
// compared with that check, so the bytes come from the very file that was examined.
std::string readLocalFile(const std::filesystem::path& file, std::size_t maximum, const char* tooLarge) {
    struct stat before {};
    if (::lstat(file.c_str(), &before) != 0)
        throw std::filesystem::filesystem_error("lstat", file, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(before.st_mode)) throw MurnvaleError("本地来源需要普通文件，不支持符号链接");
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since lstat;
    // O_NOFOLLOW turns a link in the last component into ELOOP.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) throw MurnvaleError("本地来源需要普通文件，不支持符号链接");
        throw std::filesystem::filesystem_error("open", file, std::error_code(errno, std::generic_category()));
    }
    struct stat st {};
    // Device and inode together identify a file, so a different regular file put at this path
    // between the two calls is refused as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
        ::close(fd);
        throw MurnvaleError("本地来源需要普通文件，不支持符号链接");
    }
    // Sized from the file's own status, never beyond the limit + 1; a file that grows meanwhile still stops there.
    std::string bytes;
    // The spare byte lets an unchanged file reach its end without growing the buffer: a 10-byte
    // file gets 11 bytes, the first read can fill 10, and the next returns 0.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), maximum)) + 1);
    std::size_t got = 0;
    while (got <= maximum) {
        // Runs only when the file outgrew its reported size. The buffer can't already be maximum +
        // 1 here, because got would then have ended the loop, so read is never asked for zero
        // bytes.
        if (got == bytes.size()) bytes.resize(std::min<std::size_t>(maximum + 1, bytes.size() * 2));
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int error = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("read", file, std::error_code(error, std::generic_category()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > maximum) throw MurnvaleError(tooLarge);
    bytes.resize(got);
    return bytes;
}

namespace {

// The dispatch; with a limit, text and export files count each chunk as it
// is made and the other readers (bounded by their own limits) when they return.
std::vector<ParsedChunk> parseUnder(const std::filesystem::path& file, const CancellationCheck& cancelled,
                                    ChunkLimit* limit) {
    throwIfCancelled(cancelled);
    const std::string ext = extensionOf(file);
    // For readers that don't take the limit themselves. Results of split and WorkExportParser skip
    // this wrapper, as they were given the limit and would be counted twice.
    auto counted = [limit](std::vector<ParsedChunk> chunks) {
        if (limit) limit->take(chunks.size());
        return chunks;
    };
    const FileFormat* format = FileFormats::find(ext);
    // An unknown extension is no error: the file still gets one placeholder chunk.
    if (!format) return counted(placeholder("文件"));
    // Media are read by the media pass; here they only get their placeholder.
    auto media = [&](const char* kind) {
        return counted(placeholder(format->labelledByKind ? kind : withLimitation("媒体内容", ext)));
    };
    switch (format->reader) {
        case FormatReader::expandedDocument: {
            auto chunks = ExpandedDocumentParser::parse(file, cancelled);
            // The limitation goes on each chunk's label, because a chunk may be shown without its
            // neighbours.
            if (auto note = FileFormats::limitation(ext))
                for (auto& chunk : chunks) chunk.locator.label += " · " + *note;
            return counted(std::move(chunks));
        }
        case FormatReader::plainText: {
            std::string text =
                decodeText(readLocalFile(file, kMaximumTextBytes, "文本超过当前 4 MB 处理上限"), ext == "xml");
            // Checked again between reading and splitting, so a cancelled request doesn't go on to
            // build chunks.
            throwIfCancelled(cancelled);
            return split(text, "正文", std::nullopt, limit);
        }
        case FormatReader::officePages:
        case FormatReader::pdfPages: return counted(placeholder(withLimitation("文档页面", ext)));
        case FormatReader::workExport: {
            auto chunks = WorkExportParser::parse(file, limit);
            // An export without records made no chunks to count, so its single placeholder is
            // counted here.
            if (chunks.empty()) return counted(placeholder("导出文件没有可读取记录"));
            return chunks;
        }
        case FormatReader::spreadsheet: return counted(spreadsheet(file));
        case FormatReader::image:
        case FormatReader::cameraRaw: return media("图片画面");
        case FormatReader::video: return media("视频画面");
        case FormatReader::audio: return media("媒体内容");
    }
    return counted(placeholder("文件"));
}

}  // namespace

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    // Without a limit nothing is counted; the readers' own bounds still hold.
    return parseUnder(file, cancelled, nullptr);
}

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled,
                               ChunkLimit& limit) {
    return parseUnder(file, cancelled, &limit);
}

}  // namespace murnvale::DocumentParser
