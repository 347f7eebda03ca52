// Documents that are neither plain text nor page documents: notebooks, EPUB
// books, web archives, Sketch files, single Mail messages and Outlook message
// sources. Every input is bounded before it is decoded (bytes, counts, depth,
// XML elements) and every failure carries one fixed message.
//
// Stateless; any number of calls may run at once.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/DecodedImage.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::ExpandedDocumentParser {

inline constexpr std::size_t kMaximumFileBytes = 4'194'304;
inline constexpr std::size_t kMaximumCells = 10'000;
inline constexpr std::size_t kMaximumSpine = 1'000;
inline constexpr std::size_t kMaximumXmlElements = 100'000;
inline constexpr std::size_t kMaximumSketchPages = 1'000;
inline constexpr int kMaximumSketchDepth = 100;
inline constexpr std::size_t kMaximumSketchNodes = 100'000;
inline constexpr std::size_t kMaximumSketchImages = 100;
inline constexpr std::int64_t kMaximumImageBytes = 16'777'216;
inline constexpr std::int64_t kMaximumAllImageBytes = 67'108'864;
inline constexpr int kSketchThumbnailPixels = 1'800;

// The registry's formats of this reader: ipynb, epub, webarchive, sketch,
// emlx, olk15msgsource.
const std::set<std::string>& extensions();

std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled = {});

// The pictures of a Sketch file as (name, thumbnail); empty for any other file.
std::vector<std::pair<std::string, DecodedImage>> embeddedImages(const std::filesystem::path& file,
                                                                 const CancellationCheck& cancelled = {});

// The whole file, at most `maximum` bytes, opened without following a link.
std::string read(const std::filesystem::path& file, std::size_t maximum, const CancellationCheck& cancelled = {});

}  // namespace murnvale::ExpandedDocumentParser

namespace murnvale::NativeLocalContentParser {

inline constexpr std::size_t kMaximumChunks = 10'000;
inline constexpr std::size_t kMaximumTextBytes = 4'194'304;

// Whether this reader handles the file of the given enhanced source.
bool supports(const std::filesystem::path& file, const std::string& sourceID);
std::vector<ParsedChunk> parse(const std::filesystem::path& file, const std::string& sourceID,
                               const CancellationCheck& cancelled = {});
// One Mail message file: the byte-count line, then exactly that many bytes of RFC 822.
std::vector<ParsedChunk> mail(const std::filesystem::path& file, const CancellationCheck& cancelled = {});

}  // namespace murnvale::NativeLocalContentParser
