// Languages, settings, string tables, placeholder rendering and the reverse
// mapping of stored labels.
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/PluralForms.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <unicode/plurrule.h>
#include <unicode/utf8.h>
#include <unicode/uchar.h>

#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

// ---------------------------------------------------------------- languages

namespace language {

std::optional<AppLanguage> fromRawValue(std::string_view raw) { return json::enumFromRawValue<AppLanguage>(raw); }
std::string_view rawValue(AppLanguage l) { return json::rawValue(l); }

// Empty for `system`, which stands for a choice and has no table of its own.
std::string tableFolder(AppLanguage l) {
    if (l == AppLanguage::system) return {};
    return text::lowercased(rawValue(l)) + ".lproj";
}

std::string localeID(AppLanguage l) {
    switch (l) {
    // Ends after one further call, because effectiveLanguage() replaces `system` with an actual
    // language.
    case AppLanguage::system: return localeID(LocalizationSettings::shared().effectiveLanguage());
    case AppLanguage::english: return "en";
    case AppLanguage::simplifiedChinese: return "zh-Hans-CN";
    case AppLanguage::traditionalChineseHongKong: return "zh-Hant-HK";
    case AppLanguage::french: return "fr";
    case AppLanguage::arabic: return "ar";
    }
    return "en";
}

bool isRightToLeft(AppLanguage l) { return l == AppLanguage::arabic; }

std::string nativeName(AppLanguage l) {
    switch (l) {
    case AppLanguage::system: return L10n::string("跟随系统");
    case AppLanguage::english: return "English";
    case AppLanguage::simplifiedChinese: return "简体中文";  // not-localized: a language's own name
    case AppLanguage::traditionalChineseHongKong: return "繁體中文";  // not-localized
    case AppLanguage::french: return "Français";
    case AppLanguage::arabic: return "العربية";
    }
    return {};
}

// The order of the list decides: the first entry that fits a supported language wins and others
// are passed over, so "de" followed by "fr" gives French. English answers for an empty list or one
// without a match.
AppLanguage resolve(const std::vector<std::string>& preferredLanguages) {
    for (const auto& entry : preferredLanguages) {
        std::string n = entry;
        std::replace(n.begin(), n.end(), '_', '-');
        n = text::lowercased(n);
        if (n == "zh" || n.starts_with("zh-")) {
            // The script is tested before the region, so "zh-Hans-HK" is simplified although it
            // also contains "hk". Without a script the region decides, as in "zh_TW"; a bare "zh"
            // is simplified.
            if (n.find("hans") != std::string::npos) return AppLanguage::simplifiedChinese;
            for (const char* t : {"hant", "hk", "tw", "mo"})
                if (n.find(t) != std::string::npos) return AppLanguage::traditionalChineseHongKong;
            return AppLanguage::simplifiedChinese;
        }
        for (AppLanguage l : {AppLanguage::english, AppLanguage::french, AppLanguage::arabic}) {
            std::string raw(rawValue(l));
            // The hyphen keeps a longer code that merely begins with the same letters from
            // matching.
            if (n == raw || n.starts_with(raw + "-")) return l;
        }
    }
    return AppLanguage::english;
}

std::vector<std::string> preferredLanguagesFromEnvironment() {
    std::vector<std::string> out;
    auto add = [&](std::string_view v) {
        // Drops the encoding and the modifier: "fr_FR.UTF-8" becomes "fr_FR". When the mark is
        // absent, find returns npos and substr keeps the whole text.
        v = v.substr(0, v.find('.'));
        v = v.substr(0, v.find('@'));
        // "C" and "POSIX" name no language. Empty pieces, as between two colons in LANGUAGE, end
        // here too.
        if (v.empty() || v == "C" || v == "POSIX") return;
        out.emplace_back(v);
    };
    // LANGUAGE holds a colon-separated list in order of preference and so goes ahead of the
    // single-valued variables.
    if (const char* l = std::getenv("LANGUAGE"); l && *l) {
        std::string_view all(l);
        while (!all.empty()) {
            auto colon = all.find(':');
            add(all.substr(0, colon));
            if (colon == std::string_view::npos) break;
            all = all.substr(colon + 1);
        }
    }
    // All three are added, not just the first one set, so that resolve() can fall back on a later
    // one when an earlier one names an unsupported language.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(var); v && *v) add(v);
    return out;
}

}  // namespace language

// ---------------------------------------------------------------- settings

LocalizationSettings::LocalizationSettings(Defaults& defaults, PreferredLanguages preferred)
    : defaults_(defaults), preferred_(std::move(preferred)), stored_(AppLanguage::system) {
    // A missing or unknown stored value leaves the setting at `system`.
    if (auto raw = defaults_.string(preferenceKey))
        if (auto l = language::fromRawValue(*raw)) stored_ = *l;
}

