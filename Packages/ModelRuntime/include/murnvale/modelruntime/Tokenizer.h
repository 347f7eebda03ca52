// The text tokenizer of the embedding model, read from the model folder's
// "tokenizer.json" and "tokenizer_config.json".
//
// Why our own: the model needs one byte-pair tokenizer and nothing of a model
// hub. The reader accepts only the components this model family uses and
// refuses everything else with an error that names the component and its type,
// so a tokenizer that would encode differently never loads silently. It works
// on the bytes the caller read (the runtime hashes the same bytes); it opens no
// file and never reaches the network.
//
// Supported: normalizers Replace (String or Regex), Prepend, NFC, NFKC and
// Sequence; pre-tokenizers Split (String or Regex, every behaviour, invert),
// Metaspace and Sequence; the BPE model with byte fallback, fuse_unk, unk_token
// and ignore_merges; added tokens with single_word, lstrip, rstrip and
// normalized, matched leftmost-longest before the model. Post-processor and
// decoder are never applied (special tokens are off), so encode() adds no ids.
//
// A built Tokenizer is immutable; encode() is const and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murnvale::rt {

namespace tokenizer_detail {
struct Model;
}

class Tokenizer {
public:
    // Builds a tokenizer from the bytes of the two files. Throws MurnvaleError
    // (an English message naming the file, component and problem) when the JSON
    // is malformed, a component or setting is outside the supported subset, an
    // id is outside 0...2^31-1, an id or token appears twice, a merge names a
    // token that is not in the vocabulary, or the configuration is not an object.
    static std::shared_ptr<const Tokenizer> build(std::string_view tokenizerJson,
                                                  std::string_view tokenizerConfigJson);

    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The ids of `text` in text order, nothing added. Invalid UTF-8 is read as
    // U+FFFD. Never fails.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // The id of one vocabulary entry or added token, if there is one.
    std::optional<std::int32_t> tokenId(std::string_view token) const;

    // Number of vocabulary entries plus added tokens not in the vocabulary.
    std::size_t size() const;

    // The longest added-token content in bytes (0 without added tokens), and
    // whether an added token could match text that spans byte `offset` of
    // `text` (one that starts before it and ends after it). Safe cuts for
    // callers that encode prefixes avoid such offsets.
    std::size_t longestAddedToken() const;
    bool addedTokenSpans(std::string_view text, std::size_t offset) const;

private:
    explicit Tokenizer(std::unique_ptr<tokenizer_detail::Model> model);
    std::unique_ptr<tokenizer_detail::Model> model_;
};

}  // namespace murnvale::rt
