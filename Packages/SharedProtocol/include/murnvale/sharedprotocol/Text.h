// Unicode text operations that the records and the localisation need, over ICU.
// All functions take and return UTF-8 and are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murnvale::text {

// Appends one code point as UTF-8 (the caller passes a valid scalar value).
void appendUtf8(std::string& out, char32_t codePoint);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view s);

// Canonical composition (NFC).
std::string nfc(std::string_view s);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

// The longest prefix of at most `limit` grapheme clusters.
std::string graphemePrefix(std::string_view s, std::size_t limit);

// Full Unicode case folding: texts equal but for case fold to the same bytes,
// and containment of folded texts is localizedCaseInsensitiveContains.
std::string caseFolded(std::string_view s);

// Case-insensitive containment in the given locale (case folding of both texts).
bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle);

// Trims white space and line breaks (Unicode) from both ends.
std::string trimmed(std::string_view s);

// Names ordered as a file browser lists them, in the locale's collation:
// case ignored, numbers inside compared by value ("2" before "10").
// Negative, zero or positive.
int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& localeID);
// A key whose byte order is localizedStandardCompare's order, for sorting many names.
std::string localizedStandardSortKey(std::string_view s, const std::string& localeID);

// An integer in the locale's digits, decimal style, no grouping, no fraction.
std::string formatInteger(std::int64_t n, const std::string& localeID);
std::string formatUnsigned(std::uint64_t n, const std::string& localeID);

// A real in the locale's digits with grouping off and the default precision.
std::string formatDouble(double x, const std::string& localeID);

// A real with exactly `fractionDigits` digits after the separator, no grouping.
std::string formatFixed(double x, int fractionDigits, const std::string& localeID);

}  // namespace murnvale::text
