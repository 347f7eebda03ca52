// The format registry, the sets drawn from it, and the notes on partly
// supported formats.
#include "murnvale/sharedprotocol/FileFormats.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::FileFormats {

namespace {

using enum FormatReader;

// clang-format off
constexpr std::array<FileFormat, 113> kFormats{{
    {"txt", plainText}, {"md", plainText}, {"rst", plainText}, {"log", plainText}, {"py", plainText},
    {"js", plainText}, {"jsx", plainText}, {"ts", plainText}, {"tsx", plainText}, {"java", plainText},
    {"c", plainText}, {"h", plainText}, {"hpp", plainText}, {"rb", plainText}, {"cpp", plainText}, {"php", plainText},
    {"go", plainText}, {"swift", plainText}, {"kt", plainText}, {"scala", plainText}, {"r", plainText},
    {"sql", plainText}, {"css", plainText}, {"scss", plainText}, {"sass", plainText}, {"less", plainText},
    {"xml", plainText}, {"yaml", plainText}, {"yml", plainText}, {"toml", plainText}, {"ini", plainText},
    {"cfg", plainText}, {"conf", plainText}, {"sh", plainText}, {"bash", plainText}, {"ps1", plainText},
    {"bat", plainText}, {"cmd", plainText},
    {"docx", officePages}, {"doc", officePages}, {"odt", officePages}, {"rtf", officePages},
    {"pages", officePages, true}, {"pptx", officePages}, {"ppt", officePages}, {"odp", officePages},
    {"key", officePages, true}, {"xls", officePages}, {"ods", officePages},
    {"pdf", pdfPages}, {"ai", pdfPages},
    {"xlsx", spreadsheet},
    {"eml", workExport}, {"mbox", workExport}, {"ics", workExport}, {"csv", workExport}, {"tsv", workExport},
    {"json", workExport}, {"html", workExport}, {"htm", workExport}, {"vtt", workExport}, {"srt", workExport},
    {"ipynb", expandedDocument}, {"epub", expandedDocument}, {"webarchive", expandedDocument},
    {"sketch", expandedDocument}, {"emlx", expandedDocument}, {"olk15msgsource", expandedDocument},
    {"jpg", image, false, true}, {"jpeg", image, false, true}, {"png", image, false, true},
    {"heic", image, false, true}, {"heif", image}, {"avif", image}, {"webp", image, false, true},
    {"gif", image, false, true}, {"tiff", image}, {"tif", image}, {"bmp", image}, {"psd", image},
    {"cr2", cameraRaw}, {"cr3", cameraRaw}, {"nef", cameraRaw}, {"raf", cameraRaw}, {"dng", cameraRaw},
    {"arw", cameraRaw}, {"rw2", cameraRaw}, {"orf", cameraRaw}, {"pef", cameraRaw}, {"srw", cameraRaw},
    {"3fr", cameraRaw}, {"crw", cameraRaw}, {"dcr", cameraRaw}, {"mef", cameraRaw}, {"mrw", cameraRaw},
    {"nrw", cameraRaw}, {"ptx", cameraRaw}, {"sr2", cameraRaw},
    {"mp4", video, false, true}, {"mov", video, false, true}, {"mkv", video, false, true},
    {"avi", video, false, true}, {"wmv", video}, {"m4v", video}, {"mts", video}, {"mxf", video},
    {"mp3", audio}, {"m4a", audio}, {"wav", audio}, {"flac", audio}, {"aac", audio}, {"aiff", audio}, {"ogg", audio},
}};
// clang-format on

template <class Keep>
ExtensionSet extensionsWhere(Keep keep) {
    // Scans the whole registry and keeps the extension of each matching row. The sets below are
    // all derived this way, so a new format needs just its row in the table.
    ExtensionSet out;
    for (const auto& f : kFormats)
        if (keep(f)) out.emplace(f.extension);
    return out;
}

// Keeps the rows whose reader is among those given. The lambda copies the initializer_list but not
// its elements; that works because it is used up within this call, while the caller's list still
// exists.
ExtensionSet readByAny(std::initializer_list<FormatReader> readers) {
    return extensionsWhere([readers](const FileFormat& f) {
        return std::find(readers.begin(), readers.end(), f.reader) != readers.end();
    });
}

}  // namespace

