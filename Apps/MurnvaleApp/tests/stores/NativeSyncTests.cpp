// The sync of a directly read source: the real readers over TLS to loopback
// fakes of Dropbox, Outlook mail and Drive with Google's token endpoint, the
// scripted agent (which reads handed-over snapshot files as the agent does),
// an in-memory vault, and per-sync folders in a private hand-over folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Stores/AgentSession.h"
#include "Stores/ErrorText.h"
#include "murnvale/connectorcore/NativeSyncStorage.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"
#include "support/CloudWorkFixture.h"
#include "support/NativeServiceFake.h"
#include "support/RealAgent.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;

// Compared whole with what keyOf gives for a request, and also used by the cancel test to hold
// that same request open.
constexpr const char* kList = "POST api.dropboxapi.com /2/files/list_folder";
// A prefix with no path, so starts_with matches the download of whichever file is asked for.
constexpr const char* kDropboxDownload = "GET dl.dropboxusercontent.com";
constexpr const char* kMismatch = "连接器账号或来源不匹配，请重新确认连接";

// The default connection equals the one sourceFor uses, so a credential and a source of the same
// platform match unless a test changes one of them. The fixed "access-1" lets the renewal test
// tell the old token from "access-2".
NativeCredential credentialOf(NativePlatform platform, Date expiresAt, const std::string& connection = "conn-1") {
    return NativeCredential(platform, connection, "Account", "access-1", uuid::random(), expiresAt,
                            NativeAppConfiguration{"client-id", "common", {}});
}

// JSON is the form in which syncNative takes a credential, and the renewal test decodes the
// vault's copy in the same way.
Bytes bytesOf(const NativeCredential& credential) { return Bytes(json::encode(credential)); }

// The service URL is the platform's own API origin and the connection is "conn-1", so the source
// passes the credential check as it stands.
CloudWorkSource sourceFor(NativePlatform platform, std::vector<WorkCollection> collections,
                          std::optional<bool> download) {
    CloudWorkSource source(uuid::random(), std::string(native::rawValue(platform)), "Account",
                           native::apiOrigin(platform), "conn-1", std::move(collections));
    // Kept optional on purpose: nullopt stands for a source on which the choice was never made,
    // and must behave like false.
    source.downloadAssets = download;
    source.execution = ConnectorExecution::device;
    // A known starting cursor, so that tests can check that the snapshot header and the attachment
    // requests still carry it.
    source.cursor = std::string("cursor-1");
    return source;
}

// What the scripted agent saw of the snapshots it was handed.
struct Handed {
    // Holds the latest snapshot only: the inline form assigns over it, and the file form clears it
    // before reading.
    std::vector<CloudWorkItem> items;
    // Set by the file form alone, so an empty header also tells a test that the snapshot travelled
    // inside the request.
    std::optional<CloudWorkSnapshot> header;
    std::vector<std::string> assetPaths;
};

// Dropbox: `files` entries under the root, each downloadable, their names
// padded to `nameLength`.
struct DropboxFiles {
    std::vector<std::string> files = {"a"};
    std::size_t nameLength = 8;

    // Answers listing, metadata, link and download requests from the same short name, so the id,
    // revision and path agree across all of them. Returning nullopt means the request is not one
    // of Dropbox's.
    std::optional<testsupport::Reply> operator()(const testsupport::ServedRequest& r) const {
        const std::string key = NativeServiceFake::keyOf(r);
        auto entry = [this](const std::string& name) {
            // The comparison guards an unsigned subtraction: "file-10" has 7 characters and gets
            // one "n" at length 8, while a 9-character name would wrap to a huge count without it.
            // Longer names stay uncut.
            std::string padded = name + std::string(nameLength > name.size() ? nameLength - name.size() : 0, 'n');
            // For the name "a" this gives id "id:a", revision "r-a" and path "/a". The size of 5
            // is the length of the body "bytes" served as the download.
            return json::Value{{".tag", "file"}, {"id", "id:" + name}, {"name", padded},
                               {"rev", "r-" + name}, {"size", 5},    {"path_lower", "/" + name}};
        };
        if (key == kList) {
            json::Value list = json::Value::array();
            for (const auto& name : files) list.push_back(entry(name));
            // With has_more false the listing ends after this one page, however many files it
            // holds.
            return NativeServiceFake::json(json::Value{{"entries", list}, {"has_more", false}}.dump());
        }
        if (key.starts_with("POST api.dropboxapi.com /2/files/get_")) {
            // The reader asks by id, so "id:a" loses its first three characters and leaves the
            // name "a", from which the reply is rebuilt.
            const std::string name = json::parse(r.body)["path"].get<std::string>().substr(3);
            json::Value meta = {{"id", "id:" + name}, {"rev", "r-" + name}, {"path_lower", "/" + name}};
            // A metadata request gets the bare entry; another get_ request gets the entry wrapped
            // together with a link, whose host is the one kDropboxDownload matches.
            if (key.ends_with("get_metadata")) return NativeServiceFake::json(meta.dump());
            return NativeServiceFake::json(
                json::Value{{"metadata", meta}, {"link", "https://dl.dropboxusercontent.com/" + name}}.dump());
        }
        if (key.starts_with(kDropboxDownload)) {
            testsupport::Reply reply;
            reply.body = "bytes";
            return reply;
        }
        return std::nullopt;
    }
};

