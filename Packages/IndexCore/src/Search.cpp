// The "search" action: file names, object and cloud titles and, with a ready
// model, the semantic hits of local and cloud chunks, fused by reciprocal
// rank and filtered to what the user may still see. The semantic half
// degrades to a names-only answer instead of failing the search. The lists
// all read the committed state of the moment after the query embedding, side
// by side on the scan threads, while the coordinator goes on; the last of
// them to finish fuses them and checks the files the answer names.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "IndexSearch.h"
#include "TestingSeam.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/searchcore/Ranking.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/storage/LocalSearch.h"
#include "murnvale/storage/SearchSnapshot.h"
#include "murnvale/storage/WorkSearch.h"
#include "murnvale/storage/SideBySide.h"

namespace murnvale::indexcore {

namespace {

constexpr std::size_t kQueryCharacterLimit = 2000;  // grapheme clusters
// A query near the request limit (4 MiB) would take the coordinator a tenth
// of a second to count whole; this prefix decides it for any usual text.
constexpr std::size_t kCountedPrefixBytes = 64 * 1024;

// Whether `query` has more than `limit` grapheme clusters. Every cluster
// takes a byte at least, and a prefix cut at a code point never has more
// clusters than the whole (the cut splits the last one at most), so only a
// query of long clusters is counted whole.
bool longerThan(std::string_view query, std::size_t limit) {
    if (query.size() <= limit) return false;
    if (query.size() > kCountedPrefixBytes) {
        std::size_t cut = kCountedPrefixBytes;
        while (cut > 0 && (static_cast<unsigned char>(query[cut]) & 0xC0) == 0x80) --cut;
        if (text::graphemeCount(query.substr(0, cut)) > limit) return true;
    }
    return text::graphemeCount(query) > limit;
}
constexpr std::size_t kAnswerLimit = 50;
constexpr const char* kPlaceholderLabel = "云端占位文件 · 需要先下载";

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether one result passes the requested sources; the database applied the
// same selectors, this holds them for every list whatever it returned.
bool passesSourceRule(const SearchResult& r, const std::optional<std::string>& filter,
                      const std::optional<std::vector<std::string>>& filters) {
    const bool cloud = r.isCloud();
    if (filters) {
        if (cloud)
            return contains(*filters, "cloud") || contains(*filters, r.source->providerID) ||
                   contains(*filters, r.source->sourceID);
        return contains(*filters, "local");
    }
    if (!filter || filter->empty()) return true;
    if (*filter == "local") return !cloud;
    if (*filter == "cloud") return cloud;
    return r.source && (r.source->providerID == *filter || r.source->sourceID == *filter);
}

Date dateOf(const struct statx_timestamp& t) {
    return Date::fromUnixSeconds(static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9);
}

// The lists one after the other on the coordinator, each stopping at the
// first failure as the search does, where no snapshot can be pinned (a
// transaction open, no caches, no read connections).
storage::SearchSnapshot::Lists listsHere(storage::LocalSearch& local, storage::WorkSearch& work, const std::string& query,
                                         std::optional<Modality> modality,
                                         const std::optional<EmbeddingRuntime::QueryVector>& vector,
                                         const std::optional<std::string>& sourceFilter,
                                         const std::optional<std::vector<std::string>>& sourceFilters) {
    storage::SearchSnapshot::Lists out;
    auto kept = [](auto&& body, std::exception_ptr& failure) {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        return !failure;
    };
    if (!kept([&] { out.names = local.filename(query, modality, sourceFilter, sourceFilters); }, out.namesFailure) ||
        !kept([&] { out.titles = work.workTitleSearch(query, sourceFilter, modality, sourceFilters); },
              out.titlesFailure))
        return out;
    if (vector &&
        kept([&] { out.semantic = local.semantic(vector->vector, vector->space, modality, sourceFilter, sourceFilters); },
             out.semanticFailure))
        kept([&] { out.cloud = work.workSemanticSearch(vector->vector, vector->space, sourceFilter, modality, sourceFilters); },
             out.cloudFailure);
    return out;
}

}  // namespace

void IndexSearch::invalidateQueryEmbeddings() {
    ++context_.modelGeneration;
    queryEmbeddings_.clear();
    context_.searchChanged();
}

Task<EmbeddingRuntime::QueryVector> IndexSearch::queryEmbedding(std::string query, std::int64_t epoch) {
    const std::uint64_t generation = context_.modelGeneration;
    std::optional<std::string> space = co_await context_.runtime->spaceID();
    if (!space) throw MurnvaleError("语义模型未加载");
    auto overtaken = [&] {
        return context_.epoch != epoch || context_.modelGeneration != generation || !context_.status.semanticReady || context_.purged;
    };
    if (overtaken()) throw OperationCancelled();
    if (auto cached = queryEmbeddings_.value(query, *space, generation))
        co_return EmbeddingRuntime::QueryVector{*space, std::move(*cached)};

    EmbeddingRuntime::QueryVector encoded = co_await context_.runtime->encodeQuery(query);
    if (overtaken()) throw OperationCancelled();
    if (encoded.space != *space) throw OperationCancelled();  // another model came in between
    queryEmbeddings_.insert(encoded.vector, query, *space, generation);
    co_return encoded;
}

namespace {

// The checks of a result's file and its dates: system calls only, safe on any
// thread. Tests stand in for the file system through the seam.
bool placeholderFile(const TestingSeam* seam, const std::string& path) {
    if (seam && seam->isPlaceholder) return seam->isPlaceholder(path);
    return FilePolicy::isPlaceholder(path);
}

bool readableFile(const TestingSeam* seam, const std::string& path) {
    if (seam && seam->isReadable) return seam->isReadable(path);
    return ::access(path.c_str(), R_OK) == 0;
}

bool fileVisible(const TestingSeam* seam, const SearchResult& r, const RootRecord& root, const std::string& home) {
    if (!LocalFiles::permittedUnderRoot(r.path, root, true, home)) return false;
    return placeholderFile(seam, r.path) || readableFile(seam, r.path);
}

void decorate(const TestingSeam* seam, SearchResult& r) {
    if (r.isCloud()) return;
    if (placeholderFile(seam, r.path)) {
        r.excerpt.clear();
        r.locator = Locator(kPlaceholderLabel);
        r.semanticScore.reset();
        if (r.source) r.source->availability = WorkContentAvailability::metadataOnly;
        return;
    }
    // The file's dates now, not those of the index; no birth time where the file system keeps none.
    r.modificationDate.reset();
    r.creationDate.reset();
    struct statx st {};
    if (::statx(AT_FDCWD, r.path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MTIME | STATX_BTIME, &st) != 0) return;
    if (st.stx_mask & STATX_MTIME) r.modificationDate = dateOf(st.stx_mtime);
    if (st.stx_mask & STATX_BTIME) r.creationDate = dateOf(st.stx_btime);
}

// For each of `roots`, whether it lets its files be read now.
std::vector<char> admitting(const LocalFiles& files, const std::vector<RootRecord>& roots) {
    std::vector<char> out;
    for (const RootRecord& root : roots) out.push_back(files.rootAdmitsFiles(root));
    return out;
}

// Whether two lists of roots choose and check files alike.
bool sameRoots(const std::vector<RootRecord>& a, const std::vector<RootRecord>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].path != b[i].path || a[i].enhancedSourceID != b[i].enhancedSourceID)
            return false;
    return true;
}

