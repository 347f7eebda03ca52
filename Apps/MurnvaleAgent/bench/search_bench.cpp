// search_bench: "search" end to end over the socket of the real test agent
// (word-hash runtime) on a large encrypted index built through the database
// layer: 10,000 files with realistic names, 100,000 local chunks of seeded
// random 768-d unit vectors over the five modalities, and 2,000 chunks of a
// searchable cloud source. Every answer is checked against a reference built
// from the generated data (names by case-insensitive contains, brute-force
// cosine top 100 per modality, the threshold, the fusion), then timed.
//
// Prints p50/p95/p99 of 200 distinct searches (each timed SEARCH_BENCH_PASSES
// times), the client's decoding of the replies apart, a
// breakdown measured in-process on the same index, and the agent's RSS.
// Exits 1 when an answer differs from the reference.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "murnvale/indexcore/testing/WordHashRuntime.h"
#include "murnvale/platformmac/AgentConnector.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/searchcore/Ranking.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/storage/IndexDatabase.h"
#include "SearchBenchCorpus.h"
#include "murnvale/storage/LocalSearch.h"
#include "murnvale/storage/WorkSearch.h"

namespace fs = std::filesystem;
using namespace murnvale;
using Clock = std::chrono::steady_clock;
using namespace murnvale::bench;

namespace {

// Builds the index, starts the agent on it, and checks and times the same list of requests over
// one connection. The expected answers are worked out from the in-memory Corpus, without the
// database, and compared result by result with the agent's replies. The home must exist before the
// agent is started, and the index must be fully written before the agent opens it. After the timed
// passes the requests are replayed in this process, stage by stage, to show where the time goes.
constexpr int kRequests = 200;
// Cap on each list before fusion. If it differs from the cap the database applies, the fused
// answers can differ as well.
constexpr std::size_t kListLimit = 100;

// SEARCH_BENCH_PASSES times every request that many times (default 1): more
// searches steady the percentiles on a noisy machine.
int timedPasses() {
    const char* set = std::getenv("SEARCH_BENCH_PASSES");
    // atoi gives 0 for text that is not a number, so unset, "abc", "0" and "-3" all end as one
    // pass.
    const int n = set ? std::atoi(set) : 1;
    return n > 0 ? n : 1;
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the reference ----

bool localSelected(const std::optional<std::vector<std::string>>& filters) {
    // No filter list selects everything, while a list that is present but empty selects nothing.
    return !filters || std::find(filters->begin(), filters->end(), "local") != filters->end();
}
// A cloud source can be named by its kind, its provider or its own id, so {"local", "mail"}
// selects both sides and {"gmail"} the cloud side alone.
bool cloudSelected(const std::optional<std::vector<std::string>>& filters) {
    if (!filters) return true;
    for (const auto& f : *filters)
        if (f == "cloud" || f == kCloudProvider || f == kCloudID) return true;
    return false;
}

// Leaves `score` alone, as the fused score is settled later by Ranking::fuse. Name and title
// matches carry no semantic score.
SearchResult hit(const std::string& id, const std::string& fileID, const std::string& reason,
                 std::optional<double> semantic = std::nullopt) {
    SearchResult r;
    r.id = id;
    r.fileID = fileID;
    r.reason = reason;
    r.semanticScore = semantic;
    return r;
}

// Both results must have a semantic score, as it is read unchecked. Breaking ties by id gives one
// fixed order, so a cut to the first 100 has a single right outcome.
bool byScoreThenID(const SearchResult& a, const SearchResult& b) {
    if (*a.semanticScore != *b.semanticScore) return *a.semanticScore > *b.semanticScore;
    return a.id < b.id;
}

// Builds four lists in a fixed order (file names, mail titles, local chunks, mail chunks) and
// fuses them. A side that is filtered out still adds an empty list, so the others keep their
// places. The semantic lists are found by scoring the corpus vectors one by one, which is slow and
// is why main does it before timing.
std::vector<SearchResult> reference(const Corpus& corpus, const AgentRequest& request) {
    const std::string query = text::trimmed(request.query.value_or(""));
    // A blank query must skip the name and title lists, because an empty needle would be found in
    // every name.
    const std::string needle = text::lowercased(query);
    const auto& filters = request.sourceFilters;
    const auto& m = request.modality;
    std::vector<std::vector<SearchResult>> lists;

    std::vector<SearchResult> names;
    if (!needle.empty() && localSelected(filters)) {
        std::vector<const LocalFile*> found;
        for (const auto& f : corpus.files)
            if ((!m || f.modality == *m) && text::lowercased(f.name).find(needle) != std::string::npos)
                found.push_back(&f);
        // Sorted before the cap, so the hundred kept do not depend on the order of the scan.
        std::sort(found.begin(), found.end(), [](const LocalFile* a, const LocalFile* b) {
            return a->name != b->name ? a->name < b->name : a->id < b->id;
        });
        for (std::size_t i = 0; i < found.size() && i < kListLimit; ++i)
            names.push_back(hit(found[i]->firstChunk, found[i]->id, "文件名匹配"));
    }
    lists.push_back(std::move(names));

    // Cloud items are mail (modality other), in item id order.
    std::vector<SearchResult> titles;
    // A request for another modality than `other` gets no mail at all.
    if (!needle.empty() && cloudSelected(filters) && (!m || *m == Modality::other)) {
        std::vector<const CloudChunk*> found;
        for (const auto& c : corpus.cloud)
            if (text::lowercased(c.title).find(needle) != std::string::npos) found.push_back(&c);
        std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->itemID < b->itemID; });
        for (std::size_t i = 0; i < found.size() && i < kListLimit; ++i)
            titles.push_back(hit(found[i]->id, found[i]->itemID, "标题匹配"));
    }
    lists.push_back(std::move(titles));

