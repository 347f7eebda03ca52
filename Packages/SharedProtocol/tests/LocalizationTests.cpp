// Language resolution, settings, placeholder rendering, lookups with fallback
// and the reverse mapping of stored labels, on fixture tables.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "TestSupport.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/PluralForms.h"
#include "murnvale/sharedprotocol/Text.h"

using namespace murnvale;
using murnvale::testing::fixture;
using murnvale::testing::MemoryDefaults;

namespace {
// The key of an entry is the Chinese text itself, with %@ for each value, so it can be shown as it
// is when no table has a translation.
constexpr const char* kHttpKey = "平台请求失败（HTTP %@），可稍后重试";

// Sets up a localizer over the tables of one fixture folder, with its own in-memory store and a
// fixed system language, so neither the user's settings nor the environment affects a test. The
// order of the members matters: they are constructed as declared, settings works on defaults, and
// localizer follows settings, including language changes a test makes later.
struct Fixture {
    explicit Fixture(const std::string& bundle, AppLanguage l = AppLanguage::english)
        : settings(defaults, [] { return std::vector<std::string>{"en-US"}; }), localizer(fixture(bundle), settings) {
        settings.setLanguage(l);
    }
    MemoryDefaults defaults;
    LocalizationSettings settings;
    Localizer localizer;
};
}  // namespace

TEST(Language, ResolvesPreferredLanguages) {
    struct Case {
        std::vector<std::string> preferred;
        AppLanguage expected;
    };
    // The list is searched in order, and the first entry with a supported language wins. For
    // Chinese an explicit script outweighs the region, so zh-Hans-HK is simplified and zh-hant-cn
    // traditional, and the region decides only without a script. The language part has to match as
    // a whole: "frisian" does not count as "fr", and the search goes on to ar-EG. If nothing
    // matches, the result is English.
    const Case cases[] = {
        {{}, AppLanguage::english},
        {{"zh_Hant_TW"}, AppLanguage::traditionalChineseHongKong},
        {{"zh-Hans-HK"}, AppLanguage::simplifiedChinese},
        {{"zh-hant-cn"}, AppLanguage::traditionalChineseHongKong},
        {{"zh-MO"}, AppLanguage::traditionalChineseHongKong},
        {{"zh-SG"}, AppLanguage::simplifiedChinese},
        {{"zh"}, AppLanguage::simplifiedChinese},
        {{"de-DE", "fr-CA"}, AppLanguage::french},
        {{"AR"}, AppLanguage::arabic},
        {{"pt-BR", "es"}, AppLanguage::english},
        {{"zh-CN", "en-US"}, AppLanguage::simplifiedChinese},
        {{"english"}, AppLanguage::english},
        {{"frisian", "ar-EG"}, AppLanguage::arabic},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& p : c.preferred) joined += p + " ";
        EXPECT_EQ(language::resolve(c.preferred), c.expected) << joined;
    }
}

TEST(Language, PreferredLanguagesFromEnvironment) {
    ::setenv("LANGUAGE", "fr_CA.UTF-8:zh_TW@euro::C", 1);
    ::setenv("LC_ALL", "POSIX", 1);
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "ar_EG.UTF-8", 1);
    // The colon-separated entries of LANGUAGE come first, then LANG. The encoding after the dot
    // and the modifier after the @ are cut off, and the empty entry, C and POSIX are left out
    // because they name no language. LC_MESSAGES is cleared above so that a value from the
    // surrounding shell cannot add an entry.
    EXPECT_EQ(language::preferredLanguagesFromEnvironment(), (std::vector<std::string>{"fr_CA", "zh_TW", "ar_EG"}));
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
}

TEST(Language, RawValuesAndFolders) {
    EXPECT_EQ(language::fromRawValue("zh-HK"), AppLanguage::traditionalChineseHongKong);
    // Raw values are matched with their exact case, although the folder for simplified Chinese is
    // spelled in lower case; the folder name is no substitute for the raw value.
    EXPECT_FALSE(language::fromRawValue("zh-hans"));
    EXPECT_FALSE(language::fromRawValue("EN"));
    EXPECT_EQ(language::tableFolder(AppLanguage::simplifiedChinese), "zh-hans.lproj");
    EXPECT_TRUE(language::isRightToLeft(AppLanguage::arabic));
    // The system choice is not resolved to an actual language here, so it counts as left to right
    // whatever the user's language is.
    EXPECT_FALSE(language::isRightToLeft(AppLanguage::system));
}

