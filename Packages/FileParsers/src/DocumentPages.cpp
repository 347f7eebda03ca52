// Opening page documents: PDFs through poppler, office files through a
// LibreOffice conversion in the sandbox. The conversion runs on a monotonic
// deadline, its partial output is watched, and every failure stops the whole
// converter tree before the workspace is removed.
#include "murnvale/fileparsers/DocumentPages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "WorkspaceFiles.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using workspace::lowerExtension;
using workspace::removeTree;

constexpr const char* kConverterMissing = "文档解析组件缺失或损坏，请重新安装 Orlivo；文件名和正文仍可搜索。";
constexpr auto kPoll = 100ms;
constexpr auto kGrace = 200ms;
constexpr auto kGracePoll = 20ms;
constexpr double kVersionTimeout = 60;

// Macros off at security level 3; links in Writer (0) and Calc (1) never
// updated, so a document cannot pull local files into its pages.
constexpr std::string_view kRegistry =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\">\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\">"
    "<prop oor:name=\"DisableMacrosExecution\" oor:op=\"fuse\"><value>true</value></prop>"
    "<prop oor:name=\"MacroSecurityLevel\" oor:op=\"fuse\"><value>3</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Writer/Content/Update\">"
    "<prop oor:name=\"Link\" oor:op=\"fuse\"><value>0</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Calc/Content/Update\">"
    "<prop oor:name=\"Link\" oor:op=\"fuse\"><value>1</value></prop></item>\n"
    "</oor:items>";

[[noreturn]] void failErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void makeFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) failErrno("mkdir", path);
    ::chmod(path.c_str(), 0700);
}

void writePrivateFile(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) failErrno("open", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            failErrno("write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) failErrno("close", path);
}

// A file URL of an absolute folder, ending in "/", with everything but the
// unreserved characters and "/" percent-encoded.
std::string folderURL(const fs::path& folder) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : folder.string()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.back() != '/') out += '/';
    return out;
}

std::int64_t treeBytes(const fs::path& root) {
    std::int64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
    }
    return total;
}

void silencePoppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::string_view DocumentPages::registryModifications() { return kRegistry; }

bool DocumentPages::supports(const fs::path& file) { return FileFormats::pageDocuments().count(lowerExtension(file)) > 0; }

std::optional<fs::path> DocumentPages::officeExecutable(const OutsideToolSettings& settings) {
    return OutsideTools::locate(settings.office, "MV_OFFICE_EXECUTABLE", settings);
}

std::string DocumentPages::exportFilter(const std::string& ext) {
    if (ext == "pptx" || ext == "ppt" || ext == "odp" || ext == "key") return "pdf:impress_pdf_Export";
    if (ext == "xls" || ext == "ods") return "pdf:calc_pdf_Export";
    return "pdf:writer_pdf_Export";
}

std::optional<std::string> DocumentPages::converterVersion(std::string_view output) {
    auto at = output.find("LibreOffice ");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 12;
    std::string version;
    int parts = 0;
    while (parts < 3) {
        std::size_t start = i;
        while (i < output.size() && output[i] >= '0' && output[i] <= '9') ++i;
        if (i == start) break;
        if (!version.empty()) version += '.';
        version.append(output.substr(start, i - start));
        ++parts;
        if (i >= output.size() || output[i] != '.') break;
        ++i;
    }
    if (parts == 0) return std::nullopt;
    return version;
}