struct NativeSync {
    // The service and the temporary folder are declared before the fixture that uses them, so they
    // are destroyed after it. The handOver path is built from home and therefore has to follow it.
    NativeServiceFake service;
    DropboxFiles box;
    TemporaryFolder home;
    fs::path handOver = home.path() / "murnvale";
    std::unique_ptr<CloudWorkFixture> f;
    // Held by agent() while it records and answers. The tests touch handed and inventory without
    // it, which works because they do so only when no sync is running.
    std::mutex mutex;
    Handed handed;
    // Answers of "workInventory"; the cacheWorkAsset call (1-based) to refuse.
    AgentResponse inventory;
    // Zero refuses nothing, because the counter is raised before it is compared and so starts at
    // 1.
    int refuseAsset = 0;
    // Counts over the whole life of the fixture and is not reset between two syncs.
    int assets = 0;

    NativeSync() {
        fs::create_directories(handOver);
        // Replaces the permissions rather than adding to them, so group and others lose whatever
        // access the process's umask had left them.
        fs::permissions(handOver, fs::perms::owner_all);
        CloudWorkServices extra;
        extra.transport = service.transports();
        // Each run makes its own folder below this one, which is what lets foldersLeft() see
        // whether a run cleaned up.
        extra.downloadParent = handOver;
        f = std::make_unique<CloudWorkFixture>(std::move(extra));
        // Both handlers capture this, so the object has to stay where it was built; the mutex
        // member already rules out copying and moving it.
        f->answer = [this](const AgentRequest& r) -> std::optional<ScriptedReply> { return agent(r); };
        // Reads box through this at the time of the request, so a test may change the file list or
        // the name length after construction.
        service.handle([this](const testsupport::ServedRequest& r) { return box(r); });
    }
    CloudWorkStore& cloud() { return *f->cloud; }

    // Starts from the standard reply and changes only what the sync depends on, so the store's
    // other requests are answered as usual.
    std::optional<ScriptedReply> agent(const AgentRequest& r) {
        AgentResponse reply = f->s.agent.standardReply(r);
        std::lock_guard lock(mutex);
        if (r.action == "workInventory") {
            // The prepared inventory is copied and given the standard status, so the reply still
            // reports a normal agent. While a test leaves inventory untouched, the agent appears
            // to know no items.
            AgentResponse held = inventory;
            held.status = reply.status;
            return held;
        }
        if (r.action == "applyWorkSnapshot") handed.items = r.workSnapshot->items;
        if (r.action == "applyWorkSnapshotFile") {
            // Read while the request waits, as the agent does before it answers.
            handed.items.clear();
            // The file lies in the run's folder, which is gone once the sync has ended, so a test
            // could not read it later. The header comes first, then one item per next() until it
            // returns nothing.
            WorkSnapshotReader reader(*r.path);
            handed.header = reader.header();
            while (auto item = reader.next()) handed.items.push_back(std::move(*item));
        }
        if (r.action == "cacheWorkAsset") {
            handed.assetPaths.push_back(*r.path);
            // The counter rises on every call because it stands first in the condition. A path
            // that is not a regular file is refused as well, so a sync that succeeds proves that
            // the file still existed when its request arrived.
            if (++assets == refuseAsset || !fs::is_regular_file(*r.path)) reply.error = "附件不可读取或超过上限";
        }
        return reply;
    }

