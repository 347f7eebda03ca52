// A direct connection after its credential arrived: the account name and
// collections read over TLS from loopback fakes of Drive and Google's token
// endpoint, the new source registered with the scripted agent and its
// credential in the vault (a real keyring where its absence is the point),
// and the reset of whatever connection is open.
#include <gtest/gtest.h>

#include <future>

#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/LibsecretStore.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "support/CloudWorkFixture.h"
#include "support/NativeServiceFake.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"

namespace murnvale::app::testing {
namespace {

// The failed-name case compares the stored warning with this text character for character, so a
// change of wording in the store has to be made here too. The reset cases also use it as a seeded
// warning.
constexpr const char* kNameWarning = "暂时无法读取账号名称，已保留授权。可继续选择内容，或重新读取目录。";
// One key form, method, host and path, serves to route, hold and count a request, and bearers()
// compares the same string with keyOf(). A key that differs by one character would match nothing,
// and a count of 0 would then pass for the wrong reason.
constexpr const char* kAbout = "GET www.googleapis.com /drive/v3/about";
constexpr const char* kFolders = "GET www.googleapis.com /drive/v3/files";
constexpr const char* kToken = "POST oauth2.googleapis.com /token";

// Member order matters: the fixture is built with transports taken from the service, so the
// service is declared first and, as members are destroyed in reverse, goes last.
struct NativeConnection {
    NativeServiceFake service;
    std::unique_ptr<CloudWorkFixture> f;

    // The store pointer is only handed on, not owned; a caller that passes one must declare it
    // before this object so that it lives longer. Cases that pass none look for credentials in the
    // fixture's own vault.
    explicit NativeConnection(SecretStore* secrets = nullptr) {
        CloudWorkServices extra;
        extra.transport = service.transports();
        extra.secrets = secrets;
        f = std::make_unique<CloudWorkFixture>(std::move(extra));
        service.route(kAbout, NativeServiceFake::json(R"({"user":{"emailAddress":"ada@example.com"}})"));
        // Two files in a chain: f2 lies in f1, and f1 lies in the root. A loaded list nevertheless
        // has three entries, because the load puts "root" in front of what the service returned.
        service.route(kFolders, NativeServiceFake::json(
                                    R"({"files":[{"id":"f1","name":"Plans","parents":["root"]},)"
                                    R"({"id":"f2","name":"Notes","parents":["f1"]}]})"));
    }
    CloudWorkStore& cloud() { return *f->cloud; }

