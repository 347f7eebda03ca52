// Messages of the model-delivery errors and text of the transport errors.
#include "murnvale/modeldelivery/ModelDownloadError.h"

#include <fmt/format.h>

#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale {

// Turns failures of model delivery into text: a localized sentence for the user and, for transport
// failures, a technical line with the codes for the log. Each error class picks its sentence from
// its kind or code in localizedText, while what() takes the text from description and keeps it in
// shown_, so the returned pointer outlives the call. TransportError composes detail_ once, in its
// constructor, and falls back to it if the sentence cannot be built. Progress states get a short
// English description of their own.
LocalizedText ModelDownloadError::localizedText() const {
    switch (kind_) {
    // For this kind and for http, value_ is shown as an HTTP status; for space it is a byte count.
    case Kind::authorizationRejected:
        return LocalizedText::make("当前账户未能获得模型下载授权（HTTP ", value_, "），请稍后重试。");
    case Kind::http: return LocalizedText::make("模型服务暂时不可用（HTTP ", value_, "），可稍后继续下载。");
    case Kind::space:
        return LocalizedText::make("磁盘空间不足，至少还需要 ", LocalizedText::Arg{L10n::byteCount(value_)},
                                   " 可用空间才能下载和安装。");
    case Kind::authenticationRequired: return LocalizedText("请登录账户后下载模型。");
    case Kind::invalidResponse: return LocalizedText("模型下载信息与当前版本不一致，已停止下载。");
    case Kind::invalidRange: return LocalizedText("服务器未返回正确的续传数据，已保留下载进度。");
    case Kind::checksum: return LocalizedText("模型文件校验失败，重新下载后再试。");
    case Kind::archive: return LocalizedText("模型文件内容不完整或格式不正确，尚未安装。");
    case Kind::busy: return LocalizedText("模型正在下载或安装。");
    case Kind::configuration: return LocalizedText("量化模型下载地址或版本配置无效，请联系软件提供方。");
    }
    // The switch has no default, so a kind without a case ends here with the same sentence as
    // invalidResponse.
    return LocalizedText("模型下载信息与当前版本不一致，已停止下载。");
}

std::string ModelDownloadError::description() const { return L10n::tr(localizedText()); }

// The pointer refers to shown_, so it stays valid until the next what() on this object or its
// destruction. Building the text may throw, which must not leave a noexcept function, hence the
// fixed fallback.
const char* ModelDownloadError::what() const noexcept {
    try {
        shown_ = description();
    } catch (...) {
        shown_ = "model download error";
    }
    return shown_.c_str();
}

namespace {
const char* codeName(TransportErrorCode code) {
    switch (code) {
    case TransportErrorCode::cancelled: return "cancelled";
    case TransportErrorCode::badURL: return "bad URL";
    case TransportErrorCode::timedOut: return "timed out";
    case TransportErrorCode::cannotFindHost: return "cannot find host";
    case TransportErrorCode::cannotConnectToHost: return "cannot connect to host";
    case TransportErrorCode::networkConnectionLost: return "network connection lost";
    case TransportErrorCode::dnsLookupFailed: return "DNS lookup failed";
    case TransportErrorCode::notConnectedToInternet: return "not connected to the internet";
    case TransportErrorCode::badServerResponse: return "bad server response";
    case TransportErrorCode::secureConnectionFailed: return "secure connection failed";
    case TransportErrorCode::unknown: break;
    }
    return "transport error";
}
}  // namespace

// Logging happens on construction, so a failure is recorded even if nobody prints the error. A
// curl timeout gives "timed out (code N, curl 28): Timeout was reached", N being the enum value;
// without detail the line ends at the bracket.
TransportError::TransportError(TransportErrorCode code, int curlCode, std::string detail)
    : code_(code), curlCode_(curlCode) {
    detail_ = fmt::format("{} (code {}, curl {})", codeName(code), static_cast<int>(code), curlCode);
    if (!detail.empty()) detail_ += ": " + detail;
    // Callers show the sentence; the codes are kept here, where every failure passes.
    if (code != TransportErrorCode::cancelled) logging::category("Transport")->info("{}", detail_);
}

LocalizedText TransportError::localizedText() const {
    switch (code_) {
    case TransportErrorCode::cancelled: return LocalizedText("网络请求已取消。");
    case TransportErrorCode::badURL: return LocalizedText("服务地址无效，请检查地址后重试。");
    case TransportErrorCode::timedOut: return LocalizedText("连接服务器超时，请检查网络后重试。");
    case TransportErrorCode::cannotFindHost:
    case TransportErrorCode::dnsLookupFailed: return LocalizedText("找不到服务器，请检查网络连接和服务地址后重试。");
    case TransportErrorCode::cannotConnectToHost: return LocalizedText("无法连接服务器，请检查网络后重试。");
    case TransportErrorCode::networkConnectionLost: return LocalizedText("网络连接中断，请检查网络后重试。");
    case TransportErrorCode::notConnectedToInternet: return LocalizedText("这台电脑未连接网络，请连接网络后重试。");
    case TransportErrorCode::badServerResponse: return LocalizedText("服务器的回应无法识别，请稍后重试。");
    case TransportErrorCode::secureConnectionFailed:
        return LocalizedText("无法与服务器建立安全连接，请检查网络和系统时间后重试。");
    case TransportErrorCode::unknown: break;
    }
    return LocalizedText("网络请求失败，请检查网络后重试。");
}

const char* TransportError::what() const noexcept {
    try {
        shown_ = description();
    } catch (...) {
        // Finished in the constructor, detail_ still carries both codes when the sentence fails.
        shown_ = detail_;
    }
    return shown_.c_str();
}

std::string describe(const ModelDownloadProgress& p) {
    switch (p.kind) {
    // Only this state carries numbers: received 5 and total 10 give "downloading(5, 10)".
    case ModelDownloadProgress::Kind::downloading: return fmt::format("downloading({}, {})", p.received, p.total);
    case ModelDownloadProgress::Kind::authorizing: return "authorizing";
    case ModelDownloadProgress::Kind::verifying: return "verifying";
    case ModelDownloadProgress::Kind::installing: return "installing";
    }
    return {};
}

}  // namespace murnvale
