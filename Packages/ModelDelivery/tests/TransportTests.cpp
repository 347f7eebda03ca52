// The curl transport against a real loopback server: purpose checks, byte
// limits, redirects, header handling, time-outs, cancellation and TLS.
#include <gtest/gtest.h>

#include <thread>

#include "murnvale/modeldelivery/ModelHTTP.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/TestSupport.h"

using namespace murnvale;
using testsupport::LoopbackServer;
using testsupport::Reply;
using testsupport::ServedRequest;

namespace {

// Lists the numeric address only. "localhost" reaches the same machine but counts as another host,
// which the refusal and redirect tests rely on.
const std::set<std::string> kLoopbackHosts{"127.0.0.1"};

// The idle limit defaults to 45 seconds, longer than the stalls used here, so a test about
// time-outs has to pass a shorter one.
ModelCurlHTTP loopbackTransport(std::chrono::seconds idle = std::chrono::seconds(45)) {
    ModelTransportOptions options;
    options.addresses.allowLoopbackHTTP = true;
    options.idleTimeout = idle;
    return ModelCurlHTTP(kLoopbackHosts, options);
}

// The address must be one that parses, because the result is dereferenced without a check.
ModelHTTPRequest get(const std::string& url) { return ModelHTTPRequest(*Url::parse(url)); }

// For requests or answers that the client itself refuses. An empty result means that f returned
// normally.
template <class F>
std::optional<ModelDownloadError::Kind> downloadErrorOf(F&& f) {
    try {
        f();
    } catch (const ModelDownloadError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// The counterpart for failures of the connection itself, such as a time-out or a lost peer. Using
// the wrong helper lets the exception escape and fails the test.
template <class F>
std::optional<TransportErrorCode> transportErrorOf(F&& f) {
    try {
        f();
    } catch (const TransportError& e) {
        return e.code();
    }
    return std::nullopt;
}

}  // namespace

TEST(Transport, BodyLimit) {
    const std::string body(1000, 'x');
    LoopbackServer server([&](const ServedRequest& r) {
        Reply reply;
        reply.body = body;
        if (r.target == "/declared") {
            // Makes 1001 bytes against a limit of 1000, one too many.
            reply.body += "y";
            reply.stall = std::chrono::seconds(20);  // the client must refuse from the head alone
        }
        if (r.target == "/undeclared") {
            reply.body += "y";
            // Without a declared length the client can find the excess only by counting the bytes
            // as they arrive.
            reply.omitContentLength = true;
        }
        return reply;
    });
    auto http = loopbackTransport();
    auto send = [&](const std::string& path) {
        return http.send(get(server.base() + path), 1000, ModelHTTPRequestPurpose::publicFile(), {});
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(downloadErrorOf([&] { send("/declared"); }), ModelDownloadError::Kind::invalidRange);
    // Well under the 20-second stall, so a client that waited for the body would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(downloadErrorOf([&] { send("/undeclared"); }), ModelDownloadError::Kind::invalidRange);
    // The limit is inclusive: exactly 1000 bytes pass.
    auto exact = send("/exact");
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.data, body);
}

TEST(Transport, PurposeRefusalsSendNothing) {
    LoopbackServer server([](const ServedRequest&) { return Reply{}; });
    const std::string base = server.base();
    auto file = *Url::parse(base + "/embeddinggemma-2/r2/model.safetensors");
    auto session = *Url::parse(base + "/download-session");
    // Takes the request by value, so the rows below can start from the same URL without affecting
    // one another.
    auto with = [](ModelHTTPRequest r, std::string method, std::vector<std::pair<std::string, std::string>> headers) {
        r.method = std::move(method);
        for (auto& [k, v] : headers) r.setHeader(k, v);
        return r;
    };
    const std::string bearer = "Bearer token-1";
    using P = ModelHTTPRequestPurpose;
    struct Case {
        const char* name;
        ModelHTTPRequest request;
        P purpose;
    };
    // Most rows break a rule of their purpose. A public file must carry no credentials and cannot
    // be a POST. A model-service file needs a well-formed bearer token and exactly the address
    // named in the purpose, and a query is refused even when the purpose names it too. A session
    // must be a POST with a token to /download-session, without a Range. The first four rows fail
    // on the address itself.
    std::vector<Case> cases = {
        {"https on another port", get("https://127.0.0.1:8443/x"), P::publicFile()},
        {"host not allowed", get("http://localhost:" + std::to_string(server.port()) + "/x"), P::publicFile()},
        {"user", get("http://u@127.0.0.1:" + std::to_string(server.port()) + "/x"), P::publicFile()},
        {"fragment", get(base + "/x#f"), P::publicFile()},
        {"public with credentials", with(get(base + "/x"), "GET", {{"Authorization", bearer}}), P::publicFile()},
        {"public POST", with(get(base + "/x"), "POST", {}), P::publicFile()},
        {"file without credentials", ModelHTTPRequest(file), P::downloadFile(file)},
        {"file with empty bearer", with(ModelHTTPRequest(file), "GET", {{"Authorization", "Bearer "}}), P::downloadFile(file)},
        {"file with spaced token", with(ModelHTTPRequest(file), "GET", {{"Authorization", "Bearer a b"}}), P::downloadFile(file)},
        {"file at another address", with(get(base + "/other"), "GET", {{"Authorization", bearer}}), P::downloadFile(file)},
        {"file with a query", with(get(file.absoluteString() + "?a=1"), "GET", {{"Authorization", bearer}}),
         P::downloadFile(*Url::parse(file.absoluteString() + "?a=1"))},
        {"session on another path", with(get(base + "/session"), "POST", {{"Authorization", bearer}}),
         P::accountSession(*Url::parse(base + "/session"))},
        {"session with Range", with(ModelHTTPRequest(session), "POST", {{"Authorization", bearer}, {"Range", "bytes=0-1"}}),
         P::accountSession(session)},
        {"session GET", with(ModelHTTPRequest(session), "GET", {{"Authorization", bearer}}), P::accountSession(session)},
        {"session without token", with(ModelHTTPRequest(session), "POST", {}), P::accountSession(session)},
    };
    auto http = loopbackTransport();
    for (const auto& c : cases)
        EXPECT_EQ(downloadErrorOf([&] { http.send(c.request, 100, c.purpose, {}); }), ModelDownloadError::Kind::invalidResponse)
            << c.name;
    // Without the seam even the loopback address is refused.
    ModelCurlHTTP strict(kLoopbackHosts);
    EXPECT_EQ(downloadErrorOf([&] { strict.send(get(base + "/x"), 100, P::publicFile(), {}); }),
              ModelDownloadError::Kind::invalidResponse);
    // Counted after all the sends, including the one through the strict transport. Most rows point
    // at this server's port, so a request that slipped out would show up here.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(Transport, AddressAndTokenChecks) {
    const std::set<std::string> hosts{"m.example"};
    // The host is compared without regard to case, an explicit 443 equals the default port, and a
    // query is allowed.
    EXPECT_TRUE(ModelCurlHTTP::isAllowedDownloadURL(*Url::parse("https://M.example:443/x?q=1"), hosts));
    EXPECT_FALSE(ModelCurlHTTP::isAllowedDownloadURL(*Url::parse("https://m.example:8443/x"), hosts));
    EXPECT_FALSE(ModelCurlHTTP::isAllowedDownloadURL(*Url::parse("https://u:p@m.example/x"), hosts));
    // Permission for loopback HTTP does not extend to other hosts, even those on the list.
    EXPECT_FALSE(ModelCurlHTTP::isAllowedDownloadURL(*Url::parse("http://m.example/x"), hosts, AddressPolicy{true}));
    // The longest accepted token has 16383 characters; one more is refused. The last check covers
    // 0x7f, a control character that does not print.
    EXPECT_TRUE(ModelCurlHTTP::validToken(std::string(16383, 'a')));
    EXPECT_FALSE(ModelCurlHTTP::validToken(std::string(16384, 'a')));
    EXPECT_FALSE(ModelCurlHTTP::validToken(""));
    EXPECT_FALSE(ModelCurlHTTP::validToken("a\x7f"));
}

TEST(Transport, RedirectsOfPublicFiles) {
    LoopbackServer server([](const ServedRequest& r) {
        Reply reply;
        if (r.target == "/start") {
            reply.status = 302;
            reply.headers.push_back({"Location", "/final"});
            reply.body = std::string(5000, 'r');  // never read
        } else if (r.target == "/away") {
            reply.status = 302;
            // This host is not in kLoopbackHosts, so the client must not try it and nothing needs
            // to listen there.
            reply.headers.push_back({"Location", "http://localhost:1/elsewhere"});
        } else if (r.target.starts_with("/loop")) {
            reply.status = 307;
            // The number is the length of the path: "/loop" has 5 characters and leads to
            // "/loop5", which has 6 and leads to "/loop6", which leads to itself. From there the
            // redirects never end.
            reply.headers.push_back({"Location", "/loop" + std::to_string(r.target.size())});
        } else {
            reply.body = "final";
        }
        return reply;
    });
    auto http = loopbackTransport();
    auto request = get(server.base() + "/start");
    request.setHeader("Range", "bytes=0-4");
    request.setHeader("X-Trace", "kept");
    // The limit of 100 applies to the final answer; the 5000 bytes sent with the redirect must not
    // count against it.
    auto response = http.send(request, 100, ModelHTTPRequestPurpose::publicFile(), {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.data, "final");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].target, "/final");
    // Range has to be repeated on the second request, or the final server would send the whole
    // file.
    EXPECT_EQ(log[1].header("range"), "bytes=0-4");
    // A request with a Range asks for unencoded bytes, since offsets into a compressed body would
    // mean something else. BodiesAreNeverDecoded shows that a request without a Range carries no
    // such header.
    EXPECT_EQ(log[1].header("accept-encoding"), "identity");
    EXPECT_EQ(log[1].header("x-trace"), "kept");
    EXPECT_FALSE(log[1].header("authorization"));

    // A redirect off the allow-list comes back as the 3xx.
    EXPECT_EQ(http.send(get(server.base() + "/away"), 100, ModelHTTPRequestPurpose::publicFile(), {}).status, 302);

    // A cycle ends: ten hops are followed, the eleventh 3xx is the answer.
    auto before = server.requestCount();
    EXPECT_EQ(http.send(get(server.base() + "/loop"), 100, ModelHTTPRequestPurpose::publicFile(), {}).status, 307);
    // The first request plus ten followed redirects make 11.
    EXPECT_EQ(server.requestCount() - before, 11u);
}

TEST(Transport, ModelServiceRedirectIsReturned) {
    LoopbackServer server([](const ServedRequest&) {
        Reply reply;
        reply.status = 301;
        // Leads back to the same allowed server, so a public file would follow it. It is the
        // downloadFile purpose that makes the client hand the 301 back.
        reply.headers.push_back({"Location", "/moved"});
        return reply;
    });
    auto url = *Url::parse(server.base() + "/embeddinggemma-2/r2/a");
    ModelHTTPRequest request(url);
    request.setHeader("Authorization", "Bearer t");
    auto response = loopbackTransport().send(request, 100, ModelHTTPRequestPurpose::downloadFile(url), {});
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.header("location"), "/moved");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(Transport, HeadersAndUserAgent) {
    LoopbackServer server([](const ServedRequest& r) {
        Reply reply;
        reply.status = 206;
        reply.headers.push_back({"Content-Range", "bytes 0-1/2"});
        // Sends the received User-Agent back as a response header, so the client side can check
        // what went out.
        reply.headers.push_back({"X-UA", r.header("user-agent").value_or("")});
        reply.body = "ab";
        return reply;
    });
    auto http = loopbackTransport();
    auto response = http.send(get(server.base() + "/f"), 100, ModelHTTPRequestPurpose::publicFile(), {});
    EXPECT_EQ(response.header("content-range"), "bytes 0-1/2");
    EXPECT_EQ(response.header("x-ua"), "Orlivo/0.1.0");
    auto custom = get(server.base() + "/f");
    custom.setHeader("User-Agent", "Probe/2");
    // A header set by the caller replaces the default one.
    EXPECT_EQ(http.send(custom, 100, ModelHTTPRequestPurpose::publicFile(), {}).header("x-ua"), "Probe/2");
}

TEST(Transport, BodiesAreNeverDecoded) {
    // The length is given because the data contains zero bytes; without it the string would end
    // before the first of them, after 3 bytes.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
    LoopbackServer server([&](const ServedRequest&) {
        Reply reply;
        reply.headers.push_back({"Content-Encoding", "gzip"});
        reply.body = gzipped;
        return reply;
    });
    auto response = loopbackTransport().send(get(server.base() + "/f"), 100, ModelHTTPRequestPurpose::publicFile(), {});
    // The body must arrive byte for byte although the header names an encoding, because lengths
    // and digests refer to the bytes as sent.
    EXPECT_EQ(response.data, gzipped);
    EXPECT_EQ(response.header("content-encoding"), "gzip");
    EXPECT_FALSE(server.requests()[0].header("accept-encoding"));
}

TEST(Transport, FailuresMapToTransportErrors) {
    LoopbackServer server([](const ServedRequest& r) {
        Reply reply;
        reply.body = std::string(1000, 'z');
        // The head declares 1000 bytes but only 400 follow, so the early end counts as a lost
        // connection and not as a short file.
        if (r.target == "/truncated") reply.sendOnly = 400;
        if (r.target == "/stall") reply.stall = std::chrono::seconds(10);
        return reply;
    });
    // One second is far below the 10-second stall, so the client gives up before the server goes
    // on.
    auto http = loopbackTransport(std::chrono::seconds(1));
    auto send = [&](const std::string& path) {
        // The limit of 5000 is above the 1000-byte body, which keeps the size check out of these
        // cases.
        return http.send(get(server.base() + path), 5000, ModelHTTPRequestPurpose::publicFile(), {});
    };
    EXPECT_EQ(transportErrorOf([&] { send("/truncated"); }), TransportErrorCode::networkConnectionLost);
    // Silence after the head; curl averages speed over a few seconds, so a stall
    // after body bytes takes up to ~5 s longer to be noticed.
    EXPECT_EQ(transportErrorOf([&] { send("/stall"); }), TransportErrorCode::timedOut);
    // Starts a server only to learn a free port and then stops it, so that nothing should be
    // listening there. The port has to be read before the stop.
    auto closedPort = [&] {
        LoopbackServer gone([](const ServedRequest&) { return Reply{}; });
        int port = gone.port();
        gone.stop();
        return port;
    }();
    EXPECT_EQ(transportErrorOf([&] {
                  http.send(get("http://127.0.0.1:" + std::to_string(closedPort) + "/x"), 10,
                            ModelHTTPRequestPurpose::publicFile(), {});
              }),
              TransportErrorCode::cannotConnectToHost);
}

TEST(Transport, CancellingMidBody) {
    LoopbackServer server([](const ServedRequest&) {
        Reply reply;
        reply.body = std::string(100000, 'c');
        // Half of the body arrives and then the server falls silent for 20 seconds, so the
        // transfer is still open when the stop comes.
        reply.sendOnly = 50000;
        reply.stall = std::chrono::seconds(20);
        return reply;
    });
    std::stop_source stop;
    std::thread canceller([&] {
        while (server.requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The request count shows that the server was reached; the pause gives the first bytes
        // time to arrive, so the stop falls inside the body.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(transportErrorOf([&] {
                  loopbackTransport().send(get(server.base() + "/f"), 200000, ModelHTTPRequestPurpose::publicFile(),
                                           stop.get_token());
              }),
              TransportErrorCode::cancelled);
    // Shorter than both the 20-second stall and the 45-second idle limit, so only the stop can
    // have ended the transfer in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // A std::thread that is still joinable when destroyed ends the program.
    canceller.join();
    // Stopped before the start: nothing is sent.
    EXPECT_THROW(loopbackTransport().send(get(server.base() + "/f"), 10, ModelHTTPRequestPurpose::publicFile(),
                                          stop.get_token()),
                 OperationCancelled);
    // Still the one request from the first send. A stop that was already requested is reported as
    // OperationCancelled, not as a TransportError.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(Transport, TlsRoundTripAndWrongAuthority) {
    auto certificates = testsupport::TestCertificates::make("models.test");
    // A second authority for the same host name, so the name matches in both cases and only the
    // issuer differs.
    auto other = testsupport::TestCertificates::make("models.test");
    testsupport::ScratchDir dir;
    testsupport::writeFile(dir / "ca.pem", certificates.caPem);
    testsupport::writeFile(dir / "other-ca.pem", other.caPem);
    LoopbackServer server(
        [](const ServedRequest& r) {
            Reply reply;
            reply.body = "secure " + r.target;
            return reply;
        },
        &certificates);
    auto transport = [&](const std::filesystem::path& ca) {
        ModelTransportOptions options;
        options.caFile = ca;
        // curl's form is host:port:connect-host:connect-port. Only the connection is diverted to
        // the loopback server; the URL and the name checked against the certificate stay
        // models.test on port 443.
        options.connectTo = {"models.test:443:127.0.0.1:" + std::to_string(server.port())};
        return ModelCurlHTTP({"models.test"}, options);
    };
    auto url = get("https://models.test/f");
    auto response = transport(dir / "ca.pem").send(url, 100, ModelHTTPRequestPurpose::publicFile(), {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.data, "secure /f");
    // The server still presents the certificate of the first authority, so a client that knows
    // only the second must fail in the handshake and get no answer.
    EXPECT_EQ(transportErrorOf([&] {
                  transport(dir / "other-ca.pem").send(url, 100, ModelHTTPRequestPurpose::publicFile(), {});
              }),
              TransportErrorCode::secureConnectionFailed);
}