    // A Drive credential of connection "conn-1"; its refresh token is new each time,
    // so no refresh of another case is remembered for it.
    NativeCredential credential(double expiresIn = 3600) const {
        // The expiry counts from the fixture's clock. With the default 3600 seconds no renewal is
        // due, while 30 forces one. Since the refresh token is random, two calls never give equal
        // credentials: a test that compares later must keep its own copy. "Earlier Name" differs
        // from the address the service reports, which shows whether the name was really read.
        return NativeCredential(NativePlatform::googleDrive, "conn-1", "Earlier Name", "access-1", uuid::random(),
                                f->now().addingSeconds(expiresIn), NativeAppConfiguration{"client-id", "common", {}});
    }
    // Drives the load to its end before returning, unlike start(), which leaves it running so that
    // a test can step in between.
    void load() { f->run(cloud().service().loadCollections()); }
    std::vector<std::string> collectionIDs() {
        std::vector<std::string> ids;
        for (const auto& c : cloud().pending().collections()) ids.push_back(c.id);
        return ids;
    }
    // A request without the header adds an empty string instead of being skipped, so the result
    // has one entry per request and a missing token fails the comparison.
    std::vector<std::string> bearers(const std::string& key) const {
        std::vector<std::string> out;
        for (const auto& r : service.requests())
            if (NativeServiceFake::keyOf(r) == key) out.push_back(r.header("authorization").value_or(""));
        return out;
    }
    // Returns copies, so a result can still be read after the agent's record is cleared or grows.
    std::vector<AgentRequest> sent(const std::string& action) const {
        std::vector<AgentRequest> out;
        for (auto& r : f->s.agent.requests())
            if (r.action == action) out.push_back(r);
        return out;
    }
    // Opens the picker on a loaded list with a choice made.
    void pickerWith(std::set<std::string> chosen, bool download = false) {
        // The credential has to be in place before the load, which reads with it. The choice is
        // then written straight into the store, without a check against the list, so tests can
        // choose ids such as "gone" that were never listed.
        cloud().pending().setPendingNativeCredential(credential());
        load();
        cloud().pending().setShowCollections(true);
        cloud().pending().setSelection(std::move(chosen));
        cloud().pending().setDownloadAssets(download);
    }
};

// Starts a store task without waiting for it; the flag turns true when it ends.
std::shared_ptr<bool> start(CloudWorkFixture& f, Task<void> task) {
    // The flag is shared between the caller and the coroutine, so it stays valid whichever of the
    // two ends first.
    auto done = std::make_shared<bool>(false);
    // Captures nothing on purpose: parameters are moved into the coroutine's frame, whereas
    // captures would live in this local closure, which is gone once start() returns while the task
    // may still be suspended.
    auto tracked = [](Task<void> task, std::shared_ptr<bool> done) -> Task<void> {
        // If the task throws, the line after this is not reached and the flag stays false, so a
        // test waiting for it fails instead of taking the error for a normal end.
        co_await std::move(task);
        *done = true;
    };
    spawn(*f.s.store->services().executor, tracked(std::move(task), done));
    return done;
}

TEST(NativeCollections, NameAndListAreReadAndAReloadMeanwhileDoesNothing) {
    NativeConnection c;
    c.cloud().pending().setPendingNativeCredential(c.credential());
    // The hold must be set before the load starts, or the name read could be answered before the
    // test looks at the state in between.
    auto gate = c.service.hold(kAbout);
    auto done = start(*c.f, c.cloud().service().loadCollections());
    // Waits until the first load is truly in flight; only then does the second call meet a running
    // load.
    ASSERT_TRUE(pumpUntil([&] { return gate->arrived == 1; }));
    EXPECT_TRUE(c.cloud().pending().loadingCollections());
    // Kept to tell the two calls apart: a second load that really began would have replaced this
    // id.
    const auto loadID = c.cloud().nativeCollections().nativeCollectionLoadID();
    ASSERT_TRUE(loadID);
    c.load();  // returns at once: a load runs
    EXPECT_EQ(c.cloud().nativeCollections().nativeCollectionLoadID(), loadID);
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return *done; }));
    // One request per address for two calls of loadCollections, which shows that the second
    // neither read anything itself nor queued a read for later.
    EXPECT_EQ(c.service.count(kAbout), 1u);
    EXPECT_EQ(c.service.count(kFolders), 1u);
    EXPECT_EQ(c.cloud().pending().pendingNativeCredential()->accountName, "ada@example.com");
    EXPECT_EQ(c.collectionIDs(), (std::vector<std::string>{"root", "f1", "f2"})) << "the service's order";
    EXPECT_EQ(c.cloud().pending().collections()[2].parentID, "f1");
    EXPECT_FALSE(c.cloud().pending().collectionError());
    EXPECT_FALSE(c.cloud().nativeCollections().nativeAccountWarning());
    EXPECT_FALSE(c.cloud().pending().collectionsCursor());
    EXPECT_EQ(c.cloud().nativeCollections().nativeCollectionLoadID(), loadID) << "the id stays after the load";
}

// Each read has its own outcome; a failed list keeps the previous one.
TEST(NativeCollections, FailedNameWarnsBesideTheListAndAFailedListShowsItsError) {
    NativeConnection c;
    // Replaces the answer set in the constructor for the name only. The list is still served, so
    // the two outcomes can be told apart.
    c.service.route(kAbout, NativeServiceFake::json(R"({"error":{"code":404}})", 404));
    c.pickerWith({"f1"});
    EXPECT_EQ(c.cloud().nativeCollections().nativeAccountWarning(), kNameWarning);
    EXPECT_FALSE(c.cloud().pending().collectionError());
    EXPECT_EQ(c.collectionIDs().size(), 3u);
    c.f->run(c.cloud().service().addSelection());
    ASSERT_EQ(c.sent("addWorkSource").size(), 1u);
    EXPECT_EQ(c.sent("addWorkSource")[0].workSource->name, "Earlier Name") << "the name the credential had";
    // A successful add starts a sync of the new source, so cases that add one end by letting the
    // syncs finish.
    c.f->finishSyncs();

    NativeConnection failing;
    failing.cloud().pending().setPendingNativeCredential(failing.credential());
    // The first load succeeds to fill the list; only then is the route changed, so the second
    // failure has an earlier list to preserve.
    failing.load();
    failing.service.route(kFolders, NativeServiceFake::json(R"({"error":{"code":404}})", 404));
    failing.load();
    EXPECT_EQ(failing.cloud().pending().collectionError(),
              NativeConnectorError(NativeConnectorError::Kind::notFound).errorDescription());
    EXPECT_EQ(failing.collectionIDs().size(), 3u) << "the earlier list stays";
    // The name read of the second load succeeded, and a failed list must not be reported as a name
    // problem.
    EXPECT_FALSE(failing.cloud().nativeCollections().nativeAccountWarning());
    EXPECT_FALSE(failing.cloud().pending().loadingCollections());
}

