// The one registry of file formats that decides what is indexed and which
// reader reads it, the extension sets drawn from it, and the embedding
// profile constants. Extensions are lower-case without the dot; callers
// lower-case before testing. Built once, then read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace murnvale {

using ExtensionSet = std::set<std::string, std::less<>>;

// The reader of a format's content.
enum class FormatReader : std::uint8_t {
    plainText,         // decoded and split as text
    officePages,       // converted to pages by the office suite
    pdfPages,          // pages of a PDF (Illustrator files are PDF inside)
    expandedDocument,  // ExpandedDocumentParser: notebooks, books, archives, designs, mail sources
    workExport,        // WorkExportParser: mail, calendar, table, web and subtitle exports
    spreadsheet,       // the workbook reader
    image,             // decoded by ImageSource
    cameraRaw,         // decoded by ImageSource's camera RAW reader
    video,
    audio,
};

struct FileFormat {
    std::string_view extension;
    FormatReader reader;
    bool package = false;         // a folder of this extension is one document ("pages", "key")
    bool labelledByKind = false;  // its placeholder says "picture" or "video", not "media" with a note
};

namespace FileFormats {
// Every known format, each extension once.
std::span<const FileFormat> all();
// The registered format of a lower-case extension, or none.
const FileFormat* find(std::string_view extension);
// The extensions one reader reads.
ExtensionSet readBy(FormatReader reader);

const ExtensionSet& text();
const ExtensionSet& office();
const ExtensionSet& structured();
const ExtensionSet& raw();
const ExtensionSet& videos();
const ExtensionSet& audio();
// Folders with these extensions are one document each ("pages", "key").
const ExtensionSet& packages();
const ExtensionSet& pageDocuments();  // office + pdf, ai
const ExtensionSet& images();         // raw + the common image formats
const ExtensionSet& documents();      // text + pageDocuments + structured
const ExtensionSet& content();        // documents + images + videos + audio

// Appended to the stored versions of parsed files and media passes.
inline constexpr std::string_view parserVersion = "expanded-formats-v1";

// The untranslated note on a partly supported format; any case.
std::optional<std::string> limitation(std::string_view extension);
}  // namespace FileFormats

namespace EmbeddingProfile {
// The width of every stored and searched vector, of every modality.
inline constexpr std::size_t dimension = 768;
inline constexpr std::size_t vectorBytes = dimension * sizeof(float);
inline constexpr std::size_t contextLength = 8192;
inline constexpr std::string_view modelName = "EmbeddingGemma 2";
inline constexpr std::string_view modelID = "google/embeddinggemma-2";
inline constexpr std::string_view pipelineVersion = "embeddinggemma2-768-bf16-audiofp32-visionuint8-v2";
inline constexpr std::string_view quantizedPipelineVersion = "embeddinggemma2-768-mlxaffine-audiofp32-visionuint8-v2";
inline constexpr std::string_view studentPipelineVersion = "embeddinggemma2-student-768-bf16-headfp32-audiofp32-v1";
inline constexpr std::string_view studentQuantizedPipelineVersion =
    "embeddinggemma2-student-768-mlxaffine-headfp32-audiofp32-v1";
inline constexpr std::string_view studentBF16PipelineVersion = "embeddinggemma2-student-768-allbf16-v1";
inline constexpr std::string_view studentBF16QuantizedPipelineVersion = "embeddinggemma2-student-768-bf16base-mlxaffine-v1";
}  // namespace EmbeddingProfile

}  // namespace murnvale