LocalizationSettings& LocalizationSettings::shared() {
    static LocalizationSettings settings(standardDefaults());
    return settings;
}

AppLanguage LocalizationSettings::language() const {
    std::lock_guard lock(lock_);
    return stored_;
}

// Stores the choice first and then tells the observers, so one that reads language() finds the new
// value.
void LocalizationSettings::setLanguage(AppLanguage l) {
    {
        std::lock_guard lock(lock_);
        // Setting the language already in force neither writes the defaults nor calls an observer.
        if (stored_ == l) return;
    }
    {
        std::lock_guard lock(lock_);
        stored_ = l;
        defaults_.setString(preferenceKey, std::string(language::rawValue(l)));
    }
    // The functions are copied under the lock and called without it, so an observer may add or
    // remove observers without a deadlock. One removed by another thread in between may still get
    // this call.
    std::vector<std::function<void(AppLanguage)>> toCall;
    {
        std::lock_guard lock(observersLock_);
        for (const auto& [token, f] : observers_) toCall.push_back(f);
    }
    for (const auto& f : toCall) f(l);
}

AppLanguage LocalizationSettings::effectiveLanguage() const {
    AppLanguage l = language();
    return l == AppLanguage::system ? systemLanguage() : l;
}

AppLanguage LocalizationSettings::systemLanguage() const {
    // Asked afresh on each call, so a change in the preferred languages shows without a restart.
    // With no source set, the empty list makes resolve() answer English.
    return language::resolve(preferred_ ? preferred_() : std::vector<std::string>{});
}

