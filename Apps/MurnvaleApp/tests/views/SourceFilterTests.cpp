// The search source filter: its rules as tables (which providers are listed,
// the summary, ticking and unticking, dropping vanished providers, the
// list's height), then the real button and popup inside a real search page
// over a store connected to a scripted agent.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "App/PageParts.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/SearchStore.h"
#include "Views/SearchHeader.h"
#include "Views/SearchPage.h"
#include "Views/SearchSourceFilter.h"
#include "Views/SourceFilterFace.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using Ids = std::set<std::string>;

// With no id given, the id is the provider plus "-1", so sourceOf("github") gets the id
// "github-1". Two calls for one provider therefore give equal sources, which is how the tests
// build duplicates.
CloudWorkSource sourceOf(const std::string& provider, const std::string& id = {}) {
    return CloudWorkSource(id.empty() ? provider + "-1" : id, provider, "Work " + provider,
                           *Url::parse("https://example.com"), "c-" + provider, {});
}

std::vector<CloudWorkSource> sourcesOf(std::initializer_list<const char*> providers) {
    std::vector<CloudWorkSource> sources;
    for (const char* provider : providers) sources.push_back(sourceOf(provider));
    return sources;
}

// The input runs github, slack, github, yet slack comes out first: the order belongs to the
// provider table, not to the sources. A provider the table does not know is dropped.
TEST(SourceFilterFace, ProvidersInTableOrderOncePerProvider) {
    auto sources = sourcesOf({"github", "slack", "github"});
    sources.push_back(sourceOf("not-a-provider"));
    EXPECT_EQ(providerIDs(filterProviders(sources)), (std::vector<std::string>{"slack", "github"}));
    EXPECT_EQ(allSourceIDs(filterProviders(sources)), (Ids{"local", "slack", "github"}));
    // "local" is added by allSourceIDs itself, so the set of all sources is never empty, even with
    // no cloud work connected.
    EXPECT_EQ(allSourceIDs({}), Ids{"local"});
}

// A choice has three states: nil for all sources, an empty set for none, and a set of ids. A set
// of one shows that source's name, and the larger sets here show their count.
TEST(SourceFilterFace, Summary) {
    struct Case {
        SourceChoice choice;
        std::string summary;
    };
    const Case cases[] = {
        {std::nullopt, "所有来源"},
        {Ids{}, "未选择来源"},
        {Ids{"local"}, "本地内容"},
        {Ids{"tencent"}, WorkProvider::name("tencent")},
        {Ids{"local", "github"}, L10n::string("已选 %@ 个来源", {"2"})},
        {Ids{"local", "github", "slack", "notion", "jira"}, L10n::string("已选 %@ 个来源", {"5"})},
    };
    for (const auto& c : cases) EXPECT_EQ(sourceFilterSummary(c.choice), c.summary) << c.summary;
    // The table takes its expected value from the same name lookup and would pass with any name,
    // so the real text is pinned here.
    EXPECT_EQ(WorkProvider::name("tencent"), "腾讯会议");
}

// Nil holds no ids, so unticking from it must first expand to the full set: {local, slack, github}
// without slack leaves {local, github}. In the other direction, a set that grows to equal the full
// set folds back to nil.
TEST(SourceFilterFace, Ticking) {
    const Ids all{"local", "slack", "github"};
    struct Case {
        const char* name;
        SourceChoice before;
        std::string id;
        bool ticked;
        SourceChoice after;
    };
    // The stale-id row compares sets, not sizes or coverage: adding slack gives four ids against
    // three known ones. The choice covers all current sources but is not equal to them, so it
    // stays a set.
    const Case cases[] = {
        {"untick one of all: every other source", std::nullopt, "slack", false, Ids{"local", "github"}},
        {"untick the only source", Ids{"local"}, "local", false, Ids{}},
        {"tick one more", Ids{"local"}, "github", true, Ids{"local", "github"}},
        {"ticking the last unticked: nil", Ids{"local", "github"}, "slack", true, std::nullopt},
        {"ticking while nil stays nil", std::nullopt, "slack", true, std::nullopt},
        {"a stale id kept in the set is not all", Ids{"local", "github", "zoom"}, "slack", true,
         Ids{"local", "github", "slack", "zoom"}},
    };
    for (const auto& c : cases) EXPECT_EQ(choosingSource(c.before, all, c.id, c.ticked), c.after) << c.name;
    EXPECT_EQ(choosingAllSources(true), std::nullopt);
    EXPECT_EQ(choosingAllSources(false), Ids{});
    // Nil ticks even an id no table knows, which is why a newly connected provider appears ticked
    // without any change to the choice.
    EXPECT_TRUE(sourceTicked(std::nullopt, "anything"));
    EXPECT_TRUE(sourceTicked(Ids{"local"}, "local"));
    EXPECT_FALSE(sourceTicked(Ids{"local"}, "slack"));
    EXPECT_FALSE(sourceTicked(Ids{}, "local"));
}