TEST(Settings, StoredChoiceAndWrites) {
    MemoryDefaults stored;
    stored.values["OrlivoAppLanguage"] = "zh-hans";
    LocalizationSettings wrongCase(stored);
    EXPECT_EQ(wrongCase.language(), AppLanguage::system) << "an unrecognised stored value is system";
    EXPECT_EQ(stored.writes, 0) << "reading writes nothing back";

    MemoryDefaults defaults;
    // Nothing is stored, so the choice is system, and effectiveLanguage takes the language from
    // the supplied list, which makes it French.
    LocalizationSettings settings(defaults, [] { return std::vector<std::string>{"fr-FR"}; });
    EXPECT_EQ(settings.effectiveLanguage(), AppLanguage::french);
    int notified = 0;
    settings.addObserver([&](AppLanguage) { ++notified; });
    // The choice is system already, so this call must neither write nor notify. The later change
    // to Arabic then accounts for exactly one write and one notification.
    settings.setLanguage(AppLanguage::system);
    EXPECT_EQ(defaults.writes, 0);
    EXPECT_EQ(notified, 0) << "setting the same language notifies no one";
    settings.setLanguage(AppLanguage::arabic);
    EXPECT_EQ(defaults.writes, 1);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(defaults.string("OrlivoAppLanguage"), "ar");
}

TEST(Settings, ChangeWritesAPrivateFile) {
    // The process number keeps test runs at the same time apart, and the removal clears what an
    // earlier run with the same number may have left behind.
    auto dir = std::filesystem::temp_directory_path() / ("murnvale-settings-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // The murnvale folder does not exist at this point, so the first write has to create it along
    // with the file.
    auto file = dir / "murnvale" / "Test.json";
    {
        // The inner block ends the life of the first store before the file is examined, so the
        // language read back below can only come from the disk.
        FileDefaults defaults(file);
        LocalizationSettings settings(defaults);
        settings.setLanguage(AppLanguage::system);
        EXPECT_FALSE(std::filesystem::exists(file)) << "no change, no file";
        settings.setLanguage(AppLanguage::french);
    }
    struct stat st {};
    // An ASSERT, because st holds nothing useful if the file cannot be examined.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps only the permission bits; 0600 lets the owner read and write and gives no
    // access to anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    FileDefaults reread(file);
    EXPECT_EQ(LocalizationSettings(reread).language(), AppLanguage::french);
    std::filesystem::remove_all(dir);
}

TEST(Render, Placeholders) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
        const char* expected;
    };
    // A placeholder without a number takes its place in the row: in "%2$@ %@" the second one
    // stands for argument 2. Number 0 is not a placeholder at all, so it stays as text and does
    // not count, and the %@ after it still gets the first argument. A number that cannot be parsed
    // does count, which leaves "y" for the %@ behind it. A placeholder without an argument stays
    // visible, and an inserted "%@" is not filled in again.
    const Case cases[] = {
        {"%2$@ %1$@", {"a", "b"}, "b a"},
        {"%2$@ %@", {"a", "b"}, "b b"},
        {"%@ %@", {"x"}, "x %@"},
        {"%0$@ %@", {"x"}, "%0$@ x"},
        {"%99999999999999999999$@ %@", {"x", "y"}, "x y"},  // an unparsable number takes its ordinal
        {"%@", {}, "%@"},
        {"100%% %@", {"%@"}, "100%% %@"},
        {"%1$@%1$@", {"z"}, "zz"},
        {"%3$@", {"a", "b"}, "%3$@"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderPlaceholders(c.text, c.args), c.expected) << c.text;
}

