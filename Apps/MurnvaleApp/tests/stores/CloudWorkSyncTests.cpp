// One sync run of a cloud source: the real client against the connection
// service on svc.test, the scripted agent, an in-memory vault and the
// store's manual clocks. What each outcome reports, the refreshes, the page
// bound, attachments and oversized pages handed over as files, and runs that
// end at once when cancelled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "Stores/AgentSession.h"
#include "Stores/CloudSyncFailure.h"
#include "Stores/SearchStore.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "support/CloudWorkFixture.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;
using State = WorkSourceState;

// These three texts are compared word for word with a run's message or `lastError`, so a change of
// wording in the product has to be repeated here.
constexpr const char* kExpired = "来源授权已失效，请重新授权";
constexpr const char* kInvalidResponse = "连接服务返回的数据不符合协议，请检查服务版本";
constexpr const char* kDiskFull = "本机磁盘空间不足，同步未完成。请腾出空间后重试。";

// Title and id vary together (id "a" gives "Title a") while the rest is fixed, so tests tell items
// apart by id. The text becomes the item's single chunk, which is how the page-size test controls
// the encoded length.
CloudWorkItem itemOf(const std::string& id, std::string text = "notes", std::optional<CloudWorkAsset> asset = {}) {
    ParsedChunk chunk;
    chunk.text = std::move(text);
    CloudWorkItem item(id, "c1", "Title " + id, WorkContentKind::page, "v1", std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, WorkContentAvailability::content, {chunk});
    // The attachment is set afterwards because the constructor call above does not take one.
    // Without it the item stays a plain page with nothing to download.
    item.asset = std::move(asset);
    return item;
}

// Length and digest are computed from `bytes`, so the description is true for exactly those bytes.
// A test gets a mismatch by letting the service answer with other ones.
CloudWorkAsset assetOf(const std::string& bytes, const std::string& id = "att-1") {
    return CloudWorkAsset(id, "plan.pdf", static_cast<std::int64_t>(bytes.size()), Sha256::hexDigestOf(bytes));
}

// A missing key and a value that is not a string both read as "". The first request of a fresh
// source, which has no cursor yet, can therefore be compared like any other.
std::string textOf(const json::Value& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A store whose runs go to the end (nothing parks), with its own hand-over folder.
struct SyncRig {
    // Declaration order matters in these four members: `handOver` is built from `scratch`, the
    // fixture from `handOver`, and `f` refers to what `owned` holds. Destruction runs the other
    // way, so the fixture is gone before the folder it writes to.
    TemporaryFolder scratch;
    fs::path handOver = scratch.path() / "handover";
    std::unique_ptr<CloudWorkFixture> owned;
    CloudWorkFixture& f;

    SyncRig() : owned(std::make_unique<CloudWorkFixture>(services(handOver))), f(*owned) { f.parkSyncs = false; }

    // Static because it runs in the initialiser list, before the fixture it configures exists. It
    // merely names the folder as parent for downloads and does not create it.
    static CloudWorkServices services(const fs::path& handOver) {
        CloudWorkServices extra;
        extra.downloadParent = handOver;
        return extra;
    }

    // Starts the run and waits for its end.
    void sync(const CloudWorkSource& source) {
        // The call returns before the run is over, so the loop is pumped until the scheduler lists
        // no task. A timeout in the ASSERT leaves this helper but not the calling test, which goes
        // on with its own checks.
        f.cloud->scheduler().sync(source);
        ASSERT_TRUE(pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); }));
    }
    // Gives copies in the order of the agent's record, which reaches back to the last
    // `clearRequests()`. Tests clear it just before a run when earlier traffic would spoil the
    // count.
    std::vector<AgentRequest> sent(const std::string& action) const {
        std::vector<AgentRequest> out;
        for (auto& r : f.s.agent.requests())
            if (r.action == action) out.push_back(r);
        return out;
    }
    // Seconds left until the source may be tried again, or nothing when the scheduler holds no
    // entry for it.
    std::optional<double> retryIn(const std::string& id) const {
        auto it = f.cloud->scheduler().retryAfter().find(id);
        if (it == f.cloud->scheduler().retryAfter().end()) return std::nullopt;
        // Both values count seconds from the same reference date. The clock is the fixture's and
        // moves by hand, so a wait of 300 still reads as 300 after the run.
        return std::chrono::duration<double>(it->second).count() - f.now().secondsSinceReferenceDate;
    }
    // Folders left in the hand-over folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // A run that handed nothing over may not have created the folder at all, and iterating a
        // missing directory throws. No folder counts as nothing left.
        if (fs::exists(handOver))
            for (const auto& e : fs::directory_iterator(handOver)) out.push_back(e.path().filename().string());
        return out;
    }
    // Reads back through the vault, so it shows what was really saved under the id and not what a
    // run held in memory.
    std::optional<CloudCredential> storedCredential(const std::string& id) {
        auto bytes = WorkCredentialVault::load(id, f.vault);
        if (!bytes) return std::nullopt;
        return json::decode<CloudCredential>(std::string(bytes->begin(), bytes->end()));
    }
};

