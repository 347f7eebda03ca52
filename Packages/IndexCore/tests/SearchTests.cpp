// The coordinator's search on a real SQLCipher index seeded through the
// database layer, with the word-hash runtime: validation, source filters,
// ranking of name and content hits, degradation to names only, cancellation
// while the query is embedded, and what is dropped or decorated at the end.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <tuple>

#include "SearchFixture.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/WorkItems.h"

namespace murnvale::indexcore::test {
namespace {

// Texts the tests compare with what a search reports. The first two must match whole, while
// kNamesOnly is a prefix: the cause of the degradation follows it in the coordinator's last error.
constexpr const char* kTooLong = "查询过长";
constexpr const char* kThreshold = "相似度阈值必须在 0 到 1 之间";
constexpr const char* kNamesOnly = "本次查询仅使用文件名搜索：";

// `n` user-perceived characters, each several code points or bytes.
std::string clusters(std::size_t n) {
    // Each piece is one cluster but 2 to 5 code points: four in a row make 11 code points and 31
    // bytes. For n = 2000 that is 5,500 code points and 15,500 bytes, so a limit counted in either
    // unit would refuse a query that must pass.
    const std::vector<std::string> pieces = {"\U0001F1EB\U0001F1F7",                        // a flag
                                             "\U0001F468\u200D\U0001F469\u200D\U0001F467",  // a ZWJ family
                                             "e\u0301", "\r\n"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += pieces[i % pieces.size()];
    return out;
}

// The limit is 2000 clusters inclusive. No model is loaded, since length is checked whether or not
// the query can be embedded.
TEST_F(SearchTest, QueryLengthCountsGraphemeClusters) {
    ready(false);
    EXPECT_FALSE(run(clusters(2000)).error);
    EXPECT_EQ(run(clusters(2001)).error, kTooLong);
    // An empty filter list normally answers nothing at once; the length error still wins, so
    // validation comes before that shortcut.
    EXPECT_EQ(run(clusters(2001), std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}).error,
              kTooLong);
    EXPECT_EQ(send(searchRequest(clusters(2001))).error, kTooLong);

    // Queries longer in bytes than what is counted first: clusters of many
    // code points, where only the whole can tell, and plain text near the
    // request limit.
    std::string accented = "e";
    // One cluster of 41 code points and 81 bytes. Repeated 2000 times it is 162,000 bytes and must
    // pass; one more cluster, 162,081 bytes, must fail, so byte length alone cannot decide.
    for (int i = 0; i < 40; ++i) accented += "\u0301";
    auto repeated = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string query;
        bool tooLong;
    };
    const Case cases[] = {{repeated(accented, 2000), false},
                          {repeated(accented, 2001), true},
                          {std::string(4'000'000, 'q'), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.size());
        auto error = run(c.query).error;
        if (c.tooLong) EXPECT_EQ(error, kTooLong);
        else EXPECT_FALSE(error);
    }
}

TEST_F(SearchTest, ThresholdMustLieInTheUnitInterval) {
    ready();
    for (double ok : {0.0, 1.0}) EXPECT_FALSE(run("x", std::nullopt, ok).error) << ok;
    // NaN needs its own case because every ordered comparison with it is false: a check that only
    // asks "below 0 or above 1" would let it through.
    for (double bad : {-0.01, 1.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(run("x", std::nullopt, bad).error, kThreshold) << bad;
}

// Without a model only names can match, so each title and file name contains "report" and the
// expected sets depend on the filter alone.
TEST_F(SearchTest, SourceFilters) {
    ready(false);
    publish("report local.txt", {"quarterly figures"});
    addCloud("G", "gmail", {{"report mail", "mail body"}});
    addCloud("N", "notion", {{"report page", "page body"}});
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> single;
        List list;
        std::set<std::string> expected;
    };
    // An empty single filter means no filter, unlike an empty list. A single value may be "local",
    // "cloud", a source id or a root id. List entries may also name a provider, and they add up:
    // "local" with "G" gives the local file and the mail but not the page.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"report local.txt", "report mail", "report page"}},
        {"", std::nullopt, {"report local.txt", "report mail", "report page"}},
        {"local", std::nullopt, {"report local.txt"}},
        {"cloud", std::nullopt, {"report mail", "report page"}},
        {"N", std::nullopt, {"report page"}},
        {"R", std::nullopt, {"report local.txt"}},  // a root id selects its local hits
        {std::nullopt, List({"local"}), {"report local.txt"}},
        {std::nullopt, List({"cloud"}), {"report mail", "report page"}},
        {std::nullopt, List({"gmail"}), {"report mail"}},
        {std::nullopt, List({"local", "G"}), {"report local.txt", "report mail"}},
    };
    for (const Case& c : cases) {
        auto out = run("report", std::nullopt, std::nullopt, c.single, c.list);
        ASSERT_FALSE(out.error) << *out.error;
        auto got = names(out.results);
        // Compared as sets, because the order of equally good name hits is not the point here.
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.expected) << c.single.value_or("-");
        EXPECT_TRUE(out.cacheable);
    }
}

