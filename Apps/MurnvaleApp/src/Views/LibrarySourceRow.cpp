// The library's source rows: the shared layout and the local root's row.
#include "Views/LibrarySourceRow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ResultActions.h"
#include "Views/LibraryFace.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SidebarView.h"
#include "Views/SourcePageParts.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Builds a source row from parts the caller supplies, and fills one such row for a local root. The
// local row creates its widgets and menu once, and redraw then writes every text, symbol and
// enabled state from the root record, the agent's status and the local sources store. A new root
// record, a language change and an appearance change all lead to redraw, but setRoot skips it when
// the path, the source id and the reported issue match what is on screen. Menu actions hand their
// work to the agent or to ResultActions; the row changes nothing itself.
LibrarySourceRow::LibrarySourceRow(QWidget* icon, const std::vector<QWidget*>& summary,
                                   const std::vector<QWidget*>& actions, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kSpacing);
    auto* box = new QWidget(this);
    // The fixed box makes the text start at the same x in each row, whatever the icon's own width:
    // 28 + 16 = 44 pixels from the row's left edge.
    box->setFixedSize(kIconSide, kIconSide);
    auto* centred = new QHBoxLayout(box);
    centred->setContentsMargins(0, 0, 0, 0);
    icon->setParent(box);
    centred->addWidget(icon, 0, Qt::AlignCenter);
    row->addWidget(box, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    // Full width, so wrapped lines use the whole column; each text keeps to the leading edge itself.
    for (auto* view : summary) column->addWidget(view);
    row->addLayout(column, 1);
    auto* trailing = new QHBoxLayout;
    trailing->setSpacing(8);
    for (auto* view : actions) {
        // Fixed policies hold the actions at their size hints, so the summary column, the only
        // part with stretch, takes all the spare width.
        view->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        trailing->addWidget(view, 0, Qt::AlignVCenter);
    }
    row->addLayout(trailing, 0);
}

LibraryLocalSourceRow::LibraryLocalSourceRow(RootRecord root, AgentSession& agent, ResultActions& actions,
                                             EnhancedLocalSourcesStore& localSources, QWidget* parent)
    : QWidget(parent), root_(std::move(root)), agent_(agent), actions_(actions), localSources_(localSources) {
    icon_ = new OrlivoSymbolView("folder", OrlivoTheme::Colour::forest, 22);
    title_ = toneLabel(nullptr, 13, QFont::Medium, Tone::ink);
    path_ = new MiddleElidedLabel();
    path_->setFont(OrlivoTheme::font(12, QFont::Normal));
    setTone(*path_, Tone::muted);
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, path_,
            [this] { setTone(*path_, Tone::muted); });
    // Ignored drops the label's size hint as a minimum width, so a long path cannot force the row
    // wider than the page.
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    issueRow_ = new QWidget();
    auto* issueLine = new QHBoxLayout(issueRow_);
    issueLine->setContentsMargins(0, 0, 0, 0);
    issueLine->setSpacing(4);
    issueSymbol_ = new QLabel(issueRow_);
    issue_ = toneLabel(issueRow_, 11, QFont::Normal, Tone::orange, true);
    // Caps the wrapped issue at two lines plus 4 pixels of slack; with a line spacing of 14 that
    // is 32 pixels.
    issue_->setMaximumHeight(issue_->fontMetrics().lineSpacing() * 2 + 4);
    issueLine->addWidget(issueSymbol_, 0, Qt::AlignTop);
    issueLine->addWidget(issue_, 1);
    menuButton_ = new SymbolMenuButton("ellipsis");
    menu_ = new QMenu(menuButton_);
    reveal_ = menu_->addAction(QString());
    prioritize_ = menu_->addAction(QString());
    menu_->addSeparator();
    remove_ = menu_->addAction(QString());
    remove_->setObjectName("destructive");
    menuButton_->setMenu(menu_);
    auto* row = new LibrarySourceRow(icon_, {title_, path_, issueRow_}, {menuButton_}, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(row);

    connect(reveal_, &QAction::triggered, this, [this] {
        if (actions_.hasDesktop()) actions_.showFolderInFileManager(root_.path);
    });
    // The id is read from root_ when the item is triggered, so the request follows the record last
    // given to setRoot.
    connect(prioritize_, &QAction::triggered, this, [this] {
        spawn(agent_.executor(), agent_.perform(requests::prioritize(root_.id)));
    });
    // This only records which root is to be removed. The row stays until the page is given a
    // status without that root.
    connect(remove_, &QAction::triggered, this, [this] { actions_.setRootToRemove(root_); });
    connect(&localSources_, &EnhancedLocalSourcesStore::savingChanged, this,
            [this] { remove_->setEnabled(!localSources_.saving()); });
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &LibraryLocalSourceRow::redraw);
    redraw();
}

// Gives nothing in three cases: the root has no enhanced source id, the status carries no issue
// map, or the map has no entry for that id.
std::optional<std::string> LibraryLocalSourceRow::reportedIssue() const {
    const auto& issues = agent_.status().enhancedSourceIssues;
    if (!root_.enhancedSourceID || !issues) return std::nullopt;
    auto found = issues->find(*root_.enhancedSourceID);
    if (found == issues->end()) return std::nullopt;
    return found->second;
}

void LibraryLocalSourceRow::setRoot(RootRecord root) {
    // A poll that changed only the counts leaves the row as it is.
    const bool same = root.path == root_.path && root.enhancedSourceID == root_.enhancedSourceID;
    root_ = std::move(root);
    // root_ is replaced before this test, so the menu actions use the new record even when nothing
    // is redrawn. An issue that appears or clears while the path stays the same still gets through
    // to redraw.
    if (same && reportedIssue() == shownIssue_) return;
    redraw();
}

void LibraryLocalSourceRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

void LibraryLocalSourceRow::redraw() {
    const auto face = localRootFace(root_, agent_.status(), currentHome(), localSources_.platform());
    // Remembers the issue as the agent reported it, not the face's wording, because setRoot
    // compares it with the raw report.
    shownIssue_ = reportedIssue();
    if (icon_->name() != face.symbol) icon_->setName(face.symbol);
    setLabelText(*title_, isolated(face.title));
    path_->setFullText(directed(*path_, locationIsolated(root_.path)));
    // The tooltip carries the whole path, which the label may have shortened.
    path_->setToolTip(qtext(root_.path));
    issueRow_->setVisible(face.issue.has_value());
    if (face.issue) {
        setLabelText(*issue_, qtext(*face.issue));
        issueSymbol_->setPixmap(OrlivoSymbols::pixmap("exclamationmark.circle", systemOrange(), 12, devicePixelRatioF()));
    }
    menuButton_->setToolTip(qtext(L10n::string("来源操作")));
    menuButton_->setAccessibleName(qtext(face.menuName));
    reveal_->setText(qtext(L10n::string("在 Finder 中显示")));
    prioritize_->setText(qtext(L10n::string("优先索引")));
    remove_->setText(qtext(L10n::string("移出索引…")));
    // Repeats the rule of the savingChanged handler, so a row created in the middle of a save
    // starts with removal disabled.
    remove_->setEnabled(!localSources_.saving());
}

}  // namespace murnvale::app
