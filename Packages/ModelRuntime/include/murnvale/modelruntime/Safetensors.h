// A strict reader and a writer of the safetensors weight format.
//
// Format: an 8-byte little-endian header length N, N bytes of a UTF-8 JSON object,
// then the data area. Each header entry names one tensor:
//   "name": {"dtype": "BF16", "shape": [768, 12], "data_offsets": [begin, end]}
// with offsets relative to the data area; the optional "__metadata__" entry is a
// string-to-string map. Tensors are stored row-major, little-endian, unaligned.
//
// The reader refuses, with a MurnvaleError of kind modelFile naming the file and the tensor:
//   a header length past the file or over kMaxHeaderBytes; a header that is not a
//   UTF-8 JSON object; duplicate names; an unknown dtype; a shape that is not a list
//   of non-negative integers or whose element count overflows; offsets that are not
//   two integers inside the data area with begin <= end; end - begin different from
//   elements x item size; ranges that overlap; a "__metadata__" that is not a string
//   map. Nothing outside the input is ever read. Every dtype of the format is kept
//   as read (F16, F64, I8 ... U64 included) so callers can refuse it in their words.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "murnvale/modelruntime/Tensor.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {

inline constexpr std::uint64_t kMaxSafetensorsHeaderBytes = 100ull * 1024 * 1024;

inline MurnvaleError safetensorsError(std::string what) { return MurnvaleError(ErrorKind::modelFile, std::move(what)); }

struct SafetensorsContent {
    std::map<std::string, Tensor> tensors;
    std::map<std::string, std::string> metadata;
};

SafetensorsContent readSafetensors(const std::filesystem::path& file);
// `label` names the source in errors.
SafetensorsContent readSafetensors(std::span<const std::byte> bytes, std::string_view label = "safetensors bytes");

// The file image: header padded with spaces to a multiple of 8, tensors in name
// order. "__metadata__" is written when `metadata` is not empty.
std::string encodeSafetensors(const std::map<std::string, Tensor>& tensors,
                              const std::map<std::string, std::string>& metadata = {});
// Writes atomically with mode 0600.
void writeSafetensors(const std::filesystem::path& file, const std::map<std::string, Tensor>& tensors,
                      const std::map<std::string, std::string>& metadata = {});

}  // namespace murnvale::rt
