// Which refusal each answer of a directly read service stands for, with the
// services' own rules ahead of the status rule.
#include <gtest/gtest.h>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeHTTP.h"

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;

namespace {

// Each service on a fake host of its own, as the override JSON gives them.
const ConnectorEndpoints& fakeHosts() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for any test that holds it.
    static const ConnectorEndpoints e = ConnectorEndpoints::withOverrides(R"({"apiOrigins": {
        "linear": "https://linear.fake", "github": "https://github.fake",
        "gmail": "https://gmail.fake", "google-drive": "https://drive.fake"}})");
    return e;
}

// What a check came to, as a value that tables can compare. No kind means that the check returned
// without throwing. Equality covers all three fields, so a row that gives just a kind also demands
// 0 seconds and an empty message.
struct Outcome {
    std::optional<NK> kind;
    double seconds = 0;
    std::string message;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets a failed comparison print both sides, such as 3/60/ for a kind numbered 3 with 60 seconds
// and no message; -1 stands for no error.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.kind ? static_cast<int>(*o.kind) : -1) << "/" << o.seconds << "/" << o.message;
}

// Runs NativeHTTP::check on a response built by hand, without any transport, and turns a thrown
// NativeConnectorError into an Outcome. An exception of another type passes through and fails the
// test.
Outcome classify(int status, const std::string& url, const std::optional<std::string>& body,
                 std::map<std::string, std::string> headers = {}) {
    WorkplaceResponse r;
    r.status = status;
    r.url = Url::parse(url);
    for (auto& [k, v] : headers) {
        // Header names are stored in lower case, so the rows can write them in their usual
        // spelling. The cast to unsigned char is needed because std::tolower is undefined for
        // negative values other than EOF.
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[lower] = v;
    }
    try {
        // A missing body is passed as a null pointer, which keeps it distinct from an empty one.
        NativeHTTP::check(r, body ? &*body : nullptr, fakeHosts());
    } catch (const NativeConnectorError& e) {
        // The text is kept for configuration errors alone, where two services differ by it. For
        // other kinds it is blanked, so the rows need not repeat it.
        return {e.kind(), e.seconds(), e.kind() == NK::configuration ? e.message() : ""};
    }
    return {};
}

// Builds a GraphQL error body with one entry per code, in the order given, so a row can put two
// codes in one answer and show which of them wins.
std::string graphql(std::vector<std::string> codes) {
    json::Value errors = json::Value::array();
    for (auto& c : codes) errors.push_back({{"message", "m"}, {"extensions", {{"code", c}}}});
    return json::dump(json::Value{{"errors", errors}});
}

// Builds a Google error body. Reasons and details go into separate lists, so a row can leave the
// reasons empty and test the details alone. The code inside the body stays 403 whatever status the
// row passes to classify.
std::string google(std::vector<std::string> reasons, json::Value details = json::Value::array()) {
    json::Value errors = json::Value::array();
    for (auto& r : reasons) errors.push_back({{"reason", r}, {"domain", "global"}});
    return json::dump(json::Value{{"error", {{"code", 403}, {"errors", errors}, {"details", details}}}});
}

// A details list with a single entry. The service name is a parameter because the Drive rule must
// react to its own service and not to Gmail's.
json::Value serviceDisabled(const std::string& service) {
    return json::Value::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                {"domain", "googleapis.com"},
                                {"reason", "SERVICE_DISABLED"},
                                {"metadata", {{"service", service}}}}});
}

}  // namespace