TEST(NativeCollections, PickerClosedDuringTheNameReadGetsNothingWritten) {
    NativeConnection c;
    // The name read is made to fail because a failure normally leaves a warning, as the case above
    // shows. Without it, the missing warning below would prove nothing.
    c.service.route(kAbout, NativeServiceFake::json(R"({"error":{"code":404}})", 404));
    c.cloud().pending().setPendingNativeCredential(c.credential());
    auto gate = c.service.hold(kAbout);
    auto done = start(*c.f, c.cloud().service().loadCollections());
    ASSERT_TRUE(pumpUntil([&] { return gate->arrived == 1; }));
    // Closes the picker while the reply is still held. The loading flag has to drop here already,
    // not when the late reply comes in.
    c.cloud().native().cancelSelection();
    EXPECT_FALSE(c.cloud().pending().loadingCollections());
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return *done; }));
    EXPECT_FALSE(c.cloud().nativeCollections().nativeAccountWarning())
        << "a failed read of a closed picker says nothing";
    EXPECT_FALSE(c.cloud().pending().loadingCollections());
    EXPECT_TRUE(c.cloud().pending().collections().empty());
    // The name is read before the list, so a load that finds itself closed after the first read
    // never asks for the second.
    EXPECT_EQ(c.service.count(kFolders), 0u);
}

// A token that expires within a minute is renewed once before the first read;
// both reads and the new source's stored credential use the renewed one.
TEST(NativeCollections, ExpiringCredentialIsRenewedOnceAndKeptForTheAdd) {
    NativeConnection c;
    // The reply carries no refresh_token, so the renewed credential has to combine the new access
    // token with the refresh token it already had.
    c.service.route(kToken, NativeServiceFake::json(
                                R"({"access_token":"access-2","token_type":"Bearer","expires_in":3600})"));
    const NativeCredential expiring = c.credential(30);
    c.cloud().pending().setPendingNativeCredential(expiring);
    c.load();
    EXPECT_EQ(c.service.count(kToken), 1u);
    // Comparing the whole list checks two things: exactly one read was made, and none went out
    // earlier with "access-1".
    EXPECT_EQ(c.bearers(kAbout), std::vector<std::string>{"Bearer access-2"});
    EXPECT_EQ(c.bearers(kFolders), std::vector<std::string>{"Bearer access-2"});
    // A copy, taken before the add: a successful add empties the pending credential, and the
    // stored one is compared with this afterwards.
    const NativeCredential pending = *c.cloud().pending().pendingNativeCredential();
    EXPECT_EQ(pending.accessToken, "access-2");
    EXPECT_EQ(pending.refreshToken, expiring.refreshToken) << "no new refresh token: the old one stays";
    EXPECT_EQ(pending.accountName, "ada@example.com");

    c.cloud().pending().setSelection({"f1"});
    c.f->run(c.cloud().service().addSelection());
    const auto added = c.sent("addWorkSource");
    ASSERT_EQ(added.size(), 1u);
    const auto stored = WorkCredentialVault::load(added[0].workSource->id, c.f->vault);
    ASSERT_TRUE(stored);
    // The vault holds the credential as JSON. Decoding it and comparing the whole value covers the
    // renewed token, the kept refresh token and the name read from the service together.
    EXPECT_EQ(json::decode<NativeCredential>(std::string(stored->begin(), stored->end())), pending);
    c.f->finishSyncs();
}

