// The agent as the application meets it: the real MurnvaleAgentTest process,
// its real socket, and MurnvaleTestClient as the trusted application.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AgentProcessHarness.h"
#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::agenttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStatus = R"({"action":"status"})";

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

json::Value parsed(const std::string& payload) { return json::parse(payload); }

std::string errorOf(const std::string& payload) {
    auto v = parsed(payload);
    return v.contains("error") ? v["error"].get<std::string>() : "<no error>";
}

TEST(AgentProcess, InitializeChecksTheKeyAndFilesArePrivate) {
    AgentHome home;
    // Left by an earlier run: the data folder as an agent makes it, with old preview copies.
    fs::create_directories(home.dataFolder() + "/CloudPreviews/old");
    fs::permissions(home.dataFolder(), fs::perms::owner_all);
    std::ofstream(home.dataFolder() + "/CloudPreviews/old/copy.pdf") << "stale";
    auto agent = home.startAgent();
    auto client = home.connect();

    EXPECT_EQ(client.call(1, kStatus), R"({"error":"索引代理尚未初始化"})");
    EXPECT_EQ(client.call(2, initializeRequest(31)), R"({"error":"密钥初始化无效"})");
    EXPECT_EQ(client.call(3, initializeRequest(33)), R"({"error":"密钥初始化无效"})");
    EXPECT_EQ(client.call(4, initializeRequest(std::nullopt)), R"({"error":"密钥初始化无效"})");
    EXPECT_EQ(client.call(5, initializeRequest(32)), R"({"message":"ready"})");
    EXPECT_EQ(client.call(6, initializeRequest(std::nullopt)), R"({"message":"ready"})")
        << "a second initialize keeps the coordinator and reads no key";
    auto status = parsed(client.call(7, kStatus));
    EXPECT_TRUE(status.contains("status")) << status.dump();
    EXPECT_FALSE(status.contains("error")) << status.dump();

    EXPECT_EQ(modeOf(home.socketPath()), 0700u);
    EXPECT_EQ(modeOf(home.runtimeDir + "/murnvale"), 0700u);
    EXPECT_EQ(modeOf(home.dataFolder()), 0700u);
    EXPECT_EQ(modeOf(home.dataFolder() + "/agent.lock"), 0600u);
    for (auto name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) {
        auto path = home.dataFolder() + "/" + name;
        if (fs::exists(path)) EXPECT_EQ(modeOf(path), 0600u) << name;
    }
    EXPECT_TRUE(fs::exists(home.dataFolder() + "/index.sqlite"));
    EXPECT_FALSE(fs::exists(home.dataFolder() + "/CloudPreviews/old/copy.pdf"));
}

// Whichever way it is told to end, the agent unwinds: the index is closed
// (the database folds its journal back and removes it), the socket goes and
// the process exits cleanly, the sanitizers' end-of-process checks included.
TEST(AgentProcess, AnAgentThatEndsClosesItsIndex) {
    for (bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "the last client leaves");
        AgentHome home;
        auto agent = home.startAgent();
        auto client = home.connect();
        ASSERT_EQ(client.call(1, initializeRequest(32)), R"({"message":"ready"})");
        EXPECT_TRUE(parsed(client.call(2, kStatus)).contains("status"));
        ASSERT_TRUE(fs::exists(home.dataFolder() + "/index.sqlite-wal"));
        if (bySignal) agent.kill(SIGTERM);
        else client.process().closeInput();
        EXPECT_EQ(agent.waitForExit(30s), 0);
        EXPECT_FALSE(fs::exists(home.dataFolder() + "/index.sqlite-wal")) << "the index was left open";
        EXPECT_FALSE(fs::exists(home.socketPath()));
    }
}