    // Embeds the query as sent; the trimmed, lowercased form serves the name and title matches.
    const auto q = indexcore::testing::WordHashRuntime::textVector(request.query.value_or(""));
    std::vector<SearchResult> local;
    if (localSelected(filters))
        for (Modality each : kModalities) {
            // A request with a modality scores that one alone; without one, all five are scored in
            // turn.
            if (m && *m != each) continue;
            std::vector<SearchResult> perModality;
            for (const auto& c : corpus.chunks)
                if (c.modality == each) perModality.push_back(hit(c.id, c.fileID, "内容语义匹配", Ranking::cosine(q, c.vector)));
            std::sort(perModality.begin(), perModality.end(), byScoreThenID);
            // Cutting here loses nothing: a chunk among the best 100 overall is also among the
            // best 100 of its modality. It keeps the merge to at most 500 entries.
            perModality.resize(std::min(perModality.size(), kListLimit));
            local.insert(local.end(), perModality.begin(), perModality.end());
        }
    std::stable_sort(local.begin(), local.end(), byScoreThenID);
    local.resize(std::min(local.size(), kListLimit));
    // The threshold applies to the two semantic lists; name and title matches join the fusion
    // without passing it.
    lists.push_back(Ranking::semanticAbove(std::move(local), request.minimumSemanticScore));

    std::vector<SearchResult> cloud;
    if (cloudSelected(filters) && (!m || *m == Modality::other)) {
        for (const auto& c : corpus.cloud) cloud.push_back(hit(c.id, c.itemID, "内容语义匹配", Ranking::cosine(q, c.vector)));
        std::sort(cloud.begin(), cloud.end(), byScoreThenID);
        cloud.resize(std::min(cloud.size(), kListLimit));
    }
    lists.push_back(Ranking::semanticAbove(std::move(cloud), request.minimumSemanticScore));
    // The same limit of 50 is used in breakdown, so the two have to change together.
    return Ranking::fuse(lists, 50);
}

// Why an answer is not the reference, or nothing.
std::optional<std::string> difference(const std::vector<SearchResult>& got, const std::vector<SearchResult>& want) {
    // Equal sizes are settled first, so the loop can index both lists with one counter.
    if (got.size() != want.size()) return fmt::format("{} results, reference {}", got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].id != want[i].id) return fmt::format("result {}: id {} , reference {}", i, got[i].id, want[i].id);
        // Fused scores must be exactly equal, while the cosines below may differ by up to 1e-6.
        // Seventeen digits are enough to show any difference between two doubles.
        if (got[i].score != want[i].score)
            return fmt::format("result {} ({}): fused score {:.17g}, reference {:.17g}", i, got[i].id, got[i].score, want[i].score);
        if (got[i].semanticScore.has_value() != want[i].semanticScore.has_value() ||
            (got[i].semanticScore && std::abs(*got[i].semanticScore - *want[i].semanticScore) > 1e-6))
            return fmt::format("result {}: semantic score differs", i);
    }
    return std::nullopt;
}