// A view of the static table, in table order, valid for the whole run.
std::span<const FileFormat> all() { return kFormats; }

// Compares exactly, and the table is in lower case, so "PDF" finds nothing while "pdf" finds its
// row. Callers lowercase first. The pointer refers to the static table and stays valid; null means
// an unregistered extension.
const FileFormat* find(std::string_view extension) {
    for (const auto& f : kFormats)
        if (f.extension == extension) return &f;
    return nullptr;
}

ExtensionSet readBy(FormatReader reader) { return readByAny({reader}); }

// Like the other sets here, built on the first call and then shared. Initialization of a local
// static is thread-safe, and the reference stays good until static objects are destroyed at exit.
const ExtensionSet& text() {
    static const ExtensionSet s = readBy(plainText);
    return s;
}

// Follows the reader and not the kind of document: xls and ods are in here, but xlsx has the
// spreadsheet reader and falls under structured().
const ExtensionSet& office() {
    static const ExtensionSet s = readBy(officePages);
    return s;
}

const ExtensionSet& structured() {
    static const ExtensionSet s = readByAny({spreadsheet, workExport, expandedDocument});
    return s;
}

const ExtensionSet& raw() {
    static const ExtensionSet s = readBy(cameraRaw);
    return s;
}

const ExtensionSet& videos() {
    static const ExtensionSet s = readBy(video);
    return s;
}

const ExtensionSet& audio() {
    // The qualification is needed because a bare audio would clash with this function's own name.
    static const ExtensionSet s = readBy(FormatReader::audio);
    return s;
}

const ExtensionSet& packages() {
    static const ExtensionSet s = extensionsWhere([](const FileFormat& f) { return f.package; });
    return s;
}

// Holds pdf and ai besides the office() set, but no xlsx, as that is not read as pages.
const ExtensionSet& pageDocuments() {
    static const ExtensionSet s = readByAny({officePages, pdfPages});
    return s;
}

// Camera RAW counts as an image here, so whatever is in raw() is in this set too.
const ExtensionSet& images() {
    static const ExtensionSet s = readByAny({image, cameraRaw});
    return s;
}

// The readers are listed by hand: a new document reader has to be added here, whereas content()
// takes in every row without being told.
const ExtensionSet& documents() {
    static const ExtensionSet s =
        readByAny({plainText, officePages, pdfPages, spreadsheet, workExport, expandedDocument});
    return s;
}

const ExtensionSet& content() {
    static const ExtensionSet s = extensionsWhere([](const FileFormat&) { return true; });
    return s;
}

// The note comes back as the literal itself, without a lookup through L10n::string.
std::optional<std::string> limitation(std::string_view extension) {
    // Lowercasing makes "CR2" match the "cr2" row. Before a :: only namespaces and types are
    // considered, so text here means the namespace and not the function text() above.
    std::string e = text::lowercased(extension);
    // One test covers all the rows with the cameraRaw reader, so a RAW format added to the table
    // gets this note as well. The tests below go by single extensions, and a new format there
    // needs its own line.
    if (raw().count(e)) return "有限支持：系统可解码的相机 RAW；索引可见画面，不含显影参数";
    if (e == "psd") return "有限支持：合成画面，不含隐藏图层和图层结构";
    if (e == "ai") return "有限支持：仅 PDF 兼容内容，不含编辑结构";
    if (e == "sketch") return "有限支持：页面文字、图层名称及内嵌图片；不是完整画板渲染";
    if (e == "pages" || e == "key") return "有限支持：转换后的静态页面，版式可能不同，不含交互与动画";
    if (e == "xls" || e == "ods") return "有限支持：转换后的工作表页面，不执行公式分析";
    if (e == "olk15msgsource") return "有限支持：可识别的 MIME 邮件源，不读取 Outlook 数据库";
    if (e == "webarchive") return "有限支持：归档主网页正文，不执行脚本或读取远程资源";
    if (e == "tif" || e == "tiff") return "有限支持：首个图像，不含后续图像页";
    if (e == "epub") return "有限支持：可读取的章节文字，不含扫描页和 DRM 内容";
    // Both a format without a note, such as "pdf", and an unregistered extension end here; find()
    // tells the two apart.
    return std::nullopt;
}

}  // namespace murnvale::FileFormats
