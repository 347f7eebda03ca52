// The developer tool's fetch against the loopback TLS fake: the last line
// is the byte count and digest; a failure exits non-zero with the error's text.
#include <gtest/gtest.h>

#include "DirectTestSupport.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;

TEST(ConnectorTool, Fetch) {
    // Guards tokens, which the fake's handler appends to and the test body reads.
    std::mutex m;
    std::vector<std::optional<std::string>> tokens;
    TLSFake fake({"api.box.fake", "dl.content.fake"}, [&](const testsupport::ServedRequest& r) {
        std::lock_guard lock(m);
        // Stored as an optional, so a request without the header can be told from one with an
        // empty value.
        tokens.push_back(r.header("authorization"));
        testsupport::Reply reply;
        if (r.target == "/missing") reply.status = 404;
        else reply.body = "content bytes";
        return reply;
    });
    ScratchDir dir;
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the tool reads it. The credential file below relies on the same.
    std::ofstream(dir / "endpoints.json")
        << R"({"apiOrigins":{"dropbox":"https://api.box.fake"},"contentHosts":{"dropbox":[".content.fake"]}})";
    NativeCredential credential = credentialFor(NativePlatform::dropbox);
    std::ofstream(dir / "credential.json") << json::encode(credential);
    const std::string port = std::to_string(fake.server().port());
    // The options every run starts with, then the run's own.
    auto run = [&](std::vector<std::string> arguments) {
        // The made-up host names are sent to the fake's port, and the CA file lets the tool accept
        // its certificate. These options come before the subcommand.
        std::vector<std::string> all{"--endpoints", (dir / "endpoints.json").string(),
                                     "--ca-file", (fake.scratch() / "ca.pem").string(),
                                     "--connect-to", "api.box.fake=" + port,
                                     "--connect-to", "dl.content.fake=" + port};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runConnectorTool(all);
    };

    auto plain =
        run({"fetch", "--platform", "dropbox", "--url", "https://dl.content.fake/f", "--to", (dir / "a").string()});
    EXPECT_EQ(plain.status, 0) << plain.err;
    // "content bytes" is 13 bytes long. Comparing the whole output also shows that nothing else
    // was printed to standard output.
    EXPECT_EQ(plain.out, "13 " + Sha256::hexDigestOf("content bytes") + "\n");
    EXPECT_EQ(readFile(dir / "a"), "content bytes");

    auto withToken = run({"--credential", (dir / "credential.json").string(), "fetch", "--platform", "dropbox", "--url",
                          "https://api.box.fake/f", "--to", (dir / "b").string()});
    EXPECT_EQ(withToken.status, 0) << withToken.err;
    {
        std::lock_guard lock(m);
        // The order follows the two runs: the first had no credential file and sent no header, the
        // second sent the token to the API host.
        EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{std::nullopt, std::string("Bearer access-token")}));
    }

    auto missing = run(
        {"fetch", "--platform", "dropbox", "--url", "https://api.box.fake/missing", "--to", (dir / "c").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, NativeConnectorError(NativeConnectorError::Kind::notFound).errorDescription() + "\n");
    // Without an address and a target the command line itself is refused, with status 2 to set it
    // apart from the 1 of a failed fetch.
    EXPECT_EQ(runConnectorTool({"fetch", "--platform", "dropbox"}).status, 2);
}
