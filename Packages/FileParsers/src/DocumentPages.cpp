// Opening page documents: PDFs through poppler, office files through a
// LibreOffice conversion in the sandbox. The conversion runs on a monotonic
// deadline, its partial output is watched, and every failure stops the whole
// converter tree.
//
// The document's copy and the converted PDF are readable text of the user's
// files, and the index is encrypted at rest: they never touch a disk. The
// conversion's workspace is a tmpfs of the sandbox's own, which the kernel
// frees with the sandbox's last process (the sandbox dies with us, even on
// SIGKILL); the PDF comes out through the converter's standard output into
// an anonymous memory file that lives as long as the object.
#include "murnvale/fileparsers/DocumentPages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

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
// The converter's user profile and caches, beside the document and the PDF.
constexpr std::int64_t kProfileBytes = 64 * 1024 * 1024;

// Runs in the sandbox's workspace with the PDF's path and the converter's
// command line: the converter's own output is discarded, and the PDF, when it
// is a plain file, goes to standard output once the converter is done.
// Status 1: the converter failed; 2: no PDF; 3: not a plain file.
constexpr const char* kConversionScript =
    "pdf=$1; shift\n"
    "\"$@\" </dev/null >/dev/null 2>&1 || exit 1\n"
    "[ -e \"$pdf\" ] || [ -L \"$pdf\" ] || exit 2\n"
    "[ -f \"$pdf\" ] && [ ! -L \"$pdf\" ] || exit 3\n"
    "exec cat -- \"$pdf\"\n";

[[noreturn]] void failErrno(const char* what, const fs::path& path);

// A descriptor closed when it goes out of scope.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int release() { return std::exchange(fd, -1); }
};

OwnedFd memoryFile(const char* name, std::string_view bytes) {
    OwnedFd file(::memfd_create(name, MFD_CLOEXEC));
    if (file.fd < 0) failErrno("memfd_create", name);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno("write", name);
        done += static_cast<std::size_t>(n);
    }
    ::lseek(file.fd, 0, SEEK_SET);
    return file;
}

std::int64_t sizeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

// The shell the wrapper runs in, where the system keeps it.
fs::path shell() { return ::access("/usr/bin/sh", X_OK) == 0 ? "/usr/bin/sh" : "/bin/sh"; }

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

DocumentPages::DocumentPages(const fs::path& pdf, int converted) : pdf_(pdf) {
    silencePoppler();
    document_.reset(poppler::document::load_from_file(pdf.string()));
    if (!document_ || document_->is_locked()) throw MurnvaleError("文档不可读取或需要密码");
    int pages = document_->pages();
    if (pages < 1 || pages > kMaximumPages) throw MurnvaleError("文档页数无效或超过 500 页处理上限");
    converted_ = converted;
}