    // Runs one sync to its end; its error, if any.
    std::exception_ptr sync(const CloudWorkSource& source, const Bytes& credential, TaskHandle handle = {}) {
        // Two levels: the optional says whether the run has ended, the pointer inside it whether
        // it failed. It is shared because the coroutine may still write to it after a timed-out
        // wait has returned.
        auto done = std::make_shared<std::optional<std::exception_ptr>>();
        spawn(*f->s.store->services().executor, run(cloud(), source, credential, *f->s.store, handle, done));
        // A timeout is reported here as a test failure; the null returned below would otherwise
        // look like a successful sync.
        EXPECT_TRUE(pumpUntil([&] { return done->has_value(); }, std::chrono::seconds(60)));
        return done->value_or(nullptr);
    }
    // The source and the credential are taken by value, so the coroutine frame owns them after the
    // caller's temporaries are gone. The stores are references and must outlive the run.
    static Task<void> run(CloudWorkStore& cloud, CloudWorkSource source, Bytes credential, AppStore& store,
                          TaskHandle handle, std::shared_ptr<std::optional<std::exception_ptr>> done) {
        auto syncing = cloud.runs().syncNative(std::move(source), std::move(credential), std::move(handle));
        // Both endings fill done, so a wait on it finishes after an error as it does after
        // success.
        try {
            co_await std::move(syncing);
            *done = std::exception_ptr();
        } catch (...) {
            *done = std::current_exception();
        }
    }

    // The sync's own requests, in order (the store's start and polls left out).
    std::vector<AgentRequest> sent() const {
        static const std::set<std::string> ours = {"workInventory", "applyWorkSnapshot", "applyWorkSnapshotFile",
                                                   "cacheWorkAsset"};
        auto all = f->s.agent.requests();
        // Works on a copy of the agent's log, so the log keeps all its requests. Tests index the
        // result by position, which the store's background requests would shift.
        std::erase_if(all, [](const AgentRequest& r) { return !ours.contains(r.action); });
        return all;
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& r : sent()) out.push_back(r.action);
        return out;
    }
    std::size_t foldersLeft() const {
        // Counts every entry of the folder, stray files included, so zero means that nothing at
        // all was left behind.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(handOver), fs::directory_iterator()));
    }
    std::size_t requests(const std::string& prefix) const {
        std::size_t n = 0;
        // The comparison adds 1 or 0. The service's log is never cleared here, so the count covers
        // all syncs of one fixture.
        for (const auto& key : service.log()) n += key.starts_with(prefix);
        return n;
    }
};