// The single filter says "local" and would match report.txt, but the empty list overrides it.
TEST_F(SearchTest, EmptyFilterListAnswersNothingWithoutTouchingTheModel) {
    auto& c = ready();
    publish("report.txt", {"report"});
    runtime->unload();  // a model call would now fail and degrade
    // A search that reached the unloaded model would replace this text with a names-only message,
    // so finding it unchanged shows that the semantic path was not entered.
    c.context().setLastError("earlier");
    auto out = run("report", std::nullopt, std::nullopt, "local", std::vector<std::string>{});
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.results.empty());
    EXPECT_TRUE(out.cacheable);
    EXPECT_EQ(c.state().lastError, "earlier");
    EXPECT_EQ(runtime->calls("spaceID"), 1);  // the load's own
}

TEST_F(SearchTest, ContentAndNameHitsAreFused) {
    ready();
    publish("alpha.txt", {"harmonic oscillator alpha", "quantum"});
    publish("beta.txt", {"banana bread recipe"});
    publish("gamma.txt", {"harmonic series"});

    auto out = run("harmonic oscillator");
    ASSERT_FALSE(out.error);
    // All three files come back although beta.txt shares no word with the query: without a
    // threshold a weak semantic hit still counts. alpha.txt has two chunks but appears once, with
    // its better chunk as excerpt.
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].name, "alpha.txt");
    EXPECT_EQ(out.results[0].reason, "内容语义匹配");
    EXPECT_EQ(out.results[0].excerpt, "harmonic oscillator alpha");
    ASSERT_TRUE(out.results[0].semanticScore);
    EXPECT_GT(*out.results[0].semanticScore, 0.5);
    // A first place in one list is worth 1/61, and the name list is empty for this query. Below,
    // "alpha" comes first by name and by content, so the two shares add up to 2/61. Doubling is
    // exact in floating point, which is why plain equality works.
    EXPECT_EQ(out.results[0].score, 1.0 / 61);
    EXPECT_EQ(out.results[1].name, "gamma.txt");
    EXPECT_TRUE(out.cacheable);

    // By name and by content: one entry, both reasons, both ranks.
    out = run("alpha");
    ASSERT_FALSE(out.error);
    ASSERT_FALSE(out.results.empty());
    EXPECT_EQ(out.results[0].name, "alpha.txt");
    EXPECT_EQ(out.results[0].reason, "文件名匹配；内容语义匹配");
    EXPECT_EQ(out.results[0].score, 2.0 / 61);
    const auto all = names(out.results);
    EXPECT_EQ(std::count(all.begin(), all.end(), "alpha.txt"), 1);

    // No words at all: no name hits, but the semantic hits are looked up.
    out = run("  ");
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.results.size(), 3u);
    for (const auto& r : out.results) EXPECT_EQ(r.reason, "内容语义匹配") << r.name;

    // A threshold above every score leaves the names.
    out = run("alpha", std::nullopt, 1.0);
    ASSERT_EQ(names(out.results), std::vector<std::string>{"alpha.txt"});
    EXPECT_EQ(out.results[0].reason, "文件名匹配");
    EXPECT_FALSE(out.results[0].semanticScore);

    // One modality: the text files are documents.
    EXPECT_TRUE(run("alpha", Modality::image).results.empty());
    EXPECT_EQ(run("alpha", Modality::document).results.size(), 3u);
}

