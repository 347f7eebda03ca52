// Prompts and safe tokenisation.
//
// A prompt may be a whole 4 MiB export chunk, but only its first 8190 ids are
// kept. Encoding it whole would hold the runtime for nothing, so the prompt is
// encoded in growing prefixes (64 KiB first, doubling), each cut where the
// tokenizer cannot see across the cut (before white space, never inside an
// added token), until a prefix gives comfortably more ids than are kept. The
// margin covers the few ids next to the cut that could differ from those of
// the whole prompt; the first 8190 ids are therefore those of the whole prompt.
#include "murnvale/modelruntime/Prompts.h"

#include <unicode/uchar.h>

#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::rt {

namespace {

constexpr std::size_t kFirstWindow = 64 * 1024;
// Ids beyond the limit that a prefix must give before it is trusted.
constexpr std::size_t kCutMargin = 256;

std::size_t charStartAtOrBefore(std::string_view s, std::size_t i) {
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

char32_t charAt(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return c;
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0xFF >> (len + 1));
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    return cp;
}

// A cut at most `window` bytes into the prompt: before the last white space of
// the window, else at a character boundary; never inside an added token.
std::size_t safeCut(std::string_view prompt, std::size_t window, const Tokenizer& tokenizer) {
    std::size_t end = charStartAtOrBefore(prompt, window);
    std::size_t cut = 0;
    for (std::size_t i = end; i > 0;) {
        i = charStartAtOrBefore(prompt, i - 1);
        if (u_isUWhiteSpace(static_cast<UChar32>(charAt(prompt, i)))) {
            cut = i;
            break;
        }
    }
    if (cut == 0) cut = end;
    while (cut > 0 && tokenizer.addedTokenSpans(prompt, cut)) cut = charStartAtOrBefore(prompt, cut - 1);
    return cut;
}

std::vector<std::int32_t> headIds(std::string_view prompt, const Tokenizer& tokenizer) {
    if (prompt.size() <= kFirstWindow) return tokenizer.encode(prompt);
    for (std::size_t window = kFirstWindow; window < prompt.size(); window *= 2) {
        std::size_t cut = safeCut(prompt, window, tokenizer);
        if (cut == 0) continue;
        auto ids = tokenizer.encode(prompt.substr(0, cut));
        if (ids.size() > EmbeddingGemma2Inputs::kTextIdLimit + kCutMargin) return ids;
    }
    return tokenizer.encode(prompt);
}

const char* placeholderName(std::int32_t id) {
    switch (id) {
    case EmbeddingGemma2Inputs::kImagePlaceholder: return "image";
    case EmbeddingGemma2Inputs::kAudioPlaceholder: return "audio";
    case EmbeddingGemma2Inputs::kVideoPlaceholder: return "video";
    default: return nullptr;
    }
}

}  // namespace

std::string EmbeddingGemma2Inputs::document(std::string_view text, const std::optional<std::string>& title) {
    std::string t = title ? murnvale::text::trimmed(*title) : std::string();
    if (t.empty()) t = "none";
    std::string out = "title: ";
    out.append(t).append(" | text: ").append(text);
    return out;
}

std::string EmbeddingGemma2Inputs::query(std::string_view query) {
    std::string out = "task: search result | query: ";
    out.append(query);
    return out;
}

std::vector<std::int32_t> EmbeddingGemma2Inputs::text(std::string_view prompt, const Tokenizer& tokenizer) {
    std::vector<std::int32_t> raw = headIds(prompt, tokenizer);
    std::vector<std::int32_t> out;
    out.reserve(std::min(raw.size(), kTextIdLimit) + 2);
    out.push_back(kLeadingId);
    for (std::int32_t id : raw) {
        if (out.size() > kTextIdLimit) break;
        if (const char* name = placeholderName(id)) {
            // One piece at a time, so the pieces can never merge back into the placeholder.
            for (std::string_view piece : {std::string_view("<"), std::string_view("|"), std::string_view(name),
                                           std::string_view("|"), std::string_view(">")})
                for (std::int32_t p : tokenizer.encode(piece)) out.push_back(p);
        } else {
            out.push_back(id);
        }
    }
    if (out.size() > kTextIdLimit + 1) out.resize(kTextIdLimit + 1);
    out.push_back(kTrailingId);
    return out;
}

}  // namespace murnvale::rt