// Each case spoils one thing about an otherwise matching pair. The check has to come before any
// traffic, since a token must not go to a service it was not issued for.
TEST(NativeSync, CredentialOfAnotherSourceOrNoCredentialSendsNothing) {
    NativeSync s;
    // An hour ahead, so a failure cannot come from an expired token or its renewal.
    const Date later = s.f->now().addingSeconds(3600);
    const auto box = sourceFor(NativePlatform::dropbox, {WorkCollection("root", "Dropbox")}, false);
    auto otherOrigin = box;
    // Only the port is unusual; platform and connection still match, which shows that the whole
    // origin is compared and not just the platform.
    otherOrigin.serviceURL = *Url::parse("https://api.dropboxapi.com:8443");
    struct Case {
        const char* name;
        CloudWorkSource source;
        Bytes credential;
        std::string error;
    };
    // An empty error means that the sync must fail but its text is not checked, as for the JSON
    // that lacks most of a credential's fields.
    const std::vector<Case> cases = {
        {"platform", box, bytesOf(credentialOf(NativePlatform::gmail, later)), kMismatch},
        {"connection", box, bytesOf(credentialOf(NativePlatform::dropbox, later, "conn-2")), kMismatch},
        {"origin", otherOrigin, bytesOf(credentialOf(NativePlatform::dropbox, later)), kMismatch},
        {"not a credential", box, Bytes("{\"platform\":\"dropbox\"}"), ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        s.f->s.agent.clearRequests();
        const auto failure = s.sync(k.source, k.credential);
        ASSERT_TRUE(failure);
        if (!k.error.empty()) {
            EXPECT_EQ(localizedDescription(failure), L10n::string(k.error));
        }
        // Not even the inventory is asked for, so the credential is checked before the first
        // request to the agent.
        EXPECT_TRUE(s.actions().empty());
        // A refused run must not stay listed as syncing.
        EXPECT_TRUE(s.cloud().runs().nativeSyncing().empty());
    }
    // Checked once after the loop, as the log has gathered the requests of all four cases.
    EXPECT_TRUE(s.service.log().empty());
}

// Outlook mail crosses as a file; the reader is spared the attachments the
// agent has cached (and, beyond mail, those it has indexed).
TEST(NativeSync, KnownItemsAndCachedIDsSpareDownloadsPerService) {
    struct Case {
        NativePlatform platform;
        bool cached;  // the attachment's id listed as cached, else as indexed
        bool downloadedAgain;
    };
    // The pairs differ where mail and files do: an Outlook attachment that is only indexed is
    // fetched again, while a Dropbox file that is only indexed is not.
    for (const Case& k : {Case{NativePlatform::outlook, true, false}, Case{NativePlatform::outlook, false, true},
                          Case{NativePlatform::dropbox, true, false}, Case{NativePlatform::dropbox, false, false}}) {
        const bool mail = k.platform == NativePlatform::outlook;
        SCOPED_TRACE(std::string(native::rawValue(k.platform)) + (k.cached ? " cached" : " indexed"));
        NativeSync s;
        // The slash after "at1" keeps the listing of the attachments from being counted; only a
        // request below the attachment itself matches.
        const std::string download = mail ? "GET graph.microsoft.com /v1.0/me/messages/m1/attachments/at1/" : kDropboxDownload;
        // hasAttachments is true so that the reader goes on to ask for the message's attachments,
        // answered by the next route.
        s.service.route("GET graph.microsoft.com /v1.0/me/mailFolders/inbox/messages",
                        NativeServiceFake::json(R"({"value":[{"id":"m1","subject":"Plan","lastModifiedDateTime":)"
                                                R"("2026-01-02T03:04:05Z","body":{"contentType":"text","content":"hi"},)"
                                                R"("hasAttachments":true}]})"));
        s.service.route("GET graph.microsoft.com /v1.0/me/messages/m1/attachments",
                        NativeServiceFake::json(R"({"value":[{"@odata.type":"#microsoft.graph.fileAttachment",)"
                                                R"("id":"at1","name":"plan.pdf","size":5,"isInline":false}]})"));
        // Serves the attachment's bytes in the mail cases; for Dropbox the second condition is
        // false and the request falls through to box.
        s.service.handle([&s, download](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
            if (NativeServiceFake::keyOf(r).starts_with(download) && download.starts_with("GET graph")) {
                testsupport::Reply reply;
                reply.body = "bytes";
                return reply;
            }
            return s.box(r);
        });
        const auto source = sourceFor(k.platform,
                                      {mail ? WorkCollection("inbox", "Inbox") : WorkCollection("root", "Dropbox")}, true);
        const Bytes credential = bytesOf(credentialOf(k.platform, s.f->now().addingSeconds(3600)));

        ASSERT_FALSE(s.sync(source, credential));
        // With a single small item, mail still crosses as a file and Dropbox stays inline, so the
        // choice here comes from the service and not from the size.
        const std::vector<std::string> first = {"workInventory", mail ? "applyWorkSnapshotFile" : "applyWorkSnapshot",
                                                "cacheWorkAsset"};
        EXPECT_EQ(s.actions(), first);
        if (mail) {
            ASSERT_TRUE(s.handed.header);
            EXPECT_EQ(s.handed.header->sourceID, source.id);
            EXPECT_EQ(fs::path(s.sent()[1].path.value_or("")).filename(), "snapshot.ndjson");
        }
        // Must hold before going on, because the count at the end includes this first download.
        ASSERT_EQ(s.requests(download), 1u);
        std::string attachment;
        for (const auto& item : s.handed.items)
            if (item.asset) attachment = item.id;
        // An empty id would list nothing useful in the inventory, and the second sync would then
        // prove nothing.
        ASSERT_FALSE(attachment.empty());
        EXPECT_EQ(s.foldersLeft(), 0u);

        // Hands the agent's own items back as its inventory, with the attachment's id in just one
        // of the two lists.
        s.inventory.workItems = s.handed.items;
        (k.cached ? s.inventory.cachedWorkItemIDs : s.inventory.indexedWorkItemIDs) = std::vector{attachment};
        // Clears the agent's log only; the service's log keeps the download of the first run.
        s.f->s.agent.clearRequests();
        ASSERT_FALSE(s.sync(source, credential));
        // The total over both runs: 2 means the second fetched the attachment again, 1 means it
        // was spared.
        EXPECT_EQ(s.requests(download), k.downloadedAgain ? 2u : 1u);
        EXPECT_EQ(s.foldersLeft(), 0u);
    }
}

// Attachments go one by one after the snapshot, each with the source as the
// run began; the first refusal ends the run and the folder still goes.
TEST(NativeSync, AttachmentsFollowTheSnapshotUntilOneIsRefused) {
    NativeSync s;
    s.box.files = {"a", "b", "c"};
    // With three files, "a" is accepted and "b" refused, so "c" must never be offered.
    s.refuseAsset = 2;
    const auto source = sourceFor(NativePlatform::dropbox, {WorkCollection("root", "Dropbox")}, true);
    const auto failure = s.sync(source, bytesOf(credentialOf(NativePlatform::dropbox, s.f->now().addingSeconds(3600))));
    ASSERT_TRUE(failure);
    EXPECT_EQ(localizedDescription(failure), L10n::string("附件不可读取或超过上限"));
    // Two attachment requests and not three: the refused one is the last thing sent.
    EXPECT_EQ(s.actions(), (std::vector<std::string>{"workInventory", "applyWorkSnapshot", "cacheWorkAsset",
                                                     "cacheWorkAsset"}));
    const auto sent = s.sent();
    ASSERT_EQ(sent.size(), 4u);
    const auto& first = sent[2];
    EXPECT_EQ(first.workSource->syncEpoch, source.syncEpoch);
    EXPECT_EQ(first.workSource->cursor, source.cursor);
    EXPECT_EQ(first.workSource->collections, source.collections);
    EXPECT_TRUE(first.remoteItemID);
    // The file lies directly in the run's folder, which lies directly in the hand-over folder,
    // hence the two steps up.
    EXPECT_EQ(fs::path(*first.path).parent_path().parent_path(), s.handOver);
    EXPECT_EQ(s.foldersLeft(), 0u);
    EXPECT_TRUE(s.cloud().runs().nativeSyncing().empty());

    // Without the download choice nothing is fetched nor handed over, and the folder goes too.
    NativeSync plain;
    plain.box.files = {"a", "b"};
    const auto unset = sourceFor(NativePlatform::dropbox, {WorkCollection("root", "Dropbox")}, std::nullopt);
    ASSERT_FALSE(plain.sync(unset, bytesOf(credentialOf(NativePlatform::dropbox, plain.f->now().addingSeconds(3600)))));
    EXPECT_EQ(plain.actions(), (std::vector<std::string>{"workInventory", "applyWorkSnapshot"}));
    EXPECT_EQ(plain.handed.items.size(), 2u);
    EXPECT_EQ(plain.requests(kDropboxDownload), 0u);
    EXPECT_EQ(plain.foldersLeft(), 0u);
}

// Stops the run at a known point in the middle of its read, after the inventory and before there
// is a snapshot.
TEST(NativeSync, CancelDuringTheReadSendsNoSnapshotAndLeavesNoFolder) {
    NativeSync s;
    // Holds back the reply to the listing, so the run waits there until the gate opens.
    auto gate = s.service.hold(kList);
    const auto source = sourceFor(NativePlatform::dropbox, {WorkCollection("root", "Dropbox")}, true);
    TaskHandle handle;
    auto done = std::make_shared<std::optional<std::exception_ptr>>();
    spawn(*s.f->s.store->services().executor,
          NativeSync::run(s.cloud(), source, bytesOf(credentialOf(NativePlatform::dropbox, s.f->now().addingSeconds(3600))),
                          *s.f->s.store, handle, done));
    // Without waiting for the request to arrive, the cancel could come before the read had begun.
    ASSERT_TRUE(pumpUntil([&] { return gate->arrived == 1; }));
    EXPECT_EQ(s.cloud().runs().nativeSyncing(), std::set<std::string>{source.id});
    EXPECT_EQ(s.foldersLeft(), 1u) << "the reader's folder exists while it reads";
    // Cancelling before opening the gate matters: the other way round, the read could finish and
    // the snapshot go out first.
    handle.cancel();
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return done->has_value(); }));
    // The outer star reaches the pointer held in the optional; a null one would mean that the
    // cancelled sync had succeeded.
    ASSERT_TRUE(**done);
    EXPECT_TRUE(isCancellation(**done)) << localizedDescription(**done);
    // The inventory is asked for before the read, so it is the one request a cancelled read leaves
    // behind.
    EXPECT_EQ(s.actions(), std::vector<std::string>{"workInventory"});
    EXPECT_EQ(s.foldersLeft(), 0u);
    EXPECT_TRUE(s.cloud().runs().nativeSyncing().empty());
}