int LocalizationSettings::addObserver(std::function<void(AppLanguage)> observer) {
    std::lock_guard lock(observersLock_);
    // Tokens count upwards and are not handed out again, so removing an old one cannot hit a later
    // observer.
    int token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void LocalizationSettings::removeObserver(int token) {
    std::lock_guard lock(observersLock_);
    observers_.erase(token);
}

// ---------------------------------------------------------------- inserted values

void LocalizedText::appendInterpolation(std::int64_t value) {
    // The number becomes text here, with the digits and marks of the language in force now.
    // shownCount() later reads a count back from such text to choose a plural form.
    appendInterpolation(text::formatInteger(value, L10n::localeID()));
}

void LocalizedText::appendInterpolation(std::uint64_t value) {
    appendInterpolation(text::formatUnsigned(value, L10n::localeID()));
}

void LocalizedText::appendInterpolation(double value) {
    appendInterpolation(text::formatDouble(value, L10n::localeID()));
}

// ---------------------------------------------------------------- strings files

namespace {

// Reads entries of the form "key" = "value"; or "key"; in a single pass. Each step returns empty
// on a syntax error and read() then gives up the whole table, so a damaged file never yields half
// of its entries.
class StringsReader {
public:
    explicit StringsReader(std::string_view s) : s_(s) {}

    std::optional<StringTable> read() {
        StringTable table;
        while (true) {
            if (!skipSpaceAndComments()) return std::nullopt;
            // The end of the text is accepted only here, between entries; anywhere inside an entry
            // it counts as an error.
            if (pos_ == s_.size()) return table;
            auto key = quoted();
            if (!key) return std::nullopt;
            if (!skipSpaceAndComments()) return std::nullopt;
            if (peek() == ';') {  // "key"; means the value is the key
                ++pos_;
                table[*key] = *key;
                continue;
            }
            if (peek() != '=') return std::nullopt;
            ++pos_;
            if (!skipSpaceAndComments()) return std::nullopt;
            auto value = quoted();
            if (!value) return std::nullopt;
            if (!skipSpaceAndComments()) return std::nullopt;
            if (peek() != ';') return std::nullopt;
            ++pos_;
            // A repeated key keeps its last value.
            table[*key] = std::move(*value);
        }
    }

private:
    // Returns a zero character at the end, which equals none of the characters that callers look
    // for, so they need no bounds check of their own.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    // False on an unterminated block comment.
    bool skipSpaceAndComments() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (s_.substr(pos_, 2) == "//") {
                auto nl = s_.find('\n', pos_);
                // A line comment without a line feed runs to the end of the text.
                pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
            } else if (s_.substr(pos_, 2) == "/*") {
                auto end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return false;
                pos_ = end + 2;
            } else if (pos_ == 0 && s_.substr(0, 3) == "\xEF\xBB\xBF") {
                // A byte order mark is skipped at the very start only; elsewhere outside quotes it
                // is an error.
                pos_ = 3;
            } else {
                break;
            }
        }
        return true;
    }

    // On success pos_ is just past the closing quote. An unknown escape or a missing quote returns
    // empty.
    std::optional<std::string> quoted() {
        if (peek() != '"') return std::nullopt;
        ++pos_;
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                // Copied byte by byte, line feeds included. Multi-byte characters stay whole, as
                // parseStringsFile() has already checked the encoding and neither '"' nor '\'
                // occurs inside one.
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'U':
            case 'u': {
                // Both spellings take exactly four hex digits, so characters beyond U+FFFF need
                // two escapes.
                if (pos_ + 4 > s_.size()) return std::nullopt;
                char32_t cp = 0;
                for (int i = 0; i < 4; ++i) {
                    char h = s_[pos_++];
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= static_cast<char32_t>(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= static_cast<char32_t>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= static_cast<char32_t>(h - 'A' + 10);
                    else return std::nullopt;
                }
                // A surrogate pair written as two escapes.
                if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2).size() == 2 &&
                    s_[pos_] == '\\' && pos_ + 6 <= s_.size() && (s_[pos_ + 1] == 'U' || s_[pos_ + 1] == 'u')) {
                    char32_t lo = 0;
                    bool ok = true;
                    for (int i = 0; i < 4; ++i) {
                        // Looks ahead without moving pos_, because the second escape is consumed
                        // only if it proves to be a low surrogate.
                        char h = s_[pos_ + 2 + i];
                        lo <<= 4;
                        if (h >= '0' && h <= '9') lo |= static_cast<char32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f') lo |= static_cast<char32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') lo |= static_cast<char32_t>(h - 'A' + 10);
                        else ok = false;
                    }
                    if (ok && lo >= 0xDC00 && lo <= 0xDFFF) {
                        pos_ += 6;
                        // D840 DC00 gives 0x10000 + 0x10000 + 0, which is U+20000.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                }
                // Still a surrogate means that no valid pair was found. It has no UTF-8 form, so
                // the file is refused.
                if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
                text::appendUtf8(out, cp);
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // A view of the caller's bytes, which must outlive the reader; parseStringsFile() uses it
    // within one call.
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// Empty means broken encoding or syntax. Text without entries is valid and gives an empty table.
std::optional<StringTable> parseStringsFile(std::string_view bytes) {
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    return StringsReader(bytes).read();
}

// ---------------------------------------------------------------- placeholders

namespace {

// One match of %@ or %n$@ (n without a leading zero).
struct Placeholder {
    // Byte offsets into the searched text; `end` is one past the '@'.
    std::size_t begin;
    std::size_t end;
    std::optional<std::size_t> number;  // n of %n$@; none for %@ or when n overflows
    // Kept apart from `number` because a numbered placeholder whose n overflows has no number, and
    // argumentIndex() then treats it like a plain one.
    bool numbered;
};

std::vector<Placeholder> findPlaceholders(std::string_view s) {
    std::vector<Placeholder> out;
    std::size_t i = 0;
    while ((i = s.find('%', i)) != std::string_view::npos) {
        if (i + 1 < s.size() && s[i + 1] == '@') {
            out.push_back({i, i + 2, std::nullopt, false});
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        // Zero cannot start the number, so "%0$@" stays ordinary text and n - 1 can never wrap
        // around.
        if (j < s.size() && s[j] >= '1' && s[j] <= '9') {
            std::size_t n = 0;
            bool overflow = false;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
                std::size_t d = static_cast<std::size_t>(s[j] - '0');
                // Tested before multiplying, since the product itself would wrap. The remaining
                // digits are still consumed so that the end of the placeholder is found.
                if (n > (SIZE_MAX - d) / 10) overflow = true;
                else n = n * 10 + d;
                ++j;
            }
            if (j + 1 < s.size() && s[j] == '$' && s[j + 1] == '@') {
                out.push_back({i, j + 2, overflow ? std::nullopt : std::optional<std::size_t>(n), true});
                i = j + 2;
                continue;
            }
        }
        // Moves on by one byte only, so the second '%' of "%%@" is tried as well and matches; a
        // doubled '%' is no escape here.
        ++i;
    }
    return out;
}

// The argument index a placeholder takes: n - 1 when numbered, else its ordinal.
std::size_t argumentIndex(const Placeholder& p, std::size_t ordinal) {
    // The ordinal counts numbered placeholders too: in "%2$@ %@" both take the argument at index
    // 1, the first by its number and the second by its place.
    if (p.numbered && p.number) return *p.number - 1;
    return ordinal;
}

}  // namespace

std::string renderPlaceholders(std::string_view text, const std::vector<std::string>& arguments) {
    // Without arguments the text is returned as it stands, placeholders included.
    if (arguments.empty()) return std::string(text);
    auto matches = findPlaceholders(text);
    std::string out;
    out.reserve(text.size() + 16 * matches.size());
    std::size_t last = 0;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const auto& m = matches[k];
        out.append(text.substr(last, m.begin - last));
        std::size_t index = argumentIndex(m, k);
        // A placeholder without an argument stays visible as written. Inserted values are not
        // searched again, so a "%@" inside an argument remains plain text.
        if (index < arguments.size()) out += arguments[index];
        else out.append(text.substr(m.begin, m.end - m.begin));
        last = m.end;
    }
    out.append(text.substr(last));
    return out;
}

// ---------------------------------------------------------------- plural forms

namespace {
// The category names that ICU's plural rules use. categoryAt() and pluralCategory() return views
// of these literals, so their results stay valid for the whole run.
constexpr std::array<std::string_view, 6> kPluralCategories{"zero", "one", "two", "few", "many", "other"};

// "[one]" and the like at `at`: the category, else empty.
std::string_view categoryAt(std::string_view text, std::size_t at) {
    // The closing bracket must follow the name at once: "[one]" is a marker, "[ones]" is ordinary
    // text.
    if (at >= text.size() || text[at] != '[') return {};
    for (auto category : kPluralCategories)
        if (text.compare(at + 1, category.size(), category) == 0 && at + 1 + category.size() < text.size() &&
            text[at + 1 + category.size()] == ']')
            return category;
    return {};
}

// The integer a formatted count shows, in any script's digits; none without digits.
std::optional<std::uint64_t> shownCount(std::string_view text) {
    std::uint64_t n = 0;
    bool any = false;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT advances `i` past the whole character and gives a negative value for a malformed
        // one, which is skipped.
        U8_NEXT(s, i, length, c);
        if (c < 0) continue;
        // Gives the decimal value of a digit in any script, such as 3 for the Arabic-Indic three,
        // and -1 for other characters. So "1,234" reads as 1234, while "1.5" stops at 1.
        const int32_t digit = u_charDigitValue(c);
        if (digit < 0) {
            // A decimal separator ends the whole part; a grouping mark does not.
            if (any && (c == '.' || c == 0x066B)) break;
            continue;
        }
        // Leaves room for any digit before multiplying. A count too large for 64 bits gives none,
        // and pluralChoice() then asks for "other".
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(digit);
        any = true;
    }
    if (!any) return std::nullopt;
    return n;
}

std::string_view pluralCategory(AppLanguage language, std::uint64_t count) {
    // Guards the map of rules, which callers on all threads share; it is held through select() as
    // well.
    static std::mutex lock;
    static std::map<AppLanguage, std::unique_ptr<icu::PluralRules>> rules;
    std::lock_guard guard(lock);
    auto& rule = rules[language];
    if (!rule) {
        UErrorCode status = U_ZERO_ERROR;
        rule.reset(icu::PluralRules::forLocale(icu::Locale(language::localeID(language).c_str()), status));
        if (U_FAILURE(status)) rule.reset();
        // The empty entry stays in the map, so the next call for this language tries to load the
        // rules again.
        if (!rule) return "other";
    }
    std::string chosen;
    rule->select(static_cast<double>(count)).toUTF8String(chosen);
    // `chosen` is local and a view of it would dangle, so the matching constant is returned
    // instead.
    for (auto category : kPluralCategories)
        if (category == chosen) return category;
    return "other";
}
}  // namespace

// Splits "[one]%@ file[other]%@ files" into one: "%@ file" and other: "%@ files". The forms are
// views of `text`, which must outlive them.
std::vector<PluralForm> pluralForms(std::string_view text) {
    std::vector<PluralForm> forms;
    // Text that does not begin with a marker is one form without a category, even if a marker
    // appears further on.
    if (categoryAt(text, 0).empty()) return {{"", text}};
    std::size_t at = 0;
    while (at < text.size()) {
        const auto category = categoryAt(text, at);
        // The 2 stands for the brackets: for "[one]" at 0 the form begins at 5.
        const std::size_t begin = at + category.size() + 2;
        std::size_t next = begin;
        while (next < text.size() && categoryAt(text, next).empty()) ++next;
        forms.push_back({category, text.substr(begin, next - begin)});
        // `next` is either a marker or the end, so the category at the top of the loop is never
        // empty.
        at = next;
    }
    return forms;
}

// Only the first argument counts. The form for its category is preferred, then "other", then
// whichever comes first, so a text with forms always yields one. In Arabic a count of 2 asks for
// "two" and falls to "other" where the text lacks that form.
std::string_view pluralChoice(std::string_view text, const std::vector<std::string>& arguments,
                              AppLanguage language) {
    const auto forms = pluralForms(text);
    if (forms.size() == 1 && forms.front().category.empty()) return text;
    std::string_view wanted = "other";
    if (!arguments.empty())
        if (auto count = shownCount(arguments.front())) wanted = pluralCategory(language, *count);
    for (const auto& form : forms)
        if (form.category == wanted) return form.text;
    for (const auto& form : forms)
        if (form.category == "other") return form.text;
    return forms.front().text;
}

// ---------------------------------------------------------------- stored labels

namespace {
// Unicode marks that isolate a value of unknown direction from the right-to-left text around it.
// string() puts them around Arabic arguments, so storedLabels() must build them into the Arabic
// patterns or such labels would not match.
constexpr std::string_view kFirstStrongIsolate = "\u2068";
constexpr std::string_view kPopDirectionalIsolate = "\u2069";
}  // namespace

// A translation with placeholders as a matcher: literal pieces with a lazily
// captured value between each pair. Matching is linear in the label: the
// leftmost placement of each middle piece is the one a backtracking
// ^lit(.*?)lit...$ would find, so no label can stall the caller.
struct StoredPattern {
    std::string key;
    std::vector<std::string> literals;  // groups + 1 pieces, isolates folded in
    // positions[g] is the argument that capture g fills. There is one per placeholder, hence one
    // fewer than literals.
    std::vector<std::size_t> positions;
    AppLanguage language;
    // The number of visible characters in the literal text; patterns with more of it are tried
    // first.
    std::size_t specificity;

    // With the pieces "Found ", " of " and "", the label "Found 3 of 12" gives the captures "3"
    // and "12". Captures are views of `label`; after a failed match their content is of no use.
    bool match(std::string_view label, std::vector<std::string_view>& captures) const {
        const auto& first = literals.front();
        const auto& last = literals.back();
        // Keeps the first and last pieces from sharing bytes: "aba" begins with "ab" and ends with
        // "ba" but is too short to hold both.
        if (label.size() < first.size() + last.size()) return false;
        if (!label.starts_with(first) || !label.ends_with(last)) return false;
        std::size_t pos = first.size();
        std::size_t limit = label.size() - last.size();
        captures.clear();
        for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
            const auto& lit = literals[i];
            // An empty piece, from two placeholders side by side, is found at once: the first
            // value is then empty and the next one takes the text.
            auto found = label.find(lit, pos);
            if (found == std::string_view::npos || found + lit.size() > limit) return false;
            captures.push_back(label.substr(pos, found - pos));
            pos = found + lit.size();
        }
        // pos cannot pass limit: the length check ensures it at the start and the check in the
        // loop after each piece.
        captures.push_back(label.substr(pos, limit - pos));
        return true;
    }
};