TEST(Classification, EdgeTable) {
    // The same Google reason can mean different things: dailyLimitExceeded is a 60 second throttle
    // for Gmail but a configuration error with its own text for Drive. The texts are compared in
    // full.
    const std::string gmailText = L10n::string("Gmail 连接尚未配置完成，请联系软件提供方启用 Gmail API。");
    const std::string driveText =
        L10n::string("Google Drive 连接的每日请求配额已用完，请稍后重试或联系软件提供方。无需重新授权。");
    // A service's own rules apply to its host and path together. The same bodies sent from /other
    // on Linear or from /upload/drive/v3/files on Drive fall back to the status rule.
    const std::string linear = "https://linear.fake/graphql", github = "https://github.fake/repos/x",
                      gmail = "https://gmail.fake/gmail/v1/users/me/messages",
                      drive = "https://drive.fake/drive/v3/files";
    struct Case {
        std::string name;
        // Filled by calling classify while the table is being built, so all checks have run before
        // the loop compares the first row.
        Outcome got;
        Outcome want;
    };
    // Order matters where an answer carries two signs. On Linear the authentication code beats
    // RATELIMITED, and on both Google services a rate limit and a missing setup together give
    // throttled for Gmail but googleDriveDisabled for Drive. One element that is not an object
    // voids Linear's whole error list. Linear's host must match in case, Drive's need not. A
    // throttle without a stated delay lasts 60 seconds; Retry-After: 120 makes it 120.
    const std::vector<Case> cases{
        {"linear ratelimited", classify(400, linear, graphql({"RATELIMITED"})), {NK::throttled, 60, ""}},
        {"linear token first", classify(403, linear, graphql({"AUTHENTICATION_ERROR", "RATELIMITED"})),
         {NK::accessDenied}},
        {"linear unauthenticated", classify(400, linear, graphql({"UNAUTHENTICATED"})), {NK::accessDenied}},
        {"linear other 400", classify(400, linear, graphql({"BAD"})), {NK::http}},
        {"linear other 403", classify(403, linear, graphql({"BAD"})), {NK::permissionDenied}},
        {"linear 200 with errors", classify(200, linear, graphql({"UNAUTHENTICATED"})), {}},
        {"linear mixed array", classify(400, linear, R"({"errors":[{"extensions":{"code":"RATELIMITED"}},"x"]})"),
         {NK::http}},
        {"linear other path", classify(400, "https://linear.fake/other", graphql({"RATELIMITED"})), {NK::http}},
        {"linear host case", classify(400, "https://LINEAR.fake/graphql", graphql({"RATELIMITED"})), {NK::http}},
        {"github remaining 0", classify(403, github, std::nullopt, {{"X-RateLimit-Remaining", "0"}}),
         {NK::throttled, 60, ""}},
        {"github retry-after", classify(403, github, std::nullopt, {{"Retry-After", "120"}, {"X-RateLimit-Remaining", "9"}}),
         {NK::throttled, 120, ""}},
        {"github remaining 5", classify(403, github, std::nullopt, {{"X-RateLimit-Remaining", "5"}}),
         {NK::permissionDenied}},
        {"github 429", classify(429, github, std::nullopt), {NK::throttled, 60, ""}},
        {"gmail daily", classify(403, gmail, google({"dailyLimitExceeded"})), {NK::throttled, 60, ""}},
        {"gmail rate and config", classify(403, gmail, google({"rateLimitExceeded", "accessNotConfigured"})),
         {NK::throttled, 60, ""}},
        {"gmail not configured", classify(403, gmail, google({"accessNotConfigured"})),
         {NK::configuration, 0, gmailText}},
        {"drive daily", classify(403, drive, google({"dailyLimitExceeded"})), {NK::configuration, 0, driveText}},
        {"drive rate and config", classify(403, drive, google({"rateLimitExceeded", "accessNotConfigured"})),
         {NK::googleDriveDisabled}},
        {"drive service disabled", classify(403, drive, google({}, serviceDisabled("drive.googleapis.com"))),
         {NK::googleDriveDisabled}},
        {"drive other service", classify(403, drive, google({}, serviceDisabled("gmail.googleapis.com"))),
         {NK::permissionDenied}},
        {"drive export", classify(403, drive, google({"exportSizeLimitExceeded"})), {NK::limit}},
        {"drive user rate", classify(403, drive, google({"userRateLimitExceeded"})), {NK::throttled, 60, ""}},
        {"drive host case", classify(403, "https://DRIVE.fake/drive/v3/files", google({"exportSizeLimitExceeded"})),
         {NK::limit}},
        {"drive other path", classify(403, "https://drive.fake/upload/drive/v3/files", google({"exportSizeLimitExceeded"})),
         {NK::permissionDenied}},
        {"drive long body", classify(403, drive, google({"exportSizeLimitExceeded"}) + std::string(65537, ' ')),
         {NK::permissionDenied}},
        {"gmail no body", classify(403, gmail, std::nullopt), {NK::permissionDenied}},
        {"drive not json", classify(403, drive, std::string("<html>")), {NK::permissionDenied}},
        {"401", classify(401, github, std::nullopt), {NK::accessDenied}},
        {"404", classify(404, github, std::nullopt), {NK::notFound}},
        {"301", classify(301, github, std::nullopt), {NK::http}},
        {"304", classify(304, github, std::nullopt), {NK::http}},
        {"418", classify(418, github, std::nullopt), {NK::http}},
        {"501", classify(501, github, std::nullopt), {NK::http}},
        {"204", classify(204, github, std::nullopt), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Classification, LargeErrorBodiesAreNotParsed) {
    // A 16 MiB error page costs the status rule only.
    std::string huge(16 * 1024 * 1024, '{');
    // The status 403 alone gives this result. The "drive long body" row above covers the other
    // half: valid JSON with a known reason, padded by 65537 spaces, is not looked into either.
    EXPECT_EQ(classify(403, "https://drive.fake/drive/v3/files", huge), Outcome{NK::permissionDenied});
}

// Takes two rows of the table through the whole request path, with one TLS server playing both
// hosts and picking the reply by host name.
TEST(Classification, OverTheTLSFake) {
    TLSFake fake({"linear.fake", "github.fake"}, testsupport::routeByHost({
        {"linear.fake", [](const testsupport::ServedRequest&) {
             testsupport::Reply r;
             r.status = 400;
             // Both codes are sent under status 400, so the expected accessDenied can come from
             // the body alone; the status rule would give http.
             r.body = graphql({"AUTHENTICATION_ERROR", "RATELIMITED"});
             return r;
         }},
        {"github.fake", [](const testsupport::ServedRequest&) {
             testsupport::Reply r;
             r.status = 403;
             // There is no Retry-After here, so the delay has to be the default of 60 seconds.
             r.headers = {{"X-RateLimit-Remaining", "0"}};
             return r;
         }},
    }));
    // Collects the requested delays in waits, which is how the test can check minutes of waiting
    // at the end.
    auto sleeper = std::make_shared<RecordingSleeper>();
    NativeHTTP http(fake.transport(), sleeper, fakeHosts());
    const Url linear = fakeHosts().apiOrigin(NativePlatform::linear);
    auto e = errorOf<NativeConnectorError>(
        [&] { http.data(nativeURL(linear, "graphql", {}), linear, std::string("t"), "POST", std::string("{}")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), NK::accessDenied);
    const Url github = fakeHosts().apiOrigin(NativePlatform::github);
    // Reuses e, so the Linear result must have been checked before this point.
    e = errorOf<NativeConnectorError>([&] { http.data(nativeURL(github, "user", {}), github, std::string("t")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), NK::throttled);
    EXPECT_EQ(e->seconds(), 60);
    // The throttled call is repeated and the refused one is not: one request to Linear and five to
    // GitHub make six, with a 60 second wait between each two GitHub tries, four in all. A change
    // to the number of tries must change both expectations together.
    EXPECT_EQ(sleeper->waits, (std::vector<double>{60, 60, 60, 60}));
    EXPECT_EQ(fake.server().requestCount(), 6u);
}