std::string DocumentPages::pipelineVersion(const std::optional<fs::path>& executable,
                                           const DocumentPagesOptions& options) {
    static std::mutex lock;
    static std::map<std::string, std::string> versions;
    std::string version = "none";  // not-localized
    if (executable) {
        std::lock_guard guard(lock);
        auto found = versions.find(executable->string());
        if (found == versions.end()) {
            std::optional<std::string> parsed;
            fs::path parent = options.temporaryFolder.empty() ? NativeLocalFileSnapshot::userTemporaryFolder()
                                                              : options.temporaryFolder;
            fs::path folder = parent / ("murnvale-pages-" + uuid::random());
            try {
                makeFolder(folder);
                Workspaces::Hold hold(folder);
                MediaToolRun how;
                how.sandbox = options.sandbox;
                parsed = converterVersion(PreparedMediaFile::run(*executable, {"--version"}, folder, kVersionTimeout,
                                                                 65'536, how));
            } catch (const std::exception&) {
            }
            removeTree(folder);
            found = versions.emplace(executable->string(), parsed.value_or("none")).first;  // not-localized
        }
        version = found->second;
    }
    return "document-pages-v5-expanded-lo" + version + "-source1";
}

DocumentPages::DocumentPages(const fs::path& pdf, std::optional<fs::path> workspace, Workspaces::Hold hold)
    : pdf_(pdf) {
    silencePoppler();
    document_.reset(poppler::document::load_from_file(pdf.string()));
    if (!document_ || document_->is_locked()) throw MurnvaleError("文档不可读取或需要密码");
    int pages = document_->pages();
    if (pages < 1 || pages > kMaximumPages) throw MurnvaleError("文档页数无效或超过 500 页处理上限");
    workspace_ = std::move(workspace);
    hold_ = std::move(hold);
}

DocumentPages::~DocumentPages() {
    document_.reset();
    if (workspace_) removeTree(*workspace_);
}

int DocumentPages::count() const { return document_->pages(); }

DecodedImage DocumentPages::image(int index, int maxPixel, const CancellationCheck& cancelled) const {
    throwIfCancelled(cancelled);
    std::lock_guard guard(renderLock_);
    if (maxPixel < 1 || maxPixel > kMaximumPixel || index < 0 || index >= document_->pages())
        throw MurnvaleError("文档页码或渲染尺寸无效");
    std::unique_ptr<poppler::page> page(document_->create_page(index));
    if (!page) throw MurnvaleError("文档页码或渲染尺寸无效");
    auto box = page->page_rect(poppler::media_box);
    double width = box.width(), height = box.height();
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        throw MurnvaleError("文档页面尺寸无效");
    double dpi = 72.0 * maxPixel / std::max(width, height);

    poppler::page_renderer renderer;
    renderer.set_paper_color(0xffffffff);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_argb32);
    poppler::image rendered = renderer.render_page(page.get(), dpi, dpi);
    if (!rendered.is_valid() || rendered.width() < 1 || rendered.height() < 1 ||
        rendered.format() != poppler::image::format_argb32)
        throw MurnvaleError("文档页面无法渲染");

    DecodedImage out;
    out.width = static_cast<std::uint32_t>(rendered.width());
    out.height = static_cast<std::uint32_t>(rendered.height());
    out.layout = PixelLayout::rgb;
    out.rowStride = static_cast<std::size_t>(out.width) * 3;
    out.pixels.resize(out.rowStride * out.height);
    const char* data = rendered.const_data();
    int stride = rendered.bytes_per_row();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        // Native-endian ARGB words: B, G, R, A in memory on this machine.
        const auto* src = reinterpret_cast<const std::uint8_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        std::uint8_t* dst = out.row(y);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            dst[3 * x] = src[4 * x + 2];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x];
        }
    }
    return out;
}

