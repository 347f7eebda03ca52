// Encoding: added tokens, normalizers, pre-tokenizers and the BPE merges.
//
// The cost stays O(n log n) in the input whatever the tokenizer: added tokens
// are found by one left-to-right trie walk (bounded by the longest token), and
// BPE merges run from a heap over a linked list of symbols, so a long piece
// without a splitting pre-tokenizer is never rescanned per merge.
#include "TokenizerModel.h"

#include <queue>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/bytestream.h>

#include "murnvale/modelruntime/Tokenizer.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::rt {

namespace tokenizer_detail {
namespace {

// ICU's time limit for one search, in its match-engine steps (roughly milliseconds).
constexpr std::int32_t kRegexTimeLimit = 5000;

// Decodes the scalar at `i` (valid UTF-8 assumed); returns the code point and advances i.
char32_t nextChar(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte alone gives the length, so `i` must stand on the first byte of a scalar.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // Keeps the lead byte's payload: masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. For E2 82
    // AC this leaves 2, and the loop turns it into 0x82 and then 0x20AC.
    char32_t cp = c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

// Uses the same thresholds as nextChar. A continuation byte would count as 2, so callers must pass
// a scalar's first byte.
std::size_t charLength(unsigned char c) { return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2; }

// Start of the scalar that ends at `end` (exclusive).
std::size_t prevStart(std::string_view s, std::size_t end) {
    // Needs end > 0; the callers in splitAdded test for that first.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Decides what counts as part of a word beside a single-word token. Besides alphabetic characters
// it takes all three number categories, so a superscript two counts, while an underscore does not.
bool isAlphanumeric(char32_t c) {
    auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Non-overlapping matches of a pattern, left to right, empty matches skipped.
template <class Fn>
void forEachMatch(const Pattern& pattern, std::string_view text, Fn&& fn) {
    if (!pattern.regex) {
        // An empty literal would be found at every position without ever moving on.
        if (pattern.literal.empty()) return;
        // The search resumes behind the match, so "aa" in "aaa" is found once, at 0.
        for (std::size_t at = text.find(pattern.literal); at != std::string_view::npos;
             at = text.find(pattern.literal, at + pattern.literal.size()))
            fn(at, at + pattern.literal.size());
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Over a UTF-8 UText, ICU reports positions as byte offsets, so they can cut the string_view
    // directly.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.regex->matcher(status));
    // Without a matcher there are simply no matches, and the callers keep the text whole.
    if (U_FAILURE(status) || !matcher) {
        utext_close(ut);
        return;
    }
    matcher->reset(ut);
    matcher->setTimeLimit(kRegexTimeLimit, status);
    while (matcher->find(status) && U_SUCCESS(status)) {
        auto s = static_cast<std::size_t>(matcher->start64(status));
        auto e = static_cast<std::size_t>(matcher->end64(status));
        if (U_FAILURE(status)) break;
        if (e > s) fn(s, e);
    }
    // Matches found before the limit have already gone to fn and stay valid.
    if (status == U_REGEX_TIME_OUT)
        logging::category("ModelRuntime")->warn("tokenizer: a regular expression ran out of time; the rest of a piece stays unsplit");
    // The matcher reads through `ut`, so it is destroyed before the text is closed.
    matcher.reset();
    utext_close(ut);
}

// Inserts the content literally for every match; group references in it are not expanded.
std::string replaceAll(const Pattern& pattern, std::string_view text, const std::string& content) {
    std::string out;
    std::size_t last = 0;
    forEachMatch(pattern, text, [&](std::size_t s, std::size_t e) {
        out.append(text.substr(last, s - last)).append(content);
        last = e;
    });
    // Matches are never empty, so the first one moves `last` past 0; this holds only when nothing
    // matched.
    if (last == 0 && out.empty()) return std::string(text);
    out.append(text.substr(last));
    return out;
}

// Falls back to the unchanged text when there is no normalizer instance or ICU reports an error,
// so encoding goes on either way.
std::string unicodeNormalize(const icu::Normalizer2* n, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    if (!n) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

struct Piece {
    // Owned, because the string a piece is cut from may be a temporary inside preTokenize.
    std::string text;
    bool atOrigin = false;  // begins at offset 0 of the original input
};

struct Range {
    std::size_t start, end;
    bool isMatch;
};

// Cuts the text into matches and the gaps between them, then joins or drops them as the behavior
// says. For "a-b" split at "-": removed gives a, b; isolated gives a, -, b; mergedWithPrevious
// gives a-, b; mergedWithNext gives a, -b.
std::vector<Range> splitRanges(const PreTokenizer& p, std::string_view text) {
    std::vector<Range> parts;
    std::size_t last = 0;
    forEachMatch(p.pattern, text, [&](std::size_t s, std::size_t e) {
        if (s > last) parts.push_back({last, s, false});
        parts.push_back({s, e, true});
        last = e;
    });
    // Without matches the whole text is one gap, even when it is empty; preTokenize drops empty
    // ranges.
    if (last < text.size() || parts.empty()) parts.push_back({last, text.size(), false});
    // Swaps the roles, so the behaviors below treat the gaps as the delimiters and the matches as
    // content.
    if (p.invert)
        for (auto& r : parts) r.isMatch = !r.isMatch;

    std::vector<Range> out;
    switch (p.behavior) {
    case SplitBehavior::removed:
        for (const auto& r : parts)
            if (!r.isMatch) out.push_back(r);
        break;
    case SplitBehavior::isolated: out = std::move(parts); break;
    case SplitBehavior::mergedWithPrevious: {
        bool previousMatch = false;
        for (const auto& r : parts) {
            // Only the first match of a row joins the range before it: "a--b" gives a-, -, b.
            if (r.isMatch && !previousMatch && !out.empty()) out.back().end = r.end;
            else out.push_back(r);
            previousMatch = r.isMatch;
        }
        break;
    }
    case SplitBehavior::mergedWithNext: {
        bool previousMatch = false;
        // Walks backwards so that a match can join the range after it, which is already in `out`:
        // "a--b" gives a, -, -b.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            if (it->isMatch && !previousMatch && !out.empty()) out.back().start = it->start;
            else out.push_back(*it);
            previousMatch = it->isMatch;
        }
        // The ranges were collected from the end, and the pieces must come out in text order.
        std::reverse(out.begin(), out.end());
        break;
    }
    case SplitBehavior::contiguous: {
        bool previousMatch = false;
        for (const auto& r : parts) {
            // Neighbours of the same kind become one range, so "a--b" gives a, --, b.
            if (r.isMatch == previousMatch && !out.empty()) out.back().end = r.end;
            else out.push_back(r);
            previousMatch = r.isMatch;
        }
        break;
    }
    }
    return out;
}

// Replaces each piece by its parts, in order, so that encode can run several pre-tokenizers one
// after another. Only a part that starts at 0 of a piece at the origin is still at the origin.
void preTokenize(const PreTokenizer& p, std::vector<Piece>& pieces) {
    std::vector<Piece> next;
    next.reserve(pieces.size());
    for (auto& piece : pieces) {
        std::string_view text = piece.text;
        std::string replaced;
        if (p.kind == PreTokenizer::Kind::metaspace) {
            Pattern space;
            space.literal = " ";
            replaced = replaceAll(space, piece.text, p.replacement);
            // Tested after the replacement, so text that began with a space already has its mark
            // and does not get a second one.
            bool starts = replaced.compare(0, p.replacement.size(), p.replacement) == 0;
            if (!starts && (p.prependScheme == PrependScheme::always ||
                            (p.prependScheme == PrependScheme::first && piece.atOrigin)))
                replaced.insert(0, p.replacement);
            if (!p.splitOnReplacement) {
                next.push_back({std::move(replaced), piece.atOrigin});
                continue;
            }
            PreTokenizer split;
            split.pattern.literal = p.replacement;
            // The mark belongs to the word behind it: with "_" as the replacement, "_a_b" splits
            // into _a and _b.
            split.behavior = SplitBehavior::mergedWithNext;
            for (const auto& r : splitRanges(split, replaced))
                if (r.end > r.start) next.push_back({replaced.substr(r.start, r.end - r.start), piece.atOrigin && r.start == 0});
            continue;
        }
        for (const auto& r : splitRanges(p, text))
            if (r.end > r.start) next.push_back({std::string(text.substr(r.start, r.end - r.start)), piece.atOrigin && r.start == 0});
    }
    pieces = std::move(next);
}

// ---- BPE ----

struct Symbol {
    // Symbols form a doubly linked list by index, with -1 at either end. A merged-away symbol
    // stays in the vector, so the positions held by heap entries remain valid.
    std::int32_t id;
    std::int32_t prev;
    std::int32_t next;
    bool removed;
};

struct Candidate {
    std::int32_t rank;
    std::int32_t pos;
    std::int32_t newId;
    // Used with std::greater, this puts the lowest rank on top of the heap and, among equal ranks,
    // the leftmost position.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

// Turns the piece into one symbol per character, or per byte in the fallback, then repeatedly
// merges the pair of lowest rank and appends the ids left over. Heap entries are not removed when
// their pair changes; they are checked against the list when popped.
void bpeEncode(const Bpe& bpe, std::string_view piece, std::vector<std::int32_t>& out) {
    if (piece.empty()) return;
    // A piece that is a vocabulary entry as a whole becomes that one id, and no merges are tried.
    if (bpe.ignoreMerges) {
        if (auto it = bpe.vocab.find(piece); it != bpe.vocab.end()) {
            out.push_back(it->second);
            return;
        }
    }
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    auto push = [&](std::int32_t id) {
        auto n = static_cast<std::int32_t>(symbols.size());
        symbols.push_back({id, n - 1, n + 1, false});
    };
    // An unknown character is held back until the next known one or the end, so that a run of them
    // can be fused. Three in a row give one unknown id with fuseUnk and three without.
    bool pendingUnk = false;
    auto flushUnk = [&] {
        if (pendingUnk) push(*bpe.unkId);
        pendingUnk = false;
    };
    for (std::size_t i = 0; i < piece.size();) {
        std::size_t len = charLength(static_cast<unsigned char>(piece[i]));
        std::string_view ch = piece.substr(i, len);
        i += len;
        if (auto it = bpe.vocab.find(ch); it != bpe.vocab.end()) {
            flushUnk();
            push(it->second);
            continue;
        }
        if (bpe.byteFallback) {
            bool all = true;
            // All or nothing: if one byte of the character has no id, the whole character is
            // treated as unknown instead.
            for (unsigned char b : ch) all = all && bpe.byteIds[b] >= 0;
            if (all) {
                flushUnk();
                for (unsigned char b : ch) push(bpe.byteIds[b]);
                continue;
            }
        }
        if (!bpe.unkId) continue;  // no unknown token: the character has no id
        // Without fusing, the previous unknown is written now and the current one takes its place
        // as pending. The check above ensures unkId is set whenever something is pending.
        if (pendingUnk && !bpe.fuseUnk) push(*bpe.unkId);
        pendingUnk = true;
    }
    flushUnk();
    if (symbols.empty()) return;
    // push() points every symbol at the one after it, so the last needs its link ended here.
    symbols.back().next = -1;

    auto lookup = [&](std::int32_t a, std::int32_t b) -> const std::pair<std::int32_t, std::int32_t>* {
        // The key holds the left id in the upper 32 bits and the right id in the lower. Casting to
        // unsigned 32 bits first keeps a sign extension out of the other half.
        auto it = bpe.merges.find((static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b));
        return it == bpe.merges.end() ? nullptr : &it->second;
    };
    std::vector<Candidate> heapStore;
    heapStore.reserve(symbols.size());
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap(std::greater<>{}, std::move(heapStore));
    for (std::size_t k = 0; k + 1 < symbols.size(); ++k)
        if (auto m = lookup(symbols[k].id, symbols[k + 1].id)) heap.push({m->first, static_cast<std::int32_t>(k), m->second});

    while (!heap.empty()) {
        Candidate top = heap.top();
        heap.pop();
        Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
        // The symbol was swallowed by an earlier merge or has become the last one. With merges ab
        // before bc, "abc" drops the entry for bc here, because b is gone.
        if (left.removed || left.next < 0) continue;
        Symbol& right = symbols[static_cast<std::size_t>(left.next)];
        // Either id may have changed since the entry was pushed, so the pair is looked up again
        // and must still give the same rank and result.
        auto m = lookup(left.id, right.id);
        if (!m || m->second != top.newId || m->first != top.rank) continue;  // stale entry
        // The left symbol takes the new id and keeps its position, and the right one is unlinked.
        // Positions therefore stay in text order.
        left.id = top.newId;
        right.removed = true;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
        if (left.prev >= 0) {
            // Only the two pairs that touch the merged symbol are new; all other heap entries
            // remain as they were.
            if (auto p = lookup(symbols[static_cast<std::size_t>(left.prev)].id, left.id)) heap.push({p->first, left.prev, p->second});
        }
        if (left.next >= 0) {
            if (auto p = lookup(left.id, symbols[static_cast<std::size_t>(left.next)].id)) heap.push({p->first, top.pos, p->second});
        }
    }
    for (const auto& s : symbols)
        if (!s.removed) out.push_back(s.id);
}

// Splits `text` around added-token matches of `trie`: onText(view, offset) for
// the text between them and onToken(index) for each match.
template <class OnText, class OnToken>
void splitAdded(const Model& model, const Trie& trie, std::string_view text, OnText&& onText, OnToken&& onToken) {
    if (trie.empty()) {
        if (!text.empty()) onText(text, 0);
        return;
    }
    std::size_t start = 0;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    while (pos < n) {
        // A cheap test on the first byte saves the trie walk at most positions where no token can
        // begin.
        if (!trie.mayStart(static_cast<unsigned char>(text[pos]))) {
            ++pos;
            continue;
        }
        auto [index, len] = trie.longest(text, pos);
        if (index < 0) {
            ++pos;
            continue;
        }
        const AddedToken& token = model.added[static_cast<std::size_t>(index)];
        std::size_t s = pos;
        std::size_t e = pos + len;
        if (token.singleWord) {
            bool wordBefore = false, wordAfter = false;
            if (s > 0) {
                // Looks at the text itself, so a character belonging to a token matched just
                // before also counts as a neighbour.
                std::size_t p = prevStart(text, s);
                wordBefore = isAlphanumeric(nextChar(text, p));
            }
            if (e < n) {
                std::size_t p = e;
                wordAfter = isAlphanumeric(nextChar(text, p));
            }
            if (wordBefore || wordAfter) {
                // `start` stays where it is, so these bytes go out with the next stretch of text.
                pos = e;  // not a word on its own; its bytes stay text
                continue;
            }
        }
        if (token.lstrip) {
            // Stops at `start`, so it never takes back whitespace that the previous token
            // consumed.
            while (s > start) {
                std::size_t p = prevStart(text, s);
                std::size_t q = p;
                if (!isWhitespace(nextChar(text, q))) break;
                s = p;
            }
        }
        if (token.rstrip) {
            // The whitespace taken here belongs to this token; the search goes on behind it, so a
            // following token can't strip it again.
            while (e < n) {
                std::size_t q = e;
                if (!isWhitespace(nextChar(text, q))) break;
                e = q;
            }
        }
        if (s > start) onText(text.substr(start, s - start), start);
        onToken(index);
        start = e;
        pos = e;
    }
    if (start < n) onText(text.substr(start), start);
}

// Replaces ill-formed UTF-8 by U+FFFD so the rest of the encoder may trust it.
bool wellFormed(std::string_view s, std::string* repaired) {
    // With no `repaired` string this only checks and returns at the first bad sequence; with one
    // it copies the good sequences and goes on to the end.
    bool ok = true;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        // C0, C1, F5 and above, and stray continuation bytes match no case; len stays 0 and marks
        // them as bad.
        if (c < 0x80) len = 1, cp = c;
        else if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        // Also refuses a sequence cut off by the end of the input, before its missing bytes are
        // read.
        bool good = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; good && k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            good = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses three-byte forms of code points that fit in fewer bytes, and the surrogates.
        // Two-byte forms need no such check because their lead bytes start at C2.
        if (good && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        if (good && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) good = false;
        if (good) {
            if (repaired) repaired->append(s.substr(i, len));
            i += len;
        } else {
            ok = false;
            if (!repaired) return false;
            repaired->append("\xEF\xBF\xBD");
            // Moves on by one byte only, so a valid character right behind a bad byte is kept. A
            // cut-off E2 82 therefore gives two replacement characters.
            ++i;
        }
    }
    return ok;
}

}  // namespace

// Applies the steps in the model's order, each to the result of the one before, so reordering them
// can change the tokens.
std::string normalize(const Model& model, std::string_view text) {
    std::string current(text);
    for (const auto& n : model.normalizers) {
        switch (n.kind) {
        case Normalizer::Kind::replace: current = replaceAll(n.pattern, current, n.content); break;
        case Normalizer::Kind::prepend:
            // Empty text stays empty instead of turning into a lone prefix.
            if (!current.empty()) current.insert(0, n.content);
            break;
        case Normalizer::Kind::nfc: {
            UErrorCode status = U_ZERO_ERROR;
            current = unicodeNormalize(icu::Normalizer2::getNFCInstance(status), current);
            break;
        }
        case Normalizer::Kind::nfkc: {
            UErrorCode status = U_ZERO_ERROR;
            current = unicodeNormalize(icu::Normalizer2::getNFKCInstance(status), current);
            break;
        }
        }
    }
    return current;
}

}  // namespace tokenizer_detail

// Added tokens are cut out twice: first those matched in the raw text, then, in each normalized
// stretch between them, those matched after normalizing. What remains goes through the
// pre-tokenizers and the merges, and all ids land in `out` in text order.
std::vector<std::int32_t> Tokenizer::encode(std::string_view input) const {
    using namespace tokenizer_detail;
    const Model& m = *model_;
    std::string repaired;
    std::string_view text = input;
    // The common well-formed input is only scanned; a copy is made just when something needs
    // repair. `text` then points into `repaired`, which must not change afterwards.
    if (!wellFormed(input, nullptr)) {
        repaired.reserve(input.size() + 16);
        wellFormed(input, &repaired);
        text = repaired;
    }

    std::vector<std::int32_t> out;
    // Merely a starting capacity; the vector grows if the text gives more tokens.
    out.reserve(text.size() / 3 + 4);
    auto emitToken = [&](std::int32_t index) { out.push_back(m.added[static_cast<std::size_t>(index)].id); };
    auto modelPiece = [&](std::string_view piece, bool atOrigin) {
        if (m.preTokenizers.empty()) {
            bpeEncode(m.bpe, piece, out);
            return;
        }
        std::vector<Piece> pieces{{std::string(piece), atOrigin}};
        for (const auto& p : m.preTokenizers) preTokenize(p, pieces);
        for (const auto& p : pieces) bpeEncode(m.bpe, p.text, out);
    };
    splitAdded(m, m.rawTrie, text, [&](std::string_view raw, std::size_t offset) {
        // Normalizing each stretch on its own keeps raw tokens out of the normalizers' reach. The
        // parts are views into this local string, so they must be used before the callback
        // returns.
        std::string normalized = m.normalizers.empty() ? std::string(raw) : normalize(m, raw);
        splitAdded(m, m.normalizedTrie, normalized, [&](std::string_view part, std::size_t at) {
            // Both offsets must be 0: text behind a leading added token is not at the origin, so a
            // metaspace step with the `first` scheme adds no mark there.
            modelPiece(part, offset == 0 && at == 0);
        }, emitToken);
    }, emitToken);
    return out;
}

// Tells whether an added token found in the text starts before `offset` and ends behind it, so
// that a cut there would split it. A cut at either end of the text splits nothing.
bool Tokenizer::addedTokenSpans(std::string_view text, std::size_t offset) const {
    const auto& m = *model_;
    std::size_t longest = longestAddedToken();
    if (longest == 0 || offset == 0 || offset >= text.size()) return false;
    // The earliest start from which a token can still cross the cut. With a longest token of 5 and
    // offset 10 this is 6, as one starting at 5 ends at 10 at the latest.
    std::size_t from = offset >= longest ? offset - longest + 1 : 0;
    for (std::size_t s = from; s < offset; ++s) {
        // Both tries are tried on the text as given, without normalizing it, and the single-word
        // condition is not considered. The answer can therefore be true where encode would leave
        // the bytes as text.
        for (const auto* trie : {&m.rawTrie, &m.normalizedTrie}) {
            if (trie->empty() || !trie->mayStart(static_cast<unsigned char>(text[s]))) continue;
            auto [index, len] = trie->longest(text, s);
            if (index >= 0 && s + len > offset) return true;
        }
    }
    return false;
}

}  // namespace murnvale::rt
