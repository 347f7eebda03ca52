// The prompts that wrap every text before the embedding model sees it, and the
// one tokenisation routine that all text paths share.
//
// The routine frames every sequence with the ids 2 ... 1, keeps at most 8190
// ids of the prompt, and never lets user text yield one of the three media
// placeholder ids: a document that spells out "<|image|>" must not make the
// model look for an image that is not there. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/modelruntime/Tokenizer.h"

namespace murnvale::rt {

struct EmbeddingGemma2Inputs {
    static constexpr std::int32_t kLeadingId = 2;
    static constexpr std::int32_t kTrailingId = 1;
    static constexpr std::size_t kTextIdLimit = 8190;
    static constexpr std::size_t kSequenceLimit = 8192;
    static constexpr std::int32_t kImagePlaceholder = 258880;
    static constexpr std::int32_t kAudioPlaceholder = 258881;
    static constexpr std::int32_t kVideoPlaceholder = 258884;

    // "title: " + trimmed title (or "none") + " | text: " + text (untouched).
    static std::string document(std::string_view text, const std::optional<std::string>& title);
    // "task: search result | query: " + query (untouched).
    static std::string query(std::string_view query);
    // 2, at most 8190 ids of the prompt with placeholders spelled out, 1. Never fails.
    static std::vector<std::int32_t> text(std::string_view prompt, const Tokenizer& tokenizer);
};

}  // namespace murnvale::rt
