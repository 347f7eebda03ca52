// Every failure that can reach a view, as the view would show it, in each of
// the five languages: a sentence of that language's table, never a library's
// code or words (curl and SQLite codes, errno, a parser's byte offset) and
// never a path inside the data folder. The codes go to the log.
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "Stores/ErrorText.h"
#include "Views/LibraryFace.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/modeldelivery/ModelDownloadError.h"
#include "murnvale/platformmac/MemorySecretStore.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;

// Both filesystem errors below are built on this prefix, and the test searches each shown text for
// it. Nothing is created under it. A new failure with a data folder path must start with this
// constant, or the path check cannot see it leak.
const std::string kDataFolder = "/home/someone/.local/share/Murnvale";

// Whether any character is a Han ideograph.
bool hasChinese(const std::string& s) {
    // One ideograph anywhere is enough, so a single Chinese word left inside a French sentence
    // counts, while Chinese punctuation alone does not.
    const QString text = QString::fromStdString(s);
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.script() == QChar::Script_Han; });
}

// What a library says of itself, never of the person's problem.
const QRegularExpression& technical() {
    // Case is ignored, so "Byte 8" matches as well as "byte 8". The digits matter in the first two
    // parts: "SQLite 26" is a code and matches, while the bare library name does not.
    static const QRegularExpression pattern(R"(curl \d|SQLite \d|\(code -?\d|errno|byte \d|byte |invalid JSON|std::)",
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Runs f and hands back what it threw with its dynamic type intact, so the text functions see the
// real exception and not a copy cut down to a base class. Null means f returned normally.
std::exception_ptr thrown(std::function<void()> f) {
    try {
        f();
    } catch (...) {
        // current_exception keeps the exception object alive after the catch block ends, which
        // lets a row of the table hold it until its text is asked for.
        return std::current_exception();
    }
    return nullptr;
}

// A JSON export that stops inside a string, read by the real parser.
std::exception_ptr unreadableExport() {
    const fs::path file = fs::temp_directory_path() / "shown-error-text-export.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the parser opens the file. The content breaks off with the string, the object and the array
    // all open.
    std::ofstream(file) << R"([{"text": "unterminated)";
    auto error = thrown([&] { WorkExportParser::parse(file); });
    // Reached even when parsing fails, because thrown has already caught the exception. The file
    // name is fixed and paths() calls this function twice in each language, so every call writes
    // and removes its own file.
    fs::remove(file);
    return error;
}

// Produces the error of loading a key that exists but cannot be read. notAvailable makes the store
// unavailable; the other two statuses lock it and differ only in the third argument of load, which
// is true for userCanceled alone.
std::exception_ptr keyring(int status) {
    return thrown([status] {
        MemorySecretStore store;
        // Put in while the store is still open, so the load below fails because of the store's
        // state and not for want of a key.
        store.insert(SecureKey::kService, "account", Bytes(32, 1));
        if (status == SecretStatus::notAvailable) store.setAvailable(false);
        else store.setLocked(true);
        store.setUnlockAccepted(false);
        SecureKey::load("account", false, status == SecretStatus::userCanceled, store);
    });
}

// One failure joined to the route by which its text reaches a view. The text is made when shown is
// called, not when the row is built, and the lambda's copy of the exception pointer keeps the
// error alive until then.
struct Path {
    // Used only in the trace, to tell which row failed.
    const char* what;
    // The text a view shows, in the current language.
    std::function<std::string()> shown;
};

// Builds the table of failures. Three wrappers stand for three routes from an exception to a text:
// the display form of errorText, localizedDescription, and a trip through IndexStatus. Some
// failures appear on more than one route, since a route that hides a code says nothing about the
// others.
std::vector<Path> paths() {
    auto agentReply = [](std::exception_ptr e) { return [e] { return errorText(e, ErrorTextForm::display); }; };
    auto appStore = [](std::exception_ptr e) { return [e] { return localizedDescription(e); }; };
    // The agent keeps the source text in its status; the Library page shows it again.
    auto libraryPage = [](std::exception_ptr e) {
        return [e] {
            // The sentence is written in Simplified Chinese whatever the current language is, with
            // big.json as the first argument and the error's source form as the second.
            // indexStatusFace then has to turn both the outer sentence and the error inside it
            // into the chosen language. The result is dereferenced unchecked, so the face must
            // return a lastError for this status.
            IndexStatus status;
            status.failed = 1;
            status.lastError = L10n::string("部分文件未完成：%1$@：%2$@",
                                            {"big.json", errorText(e, ErrorTextForm::source)},
                                            AppLanguage::simplifiedChinese);
            return *indexStatusFace(status, true, "").lastError;
        };
    };
    auto database = [](int code) {
        // The code goes into the message as well as the code field. For 13 the message holds
        // "SQLite 13", which technical() matches, so a view that passed the message through would
        // fail the test.
        return std::make_exception_ptr(MurnvaleError(ErrorKind::database, "索引操作失败（SQLite " + std::to_string(code) + "）", code));
    };
    auto transport = [](TransportErrorCode code, int curl) {
        // Every transport row carries the same English host message, even the time-out, so each of
        // them would reveal a route that shows the library's words.
        return std::make_exception_ptr(TransportError(code, curl, "Could not resolve host: example.invalid"));
    };
    // A real parser exception, not an imitation, so the test sees whatever wording the parser
    // itself uses.
    const std::exception_ptr jsonError = thrown([] { json::parse(R"({"a": "b)"); });
    // The what() text of a filesystem_error usually includes its path, so showing it directly
    // would put kDataFolder on the screen.
    const std::exception_ptr fileError = std::make_exception_ptr(fs::filesystem_error(
        "open", kDataFolder + "/index.sqlite", std::make_error_code(std::errc::permission_denied)));
    const std::exception_ptr missing = std::make_exception_ptr(fs::filesystem_error(
        "open", kDataFolder + "/models/config.json", std::make_error_code(std::errc::no_such_file_or_directory)));

    return {
        {"cannot find host, in a store", appStore(transport(TransportErrorCode::cannotFindHost, 6))},
        {"secure connection, in a store", appStore(transport(TransportErrorCode::secureConnectionFailed, 35))},
        {"connection lost, in a store", appStore(transport(TransportErrorCode::networkConnectionLost, 56))},
        {"time-out, in an agent reply", agentReply(transport(TransportErrorCode::timedOut, 28))},
        {"unknown transport failure", appStore(transport(TransportErrorCode::unknown, 99))},
        {"wrong index key, in the initialize reply", agentReply(database(26))},
        {"disk full, on the Library page", libraryPage(database(13))},
        {"constraint, on the Library page", libraryPage(database(19))},
        {"JSON parser, in a reply", agentReply(jsonError)},
        {"unreadable JSON export, on the Library page", libraryPage(unreadableExport())},
        {"unreadable JSON export, in a store", appStore(unreadableExport())},
        {"file error in the data folder", agentReply(fileError)},
        {"missing file in the data folder, on the Library page", libraryPage(missing)},
        {"sandbox", agentReply(std::make_exception_ptr(
                        MurnvaleError(ErrorKind::sandboxUnavailable, "cannot start the sandbox tool: errno 38")))},
        {"model file", libraryPage(std::make_exception_ptr(
                           MurnvaleError(ErrorKind::modelFile, "safetensors header at byte 8 is not JSON")))},
        {"memory", agentReply(std::make_exception_ptr(
                       MurnvaleError(ErrorKind::memoryLimit, "allocation of 8 bytes passes the budget")))},
        {"media library", libraryPage(std::make_exception_ptr(
                              MurnvaleError(ErrorKind::mediaLibrary, "media decode failed: Invalid data found")))},
        {"keyring locked", appStore(keyring(SecretStatus::interactionNotAllowed))},
        {"no Secret Service", appStore(keyring(SecretStatus::notAvailable))},
        {"keyring unlock dismissed", appStore(keyring(SecretStatus::userCanceled))},
        {"stopped, in an agent reply", agentReply(std::make_exception_ptr(OperationCancelled()))},
        {"stopped, on the Library page", libraryPage(std::make_exception_ptr(OperationCancelled()))},
    };
}

TEST(ShownErrorText, EveryFailureReadsAsASentenceOfTheChosenLanguage) {
    auto& settings = LocalizationSettings::shared();
    // The settings are shared by the whole process, so the language is put back at the end. The
    // checks in the loop are EXPECT and not ASSERT: a failed one carries on and still reaches the
    // line that restores it.
    const auto before = settings.language();
    for (AppLanguage language : language::supported) {
        settings.setLanguage(language);
        const bool chinese =
            language == AppLanguage::simplifiedChinese || language == AppLanguage::traditionalChineseHongKong;
        // The table is built anew after each language change, so no text or error is carried over
        // from the language before.
        for (const auto& path : paths()) {
            const std::string text = path.shown();
            SCOPED_TRACE(std::string(language::rawValue(language)) + ", " + path.what + ": " + text);
            EXPECT_FALSE(text.empty());
            EXPECT_FALSE(technical().match(QString::fromStdString(text)).hasMatch());
            EXPECT_EQ(text.find(kDataFolder), std::string::npos);
            EXPECT_EQ(text.find("Could not resolve"), std::string::npos);
            // Checked in both directions: a Chinese source sentence left untranslated fails in the
            // other languages, and a text without any ideograph fails in the two Chinese ones.
            EXPECT_EQ(hasChinese(text), chinese);
            // Wording that belongs to the Mac's key storage and signing must not appear where the
            // keyring is meant. The Chinese term for the keychain is listed in both simplified and
            // traditional script.
            for (const char* mac : {"keychain", "钥匙串", "鑰匙圈", "signature", "签名"})
                EXPECT_EQ(text.find(mac), std::string::npos) << mac;
        }
    }
    settings.setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
