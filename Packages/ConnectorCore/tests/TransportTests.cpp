// The standard transport against the loopback TLS fake: size caps, statuses
// returned or refused, streamed files, time-outs, cancellation and TLS.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "ConnectorTestSupport.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
using testsupport::Reply;
using testsupport::ServedRequest;
using WK = WorkplaceClientError::Kind;

namespace {

// The largest body data() accepts: 16 MiB passes, and one byte more is refused.
constexpr std::size_t kCap = 16 * 1024 * 1024;
const std::string kHost = "files.fake";

WorkplaceRequest get(const std::string& path) { return WorkplaceRequest(*Url::parse("https://" + kHost + path)); }

// Turns a missing error into nullopt, so a test can compare the outcome with an expected kind
// without reading through an empty result.
template <class F>
std::optional<WK> kindOf(F&& f) {
    auto e = errorOf<WorkplaceClientError>(std::forward<F>(f));
    return e ? std::optional(e->kind()) : std::nullopt;
}

template <class F>
std::optional<TransportErrorCode> networkErrorOf(F&& f) {
    auto e = errorOf<TransportError>(std::forward<F>(f));
    return e ? std::optional(e->code()) : std::nullopt;
}

// Bytes that differ from one write to the next, so that a piece hashed out
// of turn changes the digest.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    // Index 6 gives 186 and index 7 gives 1 + 217 = 218. The sequence repeats after 7 * 251 = 1757
    // bytes, so pieces whose length is not a multiple of that start at different points of it.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i / 7 + i * 31) % 251);
    return out;
}

// Each path sets just the fields its case needs, and a path that matches none gets the default
// reply. The handler keeps no state, so the order of requests does not matter.
Reply served(const ServedRequest& r) {
    Reply reply;
    const std::string& t = r.target;
    if (t == "/exact") reply.body = std::string(kCap, 'x');
    if (t == "/over") {
        reply.body = std::string(kCap + 1, 'x');
        // With no length announced, the transport can notice the extra byte only by counting what
        // arrives.
        reply.omitContentLength = true;
    }
    if (t == "/announced") {
        reply.body = "small";
        // The head claims one byte over the cap while the body has five, so a refusal can come
        // only from the announced length.
        reply.declaredLength = kCap + 1;
        reply.stall = std::chrono::seconds(20);  // refused from the head alone
    }
    if (t == "/missing") {
        reply.status = 404;
        reply.body = "not here";
    }
    if (t == "/moved") {
        reply.status = 302;
        reply.headers = {{"Location", "https://elsewhere.fake/x"}};
    }
    if (t == "/denied") reply.status = 401;
    if (t == "/forbidden") reply.status = 403;
    if (t == "/empty") reply.status = 204;
    // The number after the prefix is the body's length, so "/bytes/100" answers with 100 bytes.
    // "/pattern/" below works the same way, with its nine-character prefix skipped.
    if (t.starts_with("/bytes/")) reply.body = std::string(std::stoul(t.substr(7)), 'b');
    if (t.starts_with("/pattern/")) reply.body = pattern(std::stoul(t.substr(9)));
    if (t == "/cut") {
        reply.body = pattern(3 << 20);
        // Half of the 3 MiB body: the connection ends after 1.5 MiB.
        reply.sendOnly = 3 << 19;
    }
    if (t == "/stall") {
        reply.body = "late";
        reply.stall = std::chrono::seconds(10);
    }
    if (t == "/drip") {
        reply.body = std::string(40, 'd');
        // The pause between writes is far below the five-second idle limit of the test that uses
        // it, so the idle limit cannot be what ends that transfer.
        reply.dripInterval = std::chrono::milliseconds(200);
    }
    if (t == "/endless") {
        reply.body = std::string(65536, 'e');
        reply.endless = true;
    }
    return reply;
}

}  // namespace

class Transport : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one has its own server, request log
    // and scratch folder.
    TLSFake fake{{kHost}, served};
};