// A token about to expire is renewed and stored under the source's id before
// the read uses it; when storing fails, nothing is read.
TEST(NativeSync, RenewedCredentialIsStoredBeforeTheRead) {
    for (bool vaultWorks : {true, false}) {
        SCOPED_TRACE(vaultWorks ? "stored" : "vault refuses");
        NativeSync s;
        s.service.route("POST oauth2.googleapis.com /token",
                        NativeServiceFake::json(R"({"access_token":"access-2","token_type":"Bearer","expires_in":3600})"));
        // The folder is answered with 404, so the read fails soon after it has shown its token.
        // Both rounds therefore end in an error, and the error's text tells which step was
        // reached.
        s.service.route("GET www.googleapis.com /drive/v3/files/root",
                        NativeServiceFake::json(R"({"error":{"code":404}})", 404));
        s.f->vault.setAvailable(vaultWorks);
        const auto source = sourceFor(NativePlatform::googleDrive, {WorkCollection("root", "Drive")}, false);
        const auto failure =
            s.sync(source, bytesOf(credentialOf(NativePlatform::googleDrive, s.f->now().addingSeconds(30))));
        ASSERT_TRUE(failure);
        EXPECT_EQ(s.requests("POST oauth2.googleapis.com /token"), 1u);
        std::vector<std::string> read;
        // The authorization header of each Drive request shows which token the read used, and an
        // empty list shows that there was no read.
        for (const auto& r : s.service.requests())
            if (NativeServiceFake::keyOf(r).starts_with("GET www.googleapis.com"))
                read.push_back(r.header("authorization").value_or(""));
        if (vaultWorks) {
            EXPECT_EQ(localizedDescription(failure), NativeConnectorError(NativeConnectorError::Kind::notFound).errorDescription());
            ASSERT_FALSE(read.empty());
            EXPECT_EQ(read[0], "Bearer access-2");
            // Loaded by the source's id, the key under which later syncs must find the new token.
            const auto stored = WorkCredentialVault::load(source.id, s.f->vault);
            ASSERT_TRUE(stored);
            EXPECT_EQ(json::decode<NativeCredential>(std::string(stored->begin(), stored->end())).accessToken, "access-2");
        } else {
            EXPECT_EQ(localizedDescription(failure), CredentialVaultError().description());
            EXPECT_TRUE(read.empty());
        }
        // The same in both rounds: the inventory has already been asked for when the vault refuses
        // the new token.
        EXPECT_EQ(s.actions(), std::vector<std::string>{"workInventory"});
        EXPECT_EQ(s.foldersLeft(), 0u);
    }
}