// A model that was never loaded is a normal state, not a failure: the answer stays cacheable and
// no last error is set. "oscillator" occurs only in content and finds nothing, while "ALPHA"
// matches the name regardless of case.
TEST_F(SearchTest, ModelNotReadyAnswersNamesAndStaysCacheable) {
    auto& c = ready(false);
    publish("alpha.txt", {"harmonic oscillator"});
    auto out = run("oscillator");
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.results.empty());
    EXPECT_TRUE(out.cacheable);
    out = run("ALPHA");
    EXPECT_EQ(names(out.results), std::vector<std::string>{"alpha.txt"});
    EXPECT_EQ(runtime->calls("spaceID"), 0);
    EXPECT_FALSE(c.state().lastError);
}

TEST_F(SearchTest, SemanticFailuresDegradeToNames) {
    auto& c = ready();
    publish("alpha.txt", {"harmonic oscillator"});
    const std::string broken = publish("broken.txt", {"oscillator"});
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string lastError;  // empty: any text after the prefix
    };
    // The cases share one coordinator and their order matters. The failing model call must come
    // first: once "alpha" has been embedded successfully its vector is cached, encodeQuery is not
    // called again and the armed failure would not fire. The unload comes last, and the dispatcher
    // check after the loop relies on it.
    const std::vector<Case> cases = {
        {"model call failed",
         [&] {
             runtime->failNext("encodeQuery",
                               std::make_exception_ptr(MurnvaleError("EmbeddingGemma 2 模型输出无效")));
         },
         std::string(kNamesOnly) + "EmbeddingGemma 2 模型输出无效"},
        {"semantic list failed",
         [&] {
             // Only broken.txt gets the malformed vector, yet the whole semantic list is given up:
             // alpha.txt, whose own vector is intact, is then found by name alone.
             storage::testing::IndexProbe(coordinator->database())
                 .overwriteVectors("F:" + broken, Bytes(std::string(12, '\x01')));
         },
         ""},
        {"runtime lost its model", [&] { runtime->unload(); }, std::string(kNamesOnly) + "语义模型未加载"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared each round so that the error checked below comes from this case and not from the
        // one before.
        c.context().setLastError(std::nullopt);
        k.arrange();
        auto out = run("alpha");
        ASSERT_FALSE(out.error) << *out.error;
        EXPECT_EQ(names(out.results), std::vector<std::string>{"alpha.txt"});
        EXPECT_EQ(out.results[0].reason, "文件名匹配");
        // Unlike a search with no model loaded, a failed one must not be cached, or the names-only
        // answer would outlive the failure.
        EXPECT_FALSE(out.cacheable);
        ASSERT_TRUE(c.state().lastError);
        if (k.lastError.empty()) EXPECT_TRUE(c.state().lastError->starts_with(kNamesOnly)) << *c.state().lastError;
        else EXPECT_EQ(c.state().lastError, k.lastError);
    }
    // Through the dispatcher: not cacheable, the error in the status.
    auto reply = send(searchRequest("alpha"));
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.searchCacheable, false);
    ASSERT_TRUE(reply.results);
    EXPECT_EQ(reply.results->size(), 1u);
    EXPECT_EQ(reply.status->lastError, std::string(kNamesOnly) + "语义模型未加载");
}