TEST(Lookup, FallsBackTargetThenEnglishThenKey) {
    Fixture f("l10n/full", AppLanguage::french);
    // These two results are dropped on purpose: the lookups only have to happen before the check
    // that no reverse tables were built.
    f.localizer.string("已完成");
    f.localizer.string("%@ 已复制到 %@", {"a", "b"});
    EXPECT_FALSE(f.localizer.storedLabelsBuilt()) << "lookups never build the reverse tables";
    EXPECT_EQ(f.localizer.string("已完成"), "Terminé");
    EXPECT_EQ(f.localizer.string("只有英文"), "English only") << "missing in French: English";
    EXPECT_EQ(f.localizer.string("哪里都没有 %@", {"x"}), "哪里都没有 x") << "missing everywhere: the key";
    EXPECT_EQ(f.localizer.string("只有英文", {}, AppLanguage::simplifiedChinese), "English only")
        << "the Chinese table falls back to English too";
    // The French entry uses the second value first and the first value last, which is possible
    // only with numbered placeholders.
    EXPECT_EQ(f.localizer.string("%@ 已复制到 %@", {"a", "b"}), "b a reçu une copie de a");
    // The escapes in the table file come out as the characters they stand for: a quote, a
    // backslash, a tab, a line break and U+2603.
    EXPECT_EQ(f.localizer.string("转义", {}, AppLanguage::english), "quote \" backslash \\ tab\tnewline\nsnow \u2603");

    Fixture none("l10n/none");
    EXPECT_EQ(none.localizer.string("%@ 已复制到 %@", {"a", "b"}), "a 已复制到 b") << "no folders: key with values";
}

TEST(Lookup, ArabicArgumentsAreIsolated) {
    Fixture f("l10n/full", AppLanguage::arabic);
    // Each value is put between U+2068 and U+2069, the Unicode marks that isolate a piece of text,
    // so that a number or a Latin name keeps its own direction within the right-to-left sentence.
    EXPECT_EQ(f.localizer.string(kHttpKey, {"503"}), "فشل طلب المنصة (HTTP \u2068503\u2069)، أعد المحاولة لاحقًا");
    EXPECT_EQ(f.localizer.string("只有英文 %@", {"x"}), "只有英文 \u2068x\u2069") << "also without an Arabic entry";
}

TEST(Lookup, MalformedTableContributesNothing) {
    // Only the English table of this fixture is malformed; the French one still loads, so one bad
    // file does not take the others with it.
    Fixture f("l10n/broken", AppLanguage::english);
    EXPECT_EQ(f.localizer.string("已完成"), "已完成");
    EXPECT_EQ(f.localizer.string("已完成", {}, AppLanguage::french), "Terminé");
    EXPECT_EQ(f.localizer.display("Done"), "Done") << "the broken table gives no reverse entries";
    // The French table leads from the label back to its key, but the current language is English,
    // whose table contributes nothing, so the key itself is shown.
    EXPECT_EQ(f.localizer.display("Terminé"), "已完成");
}

TEST(Display, MapsStoredLabelsIntoTheCurrentLanguage) {
    Fixture f("l10n/full", AppLanguage::french);
    // display works backwards: it finds an entry whose text in some language fits the label, takes
    // the values out of the places of the placeholders, and renders the same key in the current
    // language. Here the English entry fits with the value 503, which then goes into the French
    // text.
    EXPECT_EQ(f.localizer.display("Platform request failed (HTTP 503), try again later"),
              "La requête à la plateforme a échoué (HTTP 503), réessayez plus tard");
    EXPECT_EQ(f.localizer.display("Done"), "Terminé");
    EXPECT_EQ(f.localizer.display("Terminé"), "Terminé") << "a label of the current language stays";
    EXPECT_EQ(f.localizer.display("nothing like it"), "nothing like it");
    // English has a before b and French the reverse. The captured values have to go back to the
    // numbers of their placeholders, not to their order in the text, for the two not to be
    // swapped.
    EXPECT_EQ(f.localizer.display("Copied a to b"), "b a reçu une copie de a") << "numbered placeholders";

    f.settings.setLanguage(AppLanguage::english);
    // The Arabic text contains invisible marks around 503. If they were captured with the value,
    // the English sentence would look right and still differ from the expected one.
    std::string arabic = f.localizer.string(kHttpKey, {"503"}, AppLanguage::arabic);
    EXPECT_EQ(f.localizer.display(arabic), "Platform request failed (HTTP 503), try again later")
        << "isolates are matched, not captured";
    EXPECT_EQ(f.localizer.display("Le format Safari Signets a changé"), "Safari Bookmarks format changed")
        << "the Safari field label is itself shown in the current language";
    EXPECT_EQ(f.localizer.display("Seulement X"), "Only the second %2$@")
        << "a translation whose only placeholder is %2$@ does not crash";
}