// Ten fragments times twenty numbers make 200 distinct queries, and i % 4 deals out plain,
// modality, threshold and source variants, 50 of each. Request 37 is fragment 7 with number 3,
// "memo 3", and 37 % 4 = 1 gives it modality (37 / 4) % 5 = 4, `other`.
std::vector<AgentRequest> requests() {
    static const char* fragments[] = {"report ", "invoice ", "img ", "screenshot ", "video ",
                                      "recording ", "episode ", "memo ", "backup ", "email "};
    // Names the mail source by kind, by provider and by id, so the three ways in cloudSelected are
    // all exercised.
    const std::vector<std::vector<std::string>> filterSets = {
        {"local"}, {"cloud"}, {kCloudProvider}, {"local", kCloudID}};
    std::vector<AgentRequest> out;
    for (int i = 0; i < kRequests; ++i) {
        AgentRequest r(AgentAction::search);
        // Numbers in names are padded to four digits, so longer ones narrow the match: "report 1"
        // finds the 50 quarterly reports from 1000 to 1980, "report 10" the five from 1000 to
        // 1080.
        r.query = fragments[i % 10] + std::to_string(i / 10);
        switch (i % 4) {
            // i / 4 counts the requests within a variant, so each variant walks through its own
            // values; the thresholds run from 0.02 to 0.10.
            case 1: r.modality = kModalities[(i / 4) % 5]; break;
            case 2: r.minimumSemanticScore = 0.02 + 0.02 * ((i / 4) % 5); break;
            case 3: r.sourceFilters = filterSets[(i / 4) % filterSets.size()]; break;
            default: break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Blocks until the runtime's worker delivers.
template <class T>
typename murnvale::Deferred<T>::Stored wait(const murnvale::Deferred<T>& deferred) {
    std::promise<void> done;
    auto ready = done.get_future();
    // The callback refers to `done` on this stack, so the function must not return before the wait
    // below has ended.
    deferred.onComplete([&done] { done.set_value(); });
    ready.wait();
    return deferred.take();
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // strtol skips the blanks after the six-character label and stops at the unit: "VmRSS:  51200
    // kB" gives 51200. A process that is gone has no such file, and the result is -1.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Each stage of one search as the agent runs it, on the same index in this process.
// Keeps a computed value from being optimised away.
void benchmarkKeep(std::size_t v) {
    // A write to a volatile is a side effect the compiler has to keep, and with it the work that
    // produced the value.
    static volatile std::size_t sink;
    sink = v;
}

// Runs each request once, whatever the number of passes, and adds one time per request to each
// stage's list, so equal positions belong to the same request.
void breakdown(const fs::path& index, const Bytes& key, const std::vector<AgentRequest>& all, const fs::path& docs) {
    storage::IndexDatabase db(index, key);
    indexcore::testing::WordHashRuntime runtime;
    // Waits for the load here, so that its time does not fall into the first query's embedding.
    wait(runtime.load("/bench/model"));
    std::vector<double> embed, lists, fusion, visibility, cloudSemantic, codec;
    std::map<Modality, std::vector<double>> semantic;
    for (const auto& request : all) {
        // The request's decoding, as the agent takes it off the frame.
        const std::string frame = json::encode(request);
        auto start = Clock::now();
        const std::optional<AgentRequest> decoded = agent::decodeRequest(frame);
        // Held until the reply is encoded at the end of the loop, where both halves become one
        // codec figure.
        double codecMs = millisSince(start);
        const AgentRequest& r = *decoded;
        start = Clock::now();
        // The time includes handing the query to the runtime's worker and waiting for it.
        auto q = wait(runtime.encodeQuery(*r.query));
        embed.push_back(millisSince(start));

        start = Clock::now();
        std::vector<std::vector<SearchResult>> found;
        found.push_back(db.localSearch().filename(*r.query, r.modality, r.sourceFilter, r.sourceFilters));
        found.push_back(db.workSearch().workTitleSearch(*r.query, r.sourceFilter, r.modality, r.sourceFilters));
        lists.push_back(millisSince(start));
        // Times all five modalities for each request, even one that names a single modality. These
        // results are dropped; the search that feeds the fusion follows.
        for (Modality m : kModalities) {
            start = Clock::now();
            auto one = db.localSearch().semantic(q.vector, q.space, m, r.sourceFilter, r.sourceFilters);
            semantic[m].push_back(millisSince(start));
        }
        start = Clock::now();
        auto searched = db.localSearch().semantic(q.vector, q.space, r.modality, r.sourceFilter, r.sourceFilters);
        // The local search returns several lists, and each passes the threshold and enters the
        // fusion on its own.
        for (auto& l : searched) found.push_back(Ranking::semanticAbove(std::move(l), r.minimumSemanticScore));
        found.push_back(Ranking::semanticAbove(
            db.workSearch().workSemanticSearch(q.vector, q.space, r.sourceFilter, r.modality, r.sourceFilters),
            r.minimumSemanticScore));
        // One figure for the local and the cloud semantic search together, thresholds included.
        cloudSemantic.push_back(millisSince(start));

        start = Clock::now();
        auto fused = Ranking::fuse(std::move(found), 50);
        fusion.push_back(millisSince(start));

        start = Clock::now();
        int visible = 0;
        for (const auto& hit : fused) {
            // Mail results have no file on disk to check.
            if (hit.isCloud()) continue;
            // HOME must be set, as std::string cannot be built from a null pointer; makeBenchHome
            // has done that. The access call is reached just for paths the policy permits.
            if (FilePolicy::permitted(hit.path, docs.string(), true, std::nullopt, std::string(::getenv("HOME"))) &&
                ::access(hit.path.c_str(), R_OK) == 0) {
                struct statx st {};
                // statx returns 0 on success, so the comparison adds 1 for a file whose dates
                // could be read.
                visible += ::statx(AT_FDCWD, hit.path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MTIME | STATX_BTIME, &st) == 0;
            }
        }
        visibility.push_back(millisSince(start));

        // The reply's encoding, results and all.
        start = Clock::now();
        AgentResponse response;
        response.results = std::move(fused);
        const std::string reply = json::encode(response);
        codec.push_back(codecMs + millisSince(start));
        benchmarkKeep(reply.size());
    }
    std::printf("breakdown (in-process, same index):\n");
    std::printf("  query embedding (word-hash, own thread)  %s\n", summary(embed).c_str());
    std::printf("  name and title lists                     %s\n", summary(lists).c_str());
    for (Modality m : kModalities)
        std::printf("  semantic, %-8s                       %s\n", std::string(json::rawValue(m)).c_str(),
                    summary(semantic[m]).c_str());
    std::printf("  semantic as searched + cloud semantic    %s\n", summary(cloudSemantic).c_str());
    std::printf("  fusion                                   %s\n", summary(fusion).c_str());
    std::printf("  visibility and dates (<= 50 files)       %s\n", summary(visibility).c_str());
    std::printf("  request decoding and reply encoding      %s\n", summary(codec).c_str());
    std::vector<double> rest;
    // Adds the three stages request by request before taking percentiles, because the p95 of a sum
    // is not the sum of the p95s.
    for (std::size_t i = 0; i < codec.size(); ++i) rest.push_back(codec[i] + fusion[i] + visibility[i]);
    std::printf("  the rest of the path (the three above)   %s\n", summary(rest).c_str());
}

}  // namespace

int main() {
    const fs::path root = makeBenchHome("searchbench");
    // The same key writes the index, goes to the agent as its bootstrapKey and opens the index
    // again in breakdown.
    const Bytes key(std::string(32, '\x11'));
    // Lies under the XDG_DATA_HOME that makeBenchHome set, where the agent looks for its data.
    const fs::path data = root / "home/.local/share/Murnvale";
    int status = 0;
    {
        auto start = Clock::now();
        // build's database object is gone when it returns, so the index is written and closed
        // before the agent is started.
        const Corpus corpus = build(data, root / "docs", key);
        std::printf("index built: %d files, %zu local chunks, %zu cloud chunks in %.1f s\n", kFiles,
                    corpus.chunks.size(), corpus.cloud.size(), millisSince(start) / 1000);
        std::fflush(stdout);

        AgentConnectorOptions options;
        options.location = AgentSocketLocation::standard();
        options.agentExecutable = std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest";
        // The agent is given the resolved path of this executable as its trusted client.
        options.agentArguments = {"--trusted-client", fs::read_symlink("/proc/self/exe").string()};
        options.digests = std::make_shared<ExecutableDigests>();
        auto connection = AgentConnection::open(options);
        auto call = [&](const std::string& request) {
            auto reply = connection->call(Bytes(request), std::chrono::seconds(120));
            return json::decode<AgentResponse>(std::string(reply.begin(), reply.end()));
        };
        // Sent one at a time, the key first, each answered before the next goes out. An error in
        // any of them ends the run, as no search would be meaningful after it.
        for (const std::string& r : {R"({"action":"initialize","bootstrapKey":")" + base64Encode(key) + "\"}",
                                     std::string(R"({"action":"pause"})"),
                                     R"({"action":"loadModel","path":")" + (root / "model").string() + "\"}"}) {
            auto reply = call(r);
            if (reply.error) {
                std::fprintf(stderr, "setup failed: %s\n", reply.error->c_str());
                return 1;
            }
        }

        const auto all = requests();
        std::vector<std::string> encoded;
        for (const auto& r : all) encoded.push_back(json::encode(r));
        // The replies are ignored here; a request that fails shows up again in the timed passes.
        for (const auto& r : encoded) call(r);  // warm-up: caches, pages

        // The references first, so that the timed searches follow each other
        // as a person's would, with no scan of the corpus between them.
        std::vector<std::vector<SearchResult>> expected;
        // Worked out once per request and reused in each pass; expected[i] belongs to encoded[i].
        for (const auto& r : all) expected.push_back(reference(corpus, r));
        std::vector<double> millis, decodeMillis;
        int mismatches = 0;
        const int passes = timedPasses();
        for (int pass = 0; pass < passes; ++pass)
            for (std::size_t i = 0; i < all.size(); ++i) {
                auto start = Clock::now();
                auto raw = connection->call(Bytes(encoded[i]), std::chrono::seconds(120));
                auto decodeStart = Clock::now();
                auto reply = json::decode<AgentResponse>(std::string(raw.begin(), raw.end()));
                // Measured from before the call, so it covers the round trip and the decoding;
                // decodeMillis holds the decoding part of the same span.
                millis.push_back(millisSince(start));
                decodeMillis.push_back(millisSince(decodeStart));
                // An error reply counts as a mismatch, though its time is already among the
                // figures.
                if (reply.error) {
                    std::fprintf(stderr, "%s: %s\n", encoded[i].c_str(), reply.error->c_str());
                    ++mismatches;
                    continue;
                }
                // A reply without results is compared as an empty list, which is right when the
                // reference is empty too.
                if (auto why = difference(reply.results.value_or(std::vector<SearchResult>{}), expected[i])) {
                    // A search that fell back to names leaves why in the status.
                    const auto status = call(R"({"action":"status"})").status;
                    // The status call behind this falls outside both timers, so a mismatch adds
                    // nothing to the search times.
                    const std::string agent = status && status->lastError ? " (agent: " + *status->lastError + ")" : "";
                    std::fprintf(stderr, "%s: %s%s\n", encoded[i].c_str(), why->c_str(), agent.c_str());
                    ++mismatches;
                }
            }
        // A second, bare connection, opened to learn the agent's process id. Memory is read now,
        // while the agent still holds what the searches made it load.
        auto verified = agentclient::connect(options);
        const long rss = residentKiB(verified.agent);
        ::close(verified.socket);

        std::printf("search over the socket, %d distinct requests x %d: %s\n", kRequests, passes, summary(millis).c_str());
        std::printf("  of which the client decoding the reply        %s\n", summary(decodeMillis).c_str());
        std::printf("agent RSS: %.1f MiB\n", static_cast<double>(rss) / 1024);
        std::printf("answers equal to the reference: %d of %d\n", kRequests * passes - mismatches, kRequests * passes);
        // Dropped before breakdown opens the same index, so this bench sends the agent nothing
        // more while the stages are timed.
        connection.reset();
        breakdown(data / "index.sqlite", key, all, root / "docs");
        // A single mismatch in any pass is enough to make the exit code 1.
        status = mismatches ? 1 : 0;
    }
    std::error_code ignored;
    // With the error_code overload a failed removal does not throw, and the exit code still
    // reports the answers.
    fs::remove_all(root, ignored);
    return status;
}
