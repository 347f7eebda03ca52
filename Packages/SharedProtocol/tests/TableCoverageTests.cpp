// Every Chinese text the code passes is a key of all five shipped tables, the
// Simplified-Chinese table maps each key to itself, and no translation takes
// other arguments than its key.
//
// Literals are read from the sources of every package and application (tests,
// benchmarks and resources excluded). LocalizedText::make(...) calls are
// joined into their key, with "%@" for each inserted value. A line marked
// "not-localized" in a comment is skipped: it holds data, not a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "TestSupport.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/PluralForms.h"

using namespace murnvale;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A code point of CJK ideographs, CJK punctuation or full-width forms.
bool hasChinese(const std::string& s) {
    // Three bytes are needed for a character in these ranges, and the bound is written as an
    // addition so that strings shorter than that cannot underflow.
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        auto a = static_cast<unsigned char>(s[i]);
        // Only lead bytes E3 to EF can start a character in the ranges below. Continuation bytes
        // are at most BF, so the scan steps over them without decoding from the middle of a
        // character.
        if (a < 0xE3 || a > 0xEF) continue;
        // Joins four, six and six payload bits. For 中, the bytes E4 B8 AD give 0x4000 + 0xE00 +
        // 0x2D = 0x4E2D.
        char32_t cp = ((a & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                      (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF))
            return true;
    }
    return false;
}

// The offsets double as identity: makeKeys finds a literal by its begin and reports it as consumed
// by the same number. For joined literals, begin belongs to the first piece and end to the last.
struct Literal {
    std::size_t begin;  // offset of the opening quote
    std::size_t end;    // offset after the closing quote
    std::string value;
};

// String literals outside comments, char literals and raw strings, with
// adjacent literals joined as the compiler joins them.
std::vector<Literal> literals(const std::string& src) {
    std::vector<Literal> out;
    std::size_t i = 0;
    // Looks at the whole source line holding the given position, so the marker works wherever it
    // stands on that line. The first and last lines of a file, which lack a newline on one side,
    // are covered.
    auto lineMarked = [&](std::size_t pos) {
        auto start = src.rfind('\n', pos);
        start = start == std::string::npos ? 0 : start + 1;
        auto end = src.find('\n', pos);
        return src.substr(start, end - start).find("not-localized") != std::string::npos;
    };
    while (i < src.size()) {
        char c = src[i];
        // Comments are tested before quotes, so an apostrophe or quotation mark inside a comment
        // does not open a literal.
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {
            // A raw string ends only at a closing parenthesis followed by its own delimiter and a
            // quote, so R"x( is matched by )x". Its content is skipped and never becomes a key.
            auto open = src.find('(', i);
            std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
            i = src.find(delim, open);
            if (i == std::string::npos) break;
            i += delim.size();
        } else if (c == '\'') {
            // An escape advances by two, so '\'' does not end at its middle quote. Skipping the
            // character literal also keeps '"' from opening a string.
            ++i;
            while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '"') {
            Literal lit{i, 0, {}};
            ++i;
            while (i < src.size() && src[i] != '"') {
                if (src[i] == '\\' && i + 1 < src.size()) {
                    char e = src[i + 1];
                    lit.value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    i += 2;
                } else {
                    lit.value += src[i++];
                }
            }
            lit.end = ++i;
            // Only whitespace between the previous literal and this one means the compiler would
            // join them, so the text is appended. This is tested before the marker, so a marker on
            // a continuation line does not drop that piece.
            if (!out.empty() && src.find_first_not_of(" \t\r\n", out.back().end) == lit.begin) {
                out.back().value += lit.value;
                out.back().end = lit.end;
            } else if (!lineMarked(lit.begin)) {
                out.push_back(std::move(lit));
            }
        } else {
            ++i;
        }
    }
    return out;
}