// An index opened with another key than the one it was made with: the reply
// says so in the request's language; the SQLite code stays in the log.
TEST(AgentProcess, AWrongIndexKeyIsToldAsSuchWithoutItsCode) {
    AgentHome home;
    {
        auto agent = home.startAgent();
        auto client = home.connect();
        ASSERT_EQ(client.call(1, initializeRequest(32)), R"({"message":"ready"})");
        agent.kill(SIGTERM);
        ASSERT_EQ(agent.waitForExit(30s), 0);
    }
    auto agent = home.startAgent();
    auto client = home.connect();
    const std::string otherKey = base64Encode(Bytes(std::string(32, '\x01')));
    const std::string error = errorOf(
        client.call(1, R"({"action":"initialize","language":"en","bootstrapKey":")" + otherKey + "\"}"));
    EXPECT_EQ(error,
              "The index cannot be opened with the current key: the key does not match the existing index, or the "
              "index file is damaged. The existing index will not be overwritten; to start again, clear the search "
              "data in Settings.");
    EXPECT_EQ(error.find("SQLite"), std::string::npos);
    EXPECT_EQ(client.call(2, initializeRequest(32)), R"({"message":"ready"})") << "the right key still opens it";
}

TEST(AgentProcess, FramesAtTheLimitAndRequestsThatDoNotDecode) {
    AgentHome home;
    auto agent = home.startAgent();
    auto client = home.connect();

    // At the limit: drained unread and answered empty, with its id.
    client.send(41, std::string(agentframe::kRequestLimitBytes, ' '));
    auto drained = client.read();
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->id, 41u);
    EXPECT_EQ(drained->payload, "");

    // One byte less is read and decoded: the not-initialized answer, not empty.
    std::string padded = kStatus;
    padded.resize(agentframe::kRequestLimitBytes - 1, ' ');
    EXPECT_EQ(client.call(42, padded), R"({"error":"索引代理尚未初始化"})");

    const std::vector<std::string> unreadable{
        "", "not json", R"([{"action":"status"}])", R"({"query":"x"})", R"({"action":7})",
        R"({"action":null})", R"({"action":"status","language":5})"};
    std::uint64_t id = 50;
    for (const auto& request : unreadable) EXPECT_EQ(client.call(id++, request), "") << request;
    EXPECT_EQ(client.call(id++, kStatus), R"({"error":"索引代理尚未初始化"})") << "still usable";

    // A bad magic ends the connection; the agent goes on serving others.
    client.sendRaw("XXXX" + std::string(12, '\0'));
    EXPECT_TRUE(client.process().outputEndsEmpty(10s));
    auto next = home.connect();
    EXPECT_EQ(next.call(1, kStatus), R"({"error":"索引代理尚未初始化"})");
}

TEST(AgentProcess, RepliesGoOutAsTheyCompleteAndLanguageSticks) {
    AgentHome home;
    auto gate = home.root + "/release-loads";
    auto agent = home.startAgent({"--hold-model-loads-until", gate});
    auto client = home.connect();
    ASSERT_EQ(client.call(1, initializeRequest(32)), R"({"message":"ready"})");
    fs::create_directories(home.root + "/model");

    client.send(10, R"({"action":"loadModel","path":")" + home.root + "/model\"}");
    client.send(11, kStatus);
    auto first = client.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 11u) << "the status must overtake the held load";
    EXPECT_TRUE(parsed(first->payload).contains("status"));
    std::ofstream(gate) << "go";
    auto second = client.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 10u);

    auto chinese = parsed(client.call(20, R"({"action":"Status"})"));
    EXPECT_EQ(chinese["error"], "不支持的代理请求");
    EXPECT_TRUE(chinese.contains("status"));
    auto english = errorOf(client.call(21, R"({"action":"Status","language":"en"})"));
    EXPECT_NE(english, "不支持的代理请求");
    EXPECT_EQ(errorOf(client.call(22, R"({"action":"Status","language":"system"})")), english);
    EXPECT_EQ(errorOf(client.call(23, R"({"action":"Status","language":"de"})")), english);
}