TEST_F(Transport, DataCapsAndStatuses) {
    auto t = fake.transport();
    auto exact = t->data(get("/exact"), {});
    EXPECT_EQ(exact.body.size(), kCap);
    EXPECT_EQ(kindOf([&] { t->data(get("/over"), {}); }), WK::tooLarge);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kindOf([&] { t->data(get("/announced"), {}); }), WK::tooLarge);
    // The reply stalls for 20 seconds, so finishing within ten shows that the refusal did not wait
    // for the body.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // data() hands back a 404 or a redirect with its status and body and leaves the judgement to
    // the caller, whereas download() throws for the redirect below.
    auto missing = t->data(get("/missing"), {});
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.body, "not here");
    auto moved = t->data(get("/moved"), {});
    EXPECT_EQ(moved.response.status, 302);
    EXPECT_EQ(moved.response.url->absoluteString(), "https://files.fake/moved");
    // The redirect pointed to another host. The log holding just this one, together with the
    // unchanged response address, shows it was not followed.
    for (const auto& r : fake.server().requests()) EXPECT_EQ(testsupport::requestHost(r), kHost);

    // What goes on the wire: the caller's headers, an empty Expect, no Accept-Encoding.
    auto post = get("/bytes/3");
    post.method = "POST";
    // libcurl can add an Expect header of its own to a larger POST, so the body is made big enough
    // to bring that out.
    post.body = std::string(2048, 'p');
    post.setHeader("Authorization", "Bearer t");
    EXPECT_EQ(t->data(post, {}).body, "bbb");
    auto sent = fake.server().requests().back();
    EXPECT_EQ(sent.header("authorization"), "Bearer t");
    EXPECT_FALSE(sent.header("expect"));
    EXPECT_FALSE(sent.header("accept-encoding"));
    EXPECT_FALSE(sent.header("cookie"));
    EXPECT_EQ(sent.body.size(), 2048u);
}

// Services keep their connections alive: the next request rides the same
// one, a cut-short answer never leaves one behind, and the same name at
// another address is never answered over the first one's connection.
TEST(TransportConnections, AKeptConnectionServesTheNextRequestOfItsOwnServiceOnly) {
    // The inner lambda copies the name, because the outer parameter is gone by the time the server
    // calls the handler.
    auto named = [](std::string name) {
        return [name](const ServedRequest& r) {
            Reply reply;
            reply.body = name;
            if (r.target == "/short") {
                reply.body = std::string(1000, 's');
                reply.sendOnly = 10;
            }
            return reply;
        };
    };
    // Both servers answer for the same host name on different ports, so connections kept by name
    // alone would bring the wrong body.
    TLSFake first({kHost}, named("first")), second({kHost}, named("second"));
    first.server().setKeepAlive(true);
    second.server().setKeepAlive(true);
    auto toFirst = first.transport(), toSecond = second.transport();

    for (int i = 0; i < 3; ++i) EXPECT_EQ(toFirst->data(get("/who"), {}).body, "first");
    // Three requests and one connection: the second and third reused the first one's.
    EXPECT_EQ(first.server().connectionCount(), 1u);
    EXPECT_EQ(toSecond->data(get("/who"), {}).body, "second");
    // Going back to the first service after using the second checks that the switch did not mix up
    // the kept connections.
    EXPECT_EQ(toFirst->data(get("/who"), {}).body, "first");
    EXPECT_EQ(second.server().connectionCount(), 1u);

    const auto before = first.server().connectionCount();
    // Either error type is accepted for a short body. The second request is sent only when the
    // first one raised no transport error.
    EXPECT_TRUE(networkErrorOf([&] { toFirst->data(get("/short"), {}); }) ||
                kindOf([&] { toFirst->data(get("/short"), {}); }));
    EXPECT_EQ(toFirst->data(get("/who"), {}).body, "first");
    // The next answer was right, but a rise in the count is what proves it came over a new
    // connection.
    EXPECT_GT(first.server().connectionCount(), before) << "a cut-short answer's connection was used again";
}

