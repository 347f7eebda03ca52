// The product error follows the display language and keeps unknown texts;
// every exception is worded in one place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

using namespace murnvale;

TEST(MurnvaleError, DescriptionFollowsTheLanguage) {
    auto& settings = LocalizationSettings::shared();
    MurnvaleError known("文件");
    settings.setLanguage(AppLanguage::english);
    EXPECT_EQ(known.description(), "File");
    settings.setLanguage(AppLanguage::french);
    EXPECT_EQ(known.description(), "Fichier");
    EXPECT_STREQ(known.what(), "Fichier");
    EXPECT_EQ(known.message(), "文件") << "the message is kept as given";

    MurnvaleError unknown("磁盘 /dev/sda1 出错");
    for (AppLanguage l : language::supported) {
        settings.setLanguage(l);
        EXPECT_EQ(unknown.description(), "磁盘 /dev/sda1 出错");
    }
    settings.setLanguage(AppLanguage::english);
}

// Whatever was thrown becomes one text: the source text for the status, the
// shown text for a reply. A library's words, codes and paths stay out of it.
TEST(ErrorText, WordsEveryKindOfException) {
    LocalizationSettings::shared().setLanguage(AppLanguage::french);
    auto worded = [](const std::string& key) { return std::pair<std::string, std::string>(key, L10n::string(key)); };
    // The cancellation in the tables' words too, not the C library's English.
    const auto cancelled = worded(cancellationDescription());
    struct Case {
        const char* what;
        std::exception_ptr error;
        std::string source;
        std::string display;
    };
    const auto wrongKey = worded(
        "无法用当前密钥打开索引：密钥与已有索引不一致，或索引文件已损坏。已有索引不会被覆盖；如需重新开始，可在设置中清除搜索数据。");
    const auto database = worded("索引数据库操作未完成，请重试；如果问题持续，请重启 Orlivo。");
    const auto full = worded("磁盘空间不足，索引无法写入。请释放空间后重试。");
    const auto memory = worded("内存不足，操作已停止。请关闭其他程序后重试。");
    const auto denied = worded("没有读取该文件或文件夹的权限。");
    const auto data = worded("数据格式不正确，无法读取。");
    auto sqlite = [](int code) {
        return std::make_exception_ptr(
            MurnvaleError(ErrorKind::database, "索引操作失败（SQLite " + std::to_string(code) + "）", code));
    };
    std::exception_ptr parserError;
    try {
        json::parse("[\"unterminated");
    } catch (...) {
        parserError = std::current_exception();
    }
    const Case cases[] = {
        {"product error", std::make_exception_ptr(MurnvaleError("文件")), "文件", "Fichier"},
        {"wrong index key", sqlite(26), wrongKey.first, wrongKey.second},
        {"disk full", sqlite(13), full.first, full.second},
        {"any other database failure", sqlite(19), database.first, database.second},
        // A library's words stay in the log, even where a table has a word of theirs (" bytes").
        {"library error", std::make_exception_ptr(MurnvaleError(ErrorKind::memoryLimit, "allocation of 8 bytes")),
         memory.first, memory.second},
        {"cancellation", std::make_exception_ptr(OperationCancelled()), cancelled.first, cancelled.second},
        {"file error, without its path",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "open", "/home/someone/secret.txt", std::make_error_code(std::errc::permission_denied))),
         denied.first, denied.second},
        {"parser error, without its byte offset", parserError, data.first, data.second},
        {"other exception", std::make_exception_ptr(std::runtime_error("bad state")), "bad state", "bad state"},
        {"not an exception", std::make_exception_ptr(42), cancelled.first, cancelled.second},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorText(c.error, ErrorTextForm::source), c.source) << c.what;
        EXPECT_EQ(errorText(c.error, ErrorTextForm::display), c.display) << c.what;
    }
    EXPECT_TRUE(isCancellation(cases[5].error));
    EXPECT_FALSE(isCancellation(cases[0].error));
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
}

// A stopped request and a status line that ends in the stop read in the chosen
// language: the table's sentence, not the C library's English words.
TEST(ErrorText, TheCancellationIsShownInTheChosenLanguage) {
    const auto stopped = std::make_exception_ptr(OperationCancelled());
    const std::string library = std::make_error_code(std::errc::operation_canceled).message();
    const std::string statusLine = renderPlaceholders("旧索引清理未完成：%@", {errorText(stopped, ErrorTextForm::source)});
    struct Case {
        AppLanguage language;
        bool latin;
    } cases[] = {{AppLanguage::simplifiedChinese, false}, {AppLanguage::traditionalChineseHongKong, false},
                 {AppLanguage::english, true}, {AppLanguage::french, true}, {AppLanguage::arabic, false}};
    for (const auto& c : cases) {
        LocalizationSettings::shared().setLanguage(c.language);
        const auto name = language::localeID(c.language);
        const std::string shown = errorText(stopped, ErrorTextForm::display);
        EXPECT_NE(shown, library) << name;
        if (!c.latin) {
            EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](unsigned char ch) { return std::isalpha(ch); }), 0)
                << name << ": " << shown;
        }
        EXPECT_EQ(L10n::display(statusLine), L10n::string("旧索引清理未完成：%@", {shown})) << name;
    }
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
}