TEST(Display, CurrentLanguageTextWinsOverAnotherLanguagesMapping) {
    Fixture f("l10n/full", AppLanguage::traditionalChineseHongKong);
    EXPECT_EQ(f.localizer.display("文件"), "檔案") << "文件 is only a Simplified-Chinese label here";
    EXPECT_EQ(f.localizer.display("檔案"), "檔案");
}

TEST(Display, LongLabelsAreBounded) {
    Fixture f("l10n/full", AppLanguage::french);
    std::string longLabel(Localizer::kDisplayLabelLimit + 1, 'a');
    EXPECT_EQ(f.localizer.display(longLabel), longLabel);
    // The label is a little over 100,000 characters long and is still mapped, so the limit has to
    // lie above that. Its value consists of opening parentheses, a character that also stands in
    // the fixed part of the label, and must come back unchanged.
    std::string wide = "Platform request failed (HTTP " + std::string(100000, '(') + "), try again later";
    EXPECT_EQ(f.localizer.display(wide),
              "La requête à la plateforme a échoué (HTTP " + std::string(100000, '(') + "), réessayez plus tard");
}

TEST(Numbers, NoGroupingAndSpelledOutZero) {
    EXPECT_EQ(text::formatInteger(12345, "en"), "12345");
    EXPECT_EQ(text::formatInteger(-503, "fr"), "-503");
    Fixture en("l10n/full", AppLanguage::english);
    // Units go up in steps of 1000, kilobytes are shown without decimals and megabytes with at
    // most one, so 1500 becomes 2 KB and 1234567 becomes 1.2 MB. For 999999 the rounding would
    // give 1000 KB, and the next unit is used instead.
    EXPECT_EQ(en.localizer.byteCount(0), "Zero KB");
    EXPECT_EQ(en.localizer.byteCount(512), "512 bytes");
    EXPECT_EQ(en.localizer.byteCount(1500), "2 KB");
    EXPECT_EQ(en.localizer.byteCount(1234567), "1.2 MB");
    EXPECT_EQ(en.localizer.byteCount(999999), "1 MB");
    Fixture fr("l10n/full", AppLanguage::french);
    EXPECT_EQ(fr.localizer.byteCount(0), "Zéro Ko");
    EXPECT_EQ(fr.localizer.byteCount(2000), "2 Ko");
}

TEST(StandardOrder, CaseIgnoredNumbersByValueKeysAgree) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Runs of digits compare by their value, so "Project 2" comes before "Project 10" although the
    // character 2 sorts after 1. Names that differ only in case count as equal, not merely as
    // neighbours.
    for (const auto& c : std::initializer_list<Case>{{"Project 2", "Project 10", -1},
                                                     {"alpha", "Beta", -1},
                                                     {"Inbox", "inbox", 0},
                                                     {"file9.txt", "file10.txt", -1},
                                                     {"b", "a", 1}}) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(text::localizedStandardCompare(c.a, c.b, "en"), c.order);
        const auto ka = text::localizedStandardSortKey(c.a, "en"), kb = text::localizedStandardSortKey(c.b, "en");
        // Reduces the comparison of the two keys to -1, 0 or 1, so that ordering by stored keys is
        // held to the same result as the direct comparison, equality included.
        EXPECT_EQ(ka < kb ? -1 : kb < ka ? 1 : 0, c.order);
    }
}

TEST(CaseFolding, FoldedContainmentIsCaseInsensitiveContainment) {
    // Checks the two methods against each other and not against a fixed answer, so they could both
    // be wrong and still agree. The separate check after the loop pins one result: ß folds to ss,
    // which lets STRASSE be found in Straße.
    for (auto [hay, needle] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Straße Plans", "STRASSE"}, {"Inbox", "box"}, {"Inbox", "xob"}, {"Ünïcode", "üNÏ"}, {"a b", " "}}) {
        SCOPED_TRACE(std::string(hay) + " / " + needle);
        EXPECT_EQ(text::caseFolded(hay).find(text::caseFolded(needle)) != std::string::npos,
                  text::localizedCaseInsensitiveContains(hay, needle));
    }
    EXPECT_TRUE(text::localizedCaseInsensitiveContains("Straße Plans", "STRASSE"));
}