// Keys of LocalizedText::make calls, and the literals those calls consumed.
void makeKeys(const std::string& src, const std::vector<Literal>& lits, std::set<std::string>& keys,
              std::set<std::size_t>& consumed) {
    const std::string token = "LocalizedText::make(";
    // Resumes one character further on, not at the end of the call, so a call nested in another's
    // arguments is found too.
    for (auto pos = src.find(token); pos != std::string::npos; pos = src.find(token, pos + 1)) {
        std::size_t i = pos + token.size();
        // Counts the brackets open inside the call, so that only commas at its own level separate
        // arguments and only its own closing bracket ends it.
        int depth = 0;
        std::vector<std::pair<std::size_t, std::size_t>> args;
        std::size_t argStart = i;
        for (; i < src.size(); ++i) {
            char c = src[i];
            if (c == '"') {
                auto lit = std::find_if(lits.begin(), lits.end(), [&](const Literal& l) { return l.begin == i; });
                // Jumps to the closing quote, and the loop's increment steps past it. Commas and
                // brackets inside the text are therefore not counted.
                if (lit != lits.end()) i = lit->end - 1;
                continue;
            }
            if (c == '(' || c == '{' || c == '[') ++depth;
            if (c == ')' || c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            }
            if (c == ',' && depth == 0) {
                args.emplace_back(argStart, i);
                argStart = i + 1;
            }
        }
        // The last argument has no comma after it, so its range is added here.
        args.emplace_back(argStart, i);
        std::string key;
        for (auto [b, e] : args) {
            auto first = src.find_first_not_of(" \t\r\n", b);
            auto lit = std::find_if(lits.begin(), lits.end(), [&](const Literal& l) { return l.begin == first; });
            // An argument counts as text only if it is a literal and nothing else: the next
            // non-blank character after it must lie at or beyond the argument's end. make("a", n,
            // "b") gives "a%@b", while an argument such as "a" + s becomes "%@".
            if (lit != lits.end() && src.find_first_not_of(" \t\r\n", lit->end) >= e) {
                key += lit->value;
                // Marks the piece as used, so that keysInCode does not demand a table entry for a
                // fragment of a longer key.
                consumed.insert(lit->begin);
            } else {
                key += "%@";
            }
        }
        if (hasChinese(key)) keys.insert(key);
    }
}

std::set<std::string> keysInCode() {
    std::set<std::string> keys;
    fs::path root = MURNVALE_SOURCE_ROOT;
    for (const char* top : {"Packages", "Apps"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file()) continue;
            // The path is taken relative to the source root, so a folder named tests above the
            // checkout does not exclude everything. The slashes on both sides make the filters
            // match whole folder names.
            auto rel = fs::relative(entry.path(), root).string();
            if (rel.find("/tests/") != std::string::npos || rel.find("/bench/") != std::string::npos ||
                rel.find("/Resources/") != std::string::npos || rel.find("/fuzz/") != std::string::npos)
                continue;
            auto ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
            auto src = readFile(entry.path());
            auto lits = literals(src);
            // Offsets are only meaningful within one source text, so this set starts empty for
            // each file.
            std::set<std::size_t> consumed;
            // Must run before the loop below, which relies on the consumed offsets to leave out
            // pieces of joined keys.
            makeKeys(src, lits, keys, consumed);
            for (const auto& l : lits)
                if (!consumed.count(l.begin) && hasChinese(l.value)) keys.insert(l.value);
        }
    }
    return keys;
}

StringTable shippedTable(AppLanguage l) {
    auto file = fs::path(MURNVALE_SOURCE_ROOT) / "Packages/SharedProtocol/Resources/Murnvale_SharedProtocol.bundle" /
                language::tableFolder(l) / "Localizable.strings";
    auto table = parseStringsFile(readFile(file));
    // A table that does not parse is reported here and replaced by an empty one, so the calling
    // test carries on with the other languages.
    EXPECT_TRUE(table) << file << " does not parse";
    return table.value_or(StringTable{});
}

// The argument indices a text's placeholders take, sorted.
std::vector<std::size_t> placeholderIndices(const std::string& text) {
    std::vector<std::string> probes;
    // Each probe carries its own index between two control characters. The closing one keeps a
    // digit that follows the placeholder in the text from being read as part of the index.
    for (int i = 0; i < 32; ++i) probes.push_back("\x01" + std::to_string(i) + "\x02");
    std::string rendered = renderPlaceholders(text, probes);
    std::vector<std::size_t> out;
    for (std::size_t p = rendered.find('\x01'); p != std::string::npos; p = rendered.find('\x01', p + 1))
        out.push_back(std::stoul(rendered.substr(p + 1)));
    // Sorted so that a translation may put its arguments in another order and still compare equal,
    // and because std::includes needs sorted ranges. For example, indices 1, 0 in a translation
    // match 0, 1 in its key.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ShippedTables, CoverEveryKeyInTheCode) {
    auto keys = keysInCode();
    // Without keys the loops below would check nothing and pass, for instance if the source root
    // were wrong.
    ASSERT_FALSE(keys.empty());
    for (AppLanguage l : language::supported) {
        // Loaded once per language, outside the loop over the keys, since each call reads and
        // parses the file again.
        auto table = shippedTable(l);
        for (const auto& key : keys)
            EXPECT_TRUE(table.count(key)) << language::tableFolder(l) << " lacks \"" << key << "\"";
    }
}