// The search is stopped inside encodeQuery while a change to the model or the roots is queued,
// then let go. It must end as cancelled and without results, while the change itself succeeds.
TEST_F(SearchTest, ChangesWhileTheQueryIsEmbeddedCancel) {
    for (std::string action : {"loadModel", "unloadModel", "removeRoot"}) {
        SCOPED_TRACE(action);
        ready();
        publish("alpha.txt", {"alpha"});
        // Closed before the search begins, so the search is certain to be waiting in the call when
        // the change is sent.
        runtime->close("encodeQuery");
        auto search = begin(searchRequest("alpha"));
        ASSERT_TRUE(waitAtGate("encodeQuery"));
        AgentRequest change(action);
        // Path and id are set for all three actions, which lets one request serve the whole loop.
        change.path = "/models/other";
        change.id = "R";
        auto other = begin(std::move(change));
        runtime->open("encodeQuery");
        auto reply = finish(search);
        EXPECT_EQ(reply.error, cancellationDescription());
        EXPECT_FALSE(reply.results);
        EXPECT_FALSE(finish(other).error);
        // The coordinator goes first and its remaining work is run out before the data folder is
        // deleted. The next round's ready() then starts from an empty index and can add root "R"
        // again.
        coordinator.reset();
        executor.runUntilIdle();
        fs::remove_all(data);
    }
}

TEST_F(SearchTest, RepeatedQueriesUseTheCacheUntilTheModelChanges) {
    ready();
    publish("alpha.txt", {"alpha"});
    run("alpha");
    run("alpha");
    EXPECT_EQ(runtime->calls("encodeQuery"), 1);
    // The trailing space makes a different key, so the count rises to 2 although the words are the
    // same. Loading a model afterwards drops the cached vectors, and "alpha" is embedded a third
    // time.
    run("alpha ");  // the exact text is the key
    EXPECT_EQ(runtime->calls("encodeQuery"), 2);
    AgentRequest load("loadModel");
    load.path = "/models/again";
    send(std::move(load));
    run("alpha");
    EXPECT_EQ(runtime->calls("encodeQuery"), 3);
}

// Each file matches "cloudy" by name or content and differs in one condition: placeholder,
// deleted, unreadable, outside the root or merely dated. Three of the nine entries may be shown:
// the placeholder found by name, the dated file and the recently synced mail.
TEST_F(SearchTest, PlaceholdersAndVisibility) {
    auto& c = ready();
    const std::string byName = publish("cloudy notes.txt", {"weather report"});
    const std::string byContent = publish("elsewhere.txt", {"cloudy weather"});
    const std::string gone = publish("gone cloudy.txt", {"cloudy"});
    fs::remove(gone);
    const std::string locked = publish("locked cloudy.txt", {"cloudy"});
    const std::string outside = folder("outside") + "/cloudy outside.txt";
    std::ofstream(outside) << "x";
    publishAt(outside, {"cloudy"});
    const std::string dated = publish("dated cloudy.txt", {"sunny"});
    addCloud("G", "gmail", {{"cloudy mail", "cloudy"}});
    addCloud("OLD", "gmail", {{"cloudy old mail", "cloudy"}});

    // Both files become placeholders only after they were indexed. The one whose name matches is
    // shown; elsewhere.txt matches by content alone and is dropped.
    seam->isPlaceholder = ([&](const std::string& p) { return p == byName || p == byContent; });
    // Only the locked file is declared unreadable; the others go through the real access() check,
    // which also fails for the deleted one.
    seam->isReadable = ([&](const std::string& p) { return p != locked && ::access(p.c_str(), R_OK) == 0; });
    // The old source's last sync falls out of the searchable window.
    for (auto s : c.database().workItems().workSources())
        if (s.id == "OLD") {
            // Two days, 172,800 seconds, before the test's clock. The mail in this source matches
            // as well as the one in "G", so only its age can exclude it.
            s.lastSync = now.addingSeconds(-2 * 86'400);
            c.database().workItems().saveWorkSource(s);
        }
    // The first entry is the access time and the second the modification time. They differ by half
    // a second, so the check for 1,700,000,000.5 fails if the wrong one is read or the fraction is
    // lost.
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dated.c_str(), times, 0), 0);

    auto out = run("cloudy");
    ASSERT_FALSE(out.error);
    auto got = names(out.results);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"cloudy notes.txt", "dated cloudy.txt", "cloudy mail"}));
    for (const auto& r : out.results) {
        if (r.name == "cloudy notes.txt") {
            // Nothing indexed from a placeholder's content may show: no semantic reason or score,
            // no excerpt, and a locator that says it must be downloaded first.
            EXPECT_EQ(r.reason, "文件名匹配");
            EXPECT_EQ(r.excerpt, "");
            EXPECT_EQ(r.locator, Locator("云端占位文件 · 需要先下载"));
            EXPECT_FALSE(r.semanticScore);
            ASSERT_TRUE(r.source);
            EXPECT_EQ(r.source->availability, WorkContentAvailability::metadataOnly);
            EXPECT_FALSE(r.modificationDate);
        } else if (r.name == "dated cloudy.txt") {
            ASSERT_TRUE(r.modificationDate);
            EXPECT_NEAR(r.modificationDate->unixSeconds(), 1'700'000'000.5, 1e-6);
            // The excerpt is the stored chunk, not the file's text on disk.
            EXPECT_TRUE(r.excerpt == "sunny");
        } else {
            EXPECT_TRUE(r.isCloud());
        }
    }
}