TEST(Numbers, InterpolationUsesTheEffectiveLocale) {
    // make takes no settings, so the language is set on the shared ones to keep the formatting of
    // numbers independent of the environment.
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
    // Literal pieces go into the key and other values become %@ with their text in arguments, so
    // the sentence can be looked up whatever its number is. A text is wrapped in Arg to be treated
    // as a value and not as part of the key.
    auto t = LocalizedText::make("平台请求失败（HTTP ", 503, "），可稍后重试");
    EXPECT_EQ(t.key, kHttpKey);
    EXPECT_EQ(t.arguments, std::vector<std::string>{"503"});
    EXPECT_EQ(LocalizedText::make("共 ", 12345, " 项").arguments, std::vector<std::string>{"12345"});
    EXPECT_EQ(LocalizedText::make("名称 ", LocalizedText::Arg{"x"}).key, "名称 %@");
}

// Counts pick the plural form of their language; a stored text of any form
// is shown again in the current language.
TEST(Lookup, CountsTakeTheirLanguagesPluralForm) {
    Fixture f("l10n/full", AppLanguage::english);
    const char* key = "已选 %@ 个来源";
    struct Case {
        AppLanguage language;
        std::string count;
        std::string shown;
    };
    // The same count falls into different forms: French treats 0 like 1, English uses the singular
    // for 1 only, and Arabic has six forms, reached here by 0, 1, 2, 3, 11 and 100. The count is
    // read from the argument's text, and U+0663, the Arabic-Indic digit three, counts as 3. The
    // Arabic forms for 0, 1 and 2 contain no placeholder, so the number does not appear in them.
    const Case cases[] = {
        {AppLanguage::english, "1", "1 source chosen"},
        {AppLanguage::english, "0", "0 sources chosen"},
        {AppLanguage::english, "21", "21 sources chosen"},
        {AppLanguage::french, "0", "0 source choisie"},
        {AppLanguage::french, "1", "1 source choisie"},
        {AppLanguage::french, "2", "2 sources choisies"},
        {AppLanguage::arabic, "0", "لم يُختر أي مصدر"},
        {AppLanguage::arabic, "1", "مصدر واحد مختار"},
        {AppLanguage::arabic, "2", "مصدران مختاران"},
        {AppLanguage::arabic, "\u0663", "\u2068\u0663\u2069 مصادر مختارة"},
        {AppLanguage::arabic, "11", "\u206811\u2069 مصدرًا مختارًا"},
        {AppLanguage::arabic, "100", "\u2068100\u2069 مصدر مختار"},
        {AppLanguage::simplifiedChinese, "1", "1 source chosen"},  // no Chinese entry: English, by its rules
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.localizer.string(key, {c.count}, c.language), c.shown)
            << language::rawValue(c.language) << " " << c.count;
    EXPECT_EQ(f.localizer.string(key, {"many"}), "many sources chosen") << "no count: the other form";
    EXPECT_EQ(f.localizer.string(key, {"1,000"}), "1,000 sources chosen") << "grouping marks are no decimals";

    f.settings.setLanguage(AppLanguage::french);
    // Whichever form the stored text has, its count is taken out and the French form is chosen
    // anew from that count.
    EXPECT_EQ(f.localizer.display("1 source chosen"), "1 source choisie");
    EXPECT_EQ(f.localizer.display("3 sources chosen"), "3 sources choisies");
}

TEST(Render, PluralFormsSplitOnlyAtCategories) {
    // A bracketed word starts a new form only if it is a plural category, so [b] stays part of the
    // first text while [other] ends it.
    auto forms = pluralForms("[one]a [b][other]c");
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0].category, "one");
    EXPECT_EQ(forms[0].text, "a [b]");
    EXPECT_EQ(forms[1].text, "c");
    // Text without any category comes back as a single form holding all of it, so an ordinary
    // entry needs no special treatment.
    auto plain = pluralForms("[note] stays whole");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].text, "[note] stays whole");
}
