// The developer tool's fetch against the loopback TLS fake: the last line
// is the byte count and digest; a failure exits non-zero with the error's text.
#include <gtest/gtest.h>

#include "DirectTestSupport.h"
#include "ToolRun.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;

namespace {

Ran run(const std::string& arguments, const ScratchDir& dir) { return runConnectorTool(arguments, dir / "err"); }

}  // namespace

TEST(ConnectorTool, Fetch) {
    std::mutex m;
    std::vector<std::optional<std::string>> tokens;
    TLSFake fake({"api.box.fake", "dl.content.fake"}, [&](const testsupport::ServedRequest& r) {
        std::lock_guard lock(m);
        tokens.push_back(r.header("authorization"));
        testsupport::Reply reply;
        if (r.target == "/missing") reply.status = 404;
        else reply.body = "content bytes";
        return reply;
    });
    ScratchDir dir;
    std::ofstream(dir / "endpoints.json")
        << R"({"apiOrigins":{"dropbox":"https://api.box.fake"},"contentHosts":{"dropbox":[".content.fake"]}})";
    NativeCredential credential = credentialFor(NativePlatform::dropbox);
    std::ofstream(dir / "credential.json") << json::encode(credential);
    const std::string port = std::to_string(fake.server().port());
    const std::string common = "--endpoints '" + (dir / "endpoints.json").string() + "' --ca-file '" +
                               (fake.scratch() / "ca.pem").string() + "' --connect-to api.box.fake=" + port +
                               " --connect-to dl.content.fake=" + port;

    Ran plain = run(common + " fetch --platform dropbox --url https://dl.content.fake/f --to '" + (dir / "a").string() + "'", dir);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "13 " + Sha256::hexDigestOf("content bytes") + "\n");
    EXPECT_EQ(readFile(dir / "a"), "content bytes");

    Ran withToken = run(common + " --credential '" + (dir / "credential.json").string() +
                            "' fetch --platform dropbox --url https://api.box.fake/f --to '" + (dir / "b").string() + "'",
                        dir);
    EXPECT_EQ(withToken.status, 0) << withToken.err;
    {
        std::lock_guard lock(m);
        EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{std::nullopt, std::string("Bearer access-token")}));
    }

    Ran missing = run(common + " fetch --platform dropbox --url https://api.box.fake/missing --to '" + (dir / "c").string() + "'", dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, NativeConnectorError(NativeConnectorError::Kind::notFound).errorDescription() + "\n");
    EXPECT_EQ(run("fetch --platform dropbox", dir).status, 2);
}
