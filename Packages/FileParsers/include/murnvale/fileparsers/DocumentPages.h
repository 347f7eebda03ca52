// The page-wise view of a document: a PDF opened directly, or an office file
// that LibreOffice, run in the sandbox with a throw-away profile (macros off,
// links never updated), converts to a PDF in a workspace private to the
// sandbox first. It answers the page count and renders any page on white at a
// given longer side. Neither the document's copy nor the converted PDF is
// ever written to a disk: the workspace is gone with the sandbox, and the
// PDF is held in an anonymous memory file that lives exactly as long as the
// object.
//
// open() throws MurnvaleError with fixed messages, OperationCancelled, or a
// file-system error; a failed open leaves no workspace and no converter
// behind. Rendering is serialised per document, so one object may be used
// from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "murnvale/fileparsers/OutsideTools.h"
#include "murnvale/fileparsers/SandboxedProcess.h"
#include "murnvale/fileparsers/Workspaces.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/DecodedImage.h"

namespace poppler {
class document;
}

namespace murnvale {

struct DocumentPagesOptions {
    sandbox::SandboxSettings sandbox;
    // Where workspaces are made; empty means $XDG_CACHE_HOME/murnvale.
    std::filesystem::path temporaryFolder;
    CancellationCheck cancelled;
};

class DocumentPages {
public:
    static constexpr std::int64_t kMaximumOfficeBytes = 104'857'600;
    static constexpr std::int64_t kMaximumPdfBytes = 536'870'912;
    static constexpr int kMaximumPages = 500;
    static constexpr int kMaximumPixel = 4096;
    // What every caller passes as the conversion limit, in seconds.
    static constexpr double kConversionTimeout = 120;

    // The converter's profile settings, exactly as written to
    // profile/user/registrymodifications.xcu.
    static std::string_view registryModifications();

    // "document-pages-v5-expanded-lo" + the converter's version ("7.4.7") +
    // "-source1"; the version comes from `soffice --version`, run once per
    // process in the sandbox ("none" without a converter).
    static std::string pipelineVersion(const std::optional<std::filesystem::path>& executable,
                                       const DocumentPagesOptions& options = {});
    // The version part of `soffice --version` output: "LibreOffice 7.4.7.2 …" gives "7.4.7".
    static std::optional<std::string> converterVersion(std::string_view output);

    // Whether the lower-cased extension is a page document (office, pdf, ai).
    static bool supports(const std::filesystem::path& file);
    // The converter the build may run, computed at every call.
    static std::optional<std::filesystem::path> officeExecutable(const OutsideToolSettings& settings = {});
    // "pdf:impress_pdf_Export", "pdf:calc_pdf_Export" or "pdf:writer_pdf_Export".
    static std::string exportFilter(const std::string& lowerExtension);

    static std::unique_ptr<DocumentPages> open(const std::filesystem::path& file,
                                               const std::optional<std::filesystem::path>& executable,
                                               double timeout, const DocumentPagesOptions& options = {});

    ~DocumentPages();
    DocumentPages(const DocumentPages&) = delete;
    DocumentPages& operator=(const DocumentPages&) = delete;

    int count() const;
    // The PDF that is shown: the caller's file, or for a converted one a
    // /proc/self/fd path of its memory file, valid in this process while the
    // object lives.
    const std::filesystem::path& pdf() const { return pdf_; }

    // Page `index` (from 0) on white, its longer side `maxPixel` pixels, as RGB.
    DecodedImage image(int index, int maxPixel, const CancellationCheck& cancelled = {}) const;

private:
    // `converted`: the memory file that holds a converted PDF, owned from then on.
    DocumentPages(const std::filesystem::path& pdf, int converted = -1);

    std::filesystem::path pdf_;
    std::unique_ptr<poppler::document> document_;
    int converted_ = -1;
    mutable std::mutex renderLock_;
};

}  // namespace murnvale