// A snapshot whose request would reach the agent's 4 MiB limit crosses as a
// snapshot file in the run's folder; a small one stays inside the request.
TEST(NativeSync, SnapshotTooLargeForOneRequestCrossesAsAFile) {
    struct Case {
        std::size_t items;
        const char* action;
    };
    // Names of 1024 characters make the titles alone 6000 × 1024 = 6,144,000 bytes, above the
    // 4,194,304 of 4 MiB. Ten items come to 10,240 and fit easily.
    for (const Case& k : {Case{6000, "applyWorkSnapshotFile"}, Case{10, "applyWorkSnapshot"}}) {
        SCOPED_TRACE(k.items);
        NativeSync s;
        s.box.files.clear();
        // Numbered names give every file its own id, so no two items can be merged and the count
        // stays exact.
        for (std::size_t i = 0; i < k.items; ++i) s.box.files.push_back("file-" + std::to_string(i));
        s.box.nameLength = 1024;
        const auto source = sourceFor(NativePlatform::dropbox, {WorkCollection("root", "Dropbox")}, false);
        ASSERT_FALSE(s.sync(source, bytesOf(credentialOf(NativePlatform::dropbox, s.f->now().addingSeconds(3600)))));
        EXPECT_EQ(s.actions(), (std::vector<std::string>{"workInventory", k.action}));
        ASSERT_EQ(s.handed.items.size(), k.items);
        // The title arrives at its full padded length, so it was not shortened on the way.
        EXPECT_EQ(s.handed.items.front().title.size(), 1024u);
        // Only the file form has a header; the epoch and the previous cursor in it must be those
        // of the source as the run began.
        if (s.handed.header) {
            EXPECT_EQ(s.handed.header->sourceID, source.id);
            EXPECT_EQ(s.handed.header->syncEpoch, source.syncEpoch);
            EXPECT_EQ(s.handed.header->previousCursor, source.cursor);
        }
        EXPECT_EQ(s.foldersLeft(), 0u);
    }
}

