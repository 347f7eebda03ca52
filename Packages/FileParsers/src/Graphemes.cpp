// Grapheme-cluster walking: limits count user-perceived characters. Two ASCII
// characters (other than CR LF) always stand in separate clusters, so ASCII
// text never reaches ICU; elsewhere ICU's character break iterator reads the
// UTF-8 in place through a UText, so offsets stay byte offsets.
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "ExportInternal.h"

namespace murnvale::exports {

namespace {

// One prototype per thread; each walker clones it on first non-ASCII use.
icu::BreakIterator* prototype() {
    // The lambda runs once per thread. If ICU cannot create the iterator, the null is kept for the
    // life of the thread, and each walker there falls back to code points.
    thread_local std::unique_ptr<icu::BreakIterator> proto = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return proto.get();
}

}  // namespace

// The destructor body closes the UText before the iterator member is destroyed. ICU's iterator
// works on its own shallow clone of the UText, so it does not lose its text in between.
struct Graphemes::Icu {
    UText* text = nullptr;
    std::unique_ptr<icu::BreakIterator> iterator;
    ~Icu() {
        if (text) utext_close(text);
    }
};

Graphemes::Graphemes(std::string_view text) : text_(text) {}

// icu_ is null when next never needed ICU, and deleting null does nothing. Icu must be a complete
// type here, or its destructor would not run.
Graphemes::~Graphemes() { delete icu_; }

// Returns the byte offset just past the cluster that starts at pos, or the text size when pos is
// at or past the end.
std::size_t Graphemes::next(std::size_t pos) {
    const std::size_t n = text_.size();
    if (pos >= n) return n;
    auto b = static_cast<unsigned char>(text_[pos]);
    // An ASCII byte settles the boundary only when the byte after it is ASCII too. In "e" followed
    // by U+0301 (bytes 65 CC 81) the accent joins the letter, so that case goes on to ICU.
    if (b < 0x80) {
        if (pos + 1 == n) return n;
        auto c = static_cast<unsigned char>(text_[pos + 1]);
        if (c < 0x80) return (b == '\r' && c == '\n') ? pos + 2 : pos + 1;
    }
    if (!icu_) {
        auto* icu = new Icu;
        UErrorCode status = U_ZERO_ERROR;
        icu->text = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(n), &status);
        if (auto* proto = prototype(); proto && U_SUCCESS(status)) {
            icu->iterator.reset(proto->clone());
            icu->iterator->setText(icu->text, status);
        }
        // icu_ is set even without an iterator, so a failed setup is not tried again on each call.
        if (U_FAILURE(status)) icu->iterator.reset();
        icu_ = icu;
    }
    if (!icu_->iterator) {
        // No ICU data: fall back to code points.
        std::size_t len = 1;
        codePointAt(text_, pos, &len);
        return pos + len;
    }
    int32_t next = icu_->iterator->following(static_cast<int32_t>(pos));
    // DONE is negative and has to be tested before the cast, which would turn it into a huge
    // offset.
    if (next == icu::BreakIterator::DONE || static_cast<std::size_t>(next) <= pos) return n;
    return static_cast<std::size_t>(next);
}

namespace {
bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

// Pure ASCII needs only its CR LF pairs subtracted: "a\r\nb" has 4 bytes and one pair, so 3
// clusters.
std::size_t graphemeCount(std::string_view text) {
    if (isAscii(text)) {
        std::size_t crlf = 0;
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') ++crlf;
        return text.size() - crlf;
    }
    Graphemes g(text);
    const std::size_t n = text.size();
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < n; ++count) {
        auto b = static_cast<unsigned char>(text[pos]);
        // Past the end c counts as 0, an ASCII value, so a final ASCII byte is stepped over
        // without ICU.
        auto c = pos + 1 < n ? static_cast<unsigned char>(text[pos + 1]) : 0;
        if (b < 0x80 && c < 0x80)
            pos += (b == '\r' && c == '\n') ? 2 : 1;
        else
            pos = g.next(pos);
    }
    return count;
}

// Stops after limit clusters or at the end of the text, whichever comes first. For "a\r\nb" and
// limit 2 the result is 3, since CR LF counts once; limit 0 gives 0.
std::size_t graphemePrefixBytes(std::string_view text, std::size_t limit) {
    Graphemes g(text);
    const std::size_t n = text.size();
    std::size_t pos = 0;
    for (std::size_t k = 0; k < limit && pos < n; ++k) {
        auto b = static_cast<unsigned char>(text[pos]);
        auto c = pos + 1 < n ? static_cast<unsigned char>(text[pos + 1]) : 0;
        if (b < 0x80 && c < 0x80)
            pos += (b == '\r' && c == '\n') ? 2 : 1;
        else
            pos = g.next(pos);
    }
    return pos;
}

std::string graphemePrefix(std::string_view text, std::size_t limit) {
    return std::string(text.substr(0, graphemePrefixBytes(text, limit)));
}

}  // namespace murnvale::exports
