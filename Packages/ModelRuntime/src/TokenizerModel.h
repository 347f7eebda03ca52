// The tokenizer's built form, shared by the reader (TokenizerReader.cpp) and the
// encoder (TokenizerEncode.cpp). Everything here is read-only once built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <unicode/regex.h>

namespace murnvale::rt::tokenizer_detail {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace murnvale::rt::tokenizer_detail

#if defined(__GLIBCXX__)
// Keep each node's hash beside it, as for std::string keys: walks of a bucket then
// compare hashes instead of hashing every token they pass.
template <>
struct std::__is_fast_hash<murnvale::rt::tokenizer_detail::StringHash> : std::false_type {};
#endif

namespace murnvale::rt::tokenizer_detail {

using TokenMap = std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>>;

// A literal or an ICU regular expression. The compiled pattern is thread-safe;
// each use creates its own matcher.
struct Pattern {
    std::string literal;
    std::unique_ptr<icu::RegexPattern> regex;  // set for a Regex pattern
};

struct Normalizer {
    enum class Kind { replace, prepend, nfc, nfkc };
    Kind kind = Kind::nfc;
    Pattern pattern;      // replace
    std::string content;  // replace: the replacement; prepend: the prefix
};

enum class SplitBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };
enum class PrependScheme { always, first, never };

struct PreTokenizer {
    enum class Kind { split, metaspace };
    Kind kind = Kind::split;
    Pattern pattern;                                  // split
    SplitBehavior behavior = SplitBehavior::isolated; // split
    bool invert = false;                              // split
    std::string replacement;                          // metaspace: one character
    PrependScheme prependScheme = PrependScheme::always;
    bool splitOnReplacement = true;
};

struct AddedToken {
    std::int32_t id = 0;
    std::string content;
    bool singleWord = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = true;
    bool special = false;
};

// Byte trie of added-token contents, for leftmost-longest matching.
class Trie {
public:
    void insert(std::string_view key, std::int32_t value);
    // The longest key that starts at `pos`: (value, length), or value -1.
    std::pair<std::int32_t, std::size_t> longest(std::string_view text, std::size_t pos) const;
    bool mayStart(unsigned char c) const { return first_[c]; }
    bool empty() const { return terminal_.size() <= 1; }
    std::size_t maxLength() const { return maxLength_; }

private:
    std::vector<std::int32_t> terminal_{-1};             // per node; node 0 is the root
    std::unordered_map<std::uint64_t, std::int32_t> edges_;  // (node << 8 | byte) -> node
    std::array<bool, 256> first_{};
    std::size_t maxLength_ = 0;
};

struct Bpe {
    TokenMap vocab;
    // (left id << 32 | right id) -> (rank, merged id)
    std::unordered_map<std::uint64_t, std::pair<std::int32_t, std::int32_t>> merges;
    std::array<std::int32_t, 256> byteIds{};  // "<0xNN>" ids, -1 where missing
    bool byteFallback = false;
    bool fuseUnk = false;
    bool ignoreMerges = false;
    std::optional<std::int32_t> unkId;
};

struct Model {
    std::vector<Normalizer> normalizers;      // flattened sequence
    std::vector<PreTokenizer> preTokenizers;  // flattened sequence
    Bpe bpe;
    std::vector<AddedToken> added;
    TokenMap addedByContent;
    Trie rawTrie;         // added tokens matched against the raw text
    Trie normalizedTrie;  // added tokens matched against the normalized text (normalized contents)
    std::size_t extraCount = 0;  // added tokens whose content is not in the vocabulary
};

// The normalizer chain over one piece of text.
std::string normalize(const Model& model, std::string_view text);

}  // namespace murnvale::rt::tokenizer_detail
