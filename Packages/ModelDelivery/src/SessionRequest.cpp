// POST <base>/download-session with the account's token; the answer must
// agree with the catalogue in every point.
#include "SessionRequest.h"

#include "UrlPath.h"

#ifndef MURNVALE_MODEL_SESSION_PLATFORM
#define MURNVALE_MODEL_SESSION_PLATFORM "darwin-arm64"
#endif
#ifndef MURNVALE_APP_VERSION
#define MURNVALE_APP_VERSION "0.1.0"
#endif

namespace murnvale::detail {

std::string sessionPlatform() { return MURNVALE_MODEL_SESSION_PLATFORM; }
std::string appVersion() { return MURNVALE_APP_VERSION; }

// The checks run in the order that saves work: the token is fetched and tested before a request
// exists, the status is read before the body is decoded, and the decoded session is compared with
// the release last.
DownloadSession createSession(ModelHTTP& http, const EmbeddingModelRelease& release,
                              const std::vector<EmbeddingArtifact>& artifacts, Date now,
                              const std::function<std::string(std::stop_token)>& accessToken, std::stop_token stop,
                              const AddressPolicy& policy) {
    if (stop.stop_requested()) throw OperationCancelled();
    std::string token = accessToken(stop);
    // A cancelled provider may hand back an unusable token, so cancellation is tested first and is
    // not reported as a missing login.
    if (stop.stop_requested()) throw OperationCancelled();
    // Must precede the Authorization header below, which takes the token as it stands.
    if (!ModelCurlHTTP::validToken(token)) throw ModelDownloadError(ModelDownloadError::Kind::authenticationRequired);

    Url address = appendingPathComponent(release.base, "download-session");
    ModelHTTPRequest request(address);
    request.method = "POST";
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Authorization", "Bearer " + token);
    json::Value body = json::Value::object();
    body["model"] = release.model;
    body["version"] = release.revision;
    body["platform"] = sessionPlatform();
    body["appVersion"] = appVersion();
    request.body = json::dump(body);

    auto response = http.send(request, 1024 * 1024, ModelHTTPRequestPurpose::accountSession(address), stop);
    // Cancellation wins over whatever status came back.
    if (stop.stop_requested()) throw OperationCancelled();
    switch (response.status) {
    case 200: break;
    case 401: throw ModelDownloadError(ModelDownloadError::Kind::authenticationRequired);
    case 403: throw ModelDownloadError::authorizationRejected(403);
    // Other success codes land here too: a 204 is an error that carries its number.
    default: throw ModelDownloadError::http(response.status);
    }
    DownloadSession session;
    try {
        session = json::decode<DownloadSession>(response.data);
    } catch (const json::Error&) {
        throw ModelDownloadError(ModelDownloadError::Kind::invalidResponse);
    }
    // Outside the try block, so a validation error reaches the caller with its own kind.
    session.validate(release, artifacts, now, policy);
    return session;
}

}  // namespace murnvale::detail
