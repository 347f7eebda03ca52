// Connecting an account through the connection service: the real client
// over TLS to a loopback fake of the service, a recording browser, the
// scripted agent and an in-memory vault (one case in a private keyring).
#include <gtest/gtest.h>

#include <fstream>

#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/LibsecretStore.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "support/CloudWorkFixture.h"
#include "Stores/NativeAuthorization.h"

namespace murnvale::app::testing {
namespace {

constexpr const char* kInvalidService = "连接服务需要有效的 HTTPS 地址";
constexpr const char* kExpired = "来源授权已失效，请重新授权";
constexpr const char* kInvalidResponse = "连接服务返回的数据不符合协议，请检查服务版本";

// Authorising and listing are granted in every case, so sync is the one thing that can hold a
// provider back in these tests.
CloudProviderCapability capable(const std::string& id, bool sync = true) {
    CloudProviderCapability c;
    c.providerID = id;
    c.canAuthorize = true;
    c.canListCollections = true;
    c.canSync = sync;
    return c;
}

// Looks the provider up in the real list, so tests work with its actual record. An unknown id
// throws, which ends the test at once instead of running it on an empty provider.
WorkProvider provider(const std::string& id) {
    for (const auto& p : WorkProvider::all())
        if (p.id == id) return p;
    throw std::runtime_error("unknown provider");  // not-localized
}

// Starts every test from a store that is already configured against the fake service. service
// refers into the object f owns, so f must be declared first and must not be replaced; only the
// store inside it is exchanged.
struct ConnectionFixture {
    std::unique_ptr<CloudWorkFixture> f;
    WorkplaceFake& service;

    explicit ConnectionFixture(SecretStore* secrets = nullptr)
        : f(std::make_unique<CloudWorkFixture>()), service(f->service) {
        // Given another vault, the store is built again around it with the same executor, clock,
        // browser and agent. The new store has to be watched anew, because what was attached to
        // the old one went with it.
        if (secrets) {
            CloudWorkServices services;
            services.transport = service.transports();
            services.executor = f->s.store->services().executor;
            services.clock = f->clock;
            services.secrets = secrets;
            services.defaults = f->s.parts.defaults.get();
            services.browser = f->browser;
            f->cloud =
                std::make_unique<CloudWorkStore>(std::move(services), f->s.store->agent(), f->s.store->searchStore());
            f->watch(*f->cloud);
        }
        // The capabilities must be set before configure runs, since that call fetches them. The
        // third provider cannot sync, which the authorisation test relies on.
        service.setCapabilities({capable("notion"), capable("linear"), capable("github", false)});
        f->cloud->service().setServiceAddress("https://svc.test");
        f->run(f->cloud->service().configure());
    }
    CloudWorkStore& cloud() { return *f->cloud; }