struct Localizer::StoredLabels {
    // From a shown text without placeholders to its key, over all languages together.
    std::unordered_map<std::string, std::string> exact;
    // The same texts by language; displayPart() uses them to recognise a label that already is in
    // the current language.
    std::map<AppLanguage, std::unordered_set<std::string>> currentExact;
    std::vector<StoredPattern> patterns;
    // Keys that begin a label ("工作表 ") or end one (" · 文字与图层名称"), longest first.
    std::vector<std::string> prefixes;
    std::vector<std::string> suffixes;
};

Localizer::Localizer(const std::filesystem::path& bundle, LocalizationSettings& settings) : settings_(settings) {
    for (AppLanguage l : language::supported) {
        auto folder = bundle / language::tableFolder(l);
        std::error_code ec;
        // Without a folder a language has no table and hasTable() is false. A folder whose file
        // cannot be read or parsed still gets an empty table, and its texts then come from the
        // fallbacks in string(). The error code keeps a missing folder from throwing.
        if (!std::filesystem::is_directory(folder, ec)) continue;
        auto file = folder / "Localizable.strings";
        tableFiles_[l] = file;
        StringTable table;
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::stringstream buffer;
            buffer << in.rdbuf();
            if (auto parsed = parseStringsFile(buffer.str())) table = std::move(*parsed);
        }
        tables_.emplace(l, std::move(table));
    }
}