// The real test agent takes the large snapshot by path from its hand-over
// folder and the small one inline; the run's folder is gone afterwards.
TEST(NativeSyncWithAgent, LargeAndSmallSnapshotsAreBothCommitted) {
    TemporaryFolder home;
    const AgentFolders folders(home.path());
    murnvale::testing::SecretServiceSession keyring;
    // Stops at once with the keyring's own message, as the rest of the test relies on it.
    ASSERT_FALSE(keyring.address().empty()) << keyring.error();
    StoreParts parts;
    auto services = parts.services(testAgentConnector());
    services.secrets = &SecretStore::standard();
    services.dataFolder = agentDataFolder();
    AppStore store(std::move(services));
    runTask(store, store.start(false));
    ASSERT_TRUE(store.agent().connected()) << store.agent().connectionError().value_or("");

    NativeServiceFake service;
    DropboxFiles box;
    box.nameLength = 1024;
    service.handle([&box](const testsupport::ServedRequest& r) { return box(r); });
    // Credentials of the sources go to this in-memory store, apart from the keyring session the
    // app's own store uses.
    MemorySecretStore vault;
    CloudWorkServices cloudServices;
    cloudServices.executor = store.services().executor;
    cloudServices.transport = service.transports();
    cloudServices.secrets = &vault;
    // Shares the executor and the agent connection of the store. It is declared after service and
    // vault, which it uses, and so is destroyed before them.
    CloudWorkStore cloud(std::move(cloudServices), store.agent(), store.searchStore());
    const fs::path handOver = NativeSyncStorage::handOverFolder();
    // No downloadParent is set here, unlike in NativeSync. This confirms that the default folder
    // lies in the temporary home before the loop searches it for leftovers.
    ASSERT_EQ(handOver, home.path() / "cache" / "murnvale");

    for (std::size_t count : {6000u, 10u}) {
        SCOPED_TRACE(count);
        box.files.clear();
        for (std::size_t i = 0; i < count; ++i) box.files.push_back("file-" + std::to_string(i));
        // Each round has a new random source id, so the second inventory holds 10 items and not
        // 6010.
        auto source = sourceFor(NativePlatform::dropbox, {WorkCollection("root", "Dropbox")}, false);
        source.cursor.reset();  // as a new source is
        auto credential = bytesOf(credentialOf(NativePlatform::dropbox, Date::now().addingSeconds(3600)));
        auto inventory = std::make_shared<AgentResponse>();
        // The lambda is a coroutine and a temporary, so captures could dangle once it suspends;
        // everything is passed as a parameter and kept in the coroutine's frame.
        runTask(store, [](AppStore& store, CloudWorkStore& cloud, CloudWorkSource source, Bytes credential,
                          std::shared_ptr<AgentResponse> inventory) -> Task<void> {
            // The source is added first, so the agent knows it when its snapshot arrives.
            AgentRequest adding(AgentAction::addWorkSource);
            adding.workSource = source;
            auto added = store.agent().workRequest(std::move(adding));
            co_await std::move(added);
            auto syncing = cloud.runs().syncNative(source, std::move(credential), TaskHandle{});
            co_await std::move(syncing);
            // Asks the agent afterwards what it holds for this source, which proves that the items
            // were committed and not merely accepted.
            AgentRequest asking(AgentAction::workInventory);
            asking.id = source.id;
            auto held = store.agent().workRequest(std::move(asking));
            *inventory = co_await std::move(held);
        }(store, cloud, source, credential, inventory));
        EXPECT_EQ(inventory->workItems.value_or(std::vector<CloudWorkItem>{}).size(), count);
        // Looks for the run folders' prefix instead of an empty folder, since other entries may
        // lie in the real hand-over folder.
        for (const auto& entry : fs::directory_iterator(handOver))
            EXPECT_FALSE(entry.path().filename().string().starts_with(NativeSyncStorage::kPrefix)) << entry.path();
        EXPECT_TRUE(cloud.runs().nativeSyncing().empty());
    }
}

}  // namespace
}  // namespace murnvale::app::testing
