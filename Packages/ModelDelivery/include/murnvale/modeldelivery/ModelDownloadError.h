// Errors and progress reports shared by every part of model delivery.
//
// ModelDownloadError is the subsystem's user-facing error: one case per
// failure, each with its Simplified-Chinese message looked up through L10n.
// TransportError is the network layer's own failure (time-out, lost
// connection, TLS, cancelled), carried unchanged to the caller; its codes are
// those the application already knows from the platform's URL-loading errors.
// Work whose caller asked it to stop before or between requests ends with the
// project's OperationCancelled. All are plain values and may cross threads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

class ModelDownloadError : public std::exception {
public:
    enum class Kind {
        authorizationRejected,  // value: HTTP status
        http,                   // value: HTTP status
        space,                  // value: bytes of free space required
        authenticationRequired,
        invalidResponse,
        invalidRange,
        checksum,
        archive,
        busy,
        configuration,
    };

    explicit ModelDownloadError(Kind kind, std::int64_t value = 0) : kind_(kind), value_(value) {}

    static ModelDownloadError authorizationRejected(int status) { return ModelDownloadError(Kind::authorizationRejected, status); }
    static ModelDownloadError http(int status) { return ModelDownloadError(Kind::http, status); }
    static ModelDownloadError space(std::int64_t required) { return ModelDownloadError(Kind::space, required); }

    Kind kind() const { return kind_; }
    std::int64_t value() const { return value_; }

    // The message key with its arguments, before lookup.
    LocalizedText localizedText() const;
    // The message in the current language.
    std::string description() const;
    const char* what() const noexcept override;
    MurnvaleError toMurnvaleError() const { return MurnvaleError(description()); }

    friend bool operator==(const ModelDownloadError& a, const ModelDownloadError& b) {
        return a.kind_ == b.kind_ && a.value_ == b.value_;
    }

private:
    Kind kind_;
    std::int64_t value_;
    mutable std::string shown_;
};

// Numeric codes as the platform's URL-loading errors number them.
enum class TransportErrorCode : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    secureConnectionFailed = -1200,
};

// A failed exchange. What a person reads (description(), what()) is a
// sentence of the tables for the kind of failure, in the current language;
// the codes and curl's own words are for the log only (detail()).
class TransportError : public std::exception {
public:
    TransportError(TransportErrorCode code, int curlCode, std::string detail = {});
    TransportErrorCode code() const { return code_; }
    int numericCode() const { return static_cast<int>(code_); }
    int curlCode() const { return curlCode_; }
    LocalizedText localizedText() const;
    std::string description() const { return L10n::tr(localizedText()); }
    // The same as description(); the pointer stays valid until the next call on this error.
    const char* what() const noexcept override;
    // The codes and the transport's words, for the log.
    const std::string& detail() const { return detail_; }

private:
    TransportErrorCode code_;
    int curlCode_;
    std::string detail_;
    mutable std::string shown_;
};

// The reports a download sends to its caller, in the order the downloader documents.
struct ModelDownloadProgress {
    enum class Kind { downloading, authorizing, verifying, installing };
    Kind kind = Kind::authorizing;
    std::int64_t received = 0;  // downloading only
    std::int64_t total = 0;     // downloading only

    static ModelDownloadProgress downloading(std::int64_t received, std::int64_t total) {
        return {Kind::downloading, received, total};
    }
    static ModelDownloadProgress authorizing() { return {Kind::authorizing, 0, 0}; }
    static ModelDownloadProgress verifying() { return {Kind::verifying, 0, 0}; }
    static ModelDownloadProgress installing() { return {Kind::installing, 0, 0}; }

    friend bool operator==(const ModelDownloadProgress&, const ModelDownloadProgress&) = default;
};

std::string describe(const ModelDownloadProgress& progress);

}  // namespace murnvale