// The listed keys whose zh-hans text is worded for Linux.
static std::set<std::string> platformWordedKeys() {
    std::ifstream in(fs::path(MURNVALE_SOURCE_ROOT) / "Packages/SharedProtocol/tests/data/platform-worded-keys.txt");
    EXPECT_TRUE(in) << "platform-worded-keys.txt is missing";
    std::set<std::string> keys;
    // Each remaining line is taken whole as a key, so stray blanks would make it a different one.
    // Empty lines and lines starting with # are left out.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') keys.insert(line);
    return keys;
}

TEST(ShippedTables, ChineseMapsToItselfAndPlaceholdersAgree) {
    auto chinese = shippedTable(AppLanguage::simplifiedChinese);
    auto platformWorded = platformWordedKeys();
    for (const auto& key : platformWorded) {
        // Stops the test on an unknown key, since at() on the next line would throw for it.
        ASSERT_TRUE(chinese.count(key)) << "a listed platform-worded key is no key of zh-hans: " << key;
        // A listed key whose text equals the key needs no exception, so an entry left behind after
        // a wording change is caught.
        EXPECT_NE(chinese.at(key), key) << "a listed platform-worded key keeps its macOS wording: " << key;
    }
    for (const auto& [key, value] : chinese)
        if (!platformWorded.count(key)) EXPECT_EQ(key, value) << "zh-hans maps each key to itself";
    // The first test looks for keys missing from a table; this pass looks the other way, for
    // entries in any table that the Simplified Chinese one does not have.
    for (AppLanguage l : language::supported) {
        for (const auto& [key, value] : shippedTable(l)) {
            EXPECT_TRUE(chinese.count(key)) << language::tableFolder(l) << " has a key zh-hans lacks: " << key;
            // Plural forms: the "other" form takes every argument, a form for
            // one or two may leave the count unsaid.
            const auto keyIndices = placeholderIndices(key);
            const auto forms = pluralForms(value);
            for (const auto& form : forms) {
                const auto indices = placeholderIndices(std::string(form.text));
                // A form without a category is held to the same rule as "other": its arguments
                // must match the key's exactly. With one argument in the key, a "one" form that
                // omits it passes, but an "other" form that omits it fails.
                if (form.category.empty() || form.category == "other")
                    EXPECT_EQ(keyIndices, indices)
                        << language::tableFolder(l) << ": \"" << key << "\" = \"" << value << "\"";
                else
                    EXPECT_TRUE(std::includes(keyIndices.begin(), keyIndices.end(), indices.begin(), indices.end()))
                        << language::tableFolder(l) << ": \"" << key << "\" = \"" << value << "\"";
            }
            // Applies only when there is more than one form, so a plain value is not asked for an
            // "other" form.
            EXPECT_FALSE(forms.size() > 1 &&
                         std::none_of(forms.begin(), forms.end(), [](const PluralForm& f) { return f.category == "other"; }))
                << language::tableFolder(l) << ": plural forms without \"other\": " << value;
        }
    }
}

// No table says keychain: on Linux the secrets live in the system keyring,
// worded as each language's desktop words it.
TEST(ShippedTables, SayKeyringNotKeychain) {
    // Each supported language needs an entry, because at() below throws for one that has none. The
    // search is by substring and minds case, hence both spellings in English.
    const std::map<AppLanguage, std::vector<std::string>> macWords{
        {AppLanguage::english, {"keychain", "Keychain"}},
        {AppLanguage::simplifiedChinese, {"钥匙串", "钥匙环"}},
        {AppLanguage::traditionalChineseHongKong, {"鑰匙圈", "鑰匙串"}},
        {AppLanguage::french, {"trousseau d’accès", "trousseau du", "au trousseau ;", "trousseau de l’app"}},
        {AppLanguage::arabic, {"سلسلة المفاتيح", "سلسلة مفاتيح"}},
    };
    for (AppLanguage l : language::supported)
        for (const auto& [key, value] : shippedTable(l))
            for (const auto& word : macWords.at(l))
                EXPECT_EQ(value.find(word), std::string::npos) << language::tableFolder(l) << ": " << value;
}