// What a test compares of two answers: the dates are the files' at the end.
std::vector<std::tuple<std::string, std::string, std::string, double, std::optional<double>>> compared(
    const std::vector<SearchResult>& results) {
    std::vector<std::tuple<std::string, std::string, std::string, double, std::optional<double>>> out;
    for (const auto& r : results) out.emplace_back(r.id, r.name, r.excerpt, r.score, r.semanticScore);
    return out;
}

// Holds the lists of the next search on the scan threads until release();
// the lists of later searches run at once.
class HeldLists {
public:
    // The installed hook captures this object, so it must outlive every search list the test
    // starts. The hook runs on the scan threads, hence the mutex around all three state fields.
    // Waiting on a predicate copes with spurious wakeups.
    explicit HeldLists(TestingSeam& seam) {
        seam.beforeSearchLists = [this] {
            std::unique_lock lock(mutex_);
            if (passing_) return;
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        };
    }
    // Runs the coordinator until all four lists wait; from then on new lists pass.
    bool allWaiting(ManualExecutor& executor) {
        const bool reached = executor.runUntil(
            [&] {
                std::lock_guard lock(mutex_);
                return waiting_ == 4;
            },
            kPatience);
        std::lock_guard lock(mutex_);
        passing_ = true;
        return reached;
    }
    // Frees the held lists for good: `released_` is never reset, so one object holds back one
    // search.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool passing_ = false;
    bool released_ = false;
};

