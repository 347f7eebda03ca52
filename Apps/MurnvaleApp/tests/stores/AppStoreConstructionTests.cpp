// A new store: idle sub-stores (the meeting recordings empty and unscanned),
// initial fields, nothing sent.
#include <gtest/gtest.h>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/MeetingRecordingStore.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

// The store is built directly on the services, without the connecting fixture and without a call
// to start, so what is checked is the work of the constructor alone.
TEST(AppStoreConstruction, StartsIdleAndDisconnected) {
    ScriptedAgent agent;
    StoreParts parts;
    // The store gets the options of a scripted agent it could connect to, which gives the zero
    // connections at the end their meaning.
    AppStore store(parts.services(agent.options()));
    EXPECT_FALSE(store.agent().connected());
    EXPECT_FALSE(store.agent().starting());
    EXPECT_EQ(store.workspace().page(), WorkspacePage::search);
    EXPECT_EQ(store.searchStore().semanticThreshold(), 0.5);
    EXPECT_FALSE(store.account().user());
    EXPECT_FALSE(store.modelDownload().isBusy());
    EXPECT_TRUE(store.cloudWork().list().sources().empty());
    const auto& meetings = store.meetingRecordings();
    // The key is compared as a literal because it names stored data: under another name, folders
    // saved earlier would not be found.
    EXPECT_EQ(meetings.preferencesKey(), "meetingRecordingDirectories.v1");
    EXPECT_TRUE(meetings.sources().empty());
    EXPECT_FALSE(meetings.scanning());
    EXPECT_FALSE(meetings.scannedAt());
    EXPECT_FALSE(parts.defaults->value("meetingRecordingDirectories.v1")) << "nothing is stored under the key";
    EXPECT_EQ(agent.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace murnvale::app::testing
