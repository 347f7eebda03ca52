// The work sources block, the collection picker and the connection service
// settings over a connected store and scripted agent: drops reaching the
// content discovery store, the browser notice, the sheets the cloud store
// asks for and their dismissal, the picker's limit, filter, order and owner
// lines, and the settings' check. The picker's load and save flags are set
// through the probe; the cloud store's reset is another part's and is only
// exercised once it resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include "App/PageParts.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/OutlookCollectionOrder.h"
#include "Views/AccountConnectionPanel.h"
#include "Views/CollectionPicker.h"
#include "Views/ConnectionServiceSettings.h"
#include "Views/WorkSourcesView.h"
#include "support/AppStoreProbe.h"
#include "support/CloudWorkStoreProbe.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"
#include "Stores/NativeAuthorization.h"

namespace fs = std::filesystem;

namespace murnvale::app::testing {
namespace {

constexpr const char* kUnreadable = "无法读取一个拖入的项目，请重新拖入，或使用“添加 → 本地目录”。";

struct BlockFixture {
    ConnectedStore s;
    std::unique_ptr<WorkSourcesView> view;
    explicit BlockFixture(bool connect = true) : s(connect) {
        view = std::make_unique<WorkSourcesView>(workSourcesParts(*s.store));
        view->resize(640, 300);
        view->show();
        pumpFor(std::chrono::milliseconds(20));
    }
    CloudWorkStore& cloud() { return s.store->cloudWork(); }
    CloudWorkStoreProbe probe() { return CloudWorkStoreProbe(cloud()); }
    fs::path folder(const std::string& name) {
        auto path = s.parts.folder.path() / name;
        fs::create_directories(path);
        return path;
    }
};

QUrl local(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

NativeCredential direct(NativePlatform platform, const std::string& account = "lin@example.com") {
    return NativeCredential(platform, "conn-1", account, "token", std::nullopt, Date::now().addingSeconds(3600), {});
}

TEST(WorkSourcesView, ADropOfThreeItemsWithOneLinkAddsTheTwoFoldersInOneBatch) {
    BlockFixture f;
    const auto a = f.folder("reports"), b = f.folder("notes");
    ASSERT_TRUE(f.view->receiveDrop({local(a), QUrl("https://example.com/page"), local(b)}));
    EXPECT_EQ(f.view->dropState().pendingDrops, 3);
    EXPECT_EQ(f.view->dropLabel()->text(), "正在读取拖入的项目…");
    EXPECT_FALSE(f.view->receiveDrop({local(a)})) << "a drop still being read refuses the next";
    ASSERT_TRUE(pumpUntil([&] { return f.view->dropState().pendingDrops == 0; }));
    EXPECT_EQ(f.view->dropLabel()->text(), "也可将本地文件或文件夹拖到这里添加");
    EXPECT_TRUE(f.view->dropErrorsLabel()->isVisible());
    EXPECT_EQ(f.view->dropErrorsLabel()->text(), kUnreadable);
    ASSERT_TRUE(pumpUntil([&] { return f.s.store->contentDiscovery().message().has_value(); }));
    EXPECT_EQ(f.s.agent.count("addRoot"), 2u);
    std::vector<std::string> paths;
    for (const auto& r : f.s.agent.requests())
        if (r.action == "addRoot" && r.root) paths.push_back(r.root->path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{b.string(), a.string()}));
    EXPECT_TRUE(f.view->addSummary()->isVisible());
}

TEST(WorkSourcesView, RefusedDropsChangeNothingAndFailingItemsAddNothing) {
    BlockFixture f;
    ASSERT_TRUE(f.view->receiveDrop({QUrl("https://a.example"), QUrl()}));
    ASSERT_TRUE(pumpUntil([&] { return f.view->dropState().pendingDrops == 0; }));
    pumpUntil([&] { return f.view->dropErrorsLabel()->text() == QString(kUnreadable) + "\n" + kUnreadable; },
              std::chrono::seconds(30));
    pumpFor(std::chrono::milliseconds(50));  // and nothing is added
    EXPECT_EQ(f.view->dropErrorsLabel()->text(), QString(kUnreadable) + "\n" + kUnreadable);
    EXPECT_FALSE(f.s.store->contentDiscovery().message()) << "no add started";
    EXPECT_EQ(f.s.agent.count("addRoot"), 0u);

    auto& discovery = f.s.store->contentDiscovery();
    discovery.setScanning(true);
    EXPECT_FALSE(f.view->receiveDrop({local(f.folder("x"))}));
    discovery.setScanning(false);
    EXPECT_FALSE(f.view->receiveDrop({}));
    AppStoreProbe(*f.s.store).setConnected(false);
    EXPECT_FALSE(f.view->receiveDrop({local(f.folder("x"))}));
    EXPECT_EQ(f.view->dropState().dropErrors.size(), 2u) << "the previous drop's lines stay";
    EXPECT_TRUE(f.view->dropErrorsLabel()->isVisible());
}

TEST(WorkSourcesView, TheBrowserNoticeShowsOnlyWithoutADirectPanel) {
    BlockFixture f;
    EXPECT_FALSE(f.view->browserNotice()->isVisible());
    TaskHandle authorization;
    f.cloud().pending().setAuthorizationTask(authorization);
    f.cloud().pending().setBusyProvider(std::string("notion"));
    EXPECT_TRUE(f.view->browserNotice()->isVisible());
    f.view->cancelAuthorizationButton()->click();
    EXPECT_TRUE(authorization.isCancelled());
    // The cancelled task clears the busy provider as it ends.
    f.cloud().pending().setBusyProvider(std::nullopt);
    EXPECT_FALSE(f.view->browserNotice()->isVisible());

    f.cloud().pending().setBusyProvider(std::string("gmail"));
    f.cloud().nativeAuthorization().setNativeConfigurationPlatform(NativePlatform::gmail);
    EXPECT_FALSE(f.view->browserNotice()->isVisible());
    f.cloud().list().setError(std::string("连接服务返回的数据不符合协议，请检查服务版本"));
    EXPECT_TRUE(f.view->storeError()->isVisible());
}

TEST(WorkSourcesView, TheSheetsFollowTheStoreAndTheDirectSheetTurnsIntoThePicker) {
    BlockFixture f;
    EXPECT_FALSE(f.view->cloudSheet());
    f.cloud().service().setShowServiceSettings(true);
    ASSERT_TRUE(f.view->serviceSettingsSheet());
    EXPECT_TRUE(f.view->serviceSettings()->isVisible());
    f.view->serviceSettingsSheet()->reject();
    EXPECT_FALSE(f.cloud().service().showServiceSettings()) << "dismissing stores false";
    EXPECT_FALSE(f.view->serviceSettingsSheet());

    f.cloud().nativeAuthorization().setNativeConfigurationPlatform(NativePlatform::gmail);
    auto* sheet = f.view->cloudSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(f.view->connectionPanel());
    EXPECT_TRUE(f.view->connectionPanel()->isVisible());
    EXPECT_FALSE(f.view->collectionPicker());
    f.cloud().pending().setPendingNativeCredential(direct(NativePlatform::gmail));
    f.cloud().pending().setShowCollections(true);
    EXPECT_EQ(f.view->cloudSheet(), sheet) << "the same sheet, no second one";
    ASSERT_TRUE(f.view->collectionPicker());
    EXPECT_TRUE(f.view->collectionPicker()->isVisible());
    EXPECT_FALSE(f.view->connectionPanel()->isVisible());
    EXPECT_EQ(f.view->collectionPicker()->titleLabel()->text(), "选择邮件标签");

    // Another platform is another sheet.
    f.cloud().pending().setShowCollections(false);
    f.cloud().nativeAuthorization().setNativeConfigurationPlatform(NativePlatform::zoom);
    ASSERT_TRUE(pumpUntil([&] { return f.view->cloudSheet() && f.view->cloudSheet() != sheet; }));
    // The service path's picker has a sheet of its own.
    f.cloud().nativeAuthorization().setNativeConfigurationPlatform(std::nullopt);
    f.cloud().pending().setPendingNativeCredential(std::nullopt);
    f.cloud().pending().setShowCollections(true);
    ASSERT_TRUE(f.view->cloudSheet());
    ASSERT_TRUE(f.view->collectionPicker());
    EXPECT_FALSE(f.view->connectionPanel());
}

TEST(WorkSourcesView, NoSheetClosesWhileTheChoiceIsSaved) {
    BlockFixture f;
    f.cloud().pending().setShowCollections(true);
    auto* sheet = f.view->cloudSheet();
    ASSERT_TRUE(sheet);
    f.probe().setSavingSelection(true);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(sheet, &escape);
    sheet->reject();
    EXPECT_FALSE(sheet->close());
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(f.view->cloudSheet(), sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(f.view->collectionPicker()->cancelButton()->isEnabled());
    EXPECT_FALSE(f.view->collectionPicker()->primaryButton()->isEnabled());
    EXPECT_EQ(f.view->collectionPicker()->primaryButton()->text(), "正在添加…");
}

TEST(WorkSourcesView, DismissingEitherCloudSheetEndsThePendingSelection) {
    BlockFixture f;
    f.cloud().nativeAuthorization().setNativeConfigurationPlatform(NativePlatform::notion);
    f.cloud().pending().setPendingNativeCredential(direct(NativePlatform::notion));
    f.cloud().pending().setShowCollections(true);
    ASSERT_TRUE(f.view->cloudSheet());
    f.view->cloudSheet()->reject();
    EXPECT_FALSE(f.cloud().nativeAuthorization().nativeConfigurationPlatform());
    EXPECT_FALSE(f.cloud().pending().showCollections());
    EXPECT_FALSE(f.view->cloudSheet());

    f.cloud().pending().setShowCollections(true);
    ASSERT_TRUE(f.view->cloudSheet());
    f.view->cloudSheet()->reject();
    EXPECT_FALSE(f.cloud().pending().showCollections());
    EXPECT_FALSE(f.view->cloudSheet());
}

// ---- The picker.

struct PickerFixture {
    ConnectedStore s;
    std::unique_ptr<CollectionPicker> picker;
    PickerFixture(std::vector<WorkCollection> collections, std::optional<NativePlatform> platform) {
        auto& cloud = s.store->cloudWork();
        if (platform) cloud.pending().setPendingNativeCredential(direct(*platform));
        else
            CloudWorkStoreProbe(cloud).setPendingCredential(
                CloudCredential{"conn-1", "notion", "Team Notes", "a", "r", Date::now().addingSeconds(3600)});
        CloudWorkStoreProbe(cloud).setCollections(std::move(collections));
        picker = std::make_unique<CollectionPicker>(s.store->cloudWork(), s.store->executor());
        picker->show();
    }
    CloudWorkStore& cloud() { return s.store->cloudWork(); }
    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        auto* rows = picker->rows();
        for (int i = 0; i < rows->rowCount(); ++i)
            ids.push_back(rows->index(i, 0).data(CollectionListModel::IDRole).toString().toStdString());
        return ids;
    }
    QModelIndex row(const std::string& id) const {
        auto* rows = picker->rows();
        for (int i = 0; i < rows->rowCount(); ++i)
            if (rows->index(i, 0).data(CollectionListModel::IDRole).toString().toStdString() == id)
                return rows->index(i, 0);
        return {};
    }
    bool enabled(const std::string& id) const { return row(id).flags() & Qt::ItemIsEnabled; }
};

std::vector<WorkCollection> numbered(int n) {
    std::vector<WorkCollection> out;
    for (int i = 0; i < n; ++i) out.emplace_back("c" + std::to_string(i), "Folder " + std::to_string(i));
    return out;
}

TEST(CollectionPicker, AtOneHundredTicksTheUntickedRowsAreDisabled) {
    PickerFixture f(numbered(120), NativePlatform::dropbox);
    std::set<std::string> hundred;
    for (int i = 0; i < 100; ++i) hundred.insert("c" + std::to_string(i));
    f.cloud().pending().setSelection(hundred);
    EXPECT_TRUE(f.enabled("c5"));
    EXPECT_FALSE(f.enabled("c110"));
    EXPECT_FALSE(f.picker->rows()->setData(f.row("c110"), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(f.cloud().pending().selection().size(), 100u);
    EXPECT_TRUE(f.picker->primaryButton()->isEnabled());
    EXPECT_EQ(f.picker->countLabel()->text(), "已选 100 项");
    ASSERT_TRUE(f.picker->rows()->setData(f.row("c5"), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_TRUE(f.enabled("c110"));
    EXPECT_EQ(f.row("c5").data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

    auto many = hundred;
    many.insert("c110");
    many.insert("c111");
    f.cloud().pending().setSelection(many);
    EXPECT_FALSE(f.picker->primaryButton()->isEnabled()) << "more than 100 ids";
    f.picker->clearButton()->click();
    EXPECT_TRUE(f.cloud().pending().selection().empty());
    EXPECT_FALSE(f.picker->clearButton()->isEnabled());
}

TEST(CollectionPicker, TheFilterHidesRowsButNotTheirTicks) {
    PickerFixture f({WorkCollection("a", "Design Notes"), WorkCollection("b", "Budget"), WorkCollection("c", "notes 2")},
                    std::nullopt);
    f.cloud().pending().setSelection({"b"});
    f.picker->setCollectionQuery("NOTES");
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(f.picker->listMessage()->isVisible());
    f.picker->setCollectionQuery("zzz");
    EXPECT_TRUE(f.shownIDs().empty());
    EXPECT_TRUE(f.picker->listMessage()->isVisible());
    EXPECT_EQ(f.picker->listMessage()->text(), "没有匹配的目录或集合，请换个关键词。");
    EXPECT_EQ(f.picker->countLabel()->text(), "已选 1 项") << "hidden ticks still count";
    f.picker->setCollectionQuery("");
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(f.row("b").data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_FALSE(f.picker->listMessage()->isVisible());
    // Coming on screen again starts with an empty filter.
    f.picker->setCollectionQuery("bud");
    f.picker->hide();
    f.picker->show();
    EXPECT_TRUE(f.picker->collectionQuery().isEmpty());
    EXPECT_EQ(f.shownIDs().size(), 3u);
}

TEST(CollectionPicker, OutlookFoldersInMailOrderWithTheirOwners) {
    const std::vector<WorkCollection> folders = {
        WorkCollection("del", "Deleted Items"), WorkCollection("cl", "Clients"), WorkCollection("in", "Inbox"),
        WorkCollection("acme", "Acme", std::string("cl")), WorkCollection("lost", "Older", std::string("AAMkADk="))};
    PickerFixture f(folders, NativePlatform::outlook);
    const auto expected = OutlookCollectionOrder::sorted(folders);
    std::vector<std::string> ids;
    for (const auto& c : expected) ids.push_back(c.id);
    EXPECT_EQ(f.shownIDs(), ids);
    EXPECT_EQ(f.shownIDs().front(), "in");
    EXPECT_EQ(f.shownIDs().back(), "del");
    EXPECT_EQ(f.row("acme").data(CollectionListModel::OwnerRole).toString(), "所属：Clients");
    EXPECT_EQ(f.row("lost").data(CollectionListModel::OwnerRole).toString(), "所属：AAMkADk=");
    EXPECT_TRUE(f.row("in").data(CollectionListModel::OwnerRole).toString().isEmpty());
    f.picker->setCollectionQuery("e");
    std::vector<std::string> kept;
    for (const auto& id : ids)
        if (id != "in") kept.push_back(id);  // "Inbox" has no "e"
    EXPECT_EQ(f.shownIDs(), kept) << "the filter keeps the order";
    EXPECT_EQ(f.picker->accountLabel()->text().contains("lin@example.com"), true);
    EXPECT_TRUE(f.picker->scopeLabel()->isVisible());
}

TEST(CollectionPicker, SwitchNotesMessagesAndTheReloadButtonFollowTheStore) {
    {
        PickerFixture f({}, NativePlatform::notion);
        EXPECT_FALSE(f.picker->downloadSwitch()->isVisible());
        EXPECT_EQ(f.picker->listMessage()->text(),
                  "没有可用页面。请在 Notion 中确认已向 Valdrune 授权页面，然后重新读取目录。");
        EXPECT_EQ(f.picker->reloadButton()->text(), "重新读取目录");
        CloudWorkStoreProbe(f.cloud()).setLoadingCollections(true);
        EXPECT_FALSE(f.picker->listMessage()->isVisible()) << "nothing while loading";
        EXPECT_TRUE(f.picker->loadingRow()->isVisible());
        EXPECT_FALSE(f.picker->reloadButton()->isEnabled());
    }
    {
        PickerFixture f(numbered(3), NativePlatform::gmail);
        EXPECT_TRUE(f.picker->downloadSwitch()->isVisible());
        EXPECT_EQ(f.picker->noteLabels()[0]->text(), "每个 Gmail 附件最多 8 MB；更大的附件仅保留元数据。");
        EXPECT_FALSE(f.picker->noteLabels()[1]->isVisible());
        f.picker->downloadSwitch()->click();
        EXPECT_TRUE(f.cloud().pending().downloadAssets());
    }
    {
        PickerFixture f(numbered(3), std::nullopt);
        CloudWorkStoreProbe probe(f.cloud());
        probe.setCollectionsCursor(std::string("p2"));
        EXPECT_EQ(f.picker->reloadButton()->text(), "加载更多");
        probe.setCollectionError(std::string("连接服务返回的数据不符合协议，请检查服务版本"));
        EXPECT_EQ(f.picker->reloadButton()->text(), "重试读取目录");
        EXPECT_TRUE(f.picker->errorLabel()->isVisible());
        probe.setCollectionError(std::nullopt);
        probe.setCollectionsCursor(std::nullopt);
        EXPECT_FALSE(f.picker->reloadButton()->isVisible()) << "after the last page";
        EXPECT_EQ(f.picker->noteLabels()[0]->text(), "每个附件最多 256 MB；不勾选时只同步可用文字与元数据。");
        EXPECT_EQ(f.picker->accountLabel()->text().contains("Team Notes"), true);
    }
}

// ---- The connection service settings.

TEST(ConnectionServiceSettings, EditsGoToTheStoreAndUnusableAddressesSendNothing) {
    ConnectedStore s;
    auto& cloud = s.store->cloudWork();
    WorkplaceCapabilities known;
    known.protocolVersion = 1;
    CloudWorkStoreProbe(cloud).setCapabilities(known);
    cloud.service().setShowServiceSettings(true);
    ConnectionServiceSettings settings(s.store->cloudWork(), s.store->executor());
    settings.show();
    EXPECT_EQ(settings.titleLabel()->text(), "连接服务");
    for (const char* address : {"", "http://svc.example", "https://svc.example/?x=1", "https://user@svc.example"}) {
        SCOPED_TRACE(address);
        // Typed as a person types: each keystroke is an edit, the last one leaves `address`.
        settings.addressField()->selectAll();
        QTest::keyClicks(settings.addressField(), QString::fromUtf8(address) + "x");
        QTest::keyClick(settings.addressField(), Qt::Key_Backspace);
        EXPECT_EQ(cloud.service().serviceAddress(), address);
        EXPECT_FALSE(cloud.service().capabilities()) << "an edit drops what was known";
        cloud.list().setError(std::nullopt);
        settings.checkButton()->click();
        // Refused before a client exists, so before any request.
        ASSERT_TRUE(pumpUntil([&] { return settings.errorLabel()->isVisible(); }));
        EXPECT_FALSE(cloud.service().configuring());
        EXPECT_FALSE(cloud.service().capabilities());
        EXPECT_EQ(settings.errorLabel()->text(), "连接服务需要有效的 HTTPS 地址");
        EXPECT_TRUE(settings.addressField()->isEnabled());
        EXPECT_TRUE(cloud.service().showServiceSettings()) << "a failed check keeps the sheet";
    }
    settings.cancelButton()->click();
    EXPECT_FALSE(cloud.service().showServiceSettings());
    EXPECT_EQ(cloud.service().serviceAddress(), "") << "nothing was saved: the settings open empty again";
    EXPECT_TRUE(settings.addressField()->text().isEmpty());
}

// A failed check leaves its error on the Library page's sources block while
// the sheet is open; cancelling the sheet (its button or dismissing it) takes
// the error with it, and the sheet opens again on the saved address only.
TEST(ConnectionServiceSettings, CancellingLeavesNoErrorBehindAndOpensAsSaved) {
    {
        ConnectedStore s;
        auto& cloud = s.store->cloudWork();
        cloud.service().setShowServiceSettings(true);
        ConnectionServiceSettings settings(s.store->cloudWork(), s.store->executor());
        settings.show();
        // What the field's edits store: an address that no check accepts.
        cloud.service().setServiceAddress("http://typed.example");
        settings.checkButton()->click();
        ASSERT_TRUE(pumpUntil([&] { return cloud.list().error().has_value(); }));
        settings.cancelButton()->click();
        EXPECT_FALSE(cloud.service().showServiceSettings());
        EXPECT_FALSE(cloud.list().error()) << "no orphan error left for the page";
        EXPECT_EQ(cloud.service().serviceAddress(), "") << "the settings open on the saved address, here none";
    }
    BlockFixture f;
    auto& cloud = f.cloud();
    cloud.service().setShowServiceSettings(true);
    ASSERT_TRUE(pumpUntil([&] { return f.view->serviceSettingsSheet() != nullptr; }));
    cloud.service().setServiceAddress("https://typed.example");
    cloud.list().setError(std::string("Connection check failed"));
    ASSERT_TRUE(pumpUntil([&] { return f.view->storeError()->isVisible(); }));
    f.view->serviceSettingsSheet()->reject();
    ASSERT_TRUE(pumpUntil([&] { return !f.view->serviceSettingsSheet(); }));
    EXPECT_FALSE(cloud.list().error());
    EXPECT_FALSE(f.view->storeError()->isVisible()) << "no orphan error on the page";
    EXPECT_EQ(cloud.service().serviceAddress(), "");
}

}  // namespace
}  // namespace murnvale::app::testing
