// Pictures of the work sources block and the sheets it hosts, for a person
// to look at, on a real X server (Xvfb) with the real fonts: the collection
// picker in Outlook order (also in English and Arabic), with 100 ticked, an
// empty Notion account, loading and failed; the connection service settings
// with an error (also in English and Arabic); the library page's block with drop errors and with the
// browser notice. Each picture is saved as <view>-<state>.png in
// $MV_SCREENSHOT_DIR and checked for missing glyphs and for being nearly one
// colour.
#include <QApplication>
#include <QGuiApplication>
#include <QListView>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/CollectionPicker.h"
#include "Views/ContentView.h"
#include "Views/LibraryView.h"
#include "Views/WorkSourcesView.h"
#include "support/CloudWorkStoreProbe.h"
#include "support/CloudWorkParts.h"
#include "Stores/NativeAuthorization.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

std::vector<WorkCollection> outlookFolders() {
    return {WorkCollection("f1", "Deleted Items"), WorkCollection("f2", "客户项目"), WorkCollection("f3", "Inbox"),
            WorkCollection("f4", "Sent Items"),    WorkCollection("f5", "Archive"),  WorkCollection("f6", "Drafts"),
            WorkCollection("f7", "Acme 2024", std::string("f2")), WorkCollection("f8", "Junk Email"),
            WorkCollection("f9", "旧邮件", std::string("AAMkAGI2TG93AAA="))};
}

TEST(WorkSourcesScreenshot, PickerSettingsAndTheBlock) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    const auto& folder = run.folder;
    ScriptedAgent agent;
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    setLanguage(AppLanguage::simplifiedChinese);
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 30s));
    store.workspace().setPage(WorkspacePage::library);
    ASSERT_TRUE(pumpUntil([&] { return window.findChild<WorkSourcesView*>() != nullptr; }));
    auto* block = window.findChild<WorkSourcesView*>();
    auto& cloud = store.cloudWork();
    CloudWorkStoreProbe probe(cloud);

    // A sheet at the size its content asks for now.
    auto shootSheet = [&](QWidget& sheet, const std::string& name) {
        pumpFor(50ms);
        sheet.adjustSize();
        shoot(sheet, sheet.size(), folder, name);
    };
    auto closeCloudSheet = [&] {
        cloud.pending().setShowCollections(false);
        cloud.nativeAuthorization().setNativeConfigurationPlatform(std::nullopt);
        cloud.pending().setPendingNativeCredential(std::nullopt);
        cloud.pending().setSelection({});
        probe.setPendingCredential(std::nullopt);
        probe.setCollections({});
        probe.setLoadingCollections(false);
        probe.setCollectionError(std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return block->cloudSheet() == nullptr; }));
    };
    auto openDirect = [&](NativePlatform platform, const std::string& account, std::vector<WorkCollection> list) {
        cloud.nativeAuthorization().setNativeConfigurationPlatform(platform);
        cloud.pending().setPendingNativeCredential(
            NativeCredential(platform, "conn-1", account, "token", std::nullopt, Date::now().addingSeconds(3600), {}));
        probe.setCollections(std::move(list));
        cloud.pending().setShowCollections(true);
        EXPECT_TRUE(pumpUntil([&] { return block->collectionPicker() && block->collectionPicker()->isVisible(); }));
        return block->cloudSheet();
    };

    // The picker.
    auto* sheet = openDirect(NativePlatform::outlook, "lin.wei@contoso.example", outlookFolders());
    ASSERT_TRUE(sheet);
    cloud.pending().setSelection({"f3", "f7"});
    shootSheet(*sheet, "collection-picker-outlook-order");
    setLanguage(AppLanguage::english);
    shootSheet(*sheet, "collection-picker-outlook-order-en");
    setLanguage(AppLanguage::arabic);
    shootSheet(*sheet, "collection-picker-outlook-order-ar");
    setLanguage(AppLanguage::simplifiedChinese);
    closeCloudSheet();

    std::vector<WorkCollection> many;
    std::set<std::string> hundred;
    for (int i = 1; i <= 140; ++i) {
        many.emplace_back("d" + std::to_string(i), "项目资料 " + std::to_string(i));
        if (i <= 100) hundred.insert("d" + std::to_string(i));
    }
    sheet = openDirect(NativePlatform::googleDrive, "团队网盘", many);
    ASSERT_TRUE(sheet);
    cloud.pending().setSelection(hundred);
    // The last ticked rows and the disabled ones after them.
    pumpFor(100ms);
    auto* picker = block->collectionPicker();
    picker->list()->scrollTo(picker->rows()->index(96, 0), QAbstractItemView::PositionAtTop);
    shootSheet(*sheet, "collection-picker-100-ticked");
    closeCloudSheet();

    sheet = openDirect(NativePlatform::notion, "Design Team", {});
    ASSERT_TRUE(sheet);
    shootSheet(*sheet, "collection-picker-empty-notion");
    closeCloudSheet();

    // The connection-service path: loading, then failed.
    probe.setPendingCredential(CloudCredential{"conn-2", "slack", "Acme 工作区", "a", "r", Date::now().addingSeconds(3600)});
    probe.setCollections({WorkCollection("s1", "#general"), WorkCollection("s2", "#design")});
    probe.setLoadingCollections(true);
    cloud.pending().setShowCollections(true);
    ASSERT_TRUE(pumpUntil([&] { return block->cloudSheet() && block->collectionPicker(); }));
    shootSheet(*block->cloudSheet(), "collection-picker-loading");
    probe.setLoadingCollections(false);
    probe.setCollectionsCursor(std::string("page-2"));
    probe.setCollectionError(std::string("连接服务返回的数据不符合协议，请检查服务版本"));
    shootSheet(*block->cloudSheet(), "collection-picker-error");
    probe.setCollectionsCursor(std::nullopt);
    closeCloudSheet();

    // The connection service settings with an unusable address.
    cloud.service().setServiceAddress("http://connect.example.com");
    cloud.service().setShowServiceSettings(true);
    ASSERT_TRUE(pumpUntil([&] { return block->serviceSettingsSheet() != nullptr; }));
    runTask(store, cloud.service().configure());
    shootSheet(*block->serviceSettingsSheet(), "service-settings-error");
    setLanguage(AppLanguage::english);
    shootSheet(*block->serviceSettingsSheet(), "service-settings-error-en");
    setLanguage(AppLanguage::arabic);
    shootSheet(*block->serviceSettingsSheet(), "service-settings-error-ar");
    setLanguage(AppLanguage::simplifiedChinese);
    cloud.service().setShowServiceSettings(false);
    ASSERT_TRUE(pumpUntil([&] { return block->serviceSettingsSheet() == nullptr; }));
    cloud.list().setError(std::nullopt);

    // The block on the library page.
    ASSERT_TRUE(block->receiveDrop({QUrl("https://example.com/shared/plan"), QUrl("mailto:team@example.com")}));
    ASSERT_TRUE(pumpUntil([&] { return block->dropState().pendingDrops == 0; }));
    shoot(window, MainWindow::kDefaultSize, folder, "work-sources-drop-errors");
    setLanguage(AppLanguage::english);
    shoot(window, MainWindow::kDefaultSize, folder, "work-sources-drop-errors-en");
    setLanguage(AppLanguage::simplifiedChinese);
    cloud.pending().setBusyProvider(std::string("slack"));
    shoot(window, MainWindow::kDefaultSize, folder, "work-sources-browser-notice");
    cloud.pending().setBusyProvider(std::nullopt);
    setLanguage(run.language);
}

}  // namespace
}  // namespace murnvale::app::testing
