// Searches that run beside the connection: a search's state pinned on the
// index's own thread, then its four lists answered on the scan threads over
// read connections of their own, while the index goes on.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::storage {

class IndexConnection;

// The four lists of one search as LocalSearch's filename() and semantic() and
// WorkSearch's workTitleSearch() and workSemanticSearch() answer them, over the committed state of the
// moment it was pinned: its own read connections stand in a transaction
// begun then, and it holds the caches' rows and the searchable sources of
// then, which later writes never change. The lists may run at once on four
// threads (each on one thread at a time) while the database goes on,
// commits and even closes; the snapshot outlives it.
class SearchSnapshot {
public:
    ~SearchSnapshot();
    SearchSnapshot(const SearchSnapshot&) = delete;
    SearchSnapshot& operator=(const SearchSnapshot&) = delete;

    std::vector<SearchResult> filename(const std::string& query, std::optional<Modality> modality);
    std::vector<SearchResult> workTitleSearch(const std::string& query, std::optional<Modality> modality);
    // Of the space it was pinned with; always exactly one inner list.
    std::vector<std::vector<SearchResult>> semantic(const std::vector<float>& query,
                                                    std::optional<Modality> modality);
    std::vector<SearchResult> workSemanticSearch(const std::vector<float>& query, std::optional<Modality> modality);

    // The lists, each with its failure; without a query vector the two semantic ones stay empty.
    struct Lists {
        std::vector<SearchResult> names, titles;
        std::exception_ptr namesFailure, titlesFailure;
        std::vector<std::vector<SearchResult>> semantic;
        std::vector<SearchResult> cloud;
        std::exception_ptr semanticFailure, cloudFailure;
    };
    // Runs the lists side by side on the scan threads and returns at once;
    // `done` gets them on the thread that finishes last, whose fellows are
    // still awake, once the snapshot let its connections go. `beforeRead`, when
    // given, runs first in each list on its thread (tests hold the lists there).
    static void start(std::shared_ptr<SearchSnapshot> snapshot, std::string query, std::optional<Modality> modality,
                      std::optional<std::vector<float>> vector, std::function<void(Lists)> done,
                      std::function<void()> beforeRead = {});

    // Only SearchSnapshots::pinSearch fills one in.
    struct State;
    explicit SearchSnapshot(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

class SearchSnapshots {
public:
    explicit SearchSnapshots(IndexConnection& connection) : c_(connection) {}

    // The state that one search's lists read, fixed now, for lists that run
    // on other threads while this connection goes on (see SearchSnapshot).
    // None when they must run here: inside a transaction, without the
    // caches, or when the read connections fail to open. A failure to bring a cache up to date is kept for the lists
    // that would have met it.
    std::shared_ptr<SearchSnapshot> pinSearch(const std::optional<std::string>& space,
                                              const std::optional<std::string>& sourceFilter,
                                              const std::optional<std::vector<std::string>>& sourceFilters);

private:
    IndexConnection& c_;
};

}  // namespace murnvale::storage
