// A new store: idle sub-stores, initial fields, nothing sent.
#include <gtest/gtest.h>

#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

TEST(AppStoreConstruction, StartsIdleAndDisconnected) {
    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    EXPECT_FALSE(store.connected());
    EXPECT_FALSE(store.starting());
    EXPECT_EQ(store.page(), WorkspacePage::search);
    EXPECT_EQ(store.semanticThreshold(), 0.5);
    EXPECT_FALSE(store.account().user());
    EXPECT_FALSE(store.modelDownload().isBusy());
    EXPECT_TRUE(store.cloudWork().sources().empty());
    EXPECT_EQ(store.meetingRecordings().preferencesKey(), "meetingRecordingDirectories.v1");
    EXPECT_EQ(agent.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace murnvale::app::testing