// The load went stale while its token was being renewed: the renewed token is
// dropped, the read that wanted it is not made, and nothing is shown.
TEST(NativeCollections, RenewalOfAStaleLoadIsNotKept) {
    NativeConnection c;
    c.service.route(kToken, NativeServiceFake::json(
                                R"({"access_token":"access-2","token_type":"Bearer","expires_in":3600})"));
    c.cloud().pending().setPendingNativeCredential(c.credential(30));
    // Holds the token request and not a read, so the load goes stale inside the renewal, before it
    // has asked for a name or a list.
    auto gate = c.service.hold(kToken);
    auto done = start(*c.f, c.cloud().service().loadCollections());
    ASSERT_TRUE(pumpUntil([&] { return gate->arrived == 1; }));
    c.cloud().native().cancelSelection();
    // Has its own refresh token and the old "access-1", so writing the late renewal over it would
    // show in the comparison below.
    const NativeCredential next = c.credential();
    c.cloud().pending().setPendingNativeCredential(next);
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return *done; }));
    EXPECT_EQ(c.cloud().pending().pendingNativeCredential(), next);
    EXPECT_FALSE(c.cloud().nativeCollections().nativeAccountWarning());
    EXPECT_FALSE(c.cloud().pending().collectionError());
    // The name read was waiting for the token. Once the load is stale it must not be sent, even
    // though the renewal itself succeeded.
    EXPECT_EQ(c.service.count(kAbout), 0u);
    EXPECT_EQ(c.service.count(kFolders), 0u);
}

TEST(NativeSelection, OnlyOneToAHundredChosenIdsAreAdded) {
    struct Case {
        std::size_t chosen;
        bool added;
    };
    // Both edges of the range from both sides: 0 and 101 are refused, 1 and 100 go through.
    for (const Case& k : {Case{0, false}, Case{1, true}, Case{100, true}, Case{101, false}}) {
        SCOPED_TRACE(k.chosen);
        NativeConnection c;
        std::set<std::string> ids;
        // Only "f1" is in the list; the rest are made up. For 100 the set is f1 and x1 to x99. The
        // limit therefore applies to the chosen ids and not to those found in the list: 101 chosen
        // ids are refused although just one of them is listed.
        for (std::size_t i = 0; i < k.chosen; ++i) ids.insert(i == 0 ? "f1" : "x" + std::to_string(i));
        c.pickerWith(ids);
        c.f->s.agent.clearRequests();
        c.f->run(c.cloud().service().addSelection());
        EXPECT_EQ(c.sent("addWorkSource").size(), k.added ? 1u : 0u);
        // A choice outside the range is refused silently: no request, no error text, and the
        // picker stays open with the saving flag down.
        EXPECT_FALSE(c.cloud().pending().collectionError());
        EXPECT_FALSE(c.cloud().pending().savingSelection());
        EXPECT_EQ(c.cloud().pending().showCollections(), !k.added);
        c.f->finishSyncs();
    }
}

