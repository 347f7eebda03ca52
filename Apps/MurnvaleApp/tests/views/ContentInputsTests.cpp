// The dialog of files and folders, and a drop on a page reaching the
// discovery store, whose outcome line follows it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QFileSystemModel>
#include <QLabel>
#include <QListView>
#include <QMimeData>
#include <QPushButton>

#include "Stores/ContentDiscoveryStore.h"
#include "Views/ContentInputs.h"
#include "support/StoreFixture.h"

namespace fs = std::filesystem;

namespace murnvale::app::testing {
namespace {

// Drives real Qt widgets without a person: the first test works an InputDialog through its inner
// list and buttons, the other two watch a ContentDiscoveryOutcome label fed by an AppStore. A
// batch enters the store by a drop event or by addInputs, the store sets its message, and the
// label shows or hides accordingly. Results arrive through the event loop, so the tests wait with
// pumpUntil before they read them.
TEST(ContentInputs, TheDialogTakesFilesAndFoldersTogether) {
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "reports");
    std::ofstream(folder.path() / "note.txt") << "a note";
    std::ofstream(folder.path() / "other.txt") << "not chosen";

    InputDialog dialog(QStringLiteral("加入搜索"), QStringLiteral("Folders stay where they are."));
    EXPECT_EQ(dialog.windowTitle(), "加入搜索") << "a short title, not the sentence";
    EXPECT_EQ(QDir(dialog.directory()).canonicalPath(), QDir::home().canonicalPath())
        << "opens in the home folder, not the working folder";
    auto* message = dialog.findChild<QLabel*>(QStringLiteral("inputDialogMessage"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "Folders stay where they are.");
    dialog.setDirectory(QString::fromStdString(folder.path().string()));
    dialog.show();
    // "listView" and "buttonBox" are the object names inside Qt's own widget-drawn file dialog; a
    // native dialog would have no such children to find.
    auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_TRUE(list);
    auto* model = qobject_cast<QFileSystemModel*>(list->model());
    ASSERT_TRUE(model);
    QModelIndex reports, note;
    // QFileSystemModel reads a folder in the background, so the two indexes are asked for again on
    // each pass until both are valid.
    ASSERT_TRUE(pumpUntil([&] {
        reports = model->index(QString::fromStdString((folder.path() / "reports").string()));
        note = model->index(QString::fromStdString((folder.path() / "note.txt").string()));
        return reports.isValid() && note.isValid();
    }));
    list->selectionModel()->select(reports, QItemSelectionModel::Select);
    // Select adds to the selection; a flag that clears first would leave only the note chosen.
    list->selectionModel()->select(note, QItemSelectionModel::Select);
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_TRUE(buttons);
    auto* confirm = buttons->button(QDialogButtonBox::Open);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), "加入搜索") << "a selected folder keeps the prompt";
    confirm->click();

    EXPECT_EQ(dialog.result(), QDialog::Accepted) << "the folder was taken, not entered";
    std::vector<QUrl> expected = {QUrl::fromLocalFile(QString::fromStdString((folder.path() / "reports").string())),
                                  QUrl::fromLocalFile(QString::fromStdString((folder.path() / "note.txt").string()))};
    // Vector equality checks order as well as content: the folder comes first, then the note, and
    // other.txt must be absent.
    EXPECT_EQ(dialog.chosen(), expected);
}

TEST(ContentInputs, ADropIsOneBatchAndTheOutcomeFollows) {
    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    runTask(store, store.start(false));
    auto work = parts.folder.path() / "work";
    fs::create_directories(work);

    QWidget page;
    acceptContentDrops(page, store.executor(), store.contentDiscovery());
    // The label is a child of the page and can be visible only once the page is shown, so the
    // check that it starts hidden comes after show().
    ContentDiscoveryOutcome outcome(store.contentDiscovery(), &page);
    page.show();
    EXPECT_TRUE(page.acceptDrops());
    EXPECT_FALSE(outcome.isVisible());

    QMimeData data;
    // One local folder and one web address in the same drop: the folder accounts for the single
    // addRoot, the address for the second line of the outcome text.
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(work.string())), QUrl("https://example.com/a")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers before it returns, so acceptance can be read at once. The events hold
    // only a pointer to data, which must outlive both.
    QApplication::sendEvent(&page, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&page, &drop);
    ASSERT_TRUE(pumpUntil([&] { return store.contentDiscovery().message().has_value(); }));
    EXPECT_EQ(agent.count("addRoot"), 1u);
    EXPECT_TRUE(outcome.isVisible());
    EXPECT_EQ(outcome.text(), "已添加 1 个文件夹，其中的文件正在加入索引。\n仅支持本机文件与文件夹");

    store.contentDiscovery().setMessage(std::nullopt);
    // The outcome text drew on both the message and the errors, so both are emptied before the
    // label is expected to hide.
    store.contentDiscovery().setErrors({});
    EXPECT_FALSE(outcome.isVisible()) << "cleared by the page";
}

// The search page takes drops too; a batch another page began stays off it.
TEST(ContentInputs, APageShowsOnlyTheBatchesBegunOnIt) {
    ConnectedStore connected;
    AppStore& store = *connected.store;
    auto work = connected.parts.folder.path() / "work";
    fs::create_directories(work / "a");
    fs::create_directories(work / "b");

    QWidget search;
    ContentDiscoveryOutcome outcome(store.contentDiscovery(), &search, ContentDiscoveryOutcome::Batches::begunHere);
    // The assertion inside returns from this lambda only, not from the test.
    auto batch = [&](const char* name) {
        auto url = QUrl::fromLocalFile(QString::fromStdString((work / name).string()));
        runTask(store, store.contentDiscovery().addInputs({url}, std::nullopt));
        ASSERT_TRUE(pumpUntil([&] { return store.contentDiscovery().message().has_value(); }));
    };
    // This batch must run before search.show(): being begun while the page is hidden is what keeps
    // it off the label, while "b", begun after, appears.
    batch("a");
    search.show();
    EXPECT_FALSE(outcome.isVisible()) << "the batch of the library page, begun while search was hidden";
    batch("b");
    EXPECT_TRUE(outcome.isVisible());
    EXPECT_EQ(outcome.text(), "已添加 1 个文件夹，其中的文件正在加入索引。");
}

}  // namespace
}  // namespace murnvale::app::testing