TEST(SourceFilterFace, Pruning) {
    struct Case {
        const char* name;
        SourceChoice before;
        Ids allNow;
        // The two optionals mean different things. An empty outer one says to leave the choice
        // alone; a filled outer one holding nil says to change it to all sources.
        std::optional<SourceChoice> after;  // none: nothing happens
    };
    // Folding to nil needs an id to have been dropped. {local, slack, github} loses github, then
    // equals {local, slack} and becomes nil; {local, slack} against the same sources loses nothing
    // and stays a set, though it names them all.
    const Case cases[] = {
        {"nil is left alone", std::nullopt, {"local"}, std::nullopt},
        {"a chosen provider vanished", Ids{"local", "github"}, {"local", "slack"}, SourceChoice{Ids{"local"}}},
        {"what remains is every source: nil", Ids{"local", "slack", "github"}, {"local", "slack"},
         SourceChoice{std::nullopt}},
        {"an unticked provider vanished: nothing", Ids{"local", "slack"}, {"local", "slack"}, std::nullopt},
        {"the only chosen provider vanished: empty", Ids{"github"}, {"local"}, SourceChoice{Ids{}}},
        {"local is never stale", Ids{"local"}, {"local"}, std::nullopt},
        {"the empty set stays", Ids{}, {"local"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prunedSourceChoice(c.before, c.allNow), c.after) << c.name;
}

TEST(SourceFilterFace, ListHeightAndRows) {
    // The count leaves out the local row, and a row takes 32: 0 providers give 1 row, 7 give 8
    // rows and 256. With 9 the ten rows would need 320, so the height stops at 256.
    EXPECT_EQ(sourceListHeight(0), 32);
    EXPECT_EQ(sourceListHeight(1), 64);
    EXPECT_EQ(sourceListHeight(7), 256);
    EXPECT_EQ(sourceListHeight(9), 256);

    // With no cloud sources there is still a local row to tick, so the warning about an empty
    // choice can be answered from the list.
    auto face = sourceFilterFace(Ids{}, {});
    EXPECT_EQ(face.rows, (std::vector<SourceFilterRow>{{"local", "本地内容", false}}));
    EXPECT_EQ(face.listHeight, 32);
    EXPECT_TRUE(face.warning);
    EXPECT_FALSE(face.allTicked);

    face = sourceFilterFace(std::nullopt, sourcesOf({"tencent", "slack"}));
    EXPECT_EQ(face.rows, (std::vector<SourceFilterRow>{
                             {"local", "本地内容", true}, {"tencent", "腾讯会议", true}, {"slack", "Slack", true}}));
    EXPECT_TRUE(face.allTicked);
    EXPECT_FALSE(face.warning);
    // Row 0 is the local row, so the two providers sit at indexes 1 and 2.
    EXPECT_EQ(sourceFilterFace(Ids{"slack"}, sourcesOf({"tencent", "slack"})).rows[2].ticked, true);
    EXPECT_EQ(sourceFilterFace(Ids{"slack"}, sourcesOf({"tencent", "slack"})).rows[1].ticked, false);
}

// ---- The real filter in a search page.

class SourceFilterViewTest : public ::testing::Test {
protected:
    // The search runs before the filter is touched, so a query is in place and later filter
    // changes have something to search for. If the page holds no filter, findChild gives null; the
    // first test asserts on that.
    SourceFilterViewTest() : page(searchPageParts(store()), [] {}) {
        page.resize(900, 600);
        page.show();
        pumpFor(20ms);
        connected.searchFor("报告");
        filter = page.findChild<SearchSourceFilter*>();
    }
    AppStore& store() { return *connected.store; }
    SourceFilterPopup& popup() { return *filter->popup(); }
    // Rows are found by the text shown, so callers pass "Slack", not the id "slack". The result is
    // null when no row has that text.
    QCheckBox* row(const std::string& title) {
        for (auto* box : popup().rows())
            if (box->text().toStdString() == title) return box;
        return nullptr;
    }
    // The assertion needs a void function, and when it fails it returns from open() alone, not
    // from the calling test. The extra pump lets layout and positioning finish before sizes are
    // read.
    void open() {
        QTest::mouseClick(filter, Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([&] { return popup().isVisible(); }));
        pumpFor(20ms);
    }
    // The searches the agent answered after a tick, once the debounce passed.
    std::size_t searchesAfter(std::size_t before, std::size_t expected = 1) {
        // Take the before count ahead of the change under test. One expected search can be waited
        // for by its count; with none expected there is nothing to wait for, so the event loop
        // runs for 50 ms to give an unwanted search time to show up. The result is a difference,
        // so a double search is seen as 2.
        connected.advance(SearchStore::kSearchDebounce);
        if (expected > 0) connected.settle(before + expected);
        else pumpFor(50ms);
        return connected.agent.count("search") - before;
    }
    // Later requests overwrite earlier ones, leaving the filters of the last search. Nil comes
    // back both when there was no search and when the last one carried no filters.
    std::optional<std::vector<std::string>> lastSearchFilters() {
        std::optional<std::vector<std::string>> filters;
        for (const auto& request : connected.agent.requests())
            if (request.action == "search") filters = request.sourceFilters;
        return filters;
    }

    // This must stay declared above the page: members are built in order and destroyed in reverse,
    // and the page is built from this object's store.
    ConnectedStore connected;
    SearchPage page;
    SearchSourceFilter* filter = nullptr;
};

TEST_F(SourceFilterViewTest, SitsInTheHeaderSlotAndOpensBelowTheButton) {
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->parentWidget(), page.header()->filterSlot());
    EXPECT_LE(filter->width(), 220);
    EXPECT_EQ(filter->summary().toStdString(), "所有来源");
    EXPECT_EQ(filter->toolTip(), filter->summary());
    EXPECT_EQ(filter->accessibleName().toStdString(), "筛选来源");
    open();
    EXPECT_TRUE(filter->showing());
    EXPECT_EQ(popup().width(), 320);
    // The popup's geometry is in screen coordinates, so the button's bottom edge has to be mapped
    // to the screen before the two can be compared.
    EXPECT_GE(popup().geometry().top(), filter->mapToGlobal(QPoint(0, filter->height())).y());
    // The button ends the header row: the popup shifts to stay inside the window.
    EXPECT_LE(popup().geometry().right(), page.geometry().right());
    EXPECT_GE(popup().geometry().left(), page.geometry().left());
    EXPECT_TRUE(popup().allSources()->isChecked());
    // No cloud sources are set in this test, so the local row stands alone: one row, 32 high.
    EXPECT_EQ(popup().rows().size(), 1u);
    EXPECT_EQ(popup().list()->height(), 32);
    EXPECT_FALSE(popup().list()->verticalScrollBar()->isVisible()) << "nothing to scroll";
    EXPECT_FALSE(popup().warning()->isVisible());

    QTest::mouseClick(popup().doneButton(), Qt::LeftButton);
    EXPECT_FALSE(filter->showing());
    EXPECT_FALSE(popup().isVisible());
}

TEST_F(SourceFilterViewTest, EscapeAndAClickElsewhereClose) {
    open();
    QTest::keyClick(&popup(), Qt::Key_Escape);
    // The filter's own state and the popup's visibility are checked apart, because the popup can
    // close without the button being clicked and the filter has to follow.
    EXPECT_FALSE(filter->showing());
    EXPECT_FALSE(popup().isVisible());

    // Opening again after Escape also shows that the filter's state was reset: one click is enough
    // to bring the popup back.
    open();
    // The popup grabs the mouse: a press outside it reaches it first and closes it.
    QTest::mousePress(&popup(), Qt::LeftButton, {}, QPoint(-40, -40));
    EXPECT_TRUE(pumpUntil([&] { return !popup().isVisible(); }));
    EXPECT_FALSE(filter->showing());
}

TEST_F(SourceFilterViewTest, UntickingTheOnlySourceChoosesNone) {
    open();
    const auto before = connected.agent.count("search");
    // With local as the full set, nil expands to {local} and unticking leaves the empty set, which
    // must not be mistaken for nil.
    row("本地内容")->click();
    EXPECT_EQ(store().searchStore().sourceFilters(), Ids{});
    EXPECT_EQ(filter->summary().toStdString(), "未选择来源");
    EXPECT_TRUE(popup().warning()->isVisible());
    EXPECT_EQ(popup().warning()->text().toStdString(), "请选择至少一个来源");
    EXPECT_FALSE(popup().allSources()->isChecked());
    EXPECT_EQ(page.state(), SearchState::chooseSources);
    // No source: nothing to ask the agent.
    EXPECT_EQ(searchesAfter(before, 0), 0u);

    // The all-sources box brings every source back and searches.
    popup().allSources()->click();
    EXPECT_EQ(store().searchStore().sourceFilters(), std::nullopt);
    EXPECT_TRUE(row("本地内容")->isChecked());
    // The earlier count still serves as the base, since unticking sent no search.
    EXPECT_EQ(searchesAfter(before), 1u);
}

TEST_F(SourceFilterViewTest, ChoosingAProviderAndLocalContent) {
    // The sources are set before opening, so the popup starts with local plus two providers: 3
    // rows of 32 make 96.
    store().cloudWork().list().setSources(sourcesOf({"slack", "tencent"}));
    open();
    ASSERT_EQ(popup().rows().size(), 3u);
    EXPECT_EQ(popup().list()->height(), 96);

    auto before = connected.agent.count("search");
    row("本地内容")->click();
    // The choice was nil, so unticking local turns it into the ids of the two providers.
    EXPECT_EQ(store().searchStore().sourceFilters(), (Ids{"slack", "tencent"}));
    EXPECT_EQ(searchesAfter(before), 1u);
    EXPECT_EQ(lastSearchFilters(), (std::vector<std::string>{"slack", "tencent"}));

    row("Slack")->click();
    EXPECT_EQ(store().searchStore().sourceFilters(), Ids{"tencent"});
    EXPECT_EQ(filter->summary().toStdString(), "腾讯会议");
    // {tencent} becomes {local, tencent}, two of three sources, so the all-sources box has to stay
    // unticked.
    row("本地内容")->click();
    EXPECT_EQ(filter->summary().toStdString(), L10n::string("已选 %@ 个来源", {"2"}));
    EXPECT_FALSE(popup().allSources()->isChecked());

    // The last unticked source ticks "all sources" again.
    before = connected.agent.count("search");
    row("Slack")->click();
    EXPECT_EQ(store().searchStore().sourceFilters(), std::nullopt);
    EXPECT_TRUE(popup().allSources()->isChecked());
    EXPECT_EQ(filter->summary().toStdString(), "所有来源");
    // The clock was not advanced after the two clicks before this one, so the debounce folds three
    // changes into a single search.
    EXPECT_EQ(searchesAfter(before), 1u);
}

TEST_F(SourceFilterViewTest, VanishedProvidersAreDroppedWhileShown) {
    store().cloudWork().list().setSources(sourcesOf({"slack", "github"}));
    // The choice is set through the store, not by clicks, and the popup stays closed throughout
    // the pruning: the filter reacts to the source list as long as it is shown itself.
    store().searchStore().setSourceFilters(Ids{"local", "github"});
    auto before = connected.agent.count("search");
    store().cloudWork().list().setSources(sourcesOf({"slack"}));
    // github is gone, and the remaining {local} is less than {local, slack}, so the choice stays a
    // set. Setting the filter and pruning it fall into one debounce, hence one search.
    EXPECT_EQ(store().searchStore().sourceFilters(), Ids{"local"});
    EXPECT_EQ(searchesAfter(before), 1u);

    // A provider gaining its first source is not chosen by itself.
    store().cloudWork().list().setSources(sourcesOf({"slack", "notion"}));
    EXPECT_EQ(store().searchStore().sourceFilters(), Ids{"local"});

    // An unticked provider going away prunes nothing, even when the rest is everything.
    store().searchStore().setSourceFilters(Ids{"local", "slack"});
    store().cloudWork().list().setSources(sourcesOf({"slack"}));
    EXPECT_EQ(store().searchStore().sourceFilters(), (Ids{"local", "slack"}));
    // The count of 2 shows that the choice is still a set, though it names both sources there are.
    EXPECT_EQ(filter->summary().toStdString(), L10n::string("已选 %@ 个来源", {"2"}));

    // What remains equals every source: nil.
    store().cloudWork().list().setSources(sourcesOf({"slack", "github", "notion"}));
    store().searchStore().setSourceFilters(Ids{"local", "slack", "github"});
    store().cloudWork().list().setSources(sourcesOf({"slack", "github"}));
    // notion was not ticked, so its leaving drops nothing even though the choice now names all
    // sources. It takes the loss of github, a ticked one, to fold the choice to nil.
    EXPECT_EQ(store().searchStore().sourceFilters(), (Ids{"local", "slack", "github"}));
    store().cloudWork().list().setSources(sourcesOf({"slack"}));
    EXPECT_EQ(store().searchStore().sourceFilters(), std::nullopt);
    EXPECT_EQ(filter->summary().toStdString(), "所有来源");

    // While nil a new provider is simply included.
    store().cloudWork().list().setSources(sourcesOf({"slack", "jira"}));
    open();
    EXPECT_EQ(store().searchStore().sourceFilters(), std::nullopt);
    EXPECT_TRUE(row("Jira")->isChecked());
}

// Being shown again does not make up for a missed change: github stays chosen although its source
// went away while the page was hidden.
TEST_F(SourceFilterViewTest, ChangesWhileHiddenAreNotSeen) {
    store().cloudWork().list().setSources(sourcesOf({"slack", "github"}));
    store().searchStore().setSourceFilters(Ids{"github"});
    page.hide();
    store().cloudWork().list().setSources(sourcesOf({"slack"}));
    page.show();
    // The event loop runs once more so that any pruning triggered by showing the page would have
    // happened before the check.
    pumpFor(5ms);
    EXPECT_EQ(store().searchStore().sourceFilters(), Ids{"github"});
    // The next change while shown prunes.
    store().cloudWork().list().setSources(sourcesOf({"slack", "notion"}));
    // The late pruning leaves {} and not nil: losing the last chosen provider must not switch the
    // search to all sources.
    EXPECT_EQ(store().searchStore().sourceFilters(), Ids{});
}

TEST_F(SourceFilterViewTest, NineProvidersScroll) {
    store().cloudWork().list().setSources(
        sourcesOf({"zoom", "tencent", "slack", "gmail", "dropbox", "notion", "jira", "github", "hubspot"}));
    open();
    // Nine providers and local make 10 rows, 320 in height against a list of 256, so the scroll
    // bar gets a range.
    EXPECT_EQ(popup().rows().size(), 10u);
    EXPECT_EQ(popup().list()->height(), 256);
    EXPECT_GT(popup().list()->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(popup().list()->verticalScrollBar()->isVisible());
}

TEST_F(SourceFilterViewTest, AnUnchangedRedrawKeepsTheRows) {
    store().cloudWork().list().setSources(sourcesOf({"slack"}));
    open();
    // These are pointers to the check boxes. Comparing them later shows that the same widgets were
    // kept, not rebuilt with equal contents.
    const auto rows = popup().rows();
    store().searchStore().setSourceFilters(Ids{"local"});
    store().cloudWork().list().setSources(sourcesOf({"slack"}));
    EXPECT_EQ(popup().rows(), rows);
    // The old pointer to the Slack row reads the new state, so the kept rows are updated in place
    // when the choice changes.
    EXPECT_FALSE(rows[1]->isChecked());
}

}  // namespace
}  // namespace murnvale::app::testing