TEST(AgentProcess, OneAgentPerSocketAndPerDataFolder) {
    AgentHome home;
    auto first = home.startAgent();
    auto client = home.connect();
    ASSERT_EQ(client.call(1, initializeRequest(32)), R"({"message":"ready"})");

    // The same socket folder: the second agent leaves at once.
    Process duplicate({agentExecutable(), "--trusted-client", clientExecutable()}, home.environment(), false);
    EXPECT_EQ(duplicate.waitForExit(10s), 3);
    EXPECT_EQ(client.call(2, initializeRequest(std::nullopt)), R"({"message":"ready"})");

    // Its own socket folder, the same data folder: the index is taken until the first agent is gone.
    auto firstRuntime = home.runtimeDir;
    home.runtimeDir = home.root + "/run2";
    ::mkdir(home.runtimeDir.c_str(), 0700);
    auto second = home.startAgent();
    auto secondClient = home.connect();
    EXPECT_EQ(errorOf(secondClient.call(1, initializeRequest(32))), "索引已被另一个代理使用");

    client.process().closeInput();
    ASSERT_TRUE(first.waitForExit(10s)) << "the first agent outlived its last client";
    EXPECT_EQ(secondClient.call(2, initializeRequest(32)), R"({"message":"ready"})");
    EXPECT_FALSE(fs::exists(firstRuntime + "/murnvale/agent.sock")) << "an agent that ends removes its socket";
}

TEST(AgentProcess, StrangersAreClosedWithoutAByteAndDoNotKeepTheAgent) {
    AgentHome home;
    auto agent = home.startAgent();
    auto trusted = home.connect();
    ASSERT_EQ(trusted.call(1, kStatus), R"({"error":"索引代理尚未初始化"})");

    // The same client with one byte appended: another executable.
    auto altered = home.root + "/MurnvaleTestClient";
    fs::copy_file(clientExecutable(), altered);
    std::ofstream(altered, std::ios::app) << '\0';
    fs::permissions(altered, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    auto impostor = home.connect(altered);
    impostor.send(1, kStatus);
    EXPECT_TRUE(impostor.process().outputEndsEmpty(20s));

    if (::geteuid() == 0) {
        // The trusted bytes under another user: refused on the user id alone.
        // The folders are opened up for the test only, so that user can reach the socket.
        ::chmod(home.root.c_str(), 0711);
        ::chmod(home.runtimeDir.c_str(), 0711);
        ::chmod((home.runtimeDir + "/murnvale").c_str(), 0711);
        ::chmod(home.socketPath().c_str(), 0777);
        auto other = home.connectThrough({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                                         clientExecutable(), {"--no-agent-check"});
        other.send(1, kStatus);
        EXPECT_TRUE(other.process().outputEndsEmpty(20s));
        EXPECT_EQ(other.process().waitForExit(10s), 0) << "the other user's client did connect";
    }

    EXPECT_TRUE(agent.running());
    EXPECT_EQ(trusted.call(2, kStatus), R"({"error":"索引代理尚未初始化"})") << "the agent runs on";

    // Refused connections never count: the agent leaves once the trusted client has.
    trusted.process().closeInput();
    ASSERT_TRUE(trusted.process().waitForExit(5s));
    auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.waitForExit(10s));
    EXPECT_LE(std::chrono::steady_clock::now() - left, 5s);
}

TEST(AgentProcess, StaleSocketIsReplacedAndAnAbsentAgentIsStarted) {
    AgentHome home;
    {
        auto killed = home.startAgent();
        killed.kill(SIGKILL);
        ASSERT_TRUE(killed.waitForExit(10s));
    }
    ASSERT_TRUE(fs::exists(home.socketPath())) << "a killed agent leaves its socket behind";
    {
        auto agent = home.startAgent();
        auto client = home.connect();
        EXPECT_EQ(client.call(1, kStatus), R"({"error":"索引代理尚未初始化"})");
        client.process().closeInput();
        ASSERT_TRUE(agent.waitForExit(10s));
    }

    // No agent: the client starts one (trusting it back), which ends with the client.
    ASSERT_FALSE(fs::exists(home.socketPath()));
    auto client = home.connect({}, {"--agent-arg", "--trusted-client", "--agent-arg", clientExecutable()});
    EXPECT_EQ(client.call(1, kStatus), R"({"error":"索引代理尚未初始化"})");
    ASSERT_TRUE(fs::exists(home.socketPath()));
    client.process().kill(SIGKILL);
    ASSERT_TRUE(client.process().waitForExit(5s));
    // The parent-death signal ends it well before its idle time would.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (fs::exists(home.socketPath()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(home.socketPath()));
}

}  // namespace
}  // namespace murnvale::agenttest