TEST(NativeSelection, NewSourceIsBuiltFromThePendingCredentialAndTheListedChoice) {
    NativeConnection c;
    // Chosen out of the list's order, with an id the list no longer has.
    c.pickerWith({"f2", "gone", "root"});
    // Drops what was recorded while the picker was set up, so that the add is the first action in
    // the checks by index below.
    c.f->s.agent.clearRequests();
    c.f->run(c.cloud().service().addSelection());
    // The message is evaluated only when the assertion fails, which is when an error exists, so
    // the dereference is valid there.
    ASSERT_FALSE(c.cloud().pending().collectionError()) << *c.cloud().pending().collectionError();
    const auto added = c.sent("addWorkSource");
    ASSERT_EQ(added.size(), 1u);
    const CloudWorkSource& source = *added[0].workSource;
    EXPECT_EQ(source.id.size(), 36u);
    // An id equal to its own upper-case form contains no lower-case letters.
    EXPECT_EQ(source.id, QString::fromStdString(source.id).toUpper().toStdString());
    EXPECT_EQ(source.providerID, "google-drive");
    EXPECT_EQ(source.name, "ada@example.com");
    EXPECT_EQ(source.serviceURL, *Url::parse("https://www.googleapis.com"));
    EXPECT_EQ(source.connectionID, "conn-1");
    // Three ids were chosen, but "gone" is not in the list and is dropped without an error.
    ASSERT_EQ(source.collections.size(), 2u);
    EXPECT_EQ(source.collections[0].id, "root") << "the list's order";
    EXPECT_EQ(source.collections[1].id, "f2");
    EXPECT_EQ(source.collections[1].parentID, "f1");
    EXPECT_EQ(source.state, WorkSourceState::ready);
    EXPECT_FALSE(source.cursor);
    EXPECT_FALSE(source.lastSync);
    EXPECT_EQ(source.syncEpoch.size(), 36u);
    EXPECT_NE(source.syncEpoch, source.id);
    EXPECT_EQ(source.downloadAssets, false) << "present, not absent";
    EXPECT_EQ(source.execution, ConnectorExecution::device);
    // The id of the new source travels inside workSource; the request's own id field stays empty
    // here, while a removal names its source in that field.
    EXPECT_EQ(added[0].id, std::nullopt);
    ASSERT_TRUE(WorkCredentialVault::load(source.id, c.f->vault));
    // Picker closed before the reload; the first sync started.
    const auto actions = c.f->s.agent.actions();
    // At least two, since requests of the sync that follows may already be recorded; only the
    // first two have a fixed place.
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[0], "addWorkSource");
    EXPECT_EQ(actions[1], "workSources");
    EXPECT_FALSE(c.cloud().pending().showCollections());
    EXPECT_FALSE(c.cloud().pending().pendingNativeCredential());
    EXPECT_TRUE(c.cloud().pending().selection().empty());
    EXPECT_FALSE(c.cloud().pending().savingSelection());
    // The sync starts as a task of its own after the add has returned, so it is waited for rather
    // than checked at once.
    EXPECT_TRUE(pumpUntil([&] { return c.f->syncCalls == std::vector<std::string>{source.id}; }));
    c.f->finishSyncs();
}

// The refusal is the agent's; the keyring keeps nothing of the attempt.
TEST(NativeSelection, RefusedSourceLeavesNoKeyringItemAndCanBeConfirmedAgain) {
    // Declared before the store and the connection so that the keyring session outlives both, as
    // locals are destroyed in reverse order.
    murnvale::testing::SecretServiceSession keyring;
    ASSERT_FALSE(keyring.address().empty()) << keyring.error();
    LibsecretStore secrets;
    NativeConnection c(&secrets);
    c.pickerWith({"f1"}, true);
    c.f->s.agent.clearRequests();
    c.f->refusals["addWorkSource"] = "云端来源配置无效";
    c.f->run(c.cloud().service().addSelection());
    // The second call works without reopening anything: it depends on the first refusal having
    // left the credential, the choice and the picker as they were.
    c.f->run(c.cloud().service().addSelection());
    EXPECT_EQ(c.cloud().pending().collectionError(), "云端来源配置无效");
    const auto added = c.sent("addWorkSource");
    ASSERT_EQ(added.size(), 2u);
    // Each attempt makes a fresh id, so both have to be looked up in the keyring to show that
    // neither left an item behind.
    EXPECT_NE(added[0].workSource->id, added[1].workSource->id);
    for (const auto& r : added) EXPECT_FALSE(WorkCredentialVault::load(r.workSource->id, secrets));
    EXPECT_TRUE(c.cloud().pending().showCollections());
    EXPECT_TRUE(c.cloud().pending().pendingNativeCredential());
    EXPECT_EQ(c.cloud().pending().selection(), std::set<std::string>{"f1"});
    // A refused add changes nothing at the agent, so the list is not reloaded.
    EXPECT_EQ(c.sent("workSources").size(), 0u);
}

