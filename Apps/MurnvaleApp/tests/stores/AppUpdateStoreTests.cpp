// The update store and its user driver over the real updater and a real
// update server over TLS: which copies may update, the one start and its
// background check, where offers go, and one real install that swaps the
// installed folder and relaunches the new copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Stores/AppUpdateStore.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "support/StoreFixture.h"
#include "support/UpdateStoreParts.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updates;
using updates::testing::configuredInfo;
using updates::testing::RecordingDriver;
using updates::testing::ScratchFolder;
using updates::testing::SigningKey;
using updates::testing::UpdateServer;

// Builds an offer by hand for tests that call the user driver directly. The display version equals
// the version, so the banner's text can be compared with the number passed in.
UpdateItem offer(const std::string& version, bool informationOnly = false) {
    UpdateItem item;
    item.version = version;
    item.displayVersion = version;
    item.informationOnly = informationOnly;
    return item;
}

TEST(AppUpdateStore, OnlyAnInstalledCopyWithTheThreeSettingsIsConfigured) {
    auto key = SigningKey::make().publicBase64();
    auto base = configuredInfo("0.1.0", "https://updates.test/feed.json", key);
    // Copies the valid base and changes one setting, so a refusal can only come from that setting.
    // A discarded value means that the setting is removed.
    auto with = [&](const char* name, json::Value value) {
        auto info = base;
        if (value.is_discarded()) info.erase(name);
        else info[name] = value;
        return info;
    };
    // Discarded is a state apart from null and false, so it can mark removal while the table still
    // passes a real false as a value.
    auto missing = json::Value(json::Value::value_t::discarded);
    std::string notInstalled = "在线更新需要从已安装的 Orlivo 应用中使用。";
    std::string incomplete = "在线更新配置不完整，请重新安装 Orlivo。";
    struct Case {
        const char* what;
        // The rows differ from the base in one setting each. The flag must be a real false:
        // missing, true and the text "false" are all refused. The 31- and 33-byte keys catch a
        // length check that is off by one in either direction.
        json::Value info;
        // Empty for a copy that may update; otherwise the text the store must give as its reason.
        std::optional<std::string> reason;
    } cases[] = {
        {"all three settings", base, std::nullopt},
        {"a path and a query", with("MVUpdateFeedURL", "https://updates.test/a/b/feed.json?channel=beta"), std::nullopt},
        {"not installed", with("MVInstalled", missing), notInstalled},
        {"installed false", with("MVInstalled", false), notInstalled},
        {"automatic-update flag missing", with("MVUpdateAllowsAutomaticUpdates", missing), incomplete},
        {"automatic-update flag true", with("MVUpdateAllowsAutomaticUpdates", true), incomplete},
        {"automatic-update flag as text", with("MVUpdateAllowsAutomaticUpdates", "false"), incomplete},
        {"http feed", with("MVUpdateFeedURL", "http://updates.test/feed.json"), incomplete},
        {"empty host", with("MVUpdateFeedURL", "https:///feed.json"), incomplete},
        {"a user", with("MVUpdateFeedURL", "https://me@updates.test/feed.json"), incomplete},
        {"a password", with("MVUpdateFeedURL", "https://:secret@updates.test/feed.json"), incomplete},
        {"a fragment", with("MVUpdateFeedURL", "https://updates.test/feed.json#top"), incomplete},
        {"no feed", with("MVUpdateFeedURL", missing), incomplete},
        {"a 31-byte key", with("MVUpdatePublicKey", base64Encode(Bytes(std::string(31, 'k')))), incomplete},
        {"a 33-byte key", with("MVUpdatePublicKey", base64Encode(Bytes(std::string(33, 'k')))), incomplete},
        {"a key that is not Base64", with("MVUpdatePublicKey", "not base64!"), incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateStoreParts parts;
        auto store = parts.make(c.info);
        EXPECT_EQ(store->isConfigured(), !c.reason);
        EXPECT_EQ(store->unavailableReason(), c.reason);
        if (c.reason) {
            // The reason is shown to the user, so an English text that differs from the source
            // text must exist for it.
            EXPECT_NE(L10n::string(*c.reason, {}, AppLanguage::english), *c.reason) << "translated";
        }
        store->start();
        EXPECT_EQ(store->started(), !c.reason) << "only a configured copy starts";
        // An unconfigured copy gets a short wait in which checking must stay off. A configured one
        // gets up to 30 s to become ready; the result of that wait is judged by the check that
        // follows.
        if (c.reason) pumpFor(20ms);  // nothing turns it on
        else pumpUntil([&] { return store->canCheckForUpdates(); }, 30s);
        EXPECT_EQ(store->canCheckForUpdates(), !c.reason);
    }
}

TEST(AppUpdateStore, AFailedStartIsKeptAndNamed) {
    UpdateStoreParts parts;
    auto info = configuredInfo("0.1.0", "https://updates.test/feed.json", SigningKey::make().publicBase64());
    // The version is not among the settings isConfigured looks at, so the copy counts as
    // configured and the failure comes only in start.
    info.erase("CFBundleShortVersionString");
    auto store = parts.make(info);
    int reasonChanges = 0;
    // Counts the signal, so that a second start that tried again and reported again would be seen.
    QObject::connect(store.get(), &AppUpdateStore::unavailableReasonChanged, [&] { ++reasonChanges; });
    ASSERT_TRUE(store->isConfigured());
    store->start();
    // The failure is remembered: this call leaves the count of reason changes at 1 and the failed
    // state as it was.
    store->start();
    EXPECT_TRUE(store->startupFailed());
    EXPECT_FALSE(store->started());
    EXPECT_EQ(reasonChanges, 1);
    EXPECT_EQ(store->unavailableReason(), "无法启动在线更新，请重新启动应用后再试。");
    pumpFor(20ms);
    EXPECT_FALSE(store->canCheckForUpdates());
}

TEST(AppUpdateStore, StartsOnceWithOneBackgroundCheck) {
    auto key = SigningKey::make();
    UpdateServer server(true);
    // The feed is signed but offers nothing, so the background check ends without an update.
    server.setFeed({}, key);
    UpdateStoreParts parts;
    // The choice about automatic checks is stored beforehand, so the updater has no need to ask
    // for permission and checks on its own after the start.
    parts.defaults.setValue(SoftwareUpdater::kAutomaticChecksKey, true);
    fs::create_directories(parts.downloads());
    // A leftover of an interrupted download. The check right after start expects it gone without
    // any pumping, so the clean-up must happen within start.
    std::ofstream(parts.downloads() / ".download-cut-short.partial") << "half";
    auto store = parts.make(configuredInfo("0.1.0", server.feedURL(), key.publicBase64()), server.transport());
    store->start();
    store->start();
    EXPECT_TRUE(updates::testing::folderNames(parts.downloads()).empty()) << "a download cut short goes";
    ASSERT_TRUE(pumpUntil([&] { return parts.driver->called("dismiss"); })) << "the check ends its session";
    // The dismissal can arrive before the updater is ready for another check, so both states are
    // awaited here and asserted at the end.
    pumpUntil([&] { return store->canCheckForUpdates() && store->automaticallyChecksForUpdates(); }, 30s);
    pumpFor(200ms);  // and no second check follows
    // Two calls to start and one request for the feed: the second call began neither another
    // updater nor another check.
    EXPECT_EQ(server.feedRequests(), 1u);
    EXPECT_FALSE(parts.driver->called("notFound")) << "a background check does not say so";
    EXPECT_FALSE(parts.driver->called("permission")) << "the setting is already made";
    EXPECT_TRUE(store->canCheckForUpdates());
    EXPECT_TRUE(store->automaticallyChecksForUpdates());
}

TEST(AppUpdateStore, OnlyAnOfferTheUserAskedForBringsTheWindowForward) {
    auto key = SigningKey::make();
    UpdateServer server(true);
    std::string archive = updates::testing::makeArchive(updates::testing::installedCopy("0.2.0"));
    server.setFeed({updates::testing::publish("0.2.0", server.base() + "/Orlivo-0.2.0.tar.gz", archive, key)}, key);
    for (bool userInitiated : {false, true}) {
        SCOPED_TRACE(userInitiated ? "user's check" : "background check");
        UpdateStoreParts parts;
        // Automatic checks are on only in the background case. In the other case they are off, so
        // the offer can come only from the check made by hand.
        parts.defaults.setValue(SoftwareUpdater::kAutomaticChecksKey, !userInitiated);
        auto store = parts.make(configuredInfo("0.1.0", server.feedURL(), key.publicBase64()), server.transport());
        store->start();
        if (userInitiated) {
            ASSERT_TRUE(pumpUntil([&] { return store->canCheckForUpdates(); }));
            store->updater().checkForUpdates();
        }
        ASSERT_TRUE(pumpUntil([&] { return store->availableUpdateVersion().has_value(); }));
        // The offer shows 0.2 although 0.2.0 was published: the banner uses the display version,
        // not the version that is compared.
        EXPECT_EQ(store->availableUpdateVersion(), "0.2");
        EXPECT_TRUE(store->canInstallUpdate());
        EXPECT_EQ(store->updateStage(), UpdateStage::notDownloaded);
        // An offer from a background check only fills the banner; bringing the window forward
        // would interrupt the user, who asked for nothing.
        EXPECT_EQ(parts.focused, userInitiated ? 1 : 0);
        EXPECT_FALSE(parts.driver->called("found")) << "the banner has the offer, not a dialog";
        // Asking again while the offer waits brings it forward instead of checking.
        store->updater().checkForUpdates();
        // The waiting offer adds one focus in either case: 0 + 1 = 1 after the background check, 1
        // + 1 = 2 after the user's own.
        EXPECT_EQ(parts.focused, userInitiated ? 2 : 1);
    }
}

TEST(AppUpdateStore, TwoOffersInARowOnlyTheSecondIsAnswered) {
    UpdateStoreParts parts;
    // No feed or server is given; the test plays the updater's part and calls the driver itself.
    auto store = parts.make();
    std::vector<std::string> answered;
    auto& driver = store->userDriver();
    // Each reply callback notes its own name, so the list shows which offers were answered, how
    // often and in what order.
    driver.showUpdateFound(offer("0.2.0"), {UpdateStage::notDownloaded, false},
                           [&](UpdateChoice) { answered.push_back("first"); });
    // The question mark would reveal an answer other than install.
    driver.showUpdateFound(offer("0.3.0"), {UpdateStage::downloaded, false},
                           [&](UpdateChoice c) { answered.push_back(c == UpdateChoice::install ? "second" : "?"); });
    EXPECT_EQ(store->availableUpdateVersion(), "0.3.0");
    EXPECT_EQ(store->updateStage(), UpdateStage::downloaded);
    // Each offer sends one dismissal to the wrapped driver and no "found", since the banner shows
    // the offer in place of a dialog.
    EXPECT_EQ(parts.driver->calls, (std::vector<std::string>{"dismiss", "dismiss"})) << "the checking window goes";
    store->installUpdate();
    // The first call used up the reply. Calling the callback again would answer one offer twice,
    // so the second call must do nothing.
    store->installUpdate();
    EXPECT_EQ(answered, std::vector<std::string>{"second"});
    EXPECT_FALSE(store->availableUpdateVersion());
    EXPECT_FALSE(store->canInstallUpdate());
    // Activation is tied to the answer and not to the call, so two calls to installUpdate activate
    // once.
    EXPECT_EQ(parts.activated, 1);
}

TEST(AppUpdateStore, ErrorsDismissalsAndInformationOnlyUpdatesDropTheBanner) {
    struct Case {
        const char* what;
        // The event that must take away a waiting offer, called on the store's own driver.
        std::function<void(AppUpdateUserDriver&)> then;
        // The one call the wrapped driver must receive for that event. An information-only update
        // arrives there as "found", because it cannot be installed from the banner.
        const char* passedOn;
    } cases[] = {
        {"updater error",
         [](AppUpdateUserDriver& d) { d.showUpdaterError(UpdateError(UpdateError::Kind::transport, "x"), [] {}); },
         "error"},
        {"dismissal", [](AppUpdateUserDriver& d) { d.dismissUpdateInstallation(); }, "dismiss"},
        {"information-only update",
         [](AppUpdateUserDriver& d) { d.showUpdateFound(offer("0.4.0", true), {}, [](UpdateChoice) {}); }, "found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateStoreParts parts;
        auto store = parts.make();
        bool replied = false;
        // A normal offer is set up first, with a callback that would betray an answer given after
        // the offer is gone.
        store->userDriver().showUpdateFound(offer("0.2.0"), {}, [&](UpdateChoice) { replied = true; });
        ASSERT_TRUE(store->availableUpdateVersion());
        // Showing the offer has already sent a dismissal on; it is cleared so that the list below
        // holds only what the event itself passed on.
        parts.driver->calls.clear();
        c.then(store->userDriver());
        EXPECT_FALSE(store->availableUpdateVersion());
        EXPECT_FALSE(store->canInstallUpdate());
        EXPECT_FALSE(store->userDriver().hasPendingUpdate());
        EXPECT_EQ(parts.driver->calls, std::vector<std::string>{c.passedOn});
        // With no offer pending this must do nothing. Replying through the dropped callback would
        // answer an updater session that has moved on.
        store->installUpdate();
        EXPECT_FALSE(replied) << "a dropped offer is never answered";
    }
}

// The whole path runs twice against one server, once with the genuine archive and once with a
// changed one. The changed one must stop before unpacking and leave the installed copy alone; the
// genuine one must replace it and start the new version.
TEST(AppUpdateStore, InstallsASignedUpdateAndRelaunchesTheNewCopy) {
    auto key = SigningKey::make();
    UpdateServer server(true);
    std::string archive = updates::testing::makeArchive(updates::testing::installedCopy("0.2.0"));
    auto url = server.base() + "/Orlivo-0.2.0.tar.gz";
    auto good = updates::testing::publish("0.2.0", url, archive, key);
    auto tampered = good;
    // One byte at offset 60 changes and the length stays the same. The other published fields are
    // copied from the good entry, so a check of the size alone would not notice.
    tampered.served = std::string(archive).replace(60, 1, "\x02");
    for (const auto& published : {good, tampered}) {
        // Tells the two entries apart by the bytes served, the only thing in which they differ.
        bool genuine = published.served == archive;
        SCOPED_TRACE(genuine ? "signed archive" : "tampered archive");
        server.setFeed({published}, key);
        UpdateStoreParts parts;
        // Writes a real installed folder of version 0.1.0, which the update has to swap and the
        // checks below read back.
        updates::testing::writeInstalledCopy(parts.installed(), "0.1.0");
        // The relaunched copy runs as a process of its own, so it reports through a file whose
        // path it inherits in the environment.
        auto marker = parts.scratch / "relaunched";
        ::setenv("MURNVALE_TEST_RELAUNCH_MARKER", marker.c_str(), 1);
        // Automatic checks are off, so the only check is the one asked for below and the driver's
        // calls come in a fixed order.
        parts.defaults.setValue(SoftwareUpdater::kAutomaticChecksKey, false);
        auto store = parts.make(configuredInfo("0.1.0", server.feedURL(), key.publicBase64()), server.transport());
        store->start();
        ASSERT_TRUE(pumpUntil([&] { return store->canCheckForUpdates(); }));
        store->updater().checkForUpdates();
        ASSERT_TRUE(pumpUntil([&] { return store->canInstallUpdate(); }));
        store->installUpdate();

        if (!genuine) {
            ASSERT_TRUE(pumpUntil([&] { return parts.driver->called("error"); }, 30s));
            // The failure must be put down to the archive; a transport error would mean that the
            // download never reached the check.
            EXPECT_EQ(parts.driver->errors.back().kind(), UpdateError::Kind::archive);
            EXPECT_FALSE(parts.driver->called("extracting")) << "nothing unchecked is unpacked";
            // The old version still stands in the installed folder's Info.json, so the failed
            // update did not touch it.
            EXPECT_NE(updates::testing::readFile(parts.installed() / "Info.json").find("0.1.0"), std::string::npos);
            EXPECT_TRUE(updates::testing::folderNames(parts.downloads()).empty());
            // The application must not be asked to quit when there is no new copy to take its
            // place.
            EXPECT_EQ(parts.terminated, 0);
            continue;
        }
        // The end of the install is seen by the request to terminate, which the parts count
        // instead of ending the test process. On a time-out the calls made so far are printed.
        ASSERT_TRUE(pumpUntil([&] { return parts.terminated > 0; }, 60s)) << ::testing::PrintToString(parts.driver->calls);
        // The full order matters: the checking window is dismissed when the banner takes the
        // offer, the download is announced before its length, and unpacking comes before the
        // install.
        EXPECT_EQ(parts.driver->calls,
                  (std::vector<std::string>{"userCheck", "dismiss", "downloadInitiated", "expectedLength", "extracting",
                                            "readyToInstall", "installing", "installedAndRelaunched"}));
        // The length announced and the bytes counted must both equal the archive, so neither a
        // short nor a repeated download passes.
        EXPECT_EQ(parts.driver->expectedLength, archive.size());
        EXPECT_EQ(parts.driver->receivedBytes, archive.size());
        EXPECT_EQ(parts.driver->relaunched, true);
        // The new process starts in its own time, so the marker is awaited even though termination
        // has already been requested.
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(marker); }, 30s)) << "the new copy was started";
        auto reported = updates::testing::readFile(marker);
        // The file holds the version that ran and its arguments. The process id must be this
        // test's own, which shows that the new copy was told whom it replaces.
        EXPECT_EQ(reported, "0.2.0 --relaunched-from " + std::to_string(::getpid()) + "\n");
        EXPECT_NE(updates::testing::readFile(parts.installed() / "Info.json").find("0.2.0"), std::string::npos);
        // Lists everything next to the installed folder; a staged copy or a set-aside old one
        // would show up as an extra name.
        auto beside = updates::testing::folderNames(parts.scratch.path());
        EXPECT_EQ(beside, (std::vector<std::string>{"cache", "config.json", "murnvale", "relaunched"}))
            << "no staged or old copy is left";
        // The downloaded archive has to be gone after a successful install too, as it is after the
        // refused one.
        EXPECT_TRUE(updates::testing::folderNames(parts.downloads()).empty());
    }
    ::unsetenv("MURNVALE_TEST_RELAUNCH_MARKER");
}

}  // namespace
}  // namespace murnvale::app::testing
