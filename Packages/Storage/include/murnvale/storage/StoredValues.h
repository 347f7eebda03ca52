// The value formats that several tables of the index share: root paths,
// embedding vectors and their stored blobs, file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale::storage {

// Exposed for the tests.
namespace detail {
// A root path normalised lexically: absolute, no ".", "..", "//" or trailing "/". None when relative or empty.
std::optional<std::string> normalizedRootPath(std::string_view path);
// Exactly EmbeddingProfile::dimension finite values, not all zero.
bool isValidVector(const std::vector<float>& v);
Bytes vectorBlob(const std::vector<float>& v);
std::vector<float> floatsFromBlob(const Bytes& blob);
std::string lastPathComponent(std::string_view path);
}  // namespace detail

}  // namespace murnvale::storage