TEST_F(Transport, DownloadsToAFreshPrivateFile) {
    auto t = fake.transport();
    const auto target = fake.scratch() / "file.bin";
    // A want of nullopt stands for success. The status is compared only where one is given, and
    // fileLeft says whether the target may exist afterwards.
    struct Case {
        std::string path;
        std::int64_t limit;
        std::optional<WK> want;
        std::optional<int> status;
        bool fileLeft;
    };
    const std::vector<Case> cases{
        {"/moved", 100, WK::http, 302, false},
        {"/empty", 100, WK::http, 204, false},
        {"/denied", 100, WK::authorizationRequired, std::nullopt, false},
        {"/forbidden", 100, WK::authorizationRequired, std::nullopt, false},
        {"/bytes/100", 100, std::nullopt, std::nullopt, true},
        {"/bytes/101", 100, WK::tooLarge, std::nullopt, false},  // refused from the announced length
    };
    for (const auto& c : cases) {
        // A file left by an earlier case would otherwise satisfy or spoil the existence check
        // below.
        std::filesystem::remove(target);
        auto e = errorOf<WorkplaceClientError>([&] { t->download(get(c.path), target, c.limit, {}); });
        EXPECT_EQ(e ? std::optional(e->kind()) : std::nullopt, c.want) << c.path;
        if (c.status) EXPECT_EQ(e->status(), *c.status) << c.path;
        EXPECT_EQ(std::filesystem::exists(target), c.fileLeft) << c.path;
        if (c.fileLeft) EXPECT_EQ(readFile(target), std::string(100, 'b'));
    }

    // An existing file, even one others may read, is replaced by a private one.
    { std::ofstream(target) << "old content that is longer than the new"; }
    ::chmod(target.c_str(), 0644);
    // The limit equals the body's seven bytes, so it is inclusive here too. The shorter content
    // also shows that no tail of the old file is left behind.
    t->download(get("/bytes/7"), target, 7, {});
    EXPECT_EQ(readFile(target), "bbbbbbb");
    struct stat st{};
    ::stat(target.c_str(), &st);
    // The mask drops the file type bits from the mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A body longer than its announced-free limit stops at the first byte over.
    EXPECT_EQ(kindOf([&] { t->download(get("/endless"), target, 100000, {}); }), WK::tooLarge);
}

// The digest comes from the bytes as they were written, over every write
// size: none, less than one write, exactly one, and more writes than the
// hasher has buffers, with a remainder.
TEST_F(Transport, DownloadReturnsTheSizeAndDigestOfWhatItWrote) {
    auto t = fake.transport();
    const auto target = fake.scratch() / "hashed.bin";
    constexpr std::size_t kWrite = WorkplaceURLTransport::kWriteBuffer;
    constexpr std::size_t kPieces = WorkplaceURLTransport::kWritePieces;
    // The last size passes through every buffer and comes back to the first, so a buffer refilled
    // before it was hashed or written would change the digest or the file.
    for (std::size_t n : {std::size_t{0}, std::size_t{7}, kWrite, (kPieces + 1) * kWrite + 1000}) {
        const std::string body = pattern(n);
        auto written = t->download(get("/pattern/" + std::to_string(n)), target, 1 << 24, {});
        EXPECT_EQ(written.response.status, 200) << n;
        EXPECT_EQ(written.byteCount, static_cast<std::int64_t>(n)) << n;
        // The expected digest is computed from the body made in the test, not from the file, so a
        // wrong write and a wrong hash cannot hide each other.
        EXPECT_EQ(written.sha256, Sha256::hexDigestOf(body)) << n;
        EXPECT_EQ(readFile(target), body) << n;
    }
    // A body cut short halfway is a failure, never a digest of the part that came.
    EXPECT_TRUE(networkErrorOf([&] { t->download(get("/cut"), target, 1 << 24, {}); }));
}

