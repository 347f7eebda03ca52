// The download-session request and the strict acceptance of its answer.
#include <gtest/gtest.h>

#include "SessionRequest.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/TestSupport.h"

using namespace murnvale;
using testsupport::ScriptedHTTP;

namespace {

// A fixed clock handed to createSession, so that expiry can be tested to the exact millisecond.
// Session expiries are in milliseconds, hence the factor of 1000 wherever this is used.
const Date kNow = Date::fromUnixSeconds(1'800'000'000);

// Two files of 2 and 7 bytes, 9 in total, which is why the text "9" in the table below is the
// right number in the wrong type. Each call builds an equal release, and its address is not
// contacted because ScriptedHTTP supplies the answers.
EmbeddingModelRelease release() {
    return testsupport::makeRelease("https://models.example",
                                    {testsupport::memoryFile("config.json", "{}"),
                                     testsupport::memoryFile("model.safetensors", "weights")});
}

// A valid answer that expires 60 seconds after kNow. It is returned as a JSON value, not a typed
// session, so that a test can remove members or give them the wrong type.
json::Value sessionJson() {
    auto s = testsupport::sessionFor(release(), "session-token", kNow.unixSeconds() * 1000 + 60'000);
    return json::toValue(s);
}

ModelHTTPResponse ok(const json::Value& body) { return ModelHTTPResponse(200, {}, json::dump(body)); }

std::string token(std::stop_token) { return "account-token"; }

// An empty result means that the session was accepted. Only ModelDownloadError is caught; any
// other exception leaves the function and fails the test.
std::optional<ModelDownloadError> errorOf(ModelHTTP& http, const std::function<std::string(std::stop_token)>& t = token) {
    try {
        detail::createSession(http, release(), release().artifacts, kNow, t, {});
        return std::nullopt;
    } catch (const ModelDownloadError& e) {
        return e;
    }
}

}  // namespace

TEST(Session, RequestForm) {
    ScriptedHTTP http([](const ModelHTTPRequest&, const ModelHTTPRequestPurpose&) { return ok(sessionJson()); });
    auto session = detail::createSession(http, release(), release().artifacts, kNow, token, {});
    EXPECT_EQ(session.token, "session-token");
    auto requests = http.requests();
    // Has to stop the test on a mismatch, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url.absoluteString(), "https://models.example/download-session");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer account-token");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The answer is limited to 1 MiB, 1048576 bytes, and the limit is handed to the transport with
    // the request.
    EXPECT_EQ(http.limits()[0], 1024u * 1024u);
    // Comparing parsed values makes member order and spacing irrelevant, while a missing or extra
    // member still fails.
    auto body = json::parse(requests[0].body);
    EXPECT_EQ(body, json::parse(R"({"model":"embeddinggemma-2","version":"r2","platform":"darwin-arm64","appVersion":"0.1.0"})"));
}

TEST(Session, AnswerTable) {
    using K = ModelDownloadError::Kind;
    struct Case {
        const char* name;
        std::function<void(json::Value&)> edit;
        std::optional<K> error;
    };
    // Each row changes one thing in a valid answer, so a refusal can be traced to that change.
    // Expiry must lie strictly after the clock: 1800000000000 is refused and 1800000000001
    // accepted. File order and unknown members do not matter. The size 18446744073709551615 is
    // 2^64 - 1, which fits an unsigned 64-bit number but not a signed one.
    std::vector<Case> cases = {
        {"as issued", [](json::Value&) {}, std::nullopt},
        {"files reordered", [](json::Value& v) { std::swap(v["files"][0], v["files"][1]); }, std::nullopt},
        {"extra member", [](json::Value& v) { v["region"] = "eu"; }, std::nullopt},
        {"version is the generation", [](json::Value& v) { v["version"] = "2"; }, K::invalidResponse},
        {"other model", [](json::Value& v) { v["model"] = "x"; }, K::invalidResponse},
        {"other scheme", [](json::Value& v) { v["scheme"] = "8bit-mixed-aux"; }, K::invalidResponse},
        {"expires now", [](json::Value& v) { v["expiresAt"] = kNow.unixSeconds() * 1000; }, K::invalidResponse},
        {"expires 1 ms later", [](json::Value& v) { v["expiresAt"] = kNow.unixSeconds() * 1000 + 1; }, std::nullopt},
        {"url with query", [](json::Value& v) { v["url"] = v["url"].get<std::string>() + "?a=1"; }, K::invalidResponse},
        {"url with fragment", [](json::Value& v) { v["url"] = v["url"].get<std::string>() + "#a"; }, K::invalidResponse},
        {"url elsewhere", [](json::Value& v) { v["url"] = "https://models.example/embeddinggemma-2/r1"; }, K::invalidResponse},
        {"token with space", [](json::Value& v) { v["token"] = "a b"; }, K::invalidResponse},
        {"wrong total", [](json::Value& v) { v["size"] = v["size"].get<std::int64_t>() + 1; }, K::invalidResponse},
        {"file missing", [](json::Value& v) { v["files"].erase(1); }, K::invalidResponse},
        {"duplicate file", [](json::Value& v) { v["files"][1] = v["files"][0]; }, K::invalidResponse},
        {"upper-case digest",
         [](json::Value& v) {
             // The digest keeps its value as a hexadecimal number, but only the lower-case
             // spelling is accepted.
             std::string d = v["files"][0]["sha256"];
             // toupper is undefined for negative values other than EOF, so the character is made
             // unsigned first.
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             v["files"][0]["sha256"] = d;
         },
         K::invalidResponse},
        {"wrong object key", [](json::Value& v) { v["files"][0]["objectKey"] = "config.json"; }, K::invalidResponse},
        {"wrong file size", [](json::Value& v) { v["files"][0]["size"] = 3; }, K::invalidResponse},
        {"empty content type", [](json::Value& v) { v["files"][0]["contentType"] = ""; }, K::invalidResponse},
        {"missing member", [](json::Value& v) { v.erase("token"); }, K::invalidResponse},
        {"size as text", [](json::Value& v) { v["size"] = "9"; }, K::invalidResponse},
        {"size beyond 64 bits", [](json::Value& v) { v["size"] = 18446744073709551615ull; }, K::invalidResponse},
    };
    for (const auto& c : cases) {
        // Built afresh for each row, since the edit changes it in place.
        auto body = sessionJson();
        c.edit(body);
        ScriptedHTTP http([&](const ModelHTTPRequest&, const ModelHTTPRequestPurpose&) { return ok(body); });
        auto error = errorOf(http);
        // Compares the kind alone, wrapped in an optional so that an accepted answer equals a row
        // without an error.
        EXPECT_EQ(error ? std::optional<K>(error->kind()) : std::nullopt, c.error) << c.name;
    }
}

TEST(Session, StatusesAndTokens) {
    struct Case {
        int status;
        ModelDownloadError error;
    };
    std::vector<Case> cases = {
        {201, ModelDownloadError::http(201)},
        {401, ModelDownloadError(ModelDownloadError::Kind::authenticationRequired)},
        {403, ModelDownloadError::authorizationRejected(403)},
        {500, ModelDownloadError::http(500)},
    };
    for (const auto& c : cases) {
        ScriptedHTTP http([&](const ModelHTTPRequest&, const ModelHTTPRequestPurpose&) {
            // The body is a valid session in every row, so the status alone decides. Even 201 is
            // refused: only 200 will do.
            return ModelHTTPResponse(c.status, {}, json::dump(sessionJson()));
        });
        EXPECT_EQ(errorOf(http), c.error) << c.status;
    }
    ScriptedHTTP http([](const ModelHTTPRequest&, const ModelHTTPRequestPurpose&) { return ok(sessionJson()); });
    EXPECT_EQ(errorOf(http, [](std::stop_token) { return std::string(); }),
              ModelDownloadError(ModelDownloadError::Kind::authenticationRequired));
    // An empty token is caught before anything is sent, so the service sees no request.
    EXPECT_TRUE(http.requests().empty());
    // An exception from the token provider reaches the caller as it was thrown and is not turned
    // into a ModelDownloadError.
    EXPECT_THROW(detail::createSession(http, release(), release().artifacts, kNow,
                                       [](std::stop_token) -> std::string { throw std::runtime_error("signed out"); }, {}),
                 std::runtime_error);
}

TEST(Session, OversizedAnswerIsRefusedByTheTransport) {
    testsupport::LoopbackServer server([](const testsupport::ServedRequest&) {
        testsupport::Reply reply;
        // One byte more than the 1 MiB limit, 1048576 + 1.
        reply.body = std::string(1'048'577, ' ');
        return reply;
    });
    // Built from the server's own address, so that allowedHosts() lets the transport reach it.
    auto r = testsupport::makeRelease(server.base(), {testsupport::memoryFile("a", "x")});
    ModelTransportOptions options;
    options.addresses.allowLoopbackHTTP = true;
    ModelCurlHTTP http(r.allowedHosts(), options);
    try {
        // Permission for loopback HTTP is given twice, to the transport through its options and to
        // createSession as the last argument.
        detail::createSession(http, r, r.artifacts, kNow, token, {}, options.addresses);
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::invalidRange);
    }
    // One request in all: the refusal is not followed by another try.
    EXPECT_EQ(server.requestCount(), 1u);
}
