// Localisation of every user-visible text.
//
// Texts are written in the code as their Simplified-Chinese source and looked
// up with that text as the key in one string table per language
// (<lang>.lproj/Localizable.strings in the shared resource bundle). Values are
// inserted through "%@" and numbered "%n$@" placeholders. display() maps a
// stored text of any language back to its key and shows it in the current one.
//
// Localizer is the engine, built over a bundle folder and a settings object so
// that tests can use fixture tables; L10n:: is the process-wide instance.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

enum class AppLanguage { system, english, simplifiedChinese, traditionalChineseHongKong, french, arabic };

template <>
struct json::EnumTraits<AppLanguage> {
    static constexpr std::array<std::pair<AppLanguage, std::string_view>, 6> values{{
        {AppLanguage::system, "system"},
        {AppLanguage::english, "en"},
        {AppLanguage::simplifiedChinese, "zh-Hans"},
        {AppLanguage::traditionalChineseHongKong, "zh-HK"},
        {AppLanguage::french, "fr"},
        {AppLanguage::arabic, "ar"},
    }};
};

namespace language {
// The five concrete languages, in declaration order.
inline constexpr std::array<AppLanguage, 5> supported{
    AppLanguage::english, AppLanguage::simplifiedChinese, AppLanguage::traditionalChineseHongKong,
    AppLanguage::french, AppLanguage::arabic};

// Exactly one of the six raw values, case-sensitive.
std::optional<AppLanguage> fromRawValue(std::string_view raw);
std::string_view rawValue(AppLanguage language);
// "en.lproj", "zh-hans.lproj", ...; empty for system.
std::string tableFolder(AppLanguage language);
// Locale identifier; for system, that of the language resolved now.
std::string localeID(AppLanguage language);
bool isRightToLeft(AppLanguage language);
// The language's own name; for system, the localised text of "跟随系统".
std::string nativeName(AppLanguage language);

// The first preferred language that names one of ours; english when none does. Never system.
AppLanguage resolve(const std::vector<std::string>& preferredLanguages);

// LANGUAGE (colon-separated), then LC_ALL, LC_MESSAGES, LANG; codesets and
// modifiers dropped, C and POSIX ignored.
std::vector<std::string> preferredLanguagesFromEnvironment();
}  // namespace language

// The chosen interface language, kept under "OrlivoAppLanguage".
class LocalizationSettings {
public:
    using PreferredLanguages = std::function<std::vector<std::string>()>;
    static constexpr std::string_view preferenceKey = "OrlivoAppLanguage";

    explicit LocalizationSettings(Defaults& defaults,
                                  PreferredLanguages preferred = language::preferredLanguagesFromEnvironment);

    // The process-wide settings over standardDefaults().
    static LocalizationSettings& shared();

    AppLanguage language() const;
    // Writes and notifies only when the value changes.
    void setLanguage(AppLanguage language);
    // Never system: system resolves the preferred languages afresh on every read.
    AppLanguage effectiveLanguage() const;
    // The language the system's preferred languages resolve to now.
    AppLanguage systemLanguage() const;

    // Observers run on the thread that changed the language, after the change.
    int addObserver(std::function<void(AppLanguage)> observer);
    void removeObserver(int token);

private:
    Defaults& defaults_;
    PreferredLanguages preferred_;
    mutable std::mutex lock_;
    AppLanguage stored_;
    std::mutex observersLock_;
    std::map<int, std::function<void(AppLanguage)>> observers_;
    int nextToken_ = 1;
};

// A text with inserted values: the key holds "%@" where each value goes.
struct LocalizedText {
    std::string key;
    std::vector<std::string> arguments;

    LocalizedText() = default;
    LocalizedText(const char* literal) : key(literal) {}
    LocalizedText(std::string literal) : key(std::move(literal)) {}

    // A string value inserted as it stands (literals are const char* or string_view).
    struct Arg {
        std::string text;
    };

