// The provider's own authorization-code flow with a proof key: the sign-in
// page, the code out of the loopback redirect, and the code exchange.
#include "murnvale/connectorcore/NativeOAuth.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"

namespace murnvale {

namespace {

using Kind = NativeConnectorError::Kind;

[[noreturn]] void fail(Kind kind) { throw NativeConnectorError(kind); }

// The scheme as written: the check is exact, not case-folded.
std::string_view rawScheme(const Url& u) {
    std::string_view t = u.absoluteString();
    auto colon = t.find(':');
    return colon == std::string_view::npos ? std::string_view() : t.substr(0, colon);
}

bool isLoopbackRedirect(const Url& u) {
    return rawScheme(u) == "http" && u.host() == std::optional<std::string>("127.0.0.1") && u.path() == "/callback" &&
           !u.userInfo() && !u.query() && !u.fragment();
}

}  // namespace

// The page receives the challenge, while the verifier stays behind for exchange(). The same
// redirect and state must later be given to callbackCode(), and the same redirect and proof to
// exchange().
Url NativeOAuth::authorizationURL(NativePlatform platform, const NativeAppConfiguration& configuration,
                                  const Url& redirect, const std::string& state, const ProofKey& proof) const {
    const auto& e = options_.endpoints;
    // Zoom's origin is the starting value, which is why its case below sets only the path.
    Url origin = e.zoomOAuthOrigin;
    std::string path;
    switch (platform) {
    case NativePlatform::googleDrive:
        origin = e.googleAuthorizationOrigin;
        path = "o/oauth2/v2/auth";
        break;
    case NativePlatform::outlook:
    case NativePlatform::teams:
        origin = e.microsoftLoginOrigin;
        path = configuration.tenant + "/oauth2/v2.0/authorize";
        break;
    case NativePlatform::zoom: path = "oauth/authorize"; break;
    default: fail(Kind::invalidResponse);
    }
    configuration.validate(platform);
    if (!isLoopbackRedirect(redirect)) fail(Kind::invalidResponse);
    std::map<std::string, std::string> query{
        {"client_id", configuration.clientID},
        {"response_type", "code"},
        {"redirect_uri", redirect.absoluteString()},
        {"state", state},
        {"code_challenge", proof.challenge()},
        {"code_challenge_method", "S256"},
        {"scope", std::string(native::scope(platform))},
    };
    if (platform == NativePlatform::googleDrive) {
        // Google issues a refresh token only for offline access, and asking for consent again
        // makes it do so on repeated sign-ins too. Without one, a later refreshOnce() would end in
        // accessDenied.
        query["access_type"] = "offline";
        query["prompt"] = "consent";
    } else if (platform != NativePlatform::zoom) {
        query["prompt"] = "select_account";
    }
    return nativeURL(origin, path, query);
}

std::string NativeOAuth::callbackCode(const Url& received, const Url& redirect, const std::string& state) {
    // Everything ahead of the query must equal the redirect that was sent out, including the port.
    if (rawScheme(received) != rawScheme(redirect) || received.host() != redirect.host() ||
        received.port() != redirect.port() || received.path() != redirect.path())
        fail(Kind::invalidResponse);
    if (received.userInfo() || received.fragment()) fail(Kind::invalidResponse);
    auto items = queryItems(received);
    if (!items) fail(Kind::invalidResponse);
    // All values are collected rather than the first, so that repeated parameters can be noticed
    // and refused.
    std::vector<std::optional<std::string>> states, codes;
    bool error = false;
    for (const auto& [name, value] : *items) {
        if (name == "state") states.push_back(value);
        else if (name == "code") codes.push_back(value);
        else if (name == "error") error = true;
    }
    // Tested before error and code, so a redirect with a foreign state cannot even report a
    // refusal. "state=a&state=a" fails as well.
    if (states.size() != 1 || states[0] != std::optional(state)) fail(Kind::invalidResponse);
    // An error wins even when a code is also present.
    if (error) fail(Kind::accessDenied);
    if (codes.size() != 1 || !codes[0] || codes[0]->empty()) fail(Kind::invalidResponse);
    return *codes[0];
}

NativeCredential NativeOAuth::exchange(NativePlatform platform, const NativeAppConfiguration& configuration,
                                       const std::string& code, const Url& redirect, const ProofKey& proof,
                                       std::stop_token stop) const {
    // The redirect must be the text used for the sign-in page, since OAuth providers compare the
    // two. With no previous credential, the result gets a new connection ID.
    return token(platform, configuration,
                 {{"grant_type", "authorization_code"},
                  {"code", code},
                  {"redirect_uri", redirect.absoluteString()},
                  {"code_verifier", proof.verifier()}},
                 std::nullopt, stop);
}

}  // namespace murnvale