// What a failed run reports, whatever part of it failed.
TEST(CloudWorkSync, FailureOutcomeTable) {
    // Builds a disk-full error wrapped `levels` times. `nested(0)` is the bare `system_error`;
    // `nested(3)` is a `runtime_error` around two more, with the `system_error` innermost, so the
    // cause is found only by following the nested exceptions down.
    auto nested = [](int levels) {
        try {
            throw std::system_error(ENOSPC, std::generic_category(), "download");
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            for (int i = 0; i < levels; ++i) {
                try {
                    try {
                        // `throw_with_nested` attaches the exception being handled at that moment.
                        // The error so far must be rethrown and caught first, and the outer
                        // handler then picks up the wrapper as the new error.
                        std::rethrow_exception(error);
                    } catch (...) {
                        std::throw_with_nested(std::runtime_error("level"));
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            return error;
        }
        return std::exception_ptr{};
    };
    using NK = NativeConnectorError::Kind;
    struct Case {
        const char* name;
        std::exception_ptr error;
        State state;
        std::string message;
        double retry;
    };
    // Where the expected message is the error's own `errorDescription()`, the row checks that it
    // is passed on unchanged, not how it is worded. A throttled error brings its own wait,
    // fractions included (42.5), a full disk waits 600 seconds, and the other rows 60. Missing
    // access, permission or object asks for authorisation, while an HTTP 500 counts as a plain
    // failure.
    const std::vector<Case> cases{
        {"expired", std::make_exception_ptr(WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired)),
         State::needsAuthorization, kExpired, 60},
        {"service throttled", std::make_exception_ptr(WorkplaceClientError::throttled(120)), State::failed,
         WorkplaceClientError::throttled(120).errorDescription(), 120},
        {"platform throttled", std::make_exception_ptr(NativeConnectorError::throttled(42.5)), State::failed,
         NativeConnectorError::throttled(42.5).errorDescription(), 42.5},
        {"access denied", std::make_exception_ptr(NativeConnectorError(NK::accessDenied)), State::needsAuthorization,
         NativeConnectorError(NK::accessDenied).errorDescription(), 60},
        {"permission denied", std::make_exception_ptr(NativeConnectorError(NK::permissionDenied)),
         State::needsAuthorization, NativeConnectorError(NK::permissionDenied).errorDescription(), 60},
        {"not found", std::make_exception_ptr(NativeConnectorError(NK::notFound)), State::needsAuthorization,
         NativeConnectorError(NK::notFound).errorDescription(), 60},
        {"platform http", std::make_exception_ptr(NativeConnectorError::http(500)), State::failed,
         NativeConnectorError::http(500).errorDescription(), 60},
        {"disk full", nested(0), State::failed, kDiskFull, 600},
        {"disk full 3 levels deep", nested(3), State::failed, kDiskFull, 600},
        {"agent error", std::make_exception_ptr(MurnvaleError("同步页已失效或数据无效，请重新同步")), State::failed,
         "同步页已失效或数据无效，请重新同步", 60},
        {"invalid response", std::make_exception_ptr(WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse)),
         State::failed, kInvalidResponse, 60},
    };
    for (const Case& c : cases) {
        const SyncFailure outcome = syncFailure(c.error);
        EXPECT_EQ(outcome.state, c.state) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        EXPECT_DOUBLE_EQ(outcome.retrySeconds, c.retry) << c.name;
    }
}

// Outcome of a whole run → what it sends, its retry time, reload and search.
TEST(CloudWorkSync, OutcomeTable) {
    // `setUp` gets a fresh rig, scripts the service or the agent on it, and returns the source to
    // run. An empty `reported` means success, in which case `lastError` is not looked at.
    struct Case {
        const char* name;
        std::function<CloudWorkSource(SyncRig&)> setUp;
        std::optional<State> reported;  // none: no "setWorkSourceState"
        std::string lastError;
        double retry;
    };
    // A source that runs on the device instead of through the connection service. With no
    // credential stored it has to end just like a service source.
    auto direct = [](const std::string& id) {
        CloudWorkSource s = sourceOf(id);
        s.providerID = "google-drive";
        s.execution = ConnectorExecution::device;
        return s;
    };
    // Rows that use `sourceOf` leave the vault without a credential, so their run ends for lack of
    // one. Rows that use `stored` get past that point and fail, or succeed, later.
    const std::vector<Case> cases{
        {"no credential, service source", [](SyncRig&) { return sourceOf("s"); }, State::needsAuthorization, kExpired, 60},
        {"no credential, direct source", [&](SyncRig&) { return direct("d"); }, State::needsAuthorization, kExpired, 60},
        {"expired twice on one page",
         [](SyncRig& r) {
             // The 401 is repeated for every request, so the refresh that follows the first one
             // does not help and the second ends the run.
             r.f.service.onChanges([](const json::Value&) { return WorkplaceFake::answerJson("{}", 401); });
             return r.f.stored("s");
         },
         State::needsAuthorization, kExpired, 60},
        {"throttled 120",
         [](SyncRig& r) {
             r.f.service.onChanges([](const json::Value&) {
                 auto reply = WorkplaceFake::answerJson("{}", 429);
                 reply.headers.emplace_back("Retry-After", "120");
                 return reply;
             });
             return r.f.stored("s");
         },
         State::failed, WorkplaceClientError::throttled(120).errorDescription(), 120},
        {"agent refuses the page",
         [](SyncRig& r) {
             r.f.refusals["applyWorkPage"] = "同步页已失效或数据无效，请重新同步";
             return r.f.stored("s");
         },
         State::failed, "同步页已失效或数据无效，请重新同步", 60},
        {"repeated next cursor",
         [](SyncRig& r) {
             // x, then y, then x again: the third page is never sent.
             r.f.service.onChanges([](const json::Value& b) {
                 // Request cursors are "", "x", "y" and the answers "x", "y", "x". The third
                 // answer names a cursor already used, so the run stops after three requests and
                 // two applied pages instead of circling forever.
                 const std::string at = textOf(b, "cursor");
                 return WorkplaceFake::page(b, std::string(at == "x" ? "y" : "x"), true, {itemOf("a")});
             });
             return r.f.stored("s");
         },
         State::failed, kInvalidResponse, 60},
        {"success", [](SyncRig& r) { return r.f.stored("s"); }, std::nullopt, "", 300},
        {"the failure report itself fails",
         [](SyncRig& r) {
             // The report is sent and refused. It still counts as one request, and the retry time,
             // the reload and the new search must happen regardless.
             r.f.refusals["setWorkSourceState"] = "来源不存在";
             return sourceOf("s");
         },
         State::needsAuthorization, kExpired, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRig r;
        // Scripts the search alone. Returning nothing for other actions leaves them to the
        // fixture, so refusals set by a case still apply.
        r.f.answer = [&](const AgentRequest& q) -> std::optional<ScriptedReply> {
            if (q.action != "search") return std::nullopt;
            AgentResponse reply = r.f.s.agent.standardReply(q);
            reply.results = std::vector<SearchResult>{fileResult("hit", "budget.txt")};
            return ScriptedReply(reply);
        };
        // A result has to be on screen before the run, or the later check that results are kept
        // would have nothing to keep.
        r.f.s.searchFor("budget");
        ASSERT_EQ(r.f.s.store->searchStore().rankedResults().size(), 1u);
        const CloudWorkSource source = c.setUp(r);
        // Drops the requests of the search and the set-up, so the counts below cover the run
        // alone.
        r.f.s.agent.clearRequests();
        r.sync(source);

        const auto reported = r.sent("setWorkSourceState");
        if (c.reported) {
            ASSERT_EQ(reported.size(), 1u);
            const CloudWorkSource& record = *reported[0].workSource;
            EXPECT_EQ(record.id, source.id);
            EXPECT_EQ(record.state, *c.reported);
            EXPECT_EQ(record.lastError, c.lastError);
            EXPECT_EQ(record.cursor, source.cursor) << "the record is the source as given to the run";
        } else {
            EXPECT_TRUE(reported.empty());
        }
        // Guards the dereference on the next line. Success and failure both leave a retry time:
        // 300 seconds after a good run, the table's value otherwise.
        ASSERT_TRUE(r.retryIn(source.id));
        EXPECT_NEAR(*r.retryIn(source.id), c.retry, 1e-3);
        if (std::string(c.name) == "repeated next cursor") {
            EXPECT_EQ(r.f.service.count("changes"), 3u);
            EXPECT_EQ(r.sent("applyWorkPage").size(), 2u);
        }
        EXPECT_EQ(r.sent("workSources").size(), 1u) << "reloaded";
        // Searched again, keeping the shown results and asking the agent, not the cache.
        EXPECT_EQ(r.f.s.store->searchStore().rankedResults().size(), 1u);
        // The new search waits for the debounce, so the count is taken before the clock moves. One
        // more request after the advance shows that the agent was asked again for the same text.
        const auto searches = r.f.s.agent.count("search");
        r.f.s.advance(SearchStore::kSearchDebounce);
        EXPECT_TRUE(pumpUntil([&] { return r.f.s.agent.count("search") == searches + 1; }));
        EXPECT_TRUE(r.f.cloud->scheduler().syncTasks().empty());
        EXPECT_TRUE(r.leftovers().empty());
    }
}

TEST(CloudWorkSync, ExpiredPageRefreshesOnceAndRepeatsThePage) {
    SyncRig r;
    int asked = 0;
    r.f.service.onChanges([&](const json::Value& b) {
        // The first request is refused and later ones succeed, so the page arrives only if the run
        // repeats the request after refreshing.
        return ++asked == 1 ? WorkplaceFake::answerJson("{}", 401) : WorkplaceFake::page(b, std::string("done"), false);
    });
    const auto source = r.f.stored("s");
    r.sync(source);
    EXPECT_TRUE(r.sent("setWorkSourceState").empty());
    EXPECT_EQ(r.f.service.count("credentials/refresh"), 1u);
    // Two requests for one page: the first with the old token, the repeat with the refreshed one.
    EXPECT_EQ(r.f.service.tokens("changes"), (std::vector<std::string>{"access-1", "access-2"}));
    ASSERT_TRUE(r.storedCredential("s"));
    EXPECT_EQ(r.storedCredential("s")->accessToken, "access-2") << "stored under the source's id";

    // Expired on the repeated request as well: one refresh, then the source needs authorisation.
    SyncRig twice;
    twice.f.service.onChanges([](const json::Value&) { return WorkplaceFake::answerJson("{}", 401); });
    twice.sync(twice.f.stored("s"));
    EXPECT_EQ(twice.f.service.count("credentials/refresh"), 1u);
    EXPECT_EQ(twice.f.service.count("changes"), 2u);
    // The refreshed credential stays in the vault although the run failed, so a later run starts
    // from it and not from the replaced token.
    EXPECT_EQ(twice.storedCredential("s")->accessToken, "access-2");
}

TEST(CloudWorkSync, CredentialCloseToExpiryIsRefreshedFirst) {
    // The two values sit on either side of the limit: 59 seconds left is refreshed before the
    // first page, exactly 60 is used as it is.
    for (const double ahead : {59.0, 60.0}) {
        SCOPED_TRACE(ahead);
        SyncRig r;
        const auto source = sourceOf("s");
        r.f.store(source, r.f.credentialOf(source, ahead));
        r.sync(source);
        const bool refreshed = ahead < 60;
        EXPECT_EQ(r.f.service.count("credentials/refresh"), refreshed ? 1u : 0u);
        // A single token in the list also shows that the page was asked for once, so the early
        // refresh took the place of a 401 and a repeat.
        EXPECT_EQ(r.f.service.tokens("changes"), std::vector<std::string>{refreshed ? "access-2" : "access-1"});
        EXPECT_EQ(r.storedCredential("s")->accessToken, refreshed ? "access-2" : "access-1");
        EXPECT_TRUE(r.sent("setWorkSourceState").empty());
    }
}

TEST(CloudWorkSync, AnEndlessServiceIsReadHundredPagesARun) {
    SyncRig r;
    // Counts on across both runs, so cursors go n1, n2 and so forth without repeating. A repeated
    // cursor would end the run as an invalid response before the page bound is reached.
    int served = 0;
    r.f.service.onChanges([&](const json::Value& b) {
        return WorkplaceFake::page(b, "n" + std::to_string(++served), true, {itemOf("i" + std::to_string(served))});
    });
    // The agent stores each page's cursor as the real one does.
    auto source = r.f.stored("s");
    r.f.agentSources = {source};
    r.f.answer = [&](const AgentRequest& q) -> std::optional<ScriptedReply> {
        // Without this the reloaded list would still hold the source with no cursor, and the
        // second run would start from the beginning.
        if (q.action == "applyWorkPage") r.f.agentSources[0].cursor = q.workPage->nextCursor;
        return std::nullopt;
    };
    r.sync(source);
    const auto pages = r.sent("applyWorkPage");
    ASSERT_EQ(pages.size(), 100u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Pages form a chain: page 0 has no previous cursor and leads to "n1", page 1 goes from
        // "n1" to "n2", and the last, page 99, ends at "n100".
        EXPECT_EQ(pages[i].workPage->previousCursor, i ? std::optional("n" + std::to_string(i)) : std::nullopt);
        EXPECT_EQ(pages[i].workPage->nextCursor, "n" + std::to_string(i + 1));
    }
    // Stopping at the bound is a normal end: no state is reported and the ordinary 300-second wait
    // applies, although the service said there was more.
    EXPECT_TRUE(r.sent("setWorkSourceState").empty());
    EXPECT_NEAR(*r.retryIn("s"), 300, 1e-3);

    ASSERT_EQ(r.f.cloud->list().sources().size(), 1u);
    r.f.s.agent.clearRequests();
    // The source is taken from the reloaded list because `source` still has its old, empty cursor.
    r.sync(r.f.cloud->list().sources()[0]);
    // The service's record was not cleared, so the first run fills indexes 0 to 99 and index 100
    // is the second run's first request.
    EXPECT_EQ(textOf(r.f.service.bodies("changes")[100], "cursor"), "n100") << "from the agent's stored cursor";
    EXPECT_EQ(r.sent("applyWorkPage").size(), 100u);
}

TEST(CloudWorkSync, AttachmentsOfMissingItems) {
    const std::string bytes = "the attachment's bytes";
    // `downloads` and `handedOver` are counted apart because an attachment whose bytes fail the
    // check has been fetched but must not reach the agent.
    struct Case {
        const char* name;
        // Unset is treated as off: the agent is asked for missing attachments only when this is
        // explicitly true.
        std::optional<bool> downloadAssets;
        std::vector<CloudWorkItem> missing;
        std::string served;  // the service's bytes for "att-1"
        std::size_t downloads;
        std::size_t handedOver;
        std::optional<State> reported;
    };
    std::vector<CloudWorkItem> lateAsset;
    // Items i0 to i7 have no attachment, i8 to i19 do. Looking at the first 8 finds nothing to
    // fetch, whereas taking the first 8 attachments would have downloaded some.
    for (int i = 0; i < 20; ++i)
        lateAsset.push_back(itemOf("i" + std::to_string(i), "x", i >= 8 ? std::optional(assetOf(bytes)) : std::nullopt));
    // In the digest mismatch row the length differs too, 9 bytes against 22, and the run stops
    // there without fetching for "b". In the last row both texts have 22 bytes, so the digest
    // alone gives the second attachment away.
    const std::vector<Case> cases{
        {"search off", false, {itemOf("a", "x", assetOf(bytes))}, bytes, 0, 0, std::nullopt},
        {"search unset", std::nullopt, {itemOf("a", "x", assetOf(bytes))}, bytes, 0, 0, std::nullopt},
        {"one attachment", true, {itemOf("a", "x", assetOf(bytes))}, bytes, 1, 1, std::nullopt},
        {"only the first 8 are looked at", true, lateAsset, bytes, 0, 0, std::nullopt},
        {"digest mismatch", true, {itemOf("a", "x", assetOf(bytes)), itemOf("b", "x", assetOf(bytes))}, "tampered!",
         1, 0, State::failed},
        // The first one's folder, removed beside the second download, is gone too.
        {"a mismatch after one handed over", true,
         {itemOf("a", "x", assetOf(bytes)), itemOf("b", "x", assetOf("THE ATTACHMENT'S BYTES", "att-2"))}, bytes, 2, 1,
         State::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRig r;
        auto source = r.f.stored("s");
        source.downloadAssets = c.downloadAssets;
        // Answers with the same bytes whichever attachment is asked for, which is what makes
        // "att-2" fail its digest.
        r.f.service.onAsset([&](const json::Value&) {
            testsupport::Reply reply;
            reply.body = c.served;
            return reply;
        });
        // Filled while the agent handles the request, because the folder is removed afterwards and
        // neither contents nor permissions could be read after the run.
        struct Seen {
            std::string path, bytes;
            fs::perms folder;
        };
        std::vector<Seen> seen;
        r.f.answer = [&](const AgentRequest& q) -> std::optional<ScriptedReply> {
            if (q.action == "workAssets") {
                AgentResponse reply = r.f.s.agent.standardReply(q);
                reply.workItems = c.missing;
                return ScriptedReply(reply);
            }
            if (q.action == "cacheWorkAsset") {
                std::ifstream in(*q.path, std::ios::binary);
                seen.push_back({*q.path, std::string(std::istreambuf_iterator<char>(in), {}),
                                fs::status(fs::path(*q.path).parent_path()).permissions()});
            }
            return std::nullopt;
        };
        r.sync(source);
        EXPECT_EQ(r.sent("workAssets").size(), c.downloadAssets == true ? 1u : 0u);
        EXPECT_EQ(r.f.service.count("assets/content"), c.downloads);
        const auto handed = r.sent("cacheWorkAsset");
        ASSERT_EQ(handed.size(), c.handedOver);
        if (c.handedOver) {
            EXPECT_EQ(handed[0].remoteItemID, "a");
            EXPECT_EQ(handed[0].workSource->cursor, "done") << "the working copy";
            const fs::path path(*handed[0].path);
            EXPECT_EQ(path.filename(), "download");
            EXPECT_EQ(path.parent_path().parent_path(), r.handOver);
            // `rfind` with position 0 tests for a prefix. The rest of the folder name is left
            // open; the file lies at `work-asset-…/download` directly under the hand-over folder.
            EXPECT_EQ(path.parent_path().filename().string().rfind("work-asset-", 0), 0u);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].bytes, bytes);
            // Access for the owner alone, since the folder holds the content of a user's
            // attachment.
            EXPECT_EQ(seen[0].folder, fs::perms::owner_all);
        }
        const auto reported = r.sent("setWorkSourceState");
        // Stops here on a wrong count, because the next line reads the first report.
        ASSERT_EQ(reported.size(), c.reported ? 1u : 0u);
        if (c.reported) EXPECT_EQ(reported[0].workSource->lastError, kInvalidResponse);
        EXPECT_TRUE(r.leftovers().empty());
    }
}

// The agent reads no request of 4 MiB or more: such a page crosses as a file.
TEST(CloudWorkSync, APageAtTheRequestLimitCrossesAsAFile) {
    // One byte decides: a request of 4,194,303 bytes is sent inline, one of 4,194,304 goes as a
    // file.
    for (const std::size_t target : {agent::kRequestLimitBytes - 1, agent::kRequestLimitBytes}) {
        SCOPED_TRACE(target);
        SyncRig r;
        const auto source = r.f.stored("s");
        // Chunks of at most 60,000 characters (the agent takes 64 KiB a chunk), then
        // the first trimmed by what the items' own framing added.
        auto requestSize = [](const CloudWorkPage& p) {
            AgentRequest request(AgentAction::applyWorkPage);
            request.workPage = p;
            return AgentSession::encodedSize(request);
        };
        CloudWorkPage page(source.id, source.syncEpoch, std::nullopt, std::string("done"), false, {}, {"gone"});
        // Room left once the empty page and its request are counted. The filler is plain 'x', one
        // byte per character in JSON, so characters and bytes can be set against each other.
        std::size_t rest = target - requestSize(page);
        for (int n = 0; rest > 0; ++n) {
            // For the 4 MiB target this gives 70 items at most, the last one shorter than 60,000.
            const std::size_t piece = std::min<std::size_t>(rest, 60000);
            page.items.push_back(itemOf("big" + std::to_string(n), std::string(piece, 'x')));
            rest -= piece;
        }
        const std::size_t size = requestSize(page);
        ASSERT_GE(size, target);
        auto& first = page.items.front().chunks[0].text;
        // The text alone filled the target, so the items' ids, titles and punctuation are what
        // exceeds it. Cutting that many characters from the first chunk lands exactly on the
        // target, provided the excess is smaller than that chunk.
        first.resize(first.size() - (size - target));
        ASSERT_EQ(requestSize(page), target);

        r.f.service.onChanges([&](const json::Value&) { return WorkplaceFake::answerJson(json::encode(page)); });
        std::optional<CloudWorkPage> filed;
        fs::perms folderMode{}, fileMode{};
        // The file is examined inside the reply, while it still exists; after the run the folder
        // must be empty.
        r.f.answer = [&](const AgentRequest& q) -> std::optional<ScriptedReply> {
            if (q.action == "applyWorkPageFile") {
                const fs::path path(*q.path);
                folderMode = fs::status(path.parent_path()).permissions();
                fileMode = fs::status(path).permissions();
                std::ifstream in(path, std::ios::binary);
                filed = json::decode<CloudWorkPage>(std::string(std::istreambuf_iterator<char>(in), {}));
                EXPECT_EQ(path.filename(), "page.json");
                EXPECT_EQ(path.parent_path().parent_path(), r.handOver);
                EXPECT_EQ(path.parent_path().filename().string().rfind("work-page-", 0), 0u);
            }
            return std::nullopt;
        };
        r.sync(source);
        const bool asFile = target >= agent::kRequestLimitBytes;
        EXPECT_EQ(r.sent("applyWorkPage").size(), asFile ? 0u : 1u);
        EXPECT_EQ(r.sent("applyWorkPageFile").size(), asFile ? 1u : 0u);
        if (asFile) {
            ASSERT_TRUE(filed);
            // Compares the encoded forms, so any field lost or altered on the way through the file
            // shows up.
            EXPECT_EQ(json::encode(*filed), json::encode(page));
            EXPECT_EQ(folderMode, fs::perms::owner_all);
            EXPECT_EQ(fileMode, fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_TRUE(r.sent("setWorkSourceState").empty());
        EXPECT_TRUE(r.leftovers().empty());
    }
}

// A cancelled run ends in the wait it is in: a page request, an agent reply, a refresh.
TEST(CloudWorkSync, CancelledRunEndsAtItsCurrentWaitLeavingNothing) {
    // `park` makes one particular wait endless, and `parked` tells when the run has arrived there.
    // It is asked again after the cancellation to show that the wait is still open.
    struct Case {
        const char* name;
        std::function<void(SyncRig&)> park;
        std::function<bool(SyncRig&)> parked;
    };
    const std::vector<Case> cases{
        {"in a page request", [](SyncRig& r) { r.f.service.hold("changes"); },
         [](SyncRig& r) { return r.f.service.waiting() == 1; }},
        {"in the credential refresh", [](SyncRig& r) { r.f.service.hold("credentials/refresh"); },
         [](SyncRig& r) { return r.f.service.waiting() == 1; }},
        {"in the agent's reply to a page",
         [](SyncRig& r) {
             r.f.answer = [](const AgentRequest& q) -> std::optional<ScriptedReply> {
                 // The request is recorded but gets no answer, so the run stays in its wait for
                 // the agent.
                 if (q.action == "applyWorkPage") return ScriptedReply(Hold{});
                 return std::nullopt;
             };
         },
         [](SyncRig& r) { return r.f.s.agent.held("applyWorkPage").size() == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRig r;
        auto source = sourceOf("s");
        // With 10 seconds left the credential is under the 60-second limit and the run goes into
        // the refresh. With 3600 it skips the refresh and reaches the page request.
        r.f.store(source, r.f.credentialOf(source, std::string(c.name) == "in the credential refresh" ? 10 : 3600));
        // An entry set beforehand makes both mistakes visible: a cancelled run that writes a new
        // retry time and one that removes the existing time.
        r.f.cloud->scheduler().setRetryAfter("s", 30);
        const auto retries = r.f.cloud->scheduler().retryAfter();
        c.park(r);
        r.f.cloud->scheduler().sync(source);
        ASSERT_TRUE(pumpUntil([&] { return c.parked(r); }));
        // Cleared once the run is parked, so whatever appears afterwards was sent after the
        // cancellation, be it a state report, a reload or a search.
        r.f.s.agent.clearRequests();
        r.f.cloud->cancelAll();
        EXPECT_TRUE(pumpUntil([&] { return r.f.cloud->scheduler().syncTasks().empty(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(c.parked(r)) << "the wait was left, not answered";
        // Gives late callbacks a chance to run before the record is checked for silence.
        pumpFor(std::chrono::milliseconds(30));
        // The streamed part is evaluated only when the check fails, so `front()` is not called on
        // an empty list.
        EXPECT_TRUE(r.f.s.agent.requests().empty()) << r.f.s.agent.actions().front();
        EXPECT_EQ(r.f.cloud->scheduler().retryAfter(), retries);
        // Lets the held service requests go before the rig is destroyed at the end of the
        // iteration.
        r.f.service.release();
    }
}

}  // namespace
}  // namespace murnvale::app::testing
