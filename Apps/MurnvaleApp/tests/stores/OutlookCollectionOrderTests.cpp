// The mail-program order of Outlook folders: each edge case gives its
// folders, the priority of each and the order sorted() returns (by id); the
// one-comparison rule must agree with sorted() on every row.
#include <gtest/gtest.h>

#include <algorithm>

#include "Stores/OutlookCollectionOrder.h"

namespace murnvale::app::testing {
namespace {

// Leaves parentID absent, which is what makes a folder top-level here.
WorkCollection top(const std::string& id, const std::string& name) { return WorkCollection(id, name); }
// Sets parentID even when the parent is an empty string; such a folder still counts as nested.
WorkCollection nested(const std::string& id, const std::string& name, const std::string& parent) {
    return WorkCollection(id, name, parent);
}

std::vector<std::string> ids(const std::vector<WorkCollection>& collections) {
    std::vector<std::string> out;
    for (const auto& c : collections) out.push_back(c.id);
    return out;
}

TEST(OutlookCollectionOrder, EdgeCases) {
    struct Case {
        const char* edgeCase;
        std::vector<WorkCollection> folders;
        // Parallel to folders: the number at an index belongs to the folder at that index.
        std::vector<int> priorities;
        // Left empty when a row checks priorities only; for an empty folder list it is the
        // expected result itself.
        std::vector<std::string> order;
    };
    // Lower priorities come first, and 5 is the place of folders with no special name. In the
    // Deleted Items row the values 6, 6, 5, 11 give "own", then "del" and "trash" ordered by name,
    // then "inf". Numbers inside names compare by value: as plain characters "Project 10" would
    // come before "Project 2".
    const std::vector<Case> cases = {
        {"A top-level folder named Inbox, one named INBOX and one named inbox with two leading spaces and a "
         "trailing line break all get priority 0; so do folders named 收件箱 and 收件匣.",
         {top("a", "Inbox"), top("b", "INBOX"), top("c", "  inbox\n"), top("d", "收件箱"), top("e", "收件匣")},
         {0, 0, 0, 0, 0},
         {}},
        {"Folders named Sent Items, Junk E-mail and RSS Feeds get 2, 7 and 9; a folder named RSS 源 (with the space) "
         "gets 9, one named RSS源 (without it) gets 5.",
         {top("a", "Sent Items"), top("b", "Junk E-mail"), top("c", "RSS Feeds"), top("d", "RSS 源"), top("e", "RSS源")},
         {2, 7, 9, 9, 5},
         {}},
        {"Folders named Deleted Items and Trash get 6 and come after every folder of the user's own; a folder named "
         "Infected Items gets 11.",
         {top("del", "Deleted Items"), top("trash", "Trash"), top("own", "Zebra"), top("inf", "Infected Items")},
         {6, 6, 5, 11},
         {"own", "del", "trash", "inf"}},
        {"A folder named Drafts whose parentID is present gets 5.",
         {nested("a", "Drafts", "p"), nested("b", "Drafts", "")},
         {5, 5},
         {}},
        {"An empty name, or a name of white space only, gets 5.",
         {top("a", ""), top("b", " \t\n\u3000\u2028")},
         {5, 5},
         {}},
        {"Two user folders named Project 2 and Project 10 (both 5) come out with Project 2 first; folders named "
         "alpha and Beta come out with alpha first.",
         {top("p10", "Project 10"), top("p2", "Project 2"), top("beta", "Beta"), top("alpha", "alpha")},
         {5, 5, 5, 5},
         {"alpha", "beta", "p2", "p10"}},
        {"Two folders with the same name and the same priority come out in ascending order of their ids.",
         {top("id-2", "Clients"), top("id-1", "Clients")},
         {5, 5},
         {"id-1", "id-2"}},
        {"Top-level folders named Inbox, Archive, Clients, Deleted Items and Drafts, in that incoming order, come out "
         "as Inbox, Drafts, Archive, Clients, Deleted Items.",
         {top("inbox", "Inbox"), top("archive", "Archive"), top("clients", "Clients"), top("deleted", "Deleted Items"),
          top("drafts", "Drafts")},
         {0, 4, 5, 6, 1},
         {"inbox", "drafts", "archive", "clients", "deleted"}},
        {"An empty list gives an empty list; a list of one member gives that list.", {}, {}, {}},
        {"An empty list gives an empty list; a list of one member gives that list.",
         {nested("x", "Only", "p")},
         {5},
         {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edgeCase);
        // The loop below indexes priorities by the folders' positions, so a row with too few
        // numbers must stop here.
        ASSERT_EQ(c.folders.size(), c.priorities.size());
        for (std::size_t i = 0; i < c.folders.size(); ++i)
            EXPECT_EQ(OutlookCollectionOrder::priority(c.folders[i]), c.priorities[i]) << c.folders[i].name;
        const auto sorted = OutlookCollectionOrder::sorted(c.folders);
        // Skips rows that give folders but no order, and still checks that an empty list stays
        // empty.
        if (!c.order.empty() || c.folders.empty()) {
            EXPECT_EQ(ids(sorted), c.order);
        }
        auto oneByOne = c.folders;
        // A stable sort keeps folders that before() treats as equal in their incoming order, so
        // the result is fixed for each row. The sort needs before() to be a strict ordering.
        std::stable_sort(oneByOne.begin(), oneByOne.end(), OutlookCollectionOrder::before);
        // Compares whole collections and not just ids, so a changed name or parent would show as
        // well.
        EXPECT_EQ(sorted, oneByOne);
    }
}

// Canonically equal spellings match (a compatibility ideograph is its
// unified one), look-alikes do not; members come out unchanged.
TEST(OutlookCollectionOrder, CanonicalFormsAndUnchangedMembers) {
    struct Case {
        const char* name;
        int priority;
    };
    // Full-width letters are only compatibility equivalents of the plain ones, not canonical ones,
    // so that row keeps 5 and does not become an inbox. The no-break space and the paragraph
    // separator around "Conflicts" are trimmed like ordinary white space.
    for (const auto& c : std::initializer_list<Case>{{"衝\uFA55", 11},
                                                     {"寄件\U0002F809份", 2},
                                                     {"\u00a0Conflicts\u2029", 11},
                                                     {"SPAM", 7},
                                                     {"ＩＮＢＯＸ", 5}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OutlookCollectionOrder::priority(top("a", c.name)), c.priority);
    }
    // The child is listed before its parent: both folders are ordered by priority and name, and
    // the tree plays no part.
    const auto out = OutlookCollectionOrder::sorted({top("2", "Projects"), nested("1", "Archive", "2")});
    EXPECT_EQ(ids(out), (std::vector<std::string>{"1", "2"}));
    // The parent's id survives the sorting, so the tree can still be built from the sorted list.
    EXPECT_EQ(out[0].parentID, "2");
}

}  // namespace
}  // namespace murnvale::app::testing
