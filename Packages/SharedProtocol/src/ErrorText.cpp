// Wording any exception (see ErrorText.h).
#include "murnvale/sharedprotocol/ErrorText.h"

#include <system_error>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace {

// SQLite's primary result codes that a person can act on.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteNotADatabase = 26;  // a wrong key reads as no database at all

std::string worded(const std::string& key, ErrorTextForm form) {
    return form == ErrorTextForm::display ? L10n::string(key) : key;
}

// What the log keeps of a failure whose words are not the person's.
void logDetail(std::string_view what, std::string_view detail) {
    logging::category("Errors")->info("{}: {}", what, detail);
}

const char* databaseText(int code) {
    switch (code) {
    case kSqliteNotADatabase:
        return "无法用当前密钥打开索引：密钥与已有索引不一致，或索引文件已损坏。已有索引不会被覆盖；如需重新开始，可在设置中清除搜索数据。";
    case kSqliteCorrupt: return "索引文件已损坏。如需重新开始，可在设置中清除搜索数据。";
    case kSqliteFull: return "磁盘空间不足，索引无法写入。请释放空间后重试。";
    case kSqliteBusy:
    case kSqliteLocked: return "索引数据库正忙，请稍后重试。";
    default: return "索引数据库操作未完成，请重试；如果问题持续，请重启 Orlivo。";
    }
}

const char* libraryText(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::sandboxUnavailable:
        return "无法启动读取文件所需的隔离环境，此类文件暂不能读取。请确认已安装 bubblewrap。";
    case ErrorKind::modelFile: return "模型文件无效或已损坏，请重新下载模型。";
    case ErrorKind::memoryLimit: return "内存不足，操作已停止。请关闭其他程序后重试。";
    case ErrorKind::mediaLibrary: return "无法读取该媒体文件，文件可能已损坏或编码不受支持。";
    case ErrorKind::failure:
    case ErrorKind::database: break;
    }
    return "操作未完成，请重试。";
}

const char* systemText(const std::error_code& code) {
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
        return "文件或文件夹不存在，可能已被移动或删除。";
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        return "没有读取该文件或文件夹的权限。";
    if (code == std::errc::no_space_on_device) return "磁盘空间不足，请释放空间后重试。";
    return "读写文件时出错，请重试。";
}

}  // namespace

std::string errorText(const std::exception_ptr& error, ErrorTextForm form) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        switch (e.kind()) {
        case ErrorKind::failure: return form == ErrorTextForm::display ? e.description() : e.message();
        case ErrorKind::database:
            logDetail("index database", e.message());
            return worded(databaseText(e.code()), form);
        default:
            logDetail("library", e.message());
            return worded(libraryText(e.kind()), form);
        }
    } catch (const OperationCancelled&) {
        return worded(cancellationDescription(), form);
    } catch (const std::system_error& e) {
        // The code's text alone: a file error's own text would quote the path.
        logDetail("system", e.code().message());
        return worded(systemText(e.code()), form);
    } catch (const json::Error& e) {
        logDetail("data", e.what());
        return worded("数据格式不正确，无法读取。", form);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Nothing of ours throws a non-exception; what does is treated as the work ending.
        return worded(cancellationDescription(), form);
    }
}

}  // namespace murnvale
