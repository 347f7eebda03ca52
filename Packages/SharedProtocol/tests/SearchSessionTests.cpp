// Display orders of results and the per-search cache.
#include <gtest/gtest.h>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/SearchSession.h"

namespace murnvale {
namespace {

// The score is the same for each result, so an order seen in these tests cannot come from it. File
// ID and path are derived from the arguments, which leaves the ID to tell results apart.
SearchResult result(std::string id, std::string name = "a", std::optional<Date> modified = std::nullopt,
                    std::optional<Date> created = std::nullopt) {
    SearchResult r(id, "f" + id, "/docs/" + name, name, Modality::document, "", Locator("l"), 1.0, "");
    r.modificationDate = modified;
    r.creationDate = created;
    return r;
}

std::vector<std::string> idsOf(const std::vector<SearchResult>& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.id);
    return ids;
}

const Date k2024 = Date::fromUnixSeconds(1704067200);  // 2024-01-01
const Date k2025 = Date::fromUnixSeconds(1735689600);  // 2025-01-01

TEST(SearchResultOrder, RelevanceKeepsTheAgentsOrder) {
    // Sorting by name or by either date would swap these two, so getting "1", "2" back shows that
    // relevance leaves the input alone.
    std::vector<SearchResult> in{result("1", "zeta", k2024, k2024), result("2", "alpha", k2025, k2025)};
    EXPECT_EQ(idsOf(ordered(SearchResultOrder::relevance, in)), (std::vector<std::string>{"1", "2"}));
}

TEST(SearchResultOrder, DatesPutTheNewestFirstAndUndatedLastInInputOrder) {
    // c is from 2025 and a from 2024, so they lead in that order. b and d have no date and follow
    // as they stood in the input.
    std::vector<SearchResult> byModified{result("a", "a", k2024), result("b"), result("c", "c", k2025), result("d")};
    EXPECT_EQ(idsOf(ordered(SearchResultOrder::modified, byModified)),
              (std::vector<std::string>{"c", "a", "b", "d"}));
    // a has only a modification date, which must not stand in for the missing creation date, so it
    // comes last despite being first in the input. b and c share a creation date and keep their
    // order after d.
    std::vector<SearchResult> byCreated{result("a", "a", k2025, std::nullopt), result("b", "b", std::nullopt, k2024),
                                        result("c", "c", std::nullopt, k2024), result("d", "d", k2024, k2025)};
    EXPECT_EQ(idsOf(ordered(SearchResultOrder::created, byCreated)), (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST(SearchResultOrder, NamesCompareDigitRunsByValueAndTiesKeepInputOrder) {
    // Digit runs compare as numbers: 2, 9, 10, 100. A plain character comparison would give 3, 1,
    // 5, 2, 4, with "file10" and "file100" ahead of "file9". Results 2 and 4 have the same name
    // and stay in input order.
    std::vector<SearchResult> in{result("1", "file10"), result("2", "file9"), result("3", "File2"),
                                 result("4", "file9"), result("5", "file100")};
    EXPECT_EQ(idsOf(ordered(SearchResultOrder::name, in)), (std::vector<std::string>{"3", "2", "4", "1", "5"}));
    for (auto order : json::allCases<SearchResultOrder>()) EXPECT_TRUE(ordered(order, {}).empty());
}

TEST(SearchResultOrder, TitlesAndRawValues) {
    std::vector<std::string> keys;
    // Walks the enumerators in the order allCases gives them, so the list compared below pins that
    // order as well as the keys.
    for (auto order : json::allCases<SearchResultOrder>()) {
        keys.emplace_back(titleKey(order));
        EXPECT_EQ(title(order), L10n::string(titleKey(order)));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"相关性最高", "最近修改", "最近创建", "文件名 A\u2013Z"}));
    EXPECT_EQ(json::enumFromRawValue<SearchResultOrder>("modified"), SearchResultOrder::modified);
    EXPECT_FALSE(json::enumFromRawValue<SearchResultOrder>("Name"));
}

// Everything but the revision is fixed, so two contexts are equal exactly when their revisions
// are, and another revision stands for another search.
SearchSessionContext context(std::uint64_t revision = 1) {
    return SearchSessionContext{"plan", 0.35, std::set<std::string>{"gmail"}, revision};
}

TEST(SearchSessionCache, ANewContextStartsAfresh) {
    SearchSessionCache cache;
    // Both entries share one context and are kept apart by modality. No modality is a key of its
    // own, not a request for whatever is stored.
    cache.store({result("1")}, context(), std::nullopt, std::nullopt);
    cache.store({result("2")}, context(), Modality::document, std::nullopt);
    EXPECT_EQ(cache.entryCount(), 2u);
    EXPECT_EQ(idsOf(*cache.results(context(), std::nullopt, Date{0})), std::vector<std::string>{"1"});
    EXPECT_EQ(idsOf(*cache.results(context(), Modality::document, Date{0})), std::vector<std::string>{"2"});
    EXPECT_FALSE(cache.results(context(), Modality::image, Date{0}));

    // Looking up with another context is not a pure read: it drops the entries of the old context
    // and adopts the new one, as the next two checks show.
    EXPECT_FALSE(cache.results(context(2), std::nullopt, Date{0}));
    EXPECT_EQ(cache.entryCount(), 0u);
    EXPECT_EQ(cache.context(), context(2));

    cache.store({result("3")}, context(2), Modality::document, std::nullopt);
    // Storing under a new context clears the cache as well, so the document entry stored under
    // revision 2 is gone before the lookup with revision 3.
    cache.store({result("4")}, context(3), std::nullopt, std::nullopt);
    EXPECT_FALSE(cache.results(context(3), Modality::document, Date{0}));
    EXPECT_TRUE(cache.results(context(3), std::nullopt, Date{0}));

    // No source filter and an empty source filter are different searches, so they must compare
    // unequal and never share cached results.
    SearchSessionContext noSources = context(3);
    noSources.sources.reset();
    EXPECT_NE(noSources, context(3));
    SearchSessionContext emptySources = noSources;
    emptySources.sources.emplace();
    EXPECT_NE(noSources, emptySources);
    // Two contexts built separately but equal must hash alike, so that hashed lookups agree with
    // the comparison.
    EXPECT_EQ(std::hash<SearchSessionContext>{}(context(3)), std::hash<SearchSessionContext>{}(context(3)));

    cache.removeAll();
    EXPECT_FALSE(cache.context());
    EXPECT_EQ(cache.entryCount(), 0u);
}

TEST(SearchSessionCache, AnEntryExpiresAtItsValidUntil) {
    SearchSessionCache cache;
    // The end of validity is exclusive: with 100 as the limit, a lookup at 99.5 still hits and one
    // at 100 misses.
    cache.store({result("1")}, context(), std::nullopt, Date{100});
    cache.store({result("2")}, context(), Modality::image, std::nullopt);
    EXPECT_TRUE(cache.results(context(), std::nullopt, Date{99.5}));
    EXPECT_FALSE(cache.results(context(), std::nullopt, Date{100}));
    EXPECT_EQ(cache.entryCount(), 1u);  // the expired entry is gone, the other stays
    // The time 0 lies before the limit, but the lookup at 100 already removed the entry, so an
    // earlier clock does not bring it back.
    EXPECT_FALSE(cache.results(context(), std::nullopt, Date{0}));
    // Without an end of validity an entry does not expire, however late the lookup.
    EXPECT_TRUE(cache.results(context(), Modality::image, Date{1e12}));
}

}  // namespace
}  // namespace murnvale