std::unique_ptr<DocumentPages> DocumentPages::open(const fs::path& file, const std::optional<fs::path>& executable,
                                                   double timeout, const DocumentPagesOptions& options) {
    throwIfCancelled(options.cancelled);
    std::string ext = lowerExtension(file);
    if (ext == "pdf" || ext == "ai") {
        try {
            return std::unique_ptr<DocumentPages>(new DocumentPages(file, std::nullopt));
        } catch (const MurnvaleError&) {
            if (ext == "ai") throw MurnvaleError("AI 文件没有可读取的 PDF 兼容内容；请导出 PDF");
            throw;
        }
    }
    if (!FileFormats::office().count(ext)) throw MurnvaleError("此格式不支持逐页预览");
    if (!executable) throw MurnvaleError(kConverterMissing);

    std::optional<NativeLocalFileSnapshot> snapshot;
    fs::path source = file;
    std::int64_t size = 0;
    if (FileFormats::packages().count(ext) && fs::is_directory(file)) {
        SnapshotOptions snapshotOptions;
        snapshotOptions.temporaryFolder = options.temporaryFolder;
        snapshotOptions.cancelled = options.cancelled;
        snapshot.emplace(file, NativeLocalFileSnapshot::kPackageMaximumBytes, snapshotOptions);
        source = snapshot->url();
        size = treeBytes(source);
    } else {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) failErrno("stat", file);
        size = st.st_size;
    }
    if (size < 1 || size > kMaximumOfficeBytes) throw MurnvaleError("Office 文件为空或超过 100 MB 转页上限");

    fs::path parent = options.temporaryFolder.empty() ? NativeLocalFileSnapshot::userTemporaryFolder()
                                                      : options.temporaryFolder;
    std::error_code ignored;
    fs::create_directories(parent, ignored);
    fs::path workspace = parent / ("murnvale-pages-" + uuid::random());
    makeFolder(workspace);
    Workspaces::Hold hold(workspace);
    struct Guard {
        fs::path path;
        bool armed = true;
        ~Guard() {
            if (armed) removeTree(path);
        }
    } guard{workspace};

    makeFolder(workspace / "profile");
    makeFolder(workspace / "profile" / "user");
    writePrivateFile(workspace / "profile" / "user" / "registrymodifications.xcu", kRegistry);
    fs::path copy = workspace / ("document." + ext);
    if (fs::is_directory(source)) {
        fs::copy(source, copy, fs::copy_options::recursive);
    } else {
        fs::copy_file(source, copy);
    }
    snapshot.reset();

    sandbox::ChildSetup setup;
    setup.program = *executable;
    setup.arguments = {"-env:UserInstallation=" + folderURL(workspace / "profile"),
                      "--headless", "--nologo", "--nodefault", "--norestore",
                      "--convert-to", exportFilter(ext), "--outdir", workspace.string(), copy.string()};
    setup.workspace = workspace;
    setup.environment = {{"PYTHONDONTWRITEBYTECODE", "1"}};
    std::optional<sandbox::SandboxedProcess> child;
    try {
        child.emplace(sandbox::SandboxedProcess::start(setup, options.sandbox));
    } catch (const MurnvaleError& e) {
        if (e.kind() != ErrorKind::sandboxUnavailable) throw;
        throw MurnvaleError(kConverterMissing);
    }

    fs::path pdf = workspace / "document.pdf";
    double bounded = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 1e9) : (timeout > 0 ? 1e9 : 0.0);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
    try {
        while (child->running()) {
            throwIfCancelled(options.cancelled);
            if (std::chrono::steady_clock::now() >= deadline)
                throw MurnvaleError("Office 文档转页超时（120 秒），请检查文件大小或字体");
            struct stat st;
            if (::stat(pdf.c_str(), &st) == 0 && st.st_size > kMaximumPdfBytes)
                throw MurnvaleError("Office 转页结果超过 512 MB 上限");
            std::this_thread::sleep_for(kPoll);
        }
        if (child->exitStatus() != 0) throw MurnvaleError("Office 文档转页失败，请检查文件是否损坏或受密码保护");
        throwIfCancelled(options.cancelled);
    } catch (...) {
        child->stop(kGrace, kGracePoll);
        throw;
    }
    child.reset();

    // The converter is gone with its sandbox; what it left must be a plain file, not a link out.
    struct stat st;
    if (::lstat(pdf.c_str(), &st) != 0) {
        // The converter gives up on some documents (a bomb, say) with status 0
        // and no output: a failed conversion, never a path of our workspace.
        logging::category("DocumentPages")->debug("no converted PDF: {}", std::strerror(errno));
        throw MurnvaleError("Office 文档转页失败，请检查文件是否损坏或受密码保护");
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaximumPdfBytes)
        throw MurnvaleError("Office 转页结果为空或超过 512 MB 上限");
    auto pages = std::unique_ptr<DocumentPages>(new DocumentPages(pdf, workspace, std::move(hold)));
    guard.armed = false;
    return pages;
}

}  // namespace murnvale