// Labels stored by the agent in their source text (locators, file-failure
// reasons, the common folders) come back whole in the chosen language.
TEST(ShippedTables, StoredLabelsShowWholeInEveryLanguage) {
    // The test uses settings of its own, kept in memory, so switching languages here leaves the
    // shared setting alone. The objects are declared in order of use because the later ones are
    // built on the earlier ones.
    murnvale::testing::MemoryDefaults defaults;
    LocalizationSettings settings(defaults, [] { return std::vector<std::string>{"en"}; });
    Localizer localizer(fs::path(MURNVALE_SOURCE_ROOT) / "Packages/SharedProtocol/Resources/Murnvale_SharedProtocol.bundle",
                        settings);
    // Used as the stored reason both with and without a file name before it, so the display has to
    // translate the prefix and the reason separately and leave "big.json" as it is.
    const std::string limit = "导出文件超过当前 4 MB 上限，请拆分后导入";
    struct Case {
        std::string stored;
        std::string english;
        std::string chinese;  // Simplified Chinese, as a Linux desktop names it
    };
    // The stored text decides the meaning, not what it looks like once shown: "图片文件夹" is the
    // folder "Pictures" and "图片" is the kind "Image", although both show as "图片" in Simplified
    // Chinese.
    const Case cases[] = {
        {"正文 · 行 1–10", "Body · lines 1–10", "正文 · 行 1–10"},
        {"页面 · 行 1–37", "Page · lines 1–37", "页面 · 行 1–37"},
        {"正文 · 行 7", "Body · lines 7", "正文 · 行 7"},
        {"工作表 2 · 行 1–3", "Worksheet 2 · lines 1–3", "工作表 2 · 行 1–3"},
        {"备忘录 · 2024-05-01T08:30:05Z · 行 1–4", "Notes · 2024-05-01T08:30:05Z · lines 1–4",
         "备忘录 · 2024-05-01T08:30:05Z · 行 1–4"},
        {"notes.txt · 正文 · 行 1–2", "notes.txt · Body · lines 1–2", "notes.txt · 正文 · 行 1–2"},
        {"部分文件未完成：big.json：" + limit,
         "Some files were not completed: big.json: The export file is over the current 4 MB limit; split it and import "
         "the parts",
         "部分文件未完成：big.json：" + limit},
        {"部分文件未完成：" + limit,
         "Some files were not completed: The export file is over the current 4 MB limit; split it and import the parts",
         "部分文件未完成：" + limit},
        {"文稿", "Documents", "文档"},
        {"影片", "Videos", "视频"},
        {"图片文件夹", "Pictures", "图片"},
        {"图片", "Image", "图片"},
        {"视频", "Video", "视频"},
        {"文档", "Document", "文档"},
    };
    for (const auto& c : cases) {
        // The localizer was built before this call and must follow the change, so the language
        // cannot be fixed at construction.
        settings.setLanguage(AppLanguage::english);
        EXPECT_EQ(localizer.display(c.stored), c.english);
        settings.setLanguage(AppLanguage::simplifiedChinese);
        EXPECT_EQ(localizer.display(c.stored), c.chinese);
        for (AppLanguage l : {AppLanguage::french, AppLanguage::arabic}) {
            settings.setLanguage(l);
            // For French and Arabic no exact wording is pinned. A leftover Chinese character is
            // enough to show that part of a label was not translated.
            EXPECT_FALSE(hasChinese(localizer.display(c.stored))) << language::tableFolder(l) << ": " << c.stored;
        }
        settings.setLanguage(AppLanguage::traditionalChineseHongKong);
        const std::string hk = localizer.display(c.stored);
        // The Hong Kong text is itself Chinese, so hasChinese cannot help here. The checks look
        // for pieces of the stored Simplified text instead, which would remain if the prefix or
        // the reason had gone through untranslated.
        EXPECT_EQ(hk.find("文件未完成"), std::string::npos) << hk;
        EXPECT_EQ(hk.find("导出"), std::string::npos) << hk;
    }
}
