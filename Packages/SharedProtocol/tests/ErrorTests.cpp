// The product error follows the display language and keeps unknown texts;
// every exception is worded in one place.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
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

// Whatever was thrown becomes one text: the source text for the status, the shown text for a reply.
TEST(ErrorText, WordsEveryKindOfException) {
    LocalizationSettings::shared().setLanguage(AppLanguage::french);
    const std::string cancelled = cancellationDescription();
    const std::string denied = std::make_error_code(std::errc::permission_denied).message();
    struct Case {
        const char* what;
        std::exception_ptr error;
        std::string source;
        std::string display;
    };
    const Case cases[] = {
        {"product error", std::make_exception_ptr(MurnvaleError("文件")), "文件", "Fichier"},
        {"database error", std::make_exception_ptr(MurnvaleError(ErrorKind::database, "文件")), "文件", "Fichier"},
        // A library's words stay as written, even where a table has a word of theirs (" bytes").
        {"library error", std::make_exception_ptr(MurnvaleError(ErrorKind::memoryLimit, "allocation of 8 bytes")),
         "allocation of 8 bytes", "allocation of 8 bytes"},
        {"cancellation", std::make_exception_ptr(OperationCancelled()), cancelled, cancelled},
        {"file error, without its path",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "open", "/home/someone/secret.txt", std::make_error_code(std::errc::permission_denied))),
         denied, denied},
        {"other exception", std::make_exception_ptr(std::runtime_error("bad state")), "bad state", "bad state"},
        {"not an exception", std::make_exception_ptr(42), cancelled, cancelled},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorText(c.error, ErrorTextForm::source), c.source) << c.what;
        EXPECT_EQ(errorText(c.error, ErrorTextForm::display), c.display) << c.what;
    }
    EXPECT_TRUE(isCancellation(cases[3].error));
    EXPECT_FALSE(isCancellation(cases[0].error));
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
}