// A write that fails on the writer's thread (here the file size limit,
// EFBIG) fails the download with its error, in a middle piece and in the
// last one, written after the transfer ended.
TEST_F(Transport, AFailedWriteFailsTheDownloadWithItsError) {
    auto t = fake.transport();
    const auto target = fake.scratch() / "limited.bin";
    constexpr std::size_t kWrite = WorkplaceURLTransport::kWriteBuffer;
    struct Case {
        const char* name;
        std::size_t body;
        rlim_t fileLimit;
    };
    // In the first case two whole pieces fit and the third fails with a fourth still to come. In
    // the second, three pieces fit and the 200-byte rest fails after 100 bytes.
    const std::vector<Case> cases{
        {"a middle piece", 4 * kWrite, 2 * kWrite + 100},
        {"the last piece", 3 * kWrite + 200, 3 * kWrite + 100},
    };
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process. Ignoring it makes the write return EFBIG, and the old
    // handler is put back at the end.
    const auto signalBefore = ::signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases) {
        rlimit limited = before;
        // Lowering just the soft limit lets it be raised again without privileges. It holds for
        // the whole process, so it is restored before the result is checked.
        limited.rlim_cur = c.fileLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        // Stays empty when the download succeeds, so a write error that got lost fails the
        // comparison with EFBIG.
        std::optional<int> code;
        try {
            t->download(get("/pattern/" + std::to_string(c.body)), target, 1 << 24, {});
        } catch (const std::system_error& e) {
            code = e.code().value();
        }
        ::setrlimit(RLIMIT_FSIZE, &before);
        EXPECT_EQ(code, EFBIG) << c.name;
    }
    ::signal(SIGXFSZ, signalBefore);
}

TEST_F(Transport, TimeOutsAndCancellation) {
    // The first argument limits the time without data, the second the whole transfer. With 60
    // seconds in total, only the one-second idle limit can fire here.
    auto idle = fake.transport(std::chrono::seconds(1), std::chrono::seconds(60));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(networkErrorOf([&] { idle->data(get("/stall"), {}); }), TransportErrorCode::timedOut);
    // The bound lies under the ten-second stall, so the error cannot have come from the reply
    // finally arriving.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));

    // Each drip keeps the idle limit happy; the total limit still ends it.
    auto total = fake.transport(std::chrono::seconds(5), std::chrono::seconds(2));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(networkErrorOf([&] { total->data(get("/drip"), {}); }), TransportErrorCode::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));

    auto t = fake.transport();
    std::stop_source stop;
    // Declared after the stop source, so it is destroyed, and thereby joined, first. The thread
    // never touches a dead object.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    started = std::chrono::steady_clock::now();
    const auto target = fake.scratch() / "endless.bin";
    // The limit of 2 to the power of 40 bytes is out of reach in this time, so the endless body
    // ends by cancellation and not as too large.
    EXPECT_EQ(networkErrorOf([&] { t->download(get("/endless"), target, 1LL << 40, stop.get_token()); }),
              TransportErrorCode::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(Transport, UntrustedCertificateFails) {
    WorkplaceTransportOptions o;
    // The connection still reaches the fake, but the options name no CA file. The failure is
    // therefore about trust and not about finding the server.
    o.connectTo = {kHost + ":443:127.0.0.1:" + std::to_string(fake.server().port())};
    WorkplaceURLTransport untrusting(o);
    EXPECT_EQ(networkErrorOf([&] { untrusting.data(get("/bytes/1"), {}); }), TransportErrorCode::secureConnectionFailed);
}

TEST(TransportCodes, MapsCurlFailures) {
    // The first number is curl's result and the second the system's errno. The errno decides for
    // result 7: an unreachable network or host reads as no internet, anything else listed as a
    // failed connection.
    const std::vector<std::tuple<int, long, TransportErrorCode>> cases{
        {28, 0, TransportErrorCode::timedOut},
        {6, 0, TransportErrorCode::cannotFindHost},
        {5, 0, TransportErrorCode::cannotFindHost},
        {7, 0, TransportErrorCode::cannotConnectToHost},
        {7, ENETUNREACH, TransportErrorCode::notConnectedToInternet},
        {7, EHOSTUNREACH, TransportErrorCode::notConnectedToInternet},
        {52, 0, TransportErrorCode::networkConnectionLost},
        {56, 0, TransportErrorCode::networkConnectionLost},
        {18, 0, TransportErrorCode::networkConnectionLost},
        {92, 0, TransportErrorCode::networkConnectionLost},
        {35, 0, TransportErrorCode::secureConnectionFailed},
        {60, 0, TransportErrorCode::secureConnectionFailed},
        {42, 0, TransportErrorCode::cancelled},
    };
    for (const auto& [curl, os, want] : cases) EXPECT_EQ(workplaceTransportCode(curl, os), want) << curl;
}
