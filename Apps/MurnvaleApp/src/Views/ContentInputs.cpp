/*
 * Collects files and folders from a dialog or a drop and shows how the resulting batch went. The
 * dialog reworks the inner widgets of Qt's file dialog, and its picker returns the chosen URLs to
 * the caller. A drop goes through an event filter that starts addInputs on the executor. The
 * outcome label only reads the discovery store and redraws itself on the store's signals.
 */
#include "Views/ContentInputs.h"

#include <set>

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QListView>
#include <QMimeData>
#include <QPushButton>

#include "Stores/ContentDiscoveryStore.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// The adjustments reach into Qt's dialog by the object names listView, treeView and buttonBox.
// Each lookup is checked for null, so if a name is not found that adjustment is left out.
InputDialog::InputDialog(const QString& prompt, const QString& message, QWidget* parent)
    : QFileDialog(parent, prompt, QDir::homePath()), prompt_(prompt) {
    // Has to come before the lookups below: the layout and the named child widgets belong to Qt's
    // own dialog, not to a native one.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setLabelText(QFileDialog::Accept, prompt_);
    // The title stays short; the sentence that explains the choice sits under the list.
    if (auto* grid = qobject_cast<QGridLayout*>(layout()); grid && !message.isEmpty()) {
        auto* note = new QLabel(message, this);
        note->setObjectName(QStringLiteral("inputDialogMessage"));
        note->setWordWrap(true);
        note->setTextFormat(Qt::PlainText);
        // rowCount is the first free row, as rows count from 0: with rows 0 to 3 in use, the note
        // goes into row 4 and spans all columns.
        grid->addWidget(note, grid->rowCount(), 0, 1, grid->columnCount());
    }
    auto* list = findChild<QListView*>(QStringLiteral("listView"));
    // The detail view shares the list's selection model.
    for (auto* view : {static_cast<QAbstractItemView*>(list),
                       static_cast<QAbstractItemView*>(findChild<QAbstractItemView*>(QStringLiteral("treeView")))})
        if (view) view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    if (buttons) {
        // Removes the dialog's own handling of the confirm button, which would enter a selected
        // folder. It must precede the connect below, or it would cut that connection too.
        disconnect(buttons, &QDialogButtonBox::accepted, this, nullptr);
        connect(buttons, &QDialogButtonBox::accepted, this, &InputDialog::takeSelection);
    }
    if (list && list->selectionModel() && buttons)
        // For a file dialog a selected folder is one to enter: it renames the
        // button "Open" and, with other items, disables it. Here it is chosen.
        connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, list, buttons] {
            setLabelText(QFileDialog::Accept, prompt_);
            // The button is only ever enabled here. With nothing selected it stays as Qt left it,
            // so typed names keep working.
            if (auto* confirm = buttons->button(QDialogButtonBox::Open);
                confirm && list->selectionModel()->hasSelection())
                confirm->setEnabled(true);
        });
}

// Gathers the selection, or failing that the typed names, and closes the dialog only if something
// was found. The list starts empty on each attempt because the dialog may stay open after a
// fruitless one. In the detail view a selected row yields an index per column, so only column 0
// counts, and the set drops repeated paths: one row with four columns gives one URL.
void InputDialog::takeSelection() {
    chosen_.clear();
    std::set<QString> seen;
    auto add = [&](const QString& path) {
        if (!path.isEmpty() && seen.insert(path).second) chosen_.push_back(QUrl::fromLocalFile(path));
    };
    if (auto* list = findChild<QListView*>(QStringLiteral("listView")); list && list->selectionModel())
        for (const auto& index : list->selectionModel()->selectedIndexes())
            if (index.column() == 0) add(index.data(QFileSystemModel::FilePathRole).toString());
    // Nothing selected in the view: the names typed into the field.
    if (chosen_.empty())
        for (const auto& path : selectedFiles())
            if (QFileInfo::exists(path) && QFileInfo(path) != QFileInfo(directory().absolutePath())) add(path);
    // With nothing usable, such as a typed name that does not exist or the folder on display
    // itself, the dialog stays open.
    if (chosen_.empty()) return;
    // Ends the dialog directly, since accept would apply the file dialog's own rules and enter a
    // folder.
    done(QDialog::Accepted);
}