// Re-connecting registers the new source first, then removes the old one
// with its credential, then reloads.
TEST(NativeSelection, ReconnectionAddsTheNewSourceBeforeTheOldGoes) {
    NativeConnection c;
    CloudWorkSource old("OLD", "google-drive", "ada@example.com", *Url::parse("https://www.googleapis.com"),
                        "conn-1", {WorkCollection("root", "Drive")});
    old.execution = ConnectorExecution::device;
    // The reload brings the old source into the store's list, as it would be before a
    // reconnection.
    c.f->agentSources = {old};
    c.f->run(c.cloud().list().reload());
    // Without a saved secret, its absence at the end would not show that the removal deleted
    // anything.
    WorkCredentialVault::save(Bytes("old-secret"), "OLD", c.f->vault);
    c.pickerWith({"f1"});
    c.cloud().pending().setReplacingSourceID(std::string("OLD"));
    // From here the fixture's agent has no sources to report, in keeping with the old one being
    // removed during the add.
    c.f->agentSources = {};
    c.f->s.agent.clearRequests();
    c.f->run(c.cloud().service().addSelection());
    auto actions = c.f->s.agent.actions();
    // Requests of the first sync can be mixed in at varying places; with them filtered out, the
    // three steps can be compared as one exact sequence.
    std::erase_if(actions, [](const std::string& a) {
        return a != "addWorkSource" && a != "removeWorkSource" && a != "workSources";
    });
    EXPECT_EQ(actions, (std::vector<std::string>{"addWorkSource", "removeWorkSource", "workSources"}));
    EXPECT_EQ(c.sent("removeWorkSource")[0].id, "OLD");
    EXPECT_FALSE(WorkCredentialVault::load("OLD", c.f->vault));
    EXPECT_TRUE(WorkCredentialVault::load(c.sent("addWorkSource")[0].workSource->id, c.f->vault));
    EXPECT_FALSE(c.cloud().pending().collectionError());
    EXPECT_FALSE(c.cloud().pending().showCollections());
    c.f->finishSyncs();
}

// ---- The reset.

WorkerAuthorizationSession brokerSession(Date expiresAt) {
    WorkerAuthorizationSession s;
    s.id = std::string(43, 'a');
    s.platform = NativePlatform::googleDrive;
    // Built from the id, so the id has to be set first. The dereference relies on the address
    // parsing.
    s.browserURL = *Url::parse("https://broker.test/v1/authorizations/" + s.id + "/start");
    s.expiresAt = expiresAt;
    s.pollInterval = 2;
    return s;
}

// Everything a panel, an attempt, a load and a picker can leave open.
void openEverything(NativeConnection& c, bool attempt) {
    // Writes the fields through their setters, without running a real authorization. Each one that
    // the reset must clear is thus filled beforehand, and finding it empty afterwards means
    // something.
    auto& cloud = c.cloud();
    const auto session = brokerSession(c.f->now().addingSeconds(600));
    cloud.nativeAuthorization().setNativeConfigurationPlatform(NativePlatform::googleDrive);
    // Without this the other fields of the attempt are still set, which is the state after an
    // attempt has ended: its session is known but no attempt is recorded.
    if (attempt) cloud.nativeAuthorization().setNativeAuthorizationAttempt(std::string("attempt"));
    cloud.pending().setAuthorizationTask(TaskHandle{});
    cloud.pending().setBusyProvider(std::string("google-drive"));
    cloud.nativeAuthorization().setNativeBrokerSession(session);
    cloud.nativeAuthorization().setPendingBrokerSessionID(session.id);
    cloud.nativeAuthorization().setRecentBrokerSession(session);
    cloud.nativeAuthorization().setNativeAuthorizationWait(WorkerAuthorizationWait::browser);
    cloud.nativeAuthorization().setNativeAuthorizationError(std::string("error"));
    cloud.nativeCollections().setNativeAccountWarning(std::string(kNameWarning));
    cloud.nativeCollections().setNativeCollectionsTask(TaskHandle{});
    cloud.nativeCollections().setNativeCollectionLoadID(std::string("load"));
    cloud.nativeAuthorization().setNativeServiceCheckID(std::string("check"));
    cloud.nativeAuthorization().setCheckingNativeService(true);
    cloud.nativeAuthorization().setNativeServiceError(std::string("service"));
    cloud.nativeAuthorization().setNativeProviders(
        std::vector<WorkerProviderAvailability>{{NativePlatform::googleDrive, true}});
    cloud.pending().setPendingNativeCredential(c.credential());
    cloud.pending().setShowCollections(true);
    cloud.pending().setSelection({"f1"});
    cloud.pending().setReplacingSourceID(std::string("OLD"));
    cloud.pending().setDownloadAssets(true);
    // Belongs to the source list and not to the connection, so the reset has to leave it alone.
    cloud.list().setError(std::string("store"));
}

