// Notebooks, EPUB books, web archives, Sketch files and Outlook sources.
// JSON nests at most 512 deep (the strict parser's limit) before any depth
// rule of a format applies; XML that declares an entity is refused, since
// neither EPUB package files need one and entities are how small XML expands
// without bound; UTF-16 and UTF-32 are taken only with a byte-order mark, so
// Latin-1 or binary chapters are not read as CJK.
#include "murnvale/sharedprotocol/Url.h"
#include "murnvale/fileparsers/ExpandedDocumentParser.h"

#include <expat.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <memory>

#include "ExportInternal.h"
#include "NativeReadInternal.h"
#include "murnvale/fileparsers/BoundedArchive.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ImageSource.h"
#include "murnvale/fileparsers/SafeFileAccess.h"
#include "murnvale/fileparsers/NativeBrowserParser.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/fileparsers/NativeMessagesParser.h"
#include "murnvale/fileparsers/NativeNotesParser.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace DocumentParser {
std::string readLocalFile(const std::filesystem::path& file, std::size_t maximum, const char* tooLarge);
}

namespace ExpandedDocumentParser {

namespace {

// Being noreturn, it can end a function that returns a value, as requireContent, sketch and parse
// do, without a return after it.
[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

// Moves the chunks to the end of `out`, keeping their order; `more` is left holding emptied
// elements and must not be read again.
void append(std::vector<ParsedChunk>& out, std::vector<ParsedChunk>&& more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

bool blank(std::string_view s) { return exports::trimWhiteSpace(s).empty(); }

// One chunk with visible text is enough to return the whole list unchanged, blank chunks included.
// An empty list, or one of blank chunks alone, throws, so a file without text is reported as an
// error rather than as an empty result.
std::vector<ParsedChunk> requireContent(std::vector<ParsedChunk> chunks) {
    for (const auto& chunk : chunks)
        if (!blank(chunk.text)) return chunks;
    fail("未找到可索引正文；可能仅含扫描图片、加密或不支持的结构");
}

// ---- notebooks ----

std::string textValue(const json::Value* v) {
    // Notebook text may be one string or a list of line strings: ["a\n", "b"] becomes "a\nb" with
    // no separator added. A single non-string element voids the whole list, and a missing value or
    // another JSON type counts as empty text, so odd cells are skipped instead of failing the
    // file.
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_array()) {
        std::string out;
        for (const auto& e : *v) {
            if (!e.is_string()) return "";
            out += e.get<std::string>();
        }
        return out;
    }
    return "";
}

// The pointer refers into `object`, so it is valid only while that value lives unchanged. A
// non-object and an absent key both yield null, which lets lookups be chained through textValue
// without further checks.
const json::Value* member(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::vector<ParsedChunk> notebook(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    json::Value root = json::parse(read(file, kMaximumFileBytes, cancelled));
    const json::Value* cells = member(root, "cells");
    if (!cells || !cells->is_array() || cells->size() > kMaximumCells)
        fail("Notebook 缺少有效单元格或超过上限");
    // The cells are all checked before the first one is converted, so one malformed cell refuses
    // the notebook as a whole.
    for (const auto& cell : *cells)
        if (!cell.is_object()) fail("Notebook 缺少有效单元格或超过上限");
    std::vector<ParsedChunk> chunks;
    std::size_t n = 0;
    for (const auto& cell : *cells) {
        // Counted before blank cells are skipped, so the label keeps the cell's position in the
        // file: if cell 2 is blank, the next label says 3.
        ++n;
        throwIfCancelled(cancelled);
        std::string text = textValue(member(cell, "source"));
        const json::Value* outputs = member(cell, "outputs");
        // If one output is not an object, the outputs of that cell are ignored together, but its
        // source text is still kept.
        if (outputs && outputs->is_array() &&
            std::all_of(outputs->begin(), outputs->end(), [](const json::Value& o) { return o.is_object(); })) {
            for (const auto& output : *outputs) {
                // The newlines keep the source, an output's stream text and its plain-text data
                // from running together. A cell that gathers nothing but these newlines still
                // counts as blank below.
                text += '\n';
                text += textValue(member(output, "text"));
                text += '\n';
                const json::Value* data = member(output, "data");
                text += data && data->is_object() ? textValue(member(*data, "text/plain")) : "";
            }
        }
        if (blank(text)) continue;
        const json::Value* type = member(cell, "cell_type");
        std::string label = "Notebook 单元格 " + std::to_string(n) + " · " +
                            (type && type->is_string() ? type->get<std::string>() : std::string("text"));
        append(chunks, DocumentParser::split(text, label));
    }
    return requireContent(std::move(chunks));
}

// ---- EPUB ----

struct ArchiveXml {
    // The first rootfile that carries a full-path wins; later ones are ignored, even where the
    // container lists several.
    std::optional<std::string> rootfile;
    // Manifest id to href, still percent-encoded as written. With a duplicate id the last item
    // wins.
    std::map<std::string, std::string> items;
    // Manifest ids in reading order. Repeats are kept, so a chapter listed twice is read twice.
    std::vector<std::string> spine;
    std::size_t nodes = 0;
    // Set by the handlers when they stop the parse on purpose; read() refuses the document if it
    // is set, whatever status expat returns.
    bool aborted = false;
    // Non-null only while read() runs. The handlers need it because expat passes them the user
    // data, not the parser.
    XML_Parser parser = nullptr;

    static std::optional<std::string> attribute(const XML_Char** attributes, std::string_view key) {
        for (auto a = attributes; *a; a += 2)
            if (key == a[0]) return std::string(a[1]);
        return std::nullopt;
    }

    // One handler serves both container.xml, which fills `rootfile`, and the package file, which
    // fills `items` and `spine`. Elements are matched by name alone, wherever they stand in the
    // tree, and those lacking a needed attribute are passed over.
    static void XMLCALL start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<ArchiveXml*>(data);
        // Elements of every name count towards the limit, not just the three that are kept.
        if (++self->nodes > kMaximumXmlElements) {
            self->aborted = true;
            XML_StopParser(self->parser, XML_FALSE);
            return;
        }
        std::string_view local(name);
        // The parser is created without namespace processing, so names arrive with their prefix as
        // written: "opf:item" is cut to "item", while "item" stays as it is.
        if (auto colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
        if (local == "rootfile") {
            if (!self->rootfile) self->rootfile = attribute(attributes, "full-path");
        } else if (local == "item") {
            auto id = attribute(attributes, "id"), href = attribute(attributes, "href");
            if (id && href) self->items[*id] = *href;
        } else if (local == "itemref") {
            if (auto idref = attribute(attributes, "idref")) self->spine.push_back(*idref);
        }
    }

    // Stops at the declaration itself, before the entity can be expanded in the document's
    // content. It applies to internal and external entities alike.
    static void XMLCALL entityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                          const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<ArchiveXml*>(data);
        self->aborted = true;
        XML_StopParser(self->parser, XML_FALSE);
    }

    static ArchiveXml read(std::string_view bytes) {
        // Expat keeps the address of this local for the handlers, so the parser has to be freed
        // before the object is returned.
        ArchiveXml xml;
        xml.parser = XML_ParserCreate(nullptr);
        if (!xml.parser) throw std::bad_alloc();
        XML_SetUserData(xml.parser, &xml);
        XML_SetStartElementHandler(xml.parser, start);
        XML_SetEntityDeclHandler(xml.parser, entityDeclaration);
        XML_SetParamEntityParsing(xml.parser, XML_PARAM_ENTITY_PARSING_NEVER);
        // The text is handed over as a single final buffer, so its size must fit in an int and an
        // incomplete document comes back as an error.
        auto status = XML_Parse(xml.parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
        XML_ParserFree(xml.parser);
        xml.parser = nullptr;
        if (status != XML_STATUS_OK || xml.aborted) fail("EPUB XML 无效或超过处理上限");
        return xml;
    }
};

// Returns none for a malformed escape and for bytes that are not UTF-8 once decoded. The
// byte-order mark needs its own test because utf8Strict drops one and would accept the path.
std::optional<std::string> percentDecoded(std::string_view s) {
    auto out = percentDecode(s);
    if (!out || !exports::utf8Strict(*out) || out->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    return out;
}

// "." and empty components removed, ".." taking away the component before it where there is one.
std::string standardized(std::string_view path) {
    std::vector<std::string> parts;
    for (auto part : exports::splitOn(path, "/")) {
        if (part.empty() || part == ".") continue;
        // A ".." with nothing before it to remove is kept: "OEBPS/../text/./a.xhtml" becomes
        // "text/a.xhtml", but "a/../../b" becomes "../b". The test of back() stops a second ".."
        // from cancelling a kept one.
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Follows container.xml to the package file, then the spine's ids through the manifest to chapter
// entries. A broken reference or an unreadable chapter refuses the book, so no partial text is
// returned.
std::vector<ParsedChunk> epub(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    BoundedArchive archive(file, cancelled);
    ArchiveXml container = ArchiveXml::read(archive.read("META-INF/container.xml", kMaximumFileBytes, cancelled));
    if (!container.rootfile) fail("EPUB 缺少阅读顺序描述");
    const std::string& rootfile = *container.rootfile;
    ArchiveXml package = ArchiveXml::read(archive.read(rootfile, kMaximumFileBytes, cancelled));
    if (package.spine.empty() || package.spine.size() > kMaximumSpine) fail("EPUB 阅读顺序为空或章节过多");
    auto slash = rootfile.rfind('/');
    // Manifest paths are relative to the package file's folder: "OEBPS/content.opf" gives "OEBPS",
    // and "content.opf" at the top of the archive gives an empty base.
    std::string base = slash == std::string::npos ? "" : rootfile.substr(0, slash);
    std::vector<ParsedChunk> chunks;
    // Chapter bytes read so far. Each read is offered only the remainder, so the chapters
    // together, not one by one, share the file limit.
    std::size_t used = 0;
    std::size_t n = 0;
    for (const auto& idref : package.spine) {
        ++n;
        throwIfCancelled(cancelled);
        auto item = package.items.find(idref);
        if (item == package.items.end()) fail("EPUB 章节路径无效");
        auto href = percentDecoded(item->second);
        // Tested after decoding so that escaped forms are caught too: "%2Fa" is refused just like
        // "/a". A colon rules out addresses with a scheme, and what passes is a relative path with
        // forward slashes.
        if (!href || href->find(':') != std::string::npos || href->rfind('/', 0) == 0 ||
            href->find('\\') != std::string::npos)
            fail("EPUB 章节路径无效");
        // Drops a fragment: "text/a.xhtml#p2" reads "text/a.xhtml". Without a '#', find returns
        // npos and substr keeps the whole path.
        std::string path = href->substr(0, href->find('#'));
        if (!base.empty()) path = base + "/" + path;
        path = standardized(path);
        std::string bytes = archive.read(path, static_cast<std::int64_t>(kMaximumFileBytes - used), cancelled);
        used += bytes.size();
        // Strict UTF-8 goes first. The UTF-16 marks FE FF and FF FE are never valid UTF-8, so such
        // chapters fall through to the second decoder.
        auto text = exports::utf8Strict(bytes);
        if (!text) text = exports::unicodeWithBom(bytes);
        if (!text) fail("EPUB 章节编码不支持");
        std::string plain = WorkExportParser::plainHTML(*text);
        // A chapter without text, such as a cover image, adds no chunk but still uses its number.
        if (!blank(plain)) append(chunks, DocumentParser::split(plain, "EPUB 章节 " + std::to_string(n)));
    }
    return requireContent(std::move(chunks));
}

// ---- web archives ----

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

std::vector<ParsedChunk> webarchive(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    std::string bytes = read(file, kMaximumFileBytes, cancelled);
    native::checkPropertyList(bytes, cancelled);  // no cycle or runaway nesting reaches the library
    plist_t raw = nullptr;
    // The binary form is recognised by its eight-byte signature; everything else is given to the
    // XML reader.
    if (bytes.rfind("bplist00", 0) == 0)
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    if (!raw) throw std::runtime_error("the property list does not parse");
    // Owns the whole tree. The nodes looked up below are borrowed from it, so they must not be
    // freed separately or used after `root` is gone.
    std::unique_ptr<void, PlistFree> root(raw);
    // Null for a missing key, a wrong node type or a null dictionary. That lets an absent
    // WebMainResource pass through the lookups of its members and be caught by the single check
    // after them.
    auto item = [](plist_t dict, const char* key, plist_type type) -> plist_t {
        if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
        plist_t v = plist_dict_get_item(dict, key);
        return v && plist_get_node_type(v) == type ? v : nullptr;
    };
    // By pointer and length: the copying getter aborts the process on a
    // string with a NUL inside, which a hostile file can hold.
    auto text = [](plist_t node) {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return s ? std::string(s, length) : std::string();
    };
    plist_t main = item(root.get(), "WebMainResource", PLIST_DICT);
    plist_t data = item(main, "WebResourceData", PLIST_DATA);
    plist_t mime = item(main, "WebResourceMIMEType", PLIST_STRING);
    if (!data || !mime) fail("网页归档缺少可读取的主网页");
    std::string type = text(mime);
    std::string lowerType = exports::lowercased(type);
    if (lowerType != "text/html" && lowerType != "text/plain" && lowerType != "application/xhtml+xml")
        fail("网页归档缺少可读取的主网页");
    plist_t encodingNode = item(main, "WebResourceTextEncodingName", PLIST_STRING);
    // A missing name, or one that is not a string, means UTF-8. The name is lowercased so that
    // "UTF-8" and "utf-8" choose the same branch.
    std::string encoding = exports::lowercased(encodingNode ? text(encodingNode) : "utf-8");
    uint64_t length = 0;
    const char* body = plist_get_data_ptr(data, &length);
    // Copied with its explicit length because the page's bytes may contain NUL, as UTF-16 text
    // does; a null pointer becomes an empty resource.
    std::string resource(body ? body : "", body ? length : 0);
    std::optional<std::string> decoded;
    if (encoding == "utf-8" || encoding == "utf8")
        decoded = exports::utf8Strict(resource);
    else if (encoding == "utf-16" || encoding == "utf16")
        decoded = exports::utf16WithBom(resource);
    else if (encoding == "iso-8859-1")
        decoded = exports::latin1(resource);
    else
        fail("网页归档字符编码不支持");
    // Reached with no value when the bytes do not fit the named encoding. There is no fallback to
    // another one, so wrongly labelled text is refused rather than garbled.
    if (!decoded) fail("网页归档字符编码无效");
    std::string content = type == "text/plain" ? *decoded : WorkExportParser::plainHTML(*decoded);
    return requireContent(DocumentParser::split(content, "归档主网页"));
}

// ---- Sketch ----

void collect(const json::Value& value, int depth, std::size_t& nodes, std::vector<std::string>& out) {
    // The caller owns `nodes` and passes the same counter for each page, so the limit covers the
    // document. Depth grows at arrays as well as objects: the page is 0, its layers array 1 and a
    // layer in it 2, so one level of nested groups costs two.
    if (++nodes > kMaximumSketchNodes || depth > kMaximumSketchDepth) fail("Sketch 结构超过处理上限");
    if (value.is_object()) {
        if (const auto* name = member(value, "name"); name && name->is_string()) out.push_back(name->get<std::string>());
        if (const auto* attributed = member(value, "attributedString"); attributed && attributed->is_object())
            if (const auto* s = member(*attributed, "string"); s && s->is_string()) out.push_back(s->get<std::string>());
        if (const auto* layers = member(value, "layers")) collect(*layers, depth + 1, nodes, out);
    } else if (value.is_array()) {
        for (const auto& element : value) collect(element, depth + 1, nodes, out);
    }
}

// Shared by sketch(), which asks only whether there are images, and embeddedImages(), which reads
// them, so both agree on what counts as one. Names ending in '/' are folders.
std::vector<std::string> imageEntries(const BoundedArchive& archive) {
    std::vector<std::string> out;
    for (const auto& name : archive.entries())
        if ((name.rfind("images/", 0) == 0 || name.rfind("previews/", 0) == 0) && name.back() != '/')
            out.push_back(name);
    return out;  // the set is already in ascending order
}

std::vector<ParsedChunk> sketch(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    BoundedArchive archive(file, cancelled);
    std::vector<std::string> pages;
    for (const auto& name : archive.entries())
        if (name.rfind("pages/", 0) == 0 && name.size() >= 11 && name.compare(name.size() - 5, 5, ".json") == 0)
            pages.push_back(name);
    if (pages.empty() || pages.size() > kMaximumSketchPages) fail("Sketch 缺少可读取的页面");
    std::vector<ParsedChunk> chunks;
    // All three run across pages: the node and byte limits apply to the document, and `n` numbers
    // pages in the order of their entry names, counting those without text.
    std::size_t nodes = 0, used = 0, n = 0;
    for (const auto& page : pages) {
        ++n;
        throwIfCancelled(cancelled);
        std::string bytes = archive.read(page, static_cast<std::int64_t>(kMaximumFileBytes - used), cancelled);
        used += bytes.size();
        json::Value value = json::parse(bytes);
        std::vector<std::string> strings;
        collect(value, 0, nodes, strings);
        std::string text;
        for (std::size_t i = 0; i < strings.size(); ++i) text += (i ? "\n" : "") + strings[i];
        if (!text.empty())
            append(chunks, DocumentParser::split(text, "Sketch 页面 " + std::to_string(n) + " · 文字与图层名称"));
    }
    // Any collected text is enough; the image placeholder is for files that have none.
    if (!chunks.empty()) return chunks;
    // An image-only file is still accepted, with one chunk that carries a locator but no text. It
    // cannot go through requireContent, which would reject it for being blank.
    if (!imageEntries(archive).empty()) {
        ParsedChunk chunk;
        chunk.locator = Locator("Sketch 内嵌图片（非完整画板）");
        return {std::move(chunk)};
    }
    fail("Sketch 未找到可索引文字或图片");
}

// ---- Outlook message sources ----

bool mailHeaderLine(std::string_view text) {
    static constexpr std::string_view names[] = {"from:", "subject:", "mime-version:", "content-type:"};
    auto matchesAt = [&](std::size_t pos) {
        for (auto name : names)
            if (exports::startsWithIgnoringAsciiCase(text, pos, name)) return true;
        return false;
    };
    if (matchesAt(0)) return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        // Zero means no break here; a real break ends at 1 or later. For CRLF the position after
        // '\r' holds '\n' and cannot match, and the next round tests the position after '\n'.
        std::size_t next = 0;
        if (b == '\n' || b == '\r' || b == '\v' || b == '\f') next = i + 1;
        else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) next = i + 2;
        else if (b == 0xE2 && text.compare(i, 3, "\u2028") == 0) next = i + 3;
        else if (b == 0xE2 && text.compare(i, 3, "\u2029") == 0) next = i + 3;
        if (next && matchesAt(next)) return true;
    }
    return false;
}

std::vector<ParsedChunk> outlook(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    std::string bytes = read(file, kMaximumFileBytes, cancelled);
    std::string text = exports::utf8Lenient(bytes);
    // Three signs are required together: no NUL byte, a known header at a line start, and an empty
    // line such as the one that separates headers from body.
    bool source = bytes.find('\0') == std::string::npos && mailHeaderLine(text) &&
                  (text.find("\n\n") != std::string::npos || text.find("\r\n\r\n") != std::string::npos);
    if (!source) fail("Outlook 文件不是可识别的 MIME 邮件源；请导出为 EML");
    // The original bytes are passed on, not `text`, in which invalid UTF-8 has already been
    // replaced and a body in another charset would be lost.
    return WorkExportParser::parseEmailData(bytes, file.filename().string());
}

}  // namespace

// Built from the format registry on the first call and kept for the life of the process. An
// extension registered there also needs a branch in parse(), or it ends in that function's final
// error.
const std::set<std::string>& extensions() {
    static const std::set<std::string> s = [] {
        const ExtensionSet registered = FileFormats::readBy(FormatReader::expandedDocument);
        return std::set<std::string>(registered.begin(), registered.end());
    }();
    return s;
}

// Cancellation is checked once, before the read starts; readLocalFile gets no check of its own, so
// a read under way runs to its end.
std::string read(const std::filesystem::path& file, std::size_t maximum, const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    return DocumentParser::readLocalFile(file, maximum, "文件内容超过当前处理上限");
}

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    const std::string ext = DocumentParser::extensionOf(file);
    if (ext == "ipynb") return notebook(file, cancelled);
    if (ext == "epub") return epub(file, cancelled);
    if (ext == "sketch") return sketch(file, cancelled);
    if (ext == "webarchive") return webarchive(file, cancelled);
    // Apple Mail files go through the local source parser, so its name, file type and size rules
    // apply here too; a name ending in ".partial.emlx" is refused there.
    if (ext == "emlx") return NativeLocalContentParser::parse(file, "apple-mail", cancelled);
    if (ext == "olk15msgsource") return outlook(file, cancelled);
    fail("文件解析器未注册");
}

// Other formats yield an empty list. For a Sketch file the result is all or nothing: one image
// that exceeds the limits or cannot be decoded throws, and the images before it are discarded.
std::vector<std::pair<std::string, DecodedImage>> embeddedImages(const std::filesystem::path& file,
                                                                 const CancellationCheck& cancelled) {
    if (DocumentParser::extensionOf(file) != "sketch") return {};
    BoundedArchive archive(file, cancelled);
    auto images = imageEntries(archive);
    // Counted from the entry names alone, before any image is read or decoded.
    if (images.size() > kMaximumSketchImages) fail("Sketch 内嵌图片超过 100 张上限");
    std::vector<std::pair<std::string, DecodedImage>> out;
    std::int64_t used = 0;
    std::size_t n = 0;
    for (const auto& name : images) {
        ++n;
        throwIfCancelled(cancelled);
        // Each image gets the smaller of its own limit and what remains of the total, so late
        // images may be held to less than the limit for one image.
        std::string bytes = archive.read(name, std::min(kMaximumAllImageBytes - used, kMaximumImageBytes), cancelled);
        used += static_cast<std::int64_t>(bytes.size());
        auto image = ImageSource::thumbnail(std::string_view(bytes), kSketchThumbnailPixels);
        if (!image) fail("Sketch 内嵌图片无法解码");
        out.emplace_back("Sketch 内嵌图片 " + std::to_string(n) + "（非完整画板）", std::move(*image));
    }
    return out;
}

}  // namespace ExpandedDocumentParser

namespace NativeLocalContentParser {

namespace {

// The length test comes first because the subtraction is unsigned and would wrap round for a
// string shorter than the tail.
bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Judges by source and, for Safari and Mail, by file name alone, without opening the file.
// Safari's two names must match exactly in case, while Mail names are lowercased first. An unknown
// source is false.
bool supports(const std::filesystem::path& file, const std::string& sourceID) {
    const std::string last = file.filename().string();
    if (sourceID == "safari") return last == "Bookmarks.plist" || last == "History.db";
    if (sourceID == "apple-messages") return NativeMessagesParser::supports(file);
    if (sourceID == "apple-notes") return NativeNotesParser::supports(file);
    if (sourceID == "chrome" || sourceID == "edge" || sourceID == "firefox")
        return NativeBrowserParser::supports(file, sourceID);
    if (sourceID != "apple-mail") return false;
    std::string name = exports::lowercased(last);
    // Both tests are needed, since "12.partial.emlx" also ends in ".emlx".
    return endsWith(name, ".emlx") && !endsWith(name, ".partial.emlx");
}

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const std::string& sourceID,
                               const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    // Must come before the dispatch: the Safari branch treats every name other than
    // Bookmarks.plist as the history database, which holds only because supports() admits just
    // those two.
    if (!supports(file, sourceID)) throw MurnvaleError("本地来源文件格式不受支持");
    requireRegularFile(file);
    std::vector<ParsedChunk> chunks;
    if (sourceID == "apple-mail")
        chunks = mail(file, cancelled);
    else if (sourceID == "safari")
        chunks = file.filename() == "Bookmarks.plist" ? bookmarks(file, cancelled) : history(file, cancelled);
    else if (sourceID == "apple-messages")
        chunks = NativeMessagesParser::parse(file, cancelled);
    else if (sourceID == "apple-notes")
        chunks = NativeNotesParser::parse(file, cancelled);
    else if (sourceID == "chrome" || sourceID == "edge" || sourceID == "firefox")
        chunks = NativeBrowserParser::parse(file, sourceID, cancelled);
    else
        throw MurnvaleError("本地来源不受支持");
    // The totals are taken over the finished list, so they bound what is returned and not the
    // memory used while parsing. Text is counted in bytes, not characters.
    std::size_t bytes = 0;
    for (const auto& chunk : chunks) bytes += chunk.text.size();
    if (chunks.size() > kMaximumChunks || bytes > kMaximumTextBytes)
        throw MurnvaleError("本地来源超过当前记录或文本上限");
    return chunks;
}

// The file opens with a decimal byte count on its own line, followed by a message of exactly that
// length. Whatever follows the message is left unread.
std::vector<ParsedChunk> mail(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    FileHandle handle = readHandle(file, cancelled);
    throwIfCancelled(cancelled);
    auto readSome = [&](char* into, std::size_t want) {
        ssize_t n;
        // A read interrupted by a signal is repeated. A return of 0 means end of file, and fewer
        // bytes than asked for is normal, so callers loop.
        do n = ::read(handle.fd(), into, want);
        while (n < 0 && errno == EINTR);
        if (n < 0) throw std::filesystem::filesystem_error("read", file, std::error_code(errno, std::generic_category()));
        return static_cast<std::size_t>(n);
    };
    // Ample for a valid prefix, which is at most 10 digits, a carriage return and a line feed. If
    // no line feed turns up in these bytes, the file is refused.
    char head[32];
    std::size_t got = 0;
    while (got < sizeof head) {
        std::size_t n = readSome(head + got, sizeof head - got);
        if (n == 0) break;
        got += n;
    }
    std::string_view first(head, got);
    auto lf = first.find('\n');
    if (lf == std::string_view::npos || lf == 0) throw MurnvaleError("Mail 邮件缺少有效的字节长度前缀");
    std::string_view line = first.substr(0, lf);
    std::string digits;
    for (char c : line)
        if (c != '\r') digits += c;
    // Ten digits at most, 9999999999, fit in 64 bits, so stoull cannot overflow; it would not fit
    // in 32 bits. It is called only for pure digits, so it cannot throw either.
    bool valid = !digits.empty() && digits.size() <= 10 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t count = valid ? std::stoull(digits) : 0;
    if (!valid || count == 0 || count > 4'194'304) throw MurnvaleError("Mail 邮件字节长度无效或超过 4 MB 上限");
    // Carriage returns were dropped wherever they stood, so the line is compared again: "1234" and
    // "1234\r" pass, but "12\r34" also reduced to 1234 and is refused here.
    if (line != digits && line != digits + "\r") throw MurnvaleError("Mail 邮件字节长度前缀损坏");
    // The first reads usually ran past the prefix into the message. For "1234\n" the line feed is
    // at offset 4, so reading resumes at 5.
    if (::lseek(handle.fd(), static_cast<off_t>(lf + 1), SEEK_SET) < 0)
        throw std::filesystem::filesystem_error("lseek", file, std::error_code(errno, std::generic_category()));
    std::string message;
    // Reserves one piece at most, so a large declared count does not claim memory before the bytes
    // are there.
    message.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReadPiece)));
    while (message.size() < count) {
        throwIfCancelled(cancelled);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - message.size(), kReadPiece));
        std::size_t at = message.size();
        // Grown to take the read in place, then cut back to what arrived, so size() is the count
        // of real bytes on each round and `want` never asks beyond the declared length.
        message.resize(at + want);
        std::size_t n = readSome(message.data() + at, want);
        message.resize(at + n);
        // The file ended before the declared length. A shortened message is never passed to the
        // mail parser.
        if (n == 0) throw MurnvaleError("Mail 邮件尚未完整保存");
    }
    return WorkExportParser::parseEmailData(message, file.stem().string());
}

}  // namespace NativeLocalContentParser

}  // namespace murnvale