// Blocks in exec until the dialog closes. Any result but Accepted gives nullopt, and the URLs are
// copied out before the dialog on the stack is destroyed.
std::optional<std::vector<QUrl>> InputDialogPicker::chooseInputs(const std::string& prompt, const std::string& message) {
    InputDialog dialog(QString::fromStdString(prompt), QString::fromStdString(message), parent_);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.chosen();
}

namespace {

// Turns URL drops on one widget into batches. The target is its parent and deletes it, while the
// executor and the store are references that must outlive the target.
class ContentDropFilter final : public QObject {
public:
    ContentDropFilter(QWidget& target, SerialExecutor& executor, ContentDiscoveryStore& discovery,
                      std::optional<std::string> providerID)
        : QObject(&target), executor_(executor), discovery_(discovery), providerID_(std::move(providerID)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            // The cast holds for both events, as Qt derives the drag enter and move events from
            // QDropEvent.
            auto* drag = static_cast<QDropEvent*>(event);
            // Drags without URLs, such as plain text, pass on to the widget's own handling.
            if (!drag->mimeData()->hasUrls()) return false;
            drag->acceptProposedAction();
            return true;
        }
        if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!drop->mimeData()->hasUrls()) return false;
            // The URLs are copied now because the mime data belongs to the drag, while the spawned
            // task may go on after this event.
            auto urls = drop->mimeData()->urls();
            drop->acceptProposedAction();
            spawn(executor_, discovery_.addInputs(std::vector<QUrl>(urls.begin(), urls.end()), providerID_));
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    SerialExecutor& executor_;
    ContentDiscoveryStore& discovery_;
    std::optional<std::string> providerID_;
};

}  // namespace

// Shows batches by mode: with Batches::all from the start, otherwise nothing until a batch begins
// while the parent is visible.
ContentDiscoveryOutcome::ContentDiscoveryOutcome(const ContentDiscoveryStore& discovery, QWidget* parent,
                                                 Batches batches)
    : QLabel(parent), discovery_(discovery), batches_(batches), shownBatch_(batches == Batches::all) {
    setObjectName(QStringLiteral("contentDiscoveryOutcome"));
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setFont(OrlivoTheme::font(12, QFont::Normal));
    setContentsMargins(24, 8, 24, 10);
    for (auto signal : {&ContentDiscoveryStore::messageChanged, &ContentDiscoveryStore::errorsChanged})
        connect(&discovery, signal, this, &ContentDiscoveryOutcome::refresh);
    connect(&discovery, &ContentDiscoveryStore::addingChanged, this, [this] {
        // A batch belongs to the page that was on screen when it began.
        if (discovery_.adding())
            shownBatch_ = batches_ == Batches::all || (parentWidget() && parentWidget()->isVisible());
        refresh();
    });
    refresh();
}

// Puts the message first and one line per error after it: a message with two errors gives three
// lines. With no lines the label hides and takes no room in a layout.
void ContentDiscoveryOutcome::refresh() {
    const auto& discovery = discovery_;
    QPalette shades = palette();
    shades.setColor(QPalette::WindowText, OrlivoTheme::muted());
    setPalette(shades);
    QStringList lines;
    if (!shownBatch_) {
        setVisible(false);
        return;
    }
    if (discovery.message()) lines << QString::fromStdString(L10n::display(*discovery.message()));
    for (const auto& line : discovery.errors()) lines << QString::fromStdString(L10n::display(line));
    setText(lines.join(QLatin1Char('\n')));
    setVisible(!lines.isEmpty());
}

void ContentDiscoveryOutcome::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) refresh();
}

// Without setAcceptDrops Qt would deliver no drag events for the filter to see. Call it once per
// widget: Qt asks the newest filter first, so after a second call that one would take the URL
// drops and its provider would apply.
void acceptContentDrops(QWidget& target, SerialExecutor& executor, ContentDiscoveryStore& discovery,
                        std::optional<std::string> providerID) {
    target.setAcceptDrops(true);
    target.installEventFilter(new ContentDropFilter(target, executor, discovery, std::move(providerID)));
}

}  // namespace murnvale::app