    // Builds from pieces: text literals become key text, everything else an argument.
    template <class... Pieces>
    static LocalizedText make(const Pieces&... pieces) {
        LocalizedText t;
        (t.append(pieces), ...);
        return t;
    }

    void appendLiteral(std::string_view literal) { key += literal; }
    void appendInterpolation(std::int64_t value);
    void appendInterpolation(std::uint64_t value);
    void appendInterpolation(double value);
    void appendInterpolation(float value) { appendInterpolation(static_cast<double>(value)); }
    void appendInterpolation(std::string value) {
        key += "%@";
        arguments.push_back(std::move(value));
    }

private:
    void append(const char* literal) { appendLiteral(literal); }
    void append(std::string_view literal) { appendLiteral(literal); }
    void append(const Arg& a) { appendInterpolation(a.text); }
    void append(const std::string& s) { appendInterpolation(s); }
    template <class N>
        requires std::is_integral_v<N>
    void append(N n) {
        if constexpr (std::is_signed_v<N>) appendInterpolation(static_cast<std::int64_t>(n));
        else appendInterpolation(static_cast<std::uint64_t>(n));
    }
    void append(double d) { appendInterpolation(d); }
    void append(float f) { appendInterpolation(f); }
};

// One language's table: key to translated text.
using StringTable = std::map<std::string, std::string, std::less<>>;

// Parses the text form of a strings file ("key" = "value"; with comments and
// the escapes \" \\ \n \t \r \Uxxxx). None when malformed.
std::optional<StringTable> parseStringsFile(std::string_view bytes);

class Localizer {
public:
    // Reads the table of every supported language whose folder exists in `bundle`.
    Localizer(const std::filesystem::path& bundle, LocalizationSettings& settings);
    ~Localizer();

    std::string string(std::string_view key, const std::vector<std::string>& arguments = {},
                       std::optional<AppLanguage> language = std::nullopt) const;
    std::string tr(const LocalizedText& text) const { return string(text.key, text.arguments); }
    // A stored label shown again in the current language.
    std::string display(std::string_view label) const;
    // A size in bytes, 1000-based units, zero spelled out.
    std::string byteCount(std::int64_t bytes) const;

    AppLanguage language() const { return settings_.effectiveLanguage(); }
    std::string localeID() const { return language::localeID(language()); }
    LocalizationSettings& settings() const { return settings_; }
    bool hasTable(AppLanguage language) const;
    // Whether display() has built its reverse tables yet; lookups never need them.
    bool storedLabelsBuilt() const { return labels_ != nullptr; }

    // Labels longer than this come back from display() unchanged.
    static constexpr std::size_t kDisplayLabelLimit = 1 << 20;

    struct StoredLabels;

private:
    const StoredLabels& storedLabels() const;
    std::string displayPart(std::string_view label, int depth) const;

    LocalizationSettings& settings_;
    std::map<AppLanguage, StringTable> tables_;
    std::map<AppLanguage, std::filesystem::path> tableFiles_;
    mutable std::once_flag labelsOnce_;
    mutable std::unique_ptr<StoredLabels> labels_;
};

// Fills "%@" and "%n$@" placeholders; with no arguments the text comes back as it is.
std::string renderPlaceholders(std::string_view text, const std::vector<std::string>& arguments);

namespace L10n {
// The shared resource bundle "Murnvale_SharedProtocol.bundle": the folder named
// by $MURNVALE_SHARED_PROTOCOL_BUNDLE, else beside the executable, else in the
// build tree. Stops the process when none exists.
const std::filesystem::path& resourceBundle();
// The process-wide localizer over resourceBundle() and LocalizationSettings::shared().
Localizer& shared();

std::string string(std::string_view key, const std::vector<std::string>& arguments = {},
                   std::optional<AppLanguage> language = std::nullopt);
std::string tr(const LocalizedText& text);
std::string display(std::string_view label);
std::string byteCount(std::int64_t bytes);
AppLanguage language();
std::string localeID();
}  // namespace L10n

}  // namespace murnvale
