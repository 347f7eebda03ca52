// The status snapshot: failures under current roots, the file error it shows,
// and the searchable cloud sources with the search revision.
#include "CoordinatorFixture.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Url.h"
#include "murnvale/storage/WorkItems.h"

namespace murnvale::indexcore::test {
namespace {

TEST_F(CoordinatorTest, LastErrorComesFromTheFirstFailureByRootPathThenFilePath) {
    auto& c = make();
    auto b = folder("b");
    auto a = folder("a");
    addRoot("B", b);
    addRoot("A", a);
    c.context().recordFileFailure("B", b + "/1.txt", "部分文件未完成：b1");
    c.context().recordFileFailure("A", a + "/z.txt", "部分文件未完成：az");
    c.context().recordFileFailure("A", a + "/m.txt", "部分文件未完成：am");
    c.context().setLastError(std::nullopt);

    auto status = c.context().currentStatus();
    EXPECT_EQ(status.failed, 3);
    EXPECT_EQ(status.lastError, "部分文件未完成：am");

    // Once the root is gone its failures stop counting and the next root's first failure shows.
    sendID("removeRoot", "A");
    status = c.context().currentStatus();
    EXPECT_EQ(status.failed, 1);
    EXPECT_EQ(status.lastError, "部分文件未完成：b1");

    c.context().clearFileFailure("B", b + "/1.txt");
    status = c.context().currentStatus();
    EXPECT_EQ(status.failed, 0);
    EXPECT_FALSE(status.lastError);
}

TEST_F(CoordinatorTest, AnErrorSetElsewhereSurvivesFileFailures) {
    auto& c = make();
    auto a = folder("a");
    addRoot("A", a);
    c.context().recordFileFailure("A", a + "/x.txt", "部分文件未完成：x");
    c.context().setLastError("搜索已降级");  // not-localized
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.context().currentStatus().lastError, "搜索已降级");  // not-localized
    c.context().clearFileFailure("A", a + "/x.txt");
    EXPECT_EQ(c.context().currentStatus().lastError, "搜索已降级");  // not-localized
}

TEST_F(CoordinatorTest, SearchableCloudSourcesAdvanceTheRevisionOnlyWhenTheSetChanges) {
    auto& c = make();
    auto source = [&](const std::string& id, std::optional<double> age, WorkSourceState state) {
        CloudWorkSource s(id, "gmail", id, *Url::parse("https://mail.example.com"), "conn",  // not-localized
                          {WorkCollection("c", "Folder")});  // not-localized
        s.state = state;
        if (age) s.lastSync = now.addingSeconds(-*age);
        c.database().workItems().saveWorkSource(s);
    };
    source("fresh", 86'399, WorkSourceState::ready);
    source("stale", 86'400, WorkSourceState::ready);
    source("never", std::nullopt, WorkSourceState::ready);
    source("locked", 10, WorkSourceState::needsAuthorization);

    // The first computation never advances the revision.
    auto first = c.searchRevision();
    c.context().currentStatus();
    EXPECT_EQ(c.searchRevision(), first);

    // "fresh" passes the 24-hour mark: the set changes once.
    now = now.addingSeconds(1);
    auto status = c.context().currentStatus();
    EXPECT_EQ(c.searchRevision(), first + 1);
    EXPECT_EQ(status.searchRevision, first + 1);
    c.context().currentStatus();
    EXPECT_EQ(c.searchRevision(), first + 1);

    // While purged nothing is read and the revision stays.
    send("purge");
    auto purged = c.searchRevision();
    now = now.addingSeconds(-10);  // "fresh" would be searchable again
    c.context().currentStatus();
    EXPECT_EQ(c.searchRevision(), purged);
}

}  // namespace
}  // namespace murnvale::indexcore::test