// Runs one query three ways: before the changes, across them and after them. The search in flight
// must answer as the first did, and the later one as a fresh search would.
TEST_F(SearchTest, ListsReadTheStateTheSearchStartedOn) {
    ready();
    publish("alpha.txt", {"harmonic oscillator"});
    publish("beta.txt", {"oscillator circuit"});
    addCloud("G", "gmail", {{"oscillator mail", "oscillator spring"}});
    const Outcome before = run("oscillator");
    ASSERT_FALSE(before.error);

    // The first search's four lists wait on the scan threads, all at once.
    HeldLists held(*seam);
    auto early = start(executor, coordinator->search().search("oscillator"));
    ASSERT_TRUE(held.allWaiting(executor));

    // Meanwhile the coordinator commits: a content replaced, a file removed, new names, a new cloud item.
    publish("alpha.txt", {"damped oscillator"});
    // Publishing no chunks takes beta.txt out of the index but leaves the file on disk. The early
    // search can therefore still show it, since its closing check of files finds it there.
    coordinator->database().indexedFiles().publish("F:" + docs + "/beta.txt", "R", docs + "/beta.txt", "v2", "scan", {},
                                    std::string(kSpace), std::nullopt);
    publish("oscillator notes.txt", {"unrelated words"});
    addCloud("H", "gmail", {{"oscillator memo", "oscillator"}});
    const Outcome late = run("oscillator");
    ASSERT_FALSE(late.error);
    // The late search has finished while the early one is still held, so searches do not queue
    // behind each other and the early lists cannot have read anything yet.
    EXPECT_FALSE(early.isReady());
    held.release();
    ASSERT_TRUE(executor.runUntil([&] { return early.isReady(); }, kPatience));
    const IndexSearch::Answer answer = early.take();

    // The lists read only after all the commits, so this equality holds only if they see the state
    // of the search's start.
    EXPECT_EQ(compared(answer.results), compared(before.results));
    // The late answer is compared with a repeat on the settled index, which shows it took in all
    // the commits and not just some.
    EXPECT_EQ(compared(late.results), compared(run("oscillator").results));
    auto excerptOf = [](const std::vector<SearchResult>& results, const std::string& name) {
        for (const auto& r : results)
            if (r.name == name) return r.excerpt;
        return std::string("(absent)");
    };
    EXPECT_EQ(excerptOf(answer.results, "alpha.txt"), "harmonic oscillator");
    EXPECT_EQ(excerptOf(late.results, "alpha.txt"), "damped oscillator");
    EXPECT_EQ(excerptOf(answer.results, "beta.txt"), "oscillator circuit");
    EXPECT_EQ(excerptOf(late.results, "beta.txt"), "(absent)");
    EXPECT_EQ(excerptOf(answer.results, "oscillator notes.txt"), "(absent)");
    EXPECT_NE(excerptOf(late.results, "oscillator notes.txt"), "(absent)");
    EXPECT_EQ(excerptOf(answer.results, "oscillator memo"), "(absent)");
    EXPECT_NE(excerptOf(late.results, "oscillator memo"), "(absent)");
}

// The files of an answer are checked under the roots of its end: a file that
// no root held when its lists began is shown once a root added meanwhile holds it.
TEST_F(SearchTest, ARootAddedWhileTheListsRunHoldsItsFiles) {
    ready();
    publish("cloudy inside.txt", {"cloudy"});
    const std::string outside = folder("outside");
    std::ofstream(outside + "/cloudy outside.txt") << "x";
    // The index files this path under "R" although it lies outside that root's folder; the first
    // search below leaves it out because visibility goes by where the path lies.
    publishAt(outside + "/cloudy outside.txt", {"cloudy"});
    ASSERT_FALSE(send(AgentRequest("pause")).error);  // no scan of the new root
    EXPECT_EQ(names(run("cloudy").results), std::vector<std::string>{"cloudy inside.txt"});

    HeldLists held(*seam);
    auto early = start(executor, coordinator->search().search("cloudy"));
    ASSERT_TRUE(held.allWaiting(executor));
    // Added while the lists are held, so the root is missing at the start of the search and
    // present at its closing check. Index content is read as of the start, roots as of the end.
    ASSERT_FALSE(addRoot("O", outside).error);
    held.release();
    ASSERT_TRUE(executor.runUntil([&] { return early.isReady(); }, kPatience));
    const auto got = names(early.take().results);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"cloudy inside.txt", "cloudy outside.txt"}));
}

// Here the change is complete, not merely queued, before the search goes on: the root is removed
// while the search waits in spaceID, and the raised epoch marks its answer as stale.
TEST_F(SearchTest, SearchOvertakenAfterItsAnswerIsStale) {
    auto& c = ready();
    publish("alpha.txt", {"alpha"});
    // Closed only after ready(), because loading the model calls spaceID too and would be held at
    // the gate.
    runtime->close("spaceID");
    auto search = begin(searchRequest("alpha"));
    ASSERT_TRUE(waitAtGate("spaceID"));
    auto epoch = c.epoch();
    sendID("removeRoot", "R");
    // The epoch has to rise while the search is still held, otherwise the cancellation below could
    // not be put down to it.
    EXPECT_GT(c.epoch(), epoch);
    runtime->open("spaceID");
    EXPECT_EQ(finish(search).error, cancellationDescription());
}

}  // namespace
}  // namespace murnvale::indexcore::test
