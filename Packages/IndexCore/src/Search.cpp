// The "search" action: file names, object and cloud titles and, with a ready
// model, the semantic hits of local and cloud chunks, fused by reciprocal
// rank and filtered to what the user may still see. The semantic half
// degrades to a names-only answer instead of failing the search. The only
// suspension is the query embedding, so everything after it sees one state.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "murnvale/indexcore/IndexCoordinator.h"
#include "CancellationError.h"
#include "murnvale/indexcore/QueryEmbeddingCache.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/searchcore/Ranking.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {

constexpr std::size_t kQueryCharacterLimit = 2000;  // grapheme clusters
constexpr std::size_t kAnswerLimit = 50;
constexpr const char* kPlaceholderLabel = "云端占位文件 · 需要先下载";

// The status keeps source texts; a reply translates them.
std::string sourceText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return cancellationDescription();
    }
}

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

}  // namespace

QueryEmbeddingCache& IndexCoordinator::queryEmbeddingCache() {
    if (!queryEmbeddings_) queryEmbeddings_ = std::make_shared<QueryEmbeddingCache>(QueryEmbeddingCache::kDefaultCapacity);
    return *queryEmbeddings_;
}

void IndexCoordinator::clearQueryEmbeddings() {
    if (queryEmbeddings_) queryEmbeddings_->clear();
}

Task<EmbeddingRuntime::QueryVector> IndexCoordinator::queryEmbedding(std::string query, std::int64_t epoch) {
    const std::uint64_t generation = modelGeneration_;
    std::optional<std::string> space = co_await runtime_->spaceID();
    if (!space) throw MurnvaleError("语义模型未加载");
    auto overtaken = [&] {
        return epoch_ != epoch || modelGeneration_ != generation || !state_.semanticReady || purged_;
    };
    if (overtaken()) throw OperationCancelled();
    if (auto cached = queryEmbeddingCache().value(query, *space, generation))
        co_return EmbeddingRuntime::QueryVector{*space, std::move(*cached)};

    EmbeddingRuntime::QueryVector encoded = co_await runtime_->encodeQuery(query);
    if (overtaken()) throw OperationCancelled();
    if (encoded.space != *space) throw OperationCancelled();  // another model came in between
    queryEmbeddingCache().insert(encoded.vector, query, *space, generation);
    co_return encoded;
}

bool IndexCoordinator::searchPlaceholder(const std::string& path) const {
    return searchPlaceholder_ ? searchPlaceholder_(path) : FilePolicy::isPlaceholder(path);
}

bool IndexCoordinator::searchVisible(const SearchResult& r, const std::set<std::string>& searchable) const {
    if (r.isCloud()) return searchable.count(r.source->sourceID) > 0;
    std::optional<RootRecord> root = selectedRoot(r.path);
    if (!root || !permittedFile(r.path, *root, true)) return false;
    if (searchPlaceholder(r.path)) return true;
    return searchReadable_ ? searchReadable_(r.path) : ::access(r.path.c_str(), R_OK) == 0;
}

void IndexCoordinator::decorateSearchResult(SearchResult& r) const {
    if (r.isCloud()) return;
    if (searchPlaceholder(r.path)) {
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

Task<IndexCoordinator::SearchAnswer> IndexCoordinator::search(std::string query, std::optional<Modality> modality,
                                                              std::optional<double> threshold,
                                                              std::optional<std::string> sourceFilter,
                                                              std::optional<std::vector<std::string>> sourceFilters) {
    const std::int64_t epoch = epoch_;
    if (text::graphemeCount(query) > kQueryCharacterLimit) throw MurnvaleError("查询过长");
    if (threshold && (!std::isfinite(*threshold) || *threshold < 0 || *threshold > 1))
        throw MurnvaleError("相似度阈值必须在 0 到 1 之间");
    if (sourceFilters && sourceFilters->empty()) co_return SearchAnswer{{}, true};

    const std::uint64_t generation = modelGeneration_;
    SearchAnswer answer;
    auto degrade = [&](const std::exception_ptr& failure) {
        setLastError(renderPlaceholders("本次查询仅使用文件名搜索：%@", {sourceText(failure)}));
        answer.cacheable = false;
    };
    auto overtaken = [&] { return epoch_ != epoch || modelGeneration_ != generation || purged_; };

    std::optional<EmbeddingRuntime::QueryVector> vector;
    if (state_.semanticReady) {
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

    std::vector<std::vector<SearchResult>> lists;
    lists.push_back(database_->filename(query, modality, sourceFilter, sourceFilters));
    lists.push_back(database_->workTitleSearch(query, sourceFilter, modality, sourceFilters));
    if (vector) {
        try {
            auto local = database_->semantic(vector->vector, vector->space, modality, sourceFilter, sourceFilters);
            for (auto& list : local) list = Ranking::semanticAbove(std::move(list), threshold);
            auto cloud = Ranking::semanticAbove(
                database_->workSemanticSearch(vector->vector, vector->space, sourceFilter, modality, sourceFilters),
                threshold);
            for (auto& list : local) lists.push_back(std::move(list));
            lists.push_back(std::move(cloud));
        } catch (...) {
            degrade(std::current_exception());
        }
    }

    for (auto& list : lists)
        std::erase_if(list, [&](const SearchResult& r) {
            if (!passesSourceRule(r, sourceFilter, sourceFilters)) return true;
            // Placeholder files hold no content here: only their names can match.
            return r.reason.find("语义") != std::string::npos && searchPlaceholder(r.path);  // not-localized
        });

    currentStatus();  // refreshes the searchable cloud sources
    const std::set<std::string> searchable = searchableSourceIDs_.value_or(std::set<std::string>{});

    // After fusion, so an answer may hold fewer than the limit.
    for (SearchResult& r : Ranking::fuse(lists, kAnswerLimit)) {
        if (!searchVisible(r, searchable)) continue;
        decorateSearchResult(r);
        answer.results.push_back(std::move(r));
    }

    if (epoch_ != epoch || purged_) throw OperationCancelled();
    co_return answer;
}

Task<void> IndexCoordinator::search(AgentRequest& request, AgentResponse& response) {
    const std::int64_t epoch = epoch_;
    SearchAnswer answer = co_await search(request.query.value_or(std::string()), request.modality,
                                          request.minimumSemanticScore, request.sourceFilter, request.sourceFilters);
    if (epoch != epoch_ || purged_) throw OperationCancelled();  // a stale answer is never sent
    response.results = std::move(answer.results);
    response.searchCacheable = answer.cacheable;
}

}  // namespace murnvale::indexcore