    // The expiry is taken from the fixture's clock, 3600 s ahead, so the credential stays valid
    // however long the test really takes.
    CloudCredential credential(const std::string& provider = "notion") const {
        return CloudCredential{"conn-1", provider, "Team Notes", "access-1", "refresh-1",
                               f->now().addingSeconds(3600)};
    }
    // Runs one authorisation to its end. The result is set before the start, so the first poll
    // finds it and the clock need not be moved; the 600 s and 2 s are the expiry and the poll
    // interval offered by the service.
    void authorizeWith(CloudAuthorizationResult result, const std::string& id = "notion") {
        service.setAuthorization(f->now().addingSeconds(600), 2);
        service.setResult(std::move(result));
        cloud().service().authorize(provider(id), std::nullopt);
        pumpUntil([&] { return !cloud().pending().busyProvider(); });
    }
    CloudAuthorizationResult authorized(CloudCredential c) const {
        CloudAuthorizationResult r;
        r.state = CloudAuthorizationResult::State::authorized;
        r.credential = std::move(c);
        return r;
    }
};

// A refused address drops the capabilities and shows the error, but the settings keep the last
// address that was accepted.
TEST(CloudWorkConnection, ConfigureRefusesAddressesThatAreNotPlainHTTPS) {
    ConnectionFixture c;
    ASSERT_TRUE(c.cloud().service().capabilities());
    EXPECT_EQ(c.f->s.parts.defaults->string(CloudWorkConnection::kServiceURLKey), "https://svc.test");
    // Each address breaks one rule: the wrong scheme, a query, user information, an empty host,
    // and no scheme at all.
    for (const char* address : {"http://svc.test", "https://svc.test/?x=1", "https://user@svc.test", "https:///path",
                                "svc.test"}) {
        SCOPED_TRACE(address);
        c.cloud().service().setServiceAddress(address);
        c.f->run(c.cloud().service().configure());
        EXPECT_FALSE(c.cloud().service().capabilities());
        EXPECT_EQ(c.cloud().list().error(), kInvalidService);
        EXPECT_EQ(c.f->s.parts.defaults->string(CloudWorkConnection::kServiceURLKey), "https://svc.test");
    }
    // Spaces are an address too: restore checks them and reports the same.
    c.cloud().service().setServiceAddress("   ");
    c.f->run(c.cloud().service().restore());
    EXPECT_EQ(c.cloud().list().error(), kInvalidService);
    // The one request is the fixture's own configure. None of the refused addresses, nor the
    // restore, got as far as asking a server.
    EXPECT_EQ(c.service.count("capabilities"), 1u);
}

TEST(CloudWorkConnection, AuthorizeStartsOnlyWhenCapableAndIdle) {
    ConnectionFixture c;
    c.cloud().service().authorize(provider("github"), std::nullopt);
    EXPECT_FALSE(c.cloud().pending().busyProvider()) << "no canSync: nothing";
    c.service.setAuthorization(c.f->now().addingSeconds(600), 2);
    // The second argument names the source to be replaced. The call for another provider that
    // follows must change neither the busy provider nor this id, although it passes none.
    c.cloud().service().authorize(provider("notion"), std::string("old"));
    EXPECT_EQ(c.cloud().pending().busyProvider(), "notion");
    c.cloud().service().authorize(provider("linear"), std::nullopt);
    EXPECT_EQ(c.cloud().pending().busyProvider(), "notion");
    EXPECT_EQ(c.cloud().pending().replacingSourceID(), "old");
    // The first poll has been answered and the task now sleeps until the next one. Cancelling at
    // this point shows what happens to a task that is waiting.
    ASSERT_TRUE(pumpUntil([&] { return c.f->clock->pendingSleeps() == 1; }));
    c.cloud().nativeAuthorization().cancelAuthorization();
    EXPECT_EQ(c.cloud().pending().busyProvider(), "notion") << "until the task sees the cancellation";
    // Two seconds are the poll interval set above, so the sleep ends and the task notices the
    // cancellation. It then ends without an error text and without asking for the result again.
    c.f->advance(std::chrono::seconds(2));
    ASSERT_TRUE(pumpUntil([&] { return !c.cloud().pending().busyProvider(); }));
    EXPECT_FALSE(c.cloud().list().error());
    EXPECT_FALSE(c.cloud().pending().authorizationTask());
    // A cancelled attempt keeps the id of the source to replace, so that trying again still
    // replaces it.
    EXPECT_EQ(c.cloud().pending().replacingSourceID(), "old");
    EXPECT_EQ(c.service.count("authorizations"), 1u);
    ASSERT_EQ(c.f->browser->opened.size(), 1u);
    EXPECT_EQ(c.f->browser->opened[0].toString().toStdString(), "https://svc.test/grant/auth-1");
}

TEST(CloudWorkConnection, AuthorizationFailuresShowTheirText) {
    ConnectionFixture c;
    // When the browser does not open, there is nothing the user could grant, so the result is not
    // polled even once.
    c.f->browser->accepts = false;
    c.authorizeWith(c.authorized(c.credential()));
    EXPECT_EQ(c.cloud().list().error(), "无法打开授权页面");
    EXPECT_EQ(c.service.count("authorizations/result"), 0u);
    c.f->browser->accepts = true;

    // A first good authorisation leaves a pending credential the failures below keep.
    c.authorizeWith(c.authorized(c.credential()));
    ASSERT_TRUE(c.cloud().pending().pendingCredential());
    EXPECT_TRUE(c.cloud().pending().showCollections());
    // Three credentials with one defect each: another provider than the one authorised, an empty
    // refresh token, and an expiry one second in the past. All must be rejected with the same
    // text.
    auto foreign = c.credential("linear");
    auto noRefresh = c.credential();
    noRefresh.refreshToken.clear();
    auto lapsed = c.credential();
    lapsed.expiresAt = c.f->now().addingSeconds(-1);
    for (const auto& bad : {foreign, noRefresh, lapsed}) {
        c.authorizeWith(c.authorized(bad));
        EXPECT_EQ(c.cloud().list().error(), kInvalidResponse);
        // The rejected credential must not take the place of the pending one, which the open
        // collection list still depends on.
        EXPECT_EQ(c.cloud().pending().pendingCredential()->accessToken, "access-1");
        EXPECT_EQ(c.cloud().pending().pendingCredential()->providerID, "notion");
    }
    CloudAuthorizationResult denied;
    denied.state = CloudAuthorizationResult::State::denied;
    // A denial shows the same text as a lapsed authorisation; the user's next step is to authorise
    // again in both cases.
    c.authorizeWith(denied);
    EXPECT_EQ(c.cloud().list().error(), kExpired);
}

TEST(CloudWorkConnection, PendingUntilExpiryEndsWithinOnePollInterval) {
    ConnectionFixture c;
    // Expiry after 9 s with a poll every 4 s: the expiry falls between two polls, so it is noticed
    // at the next wake-up and not at the exact second.
    c.service.setAuthorization(c.f->now().addingSeconds(9), 4);
    c.cloud().service().authorize(provider("notion"), std::nullopt);
    // Each round waits until poll i + 1 has been counted and the task sleeps again, and only then
    // moves the clock. Advancing earlier could pass by a sleep that had not begun. Five rounds are
    // an upper limit that keeps a task that does not expire from looping here forever.
    for (int i = 0; i < 5 && c.cloud().pending().busyProvider(); ++i) {
        pumpUntil([&] {
            return !c.cloud().pending().busyProvider() ||
                   (c.service.count("authorizations/result") == static_cast<std::size_t>(i + 1) &&
                    c.f->clock->pendingSleeps() == 1);
        });
        c.f->advance(std::chrono::seconds(4));
    }
    ASSERT_TRUE(pumpUntil([&] { return !c.cloud().pending().busyProvider(); }));
    EXPECT_EQ(c.cloud().list().error(), kExpired);
    // Polls at 0, 4 and 8 s; the expiry seen at 12 s starts none.
    EXPECT_EQ(c.service.count("authorizations/result"), 3u);
}

TEST(CloudWorkConnection, CollectionPagesDropRepeatsAndStopAtARepeatedCursor) {
    ConnectionFixture c;
    // The first page repeats a within itself, the second repeats b from the first, and the third
    // points back to p2, a cursor already followed.
    c.service.setPage("", {{WorkCollection("a", "A"), WorkCollection("b", "B"), WorkCollection("a", "A again")},
                           std::string("p2")});
    c.service.setPage("p2", {{WorkCollection("b", "B"), WorkCollection("c", "C")}, std::string("p3")});
    c.service.setPage("p3", {{WorkCollection("d", "D")}, std::string("p2")});
    c.authorizeWith(c.authorized(c.credential()));
    // The authorisation has already loaded the first page by itself: a, b and a again leave two
    // entries.
    ASSERT_EQ(c.cloud().pending().collections().size(), 2u);
    c.f->run(c.cloud().service().loadCollections());
    std::vector<std::string> ids;
    for (const auto& col : c.cloud().pending().collections()) ids.push_back(col.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c.cloud().pending().collectionsCursor(), "p3");
    // Page three is rejected as a whole because its cursor would lead in a circle. Its entry d is
    // not added, and the cursor stays at p3 so the position is not lost.
    c.f->run(c.cloud().service().loadCollections());
    EXPECT_EQ(c.cloud().pending().collectionError(), kInvalidResponse);
    EXPECT_EQ(c.cloud().pending().collections().size(), 3u);
    EXPECT_EQ(c.cloud().pending().collectionsCursor(), "p3");
}

// Brings the store to the point just before saving: authorised, one page of collections listed,
// downloads chosen, and a selection that also holds an id not on the list.
struct Saving : ConnectionFixture {
    explicit Saving(SecretStore* secrets = nullptr) : ConnectionFixture(secrets) {
        service.setPage("", {{WorkCollection("a", "A"), WorkCollection("b", "B")}, std::nullopt});
        authorizeWith(authorized(credential()));
        cloud().pending().setSelection({"a", "gone"});
        cloud().pending().setDownloadAssets(true);
    }
    std::vector<AgentRequest> sent(const std::string& action) const {
        std::vector<AgentRequest> out;
        for (auto& r : f->s.agent.requests())
            if (r.action == action) out.push_back(r);
        return out;
    }
};

TEST(CloudWorkConnection, AddSelectionSavesTheCredentialThenTheSourceThenSyncs) {
    Saving c;
    c.f->agentSources = {};
    // Clears what the setup sent, so the first recorded action below belongs to addSelection.
    c.f->s.agent.clearRequests();
    c.f->run(c.cloud().service().addSelection());
    // The text after << is evaluated only when the assertion fails, which is exactly when the
    // optional holds an error, so it can be dereferenced there.
    ASSERT_FALSE(c.cloud().pending().collectionError()) << *c.cloud().pending().collectionError();
    const auto added = c.sent("addWorkSource");
    ASSERT_EQ(added.size(), 1u);
    // This refers into added, which is a copy of the requests, so it stays valid when the agent
    // records more of them.
    const CloudWorkSource& source = *added[0].workSource;
    EXPECT_EQ(source.providerID, "notion");
    EXPECT_EQ(source.name, "Team Notes");
    EXPECT_EQ(source.connectionID, "conn-1");
    EXPECT_EQ(source.serviceURL.absoluteString(), "https://svc.test");
    EXPECT_EQ(source.downloadAssets, true);
    ASSERT_EQ(source.collections.size(), 1u) << "a chosen id no longer listed is ignored";
    EXPECT_EQ(source.collections[0].id, "a");
    // The credential is stored under the id of the new source. The sync looks it up by that id, so
    // the two must agree.
    const auto stored = WorkCredentialVault::load(source.id, c.f->vault);
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::decode<CloudCredential>(std::string(stored->begin(), stored->end())), c.credential());
    EXPECT_EQ(c.f->s.agent.actions().front(), "addWorkSource");
    EXPECT_EQ(c.sent("workSources").size(), 1u);
    // The reload is answered with an empty list, yet the new source is synced: the sync works from
    // the record just added and does not depend on the list.
    EXPECT_TRUE(pumpUntil([&] { return c.f->syncCalls == std::vector<std::string>{source.id}; }));
    EXPECT_FALSE(c.cloud().pending().showCollections());
    EXPECT_FALSE(c.cloud().pending().pendingCredential());
    EXPECT_FALSE(c.cloud().pending().savingSelection());
    EXPECT_EQ(c.cloud().pending().selection().size(), 2u);
    c.f->finishSyncs();
}

TEST(CloudWorkConnection, AddSelectionUndoesWhatTheAgentRefused) {
    for (const char* refusal : {"云端来源配置无效", "索引代理尚未初始化"}) {
        SCOPED_TRACE(refusal);
        Saving c;
        // With just the unlisted id chosen, no collection remains. The request is still sent, and
        // it is the agent that refuses it.
        if (std::string(refusal) == "云端来源配置无效") c.cloud().pending().setSelection({"gone"});
        c.f->refusals["addWorkSource"] = refusal;
        c.f->run(c.cloud().service().addSelection());
        EXPECT_EQ(c.cloud().pending().collectionError(), refusal);
        const auto added = c.sent("addWorkSource");
        ASSERT_EQ(added.size(), 1u);
        // The credential is saved before the agent is asked, so a refusal has to delete it again,
        // or the vault would keep an entry that belongs to no source. The collections stay open
        // with the pending credential, so the user can try again.
        EXPECT_FALSE(WorkCredentialVault::load(added[0].workSource->id, c.f->vault));
        EXPECT_TRUE(c.cloud().pending().showCollections());
        EXPECT_TRUE(c.cloud().pending().pendingCredential());
        EXPECT_FALSE(c.cloud().pending().savingSelection());
    }
}

TEST(CloudWorkConnection, ReplacementRemovesTheOldSourceAndItsCredential) {
    Saving c;
    c.cloud().pending().setReplacingSourceID(std::string("old"));
    // Any bytes will do for the old entry, since the replacement deletes it by id.
    WorkCredentialVault::save(Bytes("old-secret"), "old", c.f->vault);
    c.f->s.agent.clearRequests();
    c.f->run(c.cloud().service().addSelection());
    ASSERT_EQ(c.sent("removeWorkSource").size(), 1u);
    EXPECT_EQ(c.sent("removeWorkSource")[0].id, "old");
    EXPECT_FALSE(WorkCredentialVault::load("old", c.f->vault));
    EXPECT_FALSE(c.cloud().pending().replacingSourceID());
    EXPECT_EQ(c.sent("workSources").size(), 1u);
    c.f->finishSyncs();

    // Here the new source has been accepted and removing the old one fails. The collection list is
    // closed, but the id to replace is kept, and neither the reload nor the sync takes place.
    Saving failing;
    failing.cloud().pending().setReplacingSourceID(std::string("old"));
    failing.f->refusals["removeWorkSource"] = "云端来源不存在";
    failing.f->s.agent.clearRequests();
    failing.f->run(failing.cloud().service().addSelection());
    EXPECT_EQ(failing.cloud().pending().collectionError(), "云端来源不存在");
    EXPECT_EQ(failing.cloud().pending().replacingSourceID(), "old");
    EXPECT_FALSE(failing.cloud().pending().showCollections());
    EXPECT_EQ(failing.sent("workSources").size(), 0u);
    // Waits a short while so that a sync started by mistake would have time to show before the
    // list of calls is checked.
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(failing.f->syncCalls.empty());
}

// The credential crosses a real Secret Service: what the sync body will read back.
TEST(CloudWorkConnection, CredentialRoundTripThroughTheKeyring) {
    // The session must be running before the store is made, and being declared first it also
    // outlives the store and the fixture that use it.
    murnvale::testing::SecretServiceSession keyring;
    ASSERT_FALSE(keyring.address().empty()) << keyring.error();
    LibsecretStore secrets;
    Saving c(&secrets);
    c.f->run(c.cloud().service().addSelection());
    ASSERT_FALSE(c.cloud().pending().collectionError()) << *c.cloud().pending().collectionError();
    const auto added = c.sent("addWorkSource");
    ASSERT_EQ(added.size(), 1u);
    const auto stored = WorkCredentialVault::load(added[0].workSource->id, secrets);
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::decode<CloudCredential>(std::string(stored->begin(), stored->end())), c.credential());
    // The keyring is a real one, not memory held by the fixture, so the entry is deleted
    // explicitly.
    WorkCredentialVault::remove(added[0].workSource->id, secrets);
}

}  // namespace
}  // namespace murnvale::app::testing
