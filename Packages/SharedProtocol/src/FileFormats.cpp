// The extension tables and the notes on partly supported formats.
#include "murnvale/sharedprotocol/FileFormats.h"

#include <initializer_list>

#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::FileFormats {

namespace {
ExtensionSet unionOf(std::initializer_list<const ExtensionSet*> sets, std::initializer_list<const char*> extra = {}) {
    ExtensionSet out;
    for (const auto* s : sets) out.insert(s->begin(), s->end());
    for (const char* e : extra) out.insert(e);
    return out;
}
}  // namespace

const ExtensionSet& text() {
    static const ExtensionSet s{"txt", "md", "rst", "log", "py", "js", "jsx", "ts", "tsx", "java", "c", "h", "hpp",
                                "rb", "cpp", "php", "go", "swift", "kt", "scala", "r", "sql", "css", "scss", "sass",
                                "less", "xml", "yaml", "yml", "toml", "ini", "cfg", "conf", "sh", "bash", "ps1", "bat",
                                "cmd"};
    return s;
}

const ExtensionSet& office() {
    static const ExtensionSet s{"docx", "doc", "odt", "rtf", "pages", "pptx", "ppt", "odp", "key", "xls", "ods"};
    return s;
}

const ExtensionSet& structured() {
    static const ExtensionSet s{"xlsx", "eml", "emlx", "olk15msgsource", "mbox", "ics", "csv", "tsv", "json",
                                "html", "htm", "vtt", "srt", "ipynb", "epub", "webarchive", "sketch"};
    return s;
}

const ExtensionSet& raw() {
    static const ExtensionSet s{"cr2", "cr3", "nef", "raf", "dng", "arw", "rw2", "orf", "pef",
                                "srw", "3fr", "crw", "dcr", "mef", "mrw", "nrw", "ptx", "sr2"};
    return s;
}

const ExtensionSet& videos() {
    static const ExtensionSet s{"mp4", "mov", "mkv", "avi", "wmv", "m4v", "mts", "mxf"};
    return s;
}

const ExtensionSet& audio() {
    static const ExtensionSet s{"mp3", "m4a", "wav", "flac", "aac", "aiff", "ogg"};
    return s;
}

const ExtensionSet& packages() {
    static const ExtensionSet s{"pages", "key"};
    return s;
}

const ExtensionSet& pageDocuments() {
    static const ExtensionSet s = unionOf({&office()}, {"pdf", "ai"});
    return s;
}

const ExtensionSet& images() {
    static const ExtensionSet s =
        unionOf({&raw()}, {"jpg", "jpeg", "png", "heic", "heif", "avif", "webp", "gif", "tiff", "tif", "bmp", "psd"});
    return s;
}

const ExtensionSet& documents() {
    static const ExtensionSet s = unionOf({&text(), &pageDocuments(), &structured()});
    return s;
}

const ExtensionSet& content() {
    static const ExtensionSet s = unionOf({&documents(), &images(), &videos(), &audio()});
    return s;
}

std::optional<std::string> limitation(std::string_view extension) {
    std::string e = text::lowercased(extension);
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
    return std::nullopt;
}

}  // namespace murnvale::FileFormats