// Defined here because StoredLabels is complete at this point, and destroying labels_ takes the
// full type.
Localizer::~Localizer() = default;

bool Localizer::hasTable(AppLanguage l) const { return tables_.count(l) != 0; }

std::string Localizer::string(std::string_view key, const std::vector<std::string>& arguments,
                              std::optional<AppLanguage> requested) const {
    // No language given means the user's setting. An explicit `system` asks for the system's
    // language and passes over that setting.
    AppLanguage target = requested.value_or(AppLanguage::system);
    if (target == AppLanguage::system)
        target = requested ? settings_.systemLanguage() : settings_.effectiveLanguage();

    // The fallback goes from the target's table to the English one and then to the key itself, so
    // a missing translation still shows some text.
    std::string_view english = key;
    if (auto t = tables_.find(AppLanguage::english); t != tables_.end())
        if (auto it = t->second.find(key); it != t->second.end()) english = it->second;
    std::string_view chosen = english;
    // A text's plural forms follow the rules of the language it is written in.
    AppLanguage written = AppLanguage::english;
    if (auto t = tables_.find(target); t != tables_.end())
        if (auto it = t->second.find(key); it != t->second.end()) {
            chosen = it->second;
            written = target;
        }

    // The form is chosen before placeholders are filled, since each form has placeholders of its
    // own.
    chosen = pluralChoice(chosen, arguments, written);
    // Depends on the target, not on the language of the text found, so English fallback text shown
    // to an Arabic reader has isolated values as well.
    if (target == AppLanguage::arabic && !arguments.empty()) {
        std::vector<std::string> isolated;
        isolated.reserve(arguments.size());
        for (const auto& a : arguments)
            isolated.push_back(std::string(kFirstStrongIsolate) + a + std::string(kPopDirectionalIsolate));
        return renderPlaceholders(chosen, isolated);
    }
    return renderPlaceholders(chosen, arguments);
}