TEST(NativeReset, ClearsTheOpenConnectionAndKeepsTheListAndItsErrors) {
    for (bool attempt : {true, false}) {
        SCOPED_TRACE(attempt ? "during an attempt" : "after an attempt");
        NativeConnection c;
        auto& cloud = c.cloud();
        // One good load and then a failed one give a list of three entries together with a list
        // error, both of which must outlast the reset.
        cloud.pending().setPendingNativeCredential(c.credential());
        c.load();
        c.service.route(kFolders, NativeServiceFake::json(R"({"error":{"code":404}})", 404));
        c.load();
        ASSERT_TRUE(cloud.pending().collectionError());
        // Comes after the loads because they write some of the same fields, such as the load id
        // and the account warning, and would overwrite what is set here.
        openEverything(c, attempt);
        // Copies of the handles, taken before the reset empties the fields. A copy shares its
        // cancelled state with the stored handle, so cancellation can still be seen through it.
        const TaskHandle authorization = *cloud.pending().authorizationTask();
        const TaskHandle load = *cloud.nativeCollections().nativeCollectionsTask();
        cloud.native().cancelSelection();

        // Holds in both rounds: after an ended attempt the handle stays in its field, as checked
        // below, but it is cancelled all the same.
        EXPECT_TRUE(authorization.isCancelled());
        EXPECT_TRUE(load.isCancelled());
        EXPECT_FALSE(cloud.nativeCollections().nativeCollectionsTask());
        EXPECT_FALSE(cloud.nativeCollections().nativeCollectionLoadID());
        EXPECT_FALSE(cloud.pending().loadingCollections());
        EXPECT_FALSE(cloud.nativeAuthorization().nativeServiceCheckID());
        EXPECT_FALSE(cloud.nativeAuthorization().checkingNativeService());
        EXPECT_FALSE(cloud.nativeAuthorization().nativeConfigurationPlatform());
        EXPECT_FALSE(cloud.nativeAuthorization().nativeAuthorizationError());
        EXPECT_FALSE(cloud.nativeCollections().nativeAccountWarning());
        EXPECT_FALSE(cloud.pending().showCollections());
        EXPECT_FALSE(cloud.pending().pendingCredential());
        EXPECT_FALSE(cloud.pending().pendingNativeCredential());
        EXPECT_FALSE(cloud.pending().pendingServiceURL());
        EXPECT_TRUE(cloud.pending().selection().empty());
        EXPECT_FALSE(cloud.pending().replacingSourceID());
        // The attempt's fields go only with a recorded attempt: a browser
        // return for a finished one is still recognised.
        EXPECT_FALSE(cloud.nativeAuthorization().nativeAuthorizationAttempt());
        // The six checks from here follow one rule: during an attempt the field is cleared, so
        // has_value() is false; after one it is kept, so has_value() is true.
        EXPECT_EQ(cloud.pending().authorizationTask().has_value(), !attempt);
        EXPECT_EQ(cloud.pending().busyProvider().has_value(), !attempt);
        EXPECT_EQ(cloud.nativeAuthorization().nativeBrokerSession().has_value(), !attempt);
        EXPECT_EQ(cloud.nativeAuthorization().pendingBrokerSessionID().has_value(), !attempt);
        EXPECT_EQ(cloud.nativeAuthorization().recentBrokerSession().has_value(), !attempt);
        EXPECT_EQ(cloud.nativeAuthorization().nativeAuthorizationWait().has_value(), !attempt);
        // Kept.
        EXPECT_TRUE(cloud.nativeAuthorization().nativeProviders());
        EXPECT_EQ(cloud.nativeAuthorization().nativeServiceError(), "service");
        EXPECT_EQ(c.collectionIDs().size(), 3u);
        EXPECT_TRUE(cloud.pending().collectionError());
        EXPECT_TRUE(cloud.pending().downloadAssets());
        EXPECT_EQ(cloud.list().error(), "store");
    }
}

TEST(NativeReset, WithNothingOpenNothingChanges) {
    // Declared before the store under test, which is given its agent and search store, so that
    // both outlive it.
    ConnectedStore peers(/*connect=*/false);
    CloudWorkStore cloud({}, peers.store->agent(), peers.store->searchStore());
    int changes = 0;
    // Registered after construction, so only changes made by the reset are counted.
    onAnyChange(cloud, &cloud.list(), [&] { ++changes; });
    cloud.native().cancelSelection();
    // Clearing fields that are already empty must not notify: a reset that announced each write
    // regardless would make observers update for nothing and raise this count.
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace murnvale::app::testing