DocumentPages::~DocumentPages() {
    document_.reset();
    if (converted_ >= 0) ::close(converted_);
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
            return std::unique_ptr<DocumentPages>(new DocumentPages(file));
        } catch (const MurnvaleError&) {
            if (ext == "ai") throw MurnvaleError("AI 文件没有可读取的 PDF 兼容内容；请导出 PDF");
            throw;
        }
    }
    if (!FileFormats::office().count(ext)) throw MurnvaleError("此格式不支持逐页预览");
    if (!executable) throw MurnvaleError(kConverterMissing);

    // A package folder is bound read-only as it is: a copy would be another
    // readable trace of the document on disk.
    bool package = FileFormats::packages().count(ext) && fs::is_directory(file);
    std::int64_t size = 0;
    if (package) {
        size = treeBytes(file);
    } else {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) failErrno("stat", file);
        size = st.st_size;
    }
    if (size < 1 || size > kMaximumOfficeBytes) throw MurnvaleError("Office 文件为空或超过 100 MB 转页上限");

    // Exists only inside the sandbox; the name is the one a host workspace would have.
    fs::path workspace = fs::path("/tmp") / ("murnvale-pages-" + uuid::random());
    fs::path copy = workspace / ("document." + ext);
    fs::path pdf = workspace / "document.pdf";
    auto registry = memoryFile("murnvale-pages-profile", kRegistry);
    std::optional<OwnedFd> input;
    if (!package) {
        input.emplace(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (input->fd < 0) failErrno("open", file);
    }
    OwnedFd converted(::memfd_create("murnvale-pages-document.pdf", MFD_CLOEXEC));
    if (converted.fd < 0) failErrno("memfd_create", "document.pdf");

    sandbox::ChildSetup setup;
    setup.program = shell();
    setup.arguments = {"-c", kConversionScript, "sh", pdf.string(), executable->string(),
                       "-env:UserInstallation=" + folderURL(workspace / "profile"),
                       "--headless", "--nologo", "--nodefault", "--norestore",
                       "--convert-to", exportFilter(ext), "--outdir", workspace.string(), copy.string()};
    setup.workspace = workspace;
    setup.privateWorkspaceBytes = static_cast<std::uint64_t>(kMaximumOfficeBytes + kMaximumPdfBytes + kProfileBytes);
    setup.stagedFolders = {"profile", "profile/user"};
    setup.stagedFiles.push_back({registry.fd, "profile/user/registrymodifications.xcu", {}});
    if (package) setup.stagedFiles.push_back({-1, copy.filename(), file});
    else setup.stagedFiles.push_back({input->fd, copy.filename(), {}});
    // The converter's own folder, when it is outside the read-only system folders.
    if (executable->string().rfind("/usr/", 0) != 0) setup.inputs = {*executable};
    setup.environment = {{"PYTHONDONTWRITEBYTECODE", "1"}};
    setup.standardOutput = converted.fd;
    std::optional<sandbox::SandboxedProcess> child;
    try {
        child.emplace(sandbox::SandboxedProcess::start(setup, options.sandbox));
    } catch (const MurnvaleError& e) {
        if (e.kind() != ErrorKind::sandboxUnavailable) throw;
        throw MurnvaleError(kConverterMissing);
    }
    input.reset();
    double bounded = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 1e9) : (timeout > 0 ? 1e9 : 0.0);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
    try {
        while (child->running()) {
            throwIfCancelled(options.cancelled);
            if (std::chrono::steady_clock::now() >= deadline)
                throw MurnvaleError("Office 文档转页超时（120 秒），请检查文件大小或字体");
            // The PDF as it grows inside the sandbox, then as it is handed out.
            struct stat st;
            auto partial = child->viewInside(pdf);
            bool growing = partial && ::stat(partial->c_str(), &st) == 0 && st.st_size > kMaximumPdfBytes;
            if (growing || sizeOf(converted.fd) > kMaximumPdfBytes)
                throw MurnvaleError("Office 转页结果超过 512 MB 上限");
            std::this_thread::sleep_for(kPoll);
        }
        // 2: the converter gave up on the document (a bomb, say) with status 0 and no output.
        auto status = child->exitStatus();
        if (status == 3) throw MurnvaleError("Office 转页结果为空或超过 512 MB 上限");
        if (status != 0) {
            logging::category("DocumentPages")->debug("conversion ended with status {}", status.value_or(-1));
            throw MurnvaleError("Office 文档转页失败，请检查文件是否损坏或受密码保护");
        }
        throwIfCancelled(options.cancelled);
    } catch (...) {
        child->stop(kGrace, kGracePoll);
        throw;
    }
    child.reset();

    auto bytes = sizeOf(converted.fd);
    if (bytes < 1 || bytes > kMaximumPdfBytes) throw MurnvaleError("Office 转页结果为空或超过 512 MB 上限");
    // Read through a path of its own, so the object owns the one descriptor.
    fs::path memory = "/proc/self/fd/" + std::to_string(converted.fd);
    auto pages = std::unique_ptr<DocumentPages>(new DocumentPages(memory, converted.fd));
    converted.release();
    return pages;
}

}  // namespace murnvale