// What a search does between its lists and its answer without the
// coordinator: the threshold and the source and placeholder rules of each
// list, fusion, and the checks of the local files the answer names, under
// the roots of the moment the lists were pinned. It runs on the thread that
// finished the last list, whose fellows are still awake for the checks, so
// the coordinator resumes once, for the answer.
struct Finishing {
    // Set on the coordinator before the lists.
    std::optional<double> threshold;
    std::optional<std::string> sourceFilter;
    std::optional<std::vector<std::string>> sourceFilters;
    bool semantic = false;  // the lists searched a query vector
    std::vector<RootRecord> roots;
    std::vector<char> rootAdmits;  // each root lets its files be read now
    std::string home;
    std::shared_ptr<TestingSeam> seam;

    storage::SearchSnapshot::Lists lists;  // the failures stay for the coordinator
    std::vector<SearchResult> fused;
    std::vector<char> visible;  // the local results that passed their checks
    std::exception_ptr checkFailure;

    bool semanticFailed() const { return lists.semanticFailure || lists.cloudFailure; }

    // The checks of local result i under `roots`; decorates it when it passes.
    void check(std::size_t i, const std::vector<RootRecord>& under, const std::vector<char>& admits) {
        SearchResult& r = fused[i];
        visible[i] = 0;
        if (r.isCloud()) return;
        const std::optional<std::size_t> root = LocalFiles::rootHolding(r.path, under);
        if (!root || !admits[*root] || !fileVisible(seam.get(), r, under[*root], home)) return;
        decorate(seam.get(), r);
        visible[i] = 1;
    }

