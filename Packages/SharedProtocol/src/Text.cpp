// ICU behind the small text interface the rest of the code uses.
#include "murnvale/sharedprotocol/Text.h"

#include "Collation.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/numberformatter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace murnvale::text {

namespace {

// Wraps ICU for callers that hold UTF-8: text is widened to ICU's UTF-16 string, worked on there
// and turned back into UTF-8. The number functions share one ungrouped formatter per call and fall
// back to plain C++ digits when ICU reports an error. Comparison and sort keys draw on the same
// per-thread collator kept by collation::numeric, so the two orders agree, and both fall back to
// byte order when no collator can be made.
icu::UnicodeString fromUtf8(std::string_view s) {
    // ICU puts U+FFFD in place of ill-formed bytes, so a round trip through here can change
    // invalid input; isValidUtf8 is the way to detect it.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Formats x when isDouble is set, otherwise n; the other number is ignored. An empty result means
// ICU failed, and the callers test for that to choose their fallback.
std::string formatWith(const icu::number::LocalizedNumberFormatter& f, double x, bool isDouble, std::int64_t n) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = isDouble ? f.formatDouble(x, status) : f.formatInt(n, status);
    if (U_FAILURE(status)) return {};
    auto s = formatted.toString(status);
    if (U_FAILURE(status)) return {};
    return toUtf8(s);
}

// A malformed language tag gives the root locale instead of an error. Grouping is off, so 1234567
// gets no thousands separators in any locale.
icu::number::LocalizedNumberFormatter plainFormatter(const std::string& localeID) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(localeID, status);
    if (U_FAILURE(status)) locale = icu::Locale::getRoot();
    return icu::number::NumberFormatter::withLocale(locale).grouping(UNUM_GROUPING_OFF);
}

}  // namespace

// Picks the sequence length from the range of c alone, so the caller must pass a Unicode scalar
// value. The lead byte carries the top bits and each later byte six more under the 0x80 marker.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For U+20AC: 0xE0 | 0x2 gives E2, then 0x80 | 0x02 gives 82, then 0x80 | 0x2C gives AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isValidUtf8(std::string_view s) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto len = static_cast<int32_t>(s.size());
    // ICU offsets are int32_t, so longer input is refused here, before len is put to use.
    if (s.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    while (i < len) {
        UChar32 c;
        // Moves i past one sequence and leaves c negative if that sequence is ill-formed. Empty
        // input never gets here and counts as valid.
        U8_NEXT(p, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

// The root locale keeps the result the same for every user: "I" becomes "i" even where Turkish
// rules would give a dotless one.
std::string lowercased(std::string_view s) {
    auto u = fromUtf8(s);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

// Canonical composition: "e" followed by U+0301 becomes the single U+00E9. If ICU fails, the input
// comes back unchanged.
std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    auto out = n->normalize(fromUtf8(s), status);
    if (U_FAILURE(status)) return std::string(s);
    return toUtf8(out);
}

namespace {
// The iterator reads u in place, so u must outlive it and stay unmodified. Null means ICU could
// not make one, and each caller has its own fallback.
std::unique_ptr<icu::BreakIterator> graphemes(const icu::UnicodeString& u) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    it->setText(u);
    return it;
}
}  // namespace

// Counts user-perceived characters: "e" plus U+0301 is one. Without an iterator it counts code
// points, which makes that two.
std::size_t graphemeCount(std::string_view s) {
    auto u = fromUtf8(s);
    auto it = graphemes(u);
    if (!it) return static_cast<std::size_t>(u.countChar32());
    std::size_t n = 0;
    // Iteration starts at boundary 0, so each next() lands on the end of one cluster; empty text
    // gives DONE at once and a count of 0.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
    return n;
}

// Cuts only at cluster boundaries, so an accent or a joined emoji is not torn from its base. A
// limit of 0 gives an empty string, and text shorter than the limit comes back entire.
std::string graphemePrefix(std::string_view s, std::size_t limit) {
    auto u = fromUtf8(s);
    auto it = graphemes(u);
    if (!it) return std::string(s);
    std::size_t n = 0;
    int32_t end = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE && n < limit; p = it->next()) {
        // A UTF-16 offset into u, not a byte offset into s, which is why the cut is made on u.
        end = p;
        ++n;
    }
    return toUtf8(u.tempSubString(0, end));
}

// Folding is meant for matching rather than display: it can change the length, as when "ß" becomes
// "ss".
std::string caseFolded(std::string_view s) {
    auto u = fromUtf8(s);
    u.foldCase();
    return toUtf8(u);
}

// Uses ICU's default folding on both sides with no locale, so "STRASSE" is found in "Straße". ICU
// reports an empty needle as not found, so callers wanting it to match everything must test for
// that first.
bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle) {
    auto h = fromUtf8(haystack);
    auto n = fromUtf8(needle);
    h.foldCase();
    n.foldCase();
    return h.indexOf(n) >= 0;
}

