// The developer tool's account, collections and snapshot commands against
// the loopback TLS fake of a Dropbox account: what they print, the folder
// they leave only when asked, and errors without a token in sight.
#include <gtest/gtest.h>

#include "ServiceFake.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

// Sets up a fake Dropbox account and runs the connector tool against it as a user would, through
// arguments, files and exit status. The constructor writes the endpoint and credential files into
// a scratch directory and scripts the answers for one file, "a.txt", from listing to download.
// run() puts the connection options in front of a command and returns the status and both output
// streams. The tests compare those, then look at the requests the fake has recorded or at the
// files left on disk.
struct Tool {
    ServiceFake fake{NativePlatform::dropbox};
    ScratchDir dir;
    Tool() {
        std::ofstream(dir / "endpoints.json")
            << R"({"apiOrigins":{"dropbox":"https://api.fake"},"contentHosts":{"dropbox":[".content.fake"]}})";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a run reads it.
        std::ofstream(dir / "credential.json") << json::encode(credentialFor(NativePlatform::dropbox));
        // The id, rev and path are repeated in the link and metadata answers below, and the size 5
        // is the length of "alpha". Keep them in step when changing one.
        const std::string entry =
            R"({".tag":"file","id":"id:a","name":"a.txt","rev":"r1","path_lower":"/a.txt","size":5})";
        fake.serveJson("POST /2/users/get_current_account", R"({"email":"ann@x.fake"})");
        fake.serveJson("POST /2/files/list_folder", R"({"entries":[)" + entry + R"(],"has_more":false})");
        fake.serveJson("POST /2/files/get_temporary_link",
                  R"({"metadata":{"rev":"r1","path_lower":"/a.txt"},"link":"https://dl.content.fake/a"})");
        fake.serveJson("POST /2/files/get_metadata", R"({"id":"id:a","rev":"r1","path_lower":"/a.txt"})");
        testsupport::Reply content;
        content.body = "alpha";
        // The key names the host, because the content comes from a different host than the API
        // calls.
        fake.route("dl.content.fake GET /a", content);
    }
    murnvale::testing::ProcessResult run(std::vector<std::string> arguments) const {
        // Both fake host names are mapped to the one port the fake listens on, and the CA file
        // lets the tool verify its certificate.
        const std::string port = std::to_string(fake.port());
        std::vector<std::string> all{"--endpoints", (dir / "endpoints.json").string(),
                                     "--ca-file", fake.caFile().string(),
                                     "--connect-to", "api.fake=" + port,
                                     "--connect-to", "dl.content.fake=" + port,
                                     "--credential", (dir / "credential.json").string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runConnectorTool(all);
    }
};

}  // namespace

TEST(ConnectorTool, AccountCollectionsAndSnapshot) {
    Tool tool;
    auto account = tool.run({"account"});
    EXPECT_EQ(account.status, 0) << account.err;
    EXPECT_EQ(account.out, "ann@x.fake\n");

    auto collections = tool.run({"collections"});
    EXPECT_EQ(collections.status, 0) << collections.err;
    EXPECT_EQ(json::parse(collections.out), json::parse(R"([{"id":"root","name":"Dropbox"}])"));

    // Without --keep the printed folder is already gone when the tool exits; with it the folder
    // stays and the test removes it. The paths are printed in both runs.
    for (bool keep : {false, true}) {
        std::vector<std::string> arguments{"snapshot", "--collection", "root", "--download"};
        if (keep) arguments.push_back("--keep");
        auto snapshot = tool.run(arguments);
        ASSERT_EQ(snapshot.status, 0) << snapshot.err;
        json::Value out = json::parse(snapshot.out);
        ASSERT_EQ(out["items"].size(), 1u);
        EXPECT_EQ(out["items"][0]["id"], "id:a");
        EXPECT_EQ(out["items"][0]["asset"]["sha256"], Sha256::hexDigestOf("alpha"));
        const fs::path folder = out["folder"].get<std::string>();
        const fs::path file = out["assets"]["id:a"].get<std::string>();
        EXPECT_EQ(file.parent_path(), folder);
        EXPECT_EQ(fs::exists(folder), keep);
        if (keep) {
            EXPECT_EQ(readFile(file), "alpha");
            fs::remove_all(folder);
        }
    }

    // An unknown collection is a failed operation and exits with 1. A missing or misplaced
    // --collection is a usage error and exits with 2.
    auto refused = tool.run({"snapshot", "--collection", "x"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, NativeConnectorError(NK::invalidResponse).errorDescription() + "\n");
    EXPECT_EQ(tool.run({"snapshot"}).status, 2);
    EXPECT_EQ(tool.run({"account", "--collection", "x"}).status, 2);

    // The temporary link needs no token, so the access token must not be sent to the content host.
    for (const auto& r : tool.fake.requests())
        if (testsupport::requestHost(r) == "dl.content.fake") {
            EXPECT_FALSE(r.header("authorization"));
        }
}

TEST(ConnectorTool, ErrorsCarryNoToken) {
    Tool tool;
    // The body repeats the token's own text, so a tool that printed the server's answer would show
    // it. Standard error must hold the fixed description and nothing else.
    tool.fake.route("POST /2/users/get_current_account", jsonReply(R"({"error":"access-token"})", 401));
    auto denied = tool.run({"account"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.err, NativeConnectorError(NK::accessDenied).errorDescription() + "\n");
    EXPECT_EQ(denied.out.find("access-token"), std::string::npos);
    EXPECT_EQ(denied.err.find("access-token"), std::string::npos);
}