    void run() {
        // A failure of the names or titles fails the search: nothing to fuse.
        if (lists.namesFailure || lists.titlesFailure) return;
        std::vector<std::vector<SearchResult>> all;
        all.push_back(std::move(lists.names));
        all.push_back(std::move(lists.titles));
        if (semantic && !semanticFailed()) {
            for (auto& list : lists.semantic) all.push_back(Ranking::semanticAbove(std::move(list), threshold));
            all.push_back(Ranking::semanticAbove(std::move(lists.cloud), threshold));
        }
        for (auto& list : all)
            std::erase_if(list, [&](const SearchResult& r) {
                if (!passesSourceRule(r, sourceFilter, sourceFilters)) return true;
                // Placeholder files hold no content here: only their names can match.
                return r.match == MatchKind::content && placeholderFile(seam.get(), r.path);
            });
        // After fusion, so an answer may hold fewer than the limit.
        fused = Ranking::fuse(std::move(all), kAnswerLimit);
        visible.assign(fused.size(), 0);
        const bool anyLocal = std::any_of(fused.begin(), fused.end(), [](const SearchResult& r) { return !r.isCloud(); });
        if (!anyLocal) return;
        try {
            storage::sideBySide(fused.size(), 2, [&](std::size_t i) { check(i, roots, rootAdmits); });
        } catch (...) {
            // Fails the search, as a check on the coordinator did.
            checkFailure = std::current_exception();
        }
    }
};

}  // namespace