const Localizer::StoredLabels& Localizer::storedLabels() const {
    // Built on the first call and only once, also when several threads arrive together. If
    // building throws, a later call tries again, as labels_ is set only at the end.
    std::call_once(labelsOnce_, [this] {
        auto labels = std::make_unique<StoredLabels>();
        for (AppLanguage l : language::supported) {
            auto t = tables_.find(l);
            if (t == tables_.end()) continue;
            auto& current = labels->currentExact[l];
            // Keys in code point order of their composed form.
            std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> ordered;
            ordered.reserve(t->second.size());
            // The tables may hold a key in composed or decomposed form. Sorting by the composed
            // one fixes the order in which keys with the same translation compete below.
            for (const auto& entry : t->second) ordered.emplace_back(text::nfc(entry.first), &entry);
            std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            // Each plural form of a translation is a pattern of its own.
            struct Form {
                const std::string* key;
                std::string text;
                bool counted;
            };
            std::vector<Form> forms;
            for (const auto& [composed, entry] : ordered)
                for (const auto& form : pluralForms(entry->second))
                    forms.push_back({&entry->first, std::string(form.text), !form.category.empty()});
            for (const auto& [keyPointer, value, counted] : forms) {
                const std::string& key = *keyPointer;
                auto matches = findPlaceholders(value);
                if (matches.empty()) {
                    // emplace keeps the entry already there: if two keys share a translation, the
                    // one first in language and key order is used.
                    labels->exact.emplace(value, key);
                    current.insert(value);
                    continue;
                }
                StoredPattern p{key, {}, {}, l, 0};
                std::size_t last = 0;
                std::string pending;
                for (std::size_t k = 0; k < matches.size(); ++k) {
                    std::string_view piece = std::string_view(value).substr(last, matches[k].begin - last);
                    // Counted without the isolates, so Arabic patterns gain no rank from marks
                    // that nobody sees.
                    p.specificity += text::graphemeCount(piece);
                    pending += piece;
                    if (l == AppLanguage::arabic) pending += kFirstStrongIsolate;
                    p.literals.push_back(std::move(pending));
                    // A moved-from string has unspecified content, so it is cleared before the
                    // next piece begins. For Arabic, "a %@ b" becomes the pieces "a " with U+2068
                    // and U+2069 with " b".
                    pending.clear();
                    if (l == AppLanguage::arabic) pending += kPopDirectionalIsolate;
                    p.positions.push_back(argumentIndex(matches[k], k));
                    last = matches[k].end;
                }
                // The tail is added even when empty, which keeps literals one longer than
                // positions, as match() requires.
                std::string_view tail = std::string_view(value).substr(last);
                p.specificity += text::graphemeCount(tail);
                pending += tail;
                p.literals.push_back(std::move(pending));
                labels->patterns.push_back(std::move(p));
            }
        }
        // A key stored as it is is that key, also where a worded table shows
        // another key's text for it ("文稿" as "文档").
        if (auto source = tables_.find(AppLanguage::simplifiedChinese); source != tables_.end())
            for (const auto& entry : source->second) {
                const std::string& key = entry.first;
                if (!findPlaceholders(key).empty()) continue;
                // Assignment replaces what the translations entered above, where emplace would
                // have kept it.
                labels->exact[key] = key;
                // A space at the end marks the start of a label and a space at the front its end;
                // a key with both counts as a start. A lone space is left out, as it would fit far
                // too many labels.
                if (key.size() > 1 && key.back() == ' ') labels->prefixes.push_back(key);
                else if (key.size() > 1 && key.front() == ' ') labels->suffixes.push_back(key);
            }
        // A longer piece must be tried before a shorter one that it contains, or the shorter one
        // would leave part of it behind.
        for (auto* pieces : {&labels->prefixes, &labels->suffixes})
            std::stable_sort(pieces->begin(), pieces->end(),
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        // A pattern that is little more than "%@" fits almost any label and so must come last. The
        // stable sort keeps language and key order among equals.
        std::stable_sort(labels->patterns.begin(), labels->patterns.end(),
                         [](const StoredPattern& a, const StoredPattern& b) { return a.specificity > b.specificity; });
        labels_ = std::move(labels);
    });
    return *labels_;
}

namespace {

// Keys whose inserted value is itself a message of the tables: it is shown in
// the current language too, not as it was stored.
bool insertsMessage(std::string_view key) {
    // The transparent std::less<> lets count() take the view without building a string.
    static const std::set<std::string, std::less<>> keys{
        "部分文件未完成：%@", "部分文件未完成：%1$@：%2$@", "本次查询仅使用文件名搜索：%@", "旧索引清理未完成：%@",
        "云端内容索引未完成：%@"};
    return keys.count(key) != 0;
}

// A locator ends in the line range the splitter adds: " · 行 " and digits or an en dash.
constexpr std::string_view kLinesSeparator = " · 行 ";
// kLinesSeparator begins with these same bytes, so displayPart() must look for a line range before
// it splits at dots.
constexpr std::string_view kPartSeparator = " · ";

bool isLineRange(std::string_view rest) {
    // Checks only which characters occur: "12–34" passes, while a plain hyphen does not. The en
    // dash takes three bytes in UTF-8, hence the step of 3.
    if (rest.empty()) return false;
    for (std::size_t i = 0; i < rest.size();) {
        if (rest[i] >= '0' && rest[i] <= '9') ++i;
        else if (rest.substr(i).starts_with("\u2013")) i += 3;
        else return false;
    }
    return true;
}

// Composite labels nest only a few levels deep; deeper text is shown as stored.
constexpr int kDisplayDepth = 4;

}  // namespace

// Maps a stored label to the current language. A label beyond the length limit is returned
// unchanged, which bounds the work of trying it against every pattern.
std::string Localizer::display(std::string_view label) const {
    if (label.size() > kDisplayLabelLimit) return std::string(label);
    return displayPart(label, 0);
}

// Tries the surest reading first: whole texts, line ranges, patterns, dotted pieces, then
// beginnings and endings. The first that fits decides. Parts go through this method again with a
// greater depth.
std::string Localizer::displayPart(std::string_view label, int depth) const {
    const auto& labels = storedLabels();
    AppLanguage current = settings_.effectiveLanguage();
    std::string owned(label);
    // Comes before the search over all languages, where the same text may lead to another key and
    // so to a different wording.
    if (auto it = labels.currentExact.find(current); it != labels.currentExact.end() && it->second.count(owned))
        return owned;
    if (auto it = labels.exact.find(owned); it != labels.exact.end()) return string(it->second);
    // Whole texts are still translated at the deepest level; only further splitting stops.
    if (depth >= kDisplayDepth) return owned;

    // A locator: its own label, then the line range in the current language.
    if (auto at = label.rfind(kLinesSeparator); at != std::string_view::npos && at > 0 &&
                                                isLineRange(label.substr(at + kLinesSeparator.size())))
        return displayPart(label.substr(0, at), depth + 1) + string(kLinesSeparator) +
               std::string(label.substr(at + kLinesSeparator.size()));

    std::vector<std::string_view> captures;
    for (const auto& p : labels.patterns) {
        if (!p.match(label, captures)) continue;
        // A fit in the current language means that the label needs no translation.
        if (p.language == current) return owned;
        std::vector<std::string> arguments(p.positions.size());
        bool fieldLabel = p.key == "Safari %@ 格式已变化" || p.key == "Safari %@ 超过当前长度上限";
        bool message = insertsMessage(p.key);
        // Captures come in the order of the stored language and are sorted into argument order.
        // With "%2$@ - %1$@" the first capture becomes argument 1 and the second argument 0, so
        // string() can place them as the current language wants.
        for (std::size_t g = 0; g < captures.size() && g < p.positions.size(); ++g) {
            std::string value(captures[g]);
            // For these two keys the inserted value may itself be a known text; if so, it is
            // translated by exact match only.
            if (fieldLabel)
                if (auto it = labels.exact.find(value); it != labels.exact.end()) value = string(it->second);
            if (message) value = displayPart(captures[g], depth + 1);
            // A translation whose numbers point past its own placeholders drops that value.
            if (p.positions[g] < arguments.size()) arguments[p.positions[g]] = std::move(value);
        }
        // string() chooses the plural form anew from the first argument. A count stored in Arabic
        // digits still works, as shownCount() reads the digits of any script.
        return string(p.key, arguments);
    }

    // Pieces joined by a middle dot ("备忘录 · <date>", "<name> · 正文"): each shown on its own.
    if (label.find(kPartSeparator) != std::string_view::npos) {
        std::string out;
        // The pieces contain no separator, so a piece is not split at dots again; the separator
        // itself is put back unchanged.
        std::size_t pos = 0;
        while (true) {
            auto next = label.find(kPartSeparator, pos);
            out += displayPart(label.substr(pos, next == std::string_view::npos ? next : next - pos), depth + 1);
            if (next == std::string_view::npos) break;
            out += kPartSeparator;
            pos = next + kPartSeparator.size();
        }
        return out;
    }

    // A label begun or ended by a key of its own ("工作表 " and the sheet's number).
    for (const auto& prefix : labels.prefixes)
        if (label.size() > prefix.size() && label.starts_with(prefix))
            return string(prefix) + displayPart(label.substr(prefix.size()), depth + 1);
    // The label must be longer than the key, so the rest is never empty; a label equal to the key
    // was already found as a whole text.
    for (const auto& suffix : labels.suffixes)
        if (label.size() > suffix.size() && label.ends_with(suffix))
            return displayPart(label.substr(0, label.size() - suffix.size()), depth + 1) + string(suffix);
    // A text that nothing recognises, such as a name the user chose, is shown as stored.
    return owned;
}

std::string Localizer::byteCount(std::int64_t bytes) const {
    if (bytes == 0) return string("零 KB");
    std::string locale = localeID();
    std::string sign = bytes < 0 ? "-" : "";
    // Converted before the sign is changed, because the smallest 64-bit integer has no positive
    // counterpart and negating it would overflow.
    double magnitude = bytes < 0 ? -static_cast<double>(bytes) : static_cast<double>(bytes);
    if (magnitude < 1000) {
        if (magnitude == 1) return sign + string("1 字节");
        // The sign travels with the number in the argument, so it stays beside the digits wherever
        // the translation puts them.
        return string("%@ 字节", {sign + text::formatInteger(static_cast<std::int64_t>(magnitude), locale)});
    }
    // Kilobytes without decimals, megabytes with one, larger units with two.
    static constexpr std::array<std::pair<const char*, int>, 6> units{{
        {"%@ KB", 0}, {"%@ MB", 1}, {"%@ GB", 2}, {"%@ TB", 2}, {"%@ PB", 2}, {"%@ EB", 2}}};
    // Units are steps of 1000, not 1024: 1,500,000 bytes are 1500 KB, which is too many, and so
    // become 1.5 MB.
    std::size_t u = 0;
    double value = magnitude / 1000;
    while (true) {
        double scale = std::pow(10.0, units[u].second);
        double rounded = std::round(value * scale) / scale;
        // The rounded value is tested, not the exact one: 999,950 bytes would round to 1000 KB and
        // therefore move on to 1 MB. The last unit takes any value, which ends the loop.
        if (rounded < 1000 || u + 1 == units.size()) {
            value = rounded;
            break;
        }
        value /= 1000;
        ++u;
    }
    std::string number = text::formatFixed(value, units[u].second, locale);
    // Trailing zeros of the fraction are dropped ("1 MB", not "1.0 MB").
    if (units[u].second > 0 && value == std::floor(value)) number = text::formatFixed(value, 0, locale);
    return string(units[u].first, {sign + number});
}

// ---------------------------------------------------------------- the shared instance

namespace L10n {

namespace {
// Looks at the environment variable first, then beside the program, then at the path set when it
// was built. A variable that names no directory is passed over.
std::filesystem::path findResourceBundle() {
    constexpr const char* kName = "Murnvale_SharedProtocol.bundle";
    std::error_code ec;
    if (const char* env = std::getenv("MURNVALE_SHARED_PROTOCOL_BUNDLE"); env && *env) {
        if (std::filesystem::is_directory(env, ec)) return env;
    }
    std::filesystem::path beside;
    // On Linux this link leads to the running program's file. Where it cannot be read, `beside`
    // stays empty and the search goes on.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        beside = exe.parent_path() / kName;
        if (std::filesystem::is_directory(beside, ec)) return beside;
    }
    std::filesystem::path built = MURNVALE_SHARED_PROTOCOL_BUNDLE_BUILD_PATH;
    if (std::filesystem::is_directory(built, ec)) return built;
    // Both tried paths are named before the program stops, since without the tables no text could
    // be looked up.
    std::cerr << "could not load resource bundle: from " << beside.string() << " or " << built.string() << std::endl;
    std::abort();
}
}  // namespace

const std::filesystem::path& resourceBundle() {
    // The search runs once, on first use; a later change of the environment variable has no
    // effect.
    static const std::filesystem::path bundle = findResourceBundle();
    return bundle;
}

Localizer& shared() {
    // The shared settings are created while this object is being built, so they are destroyed
    // after it and outlive the localizer that uses them.
    static Localizer localizer(resourceBundle(), LocalizationSettings::shared());
    return localizer;
}

std::string string(std::string_view key, const std::vector<std::string>& arguments, std::optional<AppLanguage> language) {
    return shared().string(key, arguments, language);
}
std::string tr(const LocalizedText& text) { return shared().tr(text); }
std::string display(std::string_view label) { return shared().display(label); }
std::string byteCount(std::int64_t bytes) { return shared().byteCount(bytes); }
// Never `system`: the setting is already resolved to an actual language here.
AppLanguage language() { return LocalizationSettings::shared().effectiveLanguage(); }
std::string localeID() { return language::localeID(language()); }

}  // namespace L10n

}  // namespace murnvale
