// Clearing the data against the real test agent and a real gnome-keyring:
// the agent's index is replaced by an empty one that only the new key opens,
// the connected sources' credentials go, and a purge that failed after the
// agent purged is finished by a retry.
#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "support/RealAgent.h"
#include "support/StoreFixture.h"

// posix_spawnp takes the environment as an argument, and POSIX leaves the declaration of this
// variable to the program.
extern char** environ;

namespace murnvale::app::testing {
namespace {

// The Secret Service, with chosen lookups failing as a broken keyring's would.
class FaultySecretStore final : public SecretStore {
public:
    // Keeps a reference, so the inner store must outlive this one.
    explicit FaultySecretStore(SecretStore& inner) : inner_(inner) {}
    // Matched by exact account name, and read at each lookup, so a test can change it between two
    // purges. The transparent comparison lets a string_view be looked up without building a
    // string.
    std::set<std::string, std::less<>> failingAccounts;
    int find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) override {
        // The failure is in the lookup alone: the item stays in the keyring untouched, and is
        // found again once its account leaves the set.
        if (failingAccounts.contains(account)) return SecretStatus::notAvailable;
        return inner_.find(service, account, items);
    }
    int read(const SecretItem& item, Bytes& secret) override { return inner_.read(item, secret); }
    int add(std::string_view service, std::string_view account, std::string_view label, const Bytes& secret,
            SecretItem* created) override {
        return inner_.add(service, account, label, secret, created);
    }
    int update(const SecretItem& item, const Bytes& secret) override { return inner_.update(item, secret); }
    int remove(const SecretItem& item) override { return inner_.remove(item); }

private:
    SecretStore& inner_;
};

// Whether the sqlcipher shell opens the database with the key (its schema is readable).
bool sqlcipherOpens(const std::string& database, const Bytes& key) {
    std::string hex;
    // Two digits per byte with a leading zero: 0x0a must become "0a", as "a" would shift every
    // digit after it.
    for (auto byte : key) hex += fmt::format("{:02x}", static_cast<unsigned>(byte));
    // The agent passes the key bytes to sqlite3_key: hexkey is the same passphrase.
    auto script = "PRAGMA hexkey = '" + hex + "';\nSELECT count(*) FROM sqlite_master;\n";
    int input[2];
    // Close-on-exec keeps the write end out of the child. Holding it, the shell would wait for an
    // end of input that its own copy prevents.
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 0 does not inherit close-on-exec, so it is the one pipe end the shell
    // keeps.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv wants writable char pointers, hence the local strings. With -bail the shell stops at
    // the first failing statement; under a wrong key that is the SELECT, the first one to read the
    // database.
    std::string program = "sqlcipher", bail = "-bail", path = database;
    char* argv[] = {program.data(), bail.data(), path.data(), nullptr};
    pid_t pid = -1;
    // The error comes back as the return value. After a failure pid is not valid, so the write and
    // the wait below both depend on rc.
    int rc = ::posix_spawnp(&pid, "sqlcipher", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    // The script is far smaller than a pipe's buffer, so one write takes it whole. The close that
    // follows is the end of input that lets the shell exit, and has to come before waitpid.
    if (rc == 0) [[maybe_unused]] auto n = ::write(input[1], script.data(), script.size());
    ::close(input[1]);
    int status = 0;
    // A shell that could not be started gives false too, so a refused key says something only
    // beside another key that opens the same file.
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Joins an AppStore to the real agent and to a keyring session of its own, with the faulty store
// in between. Members are destroyed in reverse order: the store goes first, while the secrets,
// folders and session it works with still exist.
class PurgeWithAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // keyring.
        ASSERT_FALSE(session.address().empty()) << session.error();
        secrets = std::make_unique<FaultySecretStore>(SecretStore::standard());
        auto services = parts.services(testAgentConnector());
        // A plain pointer: the fixture stays the owner and can change failingAccounts while the
        // store runs.
        services.secrets = secrets.get();
        services.dataFolder = agentDataFolder();
        // Copied now because services is moved into the store below.
        dataFolder = services.dataFolder;
        // The index key is filed under the hash of the data folder's path; naming this account in
        // failingAccounts makes the key's lookup fail.
        account = FilePolicy::hash(dataFolder);
        store = std::make_unique<AppStore>(std::move(services));
        runTask(*store, store->start(false));
        ASSERT_TRUE(store->agent().connected()) << store->agent().connectionError().value_or("");
    }

    // A connected cloud source in the agent with its credential in the keyring.
    void connectSource(const std::string& id) {
        AgentRequest add(AgentAction::addWorkSource);
        add.workSource = CloudWorkSource(id, "github", "Repos " + id, *Url::parse("https://api.github.com"),
                                         "connection-" + id, {WorkCollection("repo-1", "Repo")});
        // The lambda captures nothing: a coroutine's parameters are kept in its frame, while
        // captures would end with the temporary lambda.
        runTask(*store, [](AppStore& s, AgentRequest r) -> Task<void> {
            auto adding = s.agent().workRequest(std::move(r));
            co_await std::move(adding);
        }(*store, std::move(add)));
        WorkCredentialVault::save(Bytes{'t', 'o', 'k'}, id, *secrets);
    }
    // Looks through the faulty store as well, so the account asked about must not be in
    // failingAccounts at that moment.
    bool credentialKept(const std::string& id) { return WorkCredentialVault::load(id, *secrets).has_value(); }
    Bytes indexKey() { return SecureKey::load(account, false, false, *secrets); }

    murnvale::testing::SecretServiceSession session;
    StoreParts parts;
    const AgentFolders folders{parts.folder.path()};
    std::unique_ptr<FaultySecretStore> secrets;
    std::unique_ptr<AppStore> store;
    std::string dataFolder;
    std::string account;
};

TEST_F(PurgeWithAgentTest, NewEmptyIndexThatOnlyTheNewKeyOpens) {
    connectSource("source-a");
    connectSource("source-b");
    // Has to be read before the purge, which puts another key under the same account.
    auto oldKey = indexKey();
    store->searchStore().setQuery("notes");
    store->searchStore().setRecentQueries({"notes"});
    runTask(*store, store->purge());
    EXPECT_FALSE(store->workspace().error()) << *store->workspace().error();
    EXPECT_FALSE(credentialKept("source-a"));
    EXPECT_FALSE(credentialKept("source-b"));
    EXPECT_TRUE(store->searchStore().query().empty());
    EXPECT_TRUE(store->searchStore().recentQueries().empty());
    EXPECT_TRUE(store->agent().status().roots.empty());

    auto newKey = indexKey();
    // Fatal, since the two opening checks below prove nothing with a missing or short key.
    ASSERT_EQ(newKey.size(), SecureKey::kKeyLength);
    EXPECT_NE(newKey, oldKey);
    auto database = dataFolder + "/index.sqlite";
    EXPECT_TRUE(sqlcipherOpens(database, newKey));
    EXPECT_FALSE(sqlcipherOpens(database, oldKey));
    // The agent serves the new index: its sources are gone.
    auto listed = std::make_shared<AgentResponse>();
    // The task returns nothing, so the response leaves it through the shared pointer.
    runTask(*store, [](AppStore& s, std::shared_ptr<AgentResponse> out) -> Task<void> {
        auto listing = s.agent().workRequest(AgentRequest(AgentAction::workSources));
        *out = co_await std::move(listing);
    }(*store, listed));
    EXPECT_TRUE(listed->workSources.value_or(std::vector<CloudWorkSource>{}).empty());
}

TEST_F(PurgeWithAgentTest, CredentialThatCannotBeRemovedIsReportedAtTheEnd) {
    connectSource("source-a");
    connectSource("source-b");
    secrets->failingAccounts = {"source-a"};
    runTask(*store, store->purge());
    EXPECT_EQ(store->workspace().error(), "搜索数据已清除，但部分账户连接信息未能移除，请联系支持。");
    EXPECT_FALSE(credentialKept("source-b")) << "the others are still removed";
    auto key = indexKey();
    EXPECT_TRUE(sqlcipherOpens(dataFolder + "/index.sqlite", key)) << "the index was still reopened";
}

// The agent has purged and refuses "workSources" from then on; the retry
// goes on with the sources listed before and removes their credentials.
TEST_F(PurgeWithAgentTest, RetryAfterTheAgentPurgedFinishesTheJob) {
    connectSource("source-a");
    // With the key's account failing too, the purge breaks off after the agent's part instead of
    // running to its end, as it does when a credential alone fails.
    secrets->failingAccounts = {"source-a", account};
    runTask(*store, store->purge());
    EXPECT_EQ(store->workspace().error(), "清除操作未完成，请重试。");
    // Cleared before the next check, which would otherwise meet the failing lookup itself.
    secrets->failingAccounts.clear();
    EXPECT_TRUE(credentialKept("source-a"));

    // An error found after the retry is then the retry's own.
    store->workspace().clearError();
    runTask(*store, store->purge());
    EXPECT_FALSE(store->workspace().error()) << *store->workspace().error();
    EXPECT_FALSE(credentialKept("source-a"));
    EXPECT_TRUE(sqlcipherOpens(dataFolder + "/index.sqlite", indexKey()));
}

}  // namespace
}  // namespace murnvale::app::testing