Task<IndexSearch::Answer> IndexSearch::search(std::string query, std::optional<Modality> modality,
                                                              std::optional<double> threshold,
                                                              std::optional<std::string> sourceFilter,
                                                              std::optional<std::vector<std::string>> sourceFilters) {
    const std::int64_t epoch = context_.epoch;
    if (longerThan(query, kQueryCharacterLimit)) throw MurnvaleError("查询过长");
    if (threshold && (!std::isfinite(*threshold) || *threshold < 0 || *threshold > 1))
        throw MurnvaleError("相似度阈值必须在 0 到 1 之间");
    if (sourceFilters && sourceFilters->empty()) co_return Answer{{}, true};

    const std::uint64_t generation = context_.modelGeneration;
    Answer answer;
    auto degrade = [&](const std::exception_ptr& failure) {
        context_.setLastError(renderPlaceholders("本次查询仅使用文件名搜索：%@", {errorText(failure, ErrorTextForm::source)}));
        answer.cacheable = false;
    };
    auto overtaken = [&] { return context_.epoch != epoch || context_.modelGeneration != generation || context_.purged; };

    std::optional<EmbeddingRuntime::QueryVector> vector;
    if (context_.status.semanticReady) {
        std::exception_ptr failure;
        try {
            vector = co_await queryEmbedding(query, epoch);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Overtaken work never answers names only: the change wins.
            if (overtaken()) throw OperationCancelled();
            if (isCancellation(failure)) std::rethrow_exception(failure);
            degrade(failure);
        }
    }
    if (overtaken()) throw OperationCancelled();

    auto finishing = std::make_shared<Finishing>();
    finishing->threshold = threshold;
    finishing->sourceFilter = sourceFilter;
    finishing->sourceFilters = sourceFilters;
    finishing->semantic = vector.has_value();
    finishing->roots = context_.status.roots;
    finishing->rootAdmits = admitting(files_, finishing->roots);
    finishing->home = context_.localSourceHome;
    finishing->seam = context_.seam;

    // The lists run side by side on the scan threads over the committed state
    // of now, and the last of them to finish fuses and checks.
    Deferred<void> finished;
    std::shared_ptr<storage::SearchSnapshot> pinned = context_.searchSnapshots().pinSearch(
        vector ? std::optional<std::string>(vector->space) : std::nullopt, sourceFilter, sourceFilters);
    if (pinned) {
        storage::SearchSnapshot::start(
            std::move(pinned), query, modality, vector ? std::optional<std::vector<float>>(vector->vector) : std::nullopt,
            [finishing, finished](storage::SearchSnapshot::Lists done) {
                finishing->lists = std::move(done);
                finishing->run();
                finished.resolve();
            },
            context_.seam ? context_.seam->beforeSearchLists : nullptr);
    } else {
        finishing->lists = listsHere(context_.localSearch(), context_.workSearch(), query, modality, vector, sourceFilter, sourceFilters);
        storage::postSideBySide([finishing, finished] {
            finishing->run();
            finished.resolve();
        });
    }
    co_await finished;
    Finishing& done = *finishing;
    // A failure of the names fails the search first, then one of the titles; the semantic half degrades.
    if (done.lists.namesFailure) std::rethrow_exception(done.lists.namesFailure);
    if (done.lists.titlesFailure) std::rethrow_exception(done.lists.titlesFailure);
    if (overtaken()) throw OperationCancelled();
    if (vector && done.semanticFailed())
        degrade(done.lists.semanticFailure ? done.lists.semanticFailure : done.lists.cloudFailure);

    context_.currentStatus();  // refreshes the searchable cloud sources
    const std::set<std::string> searchable = context_.searchableSourceIDs();
    if (done.checkFailure) std::rethrow_exception(done.checkFailure);
    // The roots changed while the lists ran: the local checks again, under the roots of now.
    if (!sameRoots(done.roots, context_.status.roots)) {
        const std::vector<char> admits = admitting(files_, context_.status.roots);
        for (std::size_t i = 0; i < done.fused.size(); ++i) done.check(i, context_.status.roots, admits);
    }
    for (std::size_t i = 0; i < done.fused.size(); ++i) {
        SearchResult& r = done.fused[i];
        if (r.isCloud() ? searchable.count(r.source->sourceID) > 0 : done.visible[i] != 0)
            answer.results.push_back(std::move(r));
    }

    if (context_.epoch != epoch || context_.purged) throw OperationCancelled();
    co_return answer;
}

Task<void> IndexSearch::handle(AgentRequest& request, AgentResponse& response) {
    const std::int64_t epoch = context_.epoch;
    Answer answer = co_await search(request.query.value_or(std::string()), request.modality,
                                          request.minimumSemanticScore, request.sourceFilter, request.sourceFilters);
    if (epoch != context_.epoch || context_.purged) throw OperationCancelled();  // a stale answer is never sent
    response.results = std::move(answer.results);
    response.searchCacheable = answer.cacheable;
}

}  // namespace murnvale::indexcore