std::string trimmed(std::string_view s) {
    auto u = fromUtf8(s);
    int32_t start = 0, end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start) {
        // Steps back a whole code point, so char32At never starts in the middle of a surrogate
        // pair.
        int32_t prev = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(prev))) break;
        end = prev;
    }
    return toUtf8(u.tempSubString(start, end - start));
}

namespace {

const icu::Collator* standardCollator(const std::string& localeID) { return collation::numeric(localeID, true); }

}  // namespace

// Returns -1, 0 or 1 from the collator; the byte fallback may return other magnitudes, so callers
// should test only the sign. Digit runs compare by value, which puts "file2" before "file10", and
// case alone makes no difference.
int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& localeID) {
    const icu::Collator* collator = standardCollator(localeID);
    if (!collator) return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    auto order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                       icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b);
    return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
}

// Comparing two of these keys byte by byte gives the collator's order, which saves collating again
// on every comparison of a long sort. Keys match only others made for the same locale.
std::string localizedStandardSortKey(std::string_view s, const std::string& localeID) {
    const icu::Collator* collator = standardCollator(localeID);
    // No collator: the bytes still give one fixed order, as the comparison's fallback does.
    if (!collator) return std::string(s);
    const auto u = fromUtf8(s);
    // A first guess that spares short strings a second call. getSortKey returns the length it
    // needs even when the buffer is too small: for 90 bytes the key grows from 64 to 90 and is
    // made again.
    std::string key(64, '\0');
    int32_t length = collator->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    if (length > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(length));
        length = collator->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), length);
    }
    // The key ends in a zero byte, which adds nothing to the order.
    key.resize(length > 1 ? static_cast<std::size_t>(length - 1) : 0);
    return key;
}

std::string formatInteger(std::int64_t n, const std::string& localeID) {
    auto out = formatWith(plainFormatter(localeID).precision(icu::number::Precision::integer()), 0, false, n);
    return out.empty() ? std::to_string(n) : out;
}

// Values past INT64_MAX do not fit formatInt, so they reach ICU as a decimal string, which keeps
// every digit of 18446744073709551615.
std::string formatUnsigned(std::uint64_t n, const std::string& localeID) {
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return formatInteger(static_cast<std::int64_t>(n), localeID);
    UErrorCode status = U_ZERO_ERROR;
    auto digits = std::to_string(n);
    auto formatted = plainFormatter(localeID).formatDecimal(icu::StringPiece(digits), status);
    if (U_FAILURE(status)) return digits;
    auto s = formatted.toString(status);
    return U_FAILURE(status) ? digits : toUtf8(s);
}

// ICU's default precision drops trailing zeros, so 0.5 stays at one decimal; the std::to_string
// fallback writes 0.500000.
std::string formatDouble(double x, const std::string& localeID) {
    auto out = formatWith(plainFormatter(localeID), x, true, 0);
    return out.empty() ? std::to_string(x) : out;
}

std::string formatFixed(double x, int fractionDigits, const std::string& localeID) {
    auto out = formatWith(plainFormatter(localeID).precision(icu::number::Precision::fixedFraction(fractionDigits)), x, true, 0);
    return out.empty() ? std::to_string(x) : out;
}

}  // namespace murnvale::text

namespace murnvale::collation {

// The collator belongs to the calling thread's slot. The pointer holds until this thread asks for
// another locale with the same ignoreCase, so callers must neither delete it nor keep it across
// such a call.
const icu::Collator* numeric(const std::string& localeID, bool ignoreCase) {
    struct Kept {
        std::string locale;
        std::unique_ptr<icu::Collator> collator;
    };
    // Per thread, so no lock is needed; one slot per case mode, so alternating between the modes
    // does not rebuild a collator each time.
    thread_local Kept kept[2];
    Kept& slot = kept[ignoreCase ? 1 : 0];
    if (slot.collator && slot.locale == localeID) return slot.collator.get();
    UErrorCode status = U_ZERO_ERROR;
    // A malformed tag sets status before createInstance runs, which then returns null; bad tags
    // and failed creation thus both reach the root retry below.
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale::forLanguageTag(localeID, status), status));
    if (U_FAILURE(status) || !collator) {
        // ICU functions do nothing when handed a failed status, so it must be cleared before the
        // retry.
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (U_FAILURE(status) || !collator) return nullptr;
    // Secondary strength still tells accents apart but ignores case.
    if (ignoreCase) collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) return nullptr;
    // The slot changes only once the new collator is fully set up, so a failure leaves the earlier
    // one and its locale matched.
    slot.collator = std::move(collator);
    slot.locale = localeID;
    return slot.collator.get();
}

}  // namespace murnvale::collation
