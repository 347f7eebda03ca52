// The local sources manager sheet.
#include "Views/EnhancedLocalSourcesView.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/EnhancedLocalSourceRow.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "murnvale/platformmac/FullDiskAccess.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Shows the enhanced local sources as a sheet and passes the user's choices to the store. The
// constructor builds the widgets mostly without text; redraw() then fills in texts, visibility and
// enabled states from the store and the session, and runs again whenever either reports a change.
// rebuildRows() replaces the rows only when the list of ids differs. Clicks on ticks, locations,
// Cancel and Save change the store or start a task on the executor, and the sheet follows through
// the store's signals. The store's saving flag locks the sheet against changes and closing.
QString text(const char* key) { return qtext(L10n::string(key)); }

// The save, then the sheet closes with the store's message as a notice, unless it failed.
Task<void> saveAndClose(LocalSourcesParts parts) {
    // parts is taken by value, so the coroutine has its own copy and does not depend on the sheet
    // while it waits. The stores behind the references must outlive the save.
    auto& sources = parts.sources;
    auto saving = sources.save(parts.agent, parts.search);
    co_await std::move(saving);
    // Both conditions are needed: with an error the sheet stays open to show it, and without a
    // message there is nothing to report, so it stays open too.
    if (!sources.error() && sources.message()) {
        // The message is read from the store after this call, so setManaging(false) has to leave
        // it in place.
        sources.setManaging(false);
        parts.workspace.showNotice(*sources.message());
    }
}

// A missing table and a missing id give the same empty result. With a table holding only "a",
// asking for "b" yields nullopt, and so does asking for "a" when there is no table.
std::optional<std::string> entry(const std::optional<std::map<std::string, std::string>>& table,
                                 const std::string& id) {
    if (!table) return std::nullopt;
    auto found = table->find(id);
    if (found == table->end()) return std::nullopt;
    return found->second;
}

}  // namespace

// An empty openSettings is replaced by the platform's own call, so openSettings_ can be used later
// without a check.
EnhancedLocalSourcesView::EnhancedLocalSourcesView(LocalSourcesParts parts, QWidget* parent, bool asksForFullDiskAccess,
                                                   std::function<bool()> openSettings)
    : QDialog(parent), parts_(parts), asksForFullDiskAccess_(asksForFullDiskAccess),
      openSettings_(openSettings ? std::move(openSettings) : std::function<bool()>(FullDiskAccess::openSettings)) {
    setObjectName("enhancedLocalSources");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // 1. Header.
    auto* header = new QVBoxLayout;
    header->setContentsMargins(24, 24, 24, 24);
    header->setSpacing(14);
    title_ = toneLabel(this, 22, QFont::Medium, Tone::ink);
    subtitle_ = toneLabel(this, 12, QFont::Normal, Tone::muted, true);
    segments_ = new QWidget(this);
    auto* segmentRow = new QHBoxLayout(segments_);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    // A button group is exclusive by default: checking one segment unchecks the one before, so
    // setCategory() need not clear it.
    auto* group = new QButtonGroup(segments_);
    for (auto category : kLocalSourceCategories) {
        auto* button = new QToolButton(segments_);
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        segmentRow->addWidget(button);
        segmentButtons_[category] = button;
        // clicked, unlike toggled, does not fire on setChecked(), so the check made inside
        // setCategory() does not call it again.
        connect(button, &QToolButton::clicked, this, [this, category] { setCategory(category); });
    }
    segmentButtons_[category_]->setChecked(true);
    header->addWidget(title_);
    header->addWidget(subtitle_);
    header->addWidget(segments_);
    column->addLayout(header);
    column->addWidget(new OrlivoRule(this));

    // 3. The list area.
    auto* scroll = new QScrollArea(this);
    scroll->setFixedHeight(kListHeight);
    // The content follows the width of the scroll area, which lets the wrapped labels break their
    // lines instead of running out to the side.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(24, 18, 24, 18);
    inner->setSpacing(16);
    description_ = toneLabel(content, 12, QFont::Normal, Tone::muted, true);
    inner->addWidget(description_);

    permission_ = new QWidget(content);
    auto* block = new QVBoxLayout(permission_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(8);
    auto* stateRow = new QHBoxLayout;
    stateRow->setSpacing(8);
    stateRow->addWidget(new OrlivoSymbolView("lock.shield", OrlivoTheme::Colour::muted, 14, permission_));
    permissionName_ = toneLabel(permission_, 12, QFont::Medium, Tone::ink);
    permissionTitle_ = toneLabel(permission_, 11, QFont::Normal, Tone::muted);
    settings_ = new QPushButton(permission_);
    check_ = new QPushButton(permission_);
    for (auto* small : {settings_, check_}) small->setFont(OrlivoTheme::font(11, QFont::Normal));
    stateRow->addWidget(permissionName_);
    stateRow->addWidget(permissionTitle_);
    stateRow->addStretch(1);
    stateRow->addWidget(settings_);
    stateRow->addWidget(check_);
    block->addLayout(stateRow);
    helpToggle_ = new QToolButton(permission_);
    helpToggle_->setCheckable(true);
    helpToggle_->setAutoRaise(true);
    helpToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    helpToggle_->setFont(OrlivoTheme::font(11, QFont::Normal));
    help_ = toneLabel(permission_, 12, QFont::Normal, Tone::muted, true);
    help_->setContentsMargins(0, 5, 0, 0);
    // Matches the toggle, which starts unchecked; from then on its toggled signal sets the
    // visibility.
    help_->setVisible(false);
    block->addWidget(helpToggle_, 0, Qt::AlignLeading);
    block->addWidget(help_);
    inner->addWidget(permission_);

    unavailable_ = toneLabel(content, 12, QFont::Normal, Tone::muted, true);
    inner->addWidget(unavailable_);
    list_ = new QWidget(content);
    listColumn_ = new QVBoxLayout(list_);
    listColumn_->setContentsMargins(0, 0, 0, 0);
    listColumn_->setSpacing(0);
    inner->addWidget(list_);
    empty_ = toneLabel(content, 13, QFont::Normal, Tone::muted);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setContentsMargins(0, 40, 0, 40);
    inner->addWidget(empty_);
    // Takes the spare height when the content is shorter than the list area, so the rows stay at
    // the top.
    inner->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll);
    column->addWidget(new OrlivoRule(this));

    // 5. Footer.
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(20, 20, 20, 20);
    footer->setSpacing(10);
    error_ = toneLabel(this, 12, QFont::Normal, Tone::orange, true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    footer->addWidget(error_);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    count_ = toneLabel(this, 12, QFont::Normal, Tone::muted);
    progress_ = new QProgressBar(this);
    // An empty range makes the bar a busy indicator, since the save reports no progress in steps.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(28, 6);
    cancel_ = new QPushButton(this);
    // As an auto-default button, Cancel would answer Return itself when it has the focus.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(this);
    makeProminent(*save_);
    actions->addWidget(count_);
    actions->addStretch(1);
    actions->addWidget(progress_);
    actions->addWidget(cancel_);
    actions->addWidget(save_);
    footer->addLayout(actions);
    column->addLayout(footer);
    applyOrlivoSurface(*this);

    auto& sources = parts_.sources;
    connect(settings_, &QPushButton::clicked, this, [this] {
        auto& sources = parts_.sources;
        // Cleared first, so a message from an earlier failed try does not remain after one that
        // works.
        sources.setError(std::nullopt);
        if (!openSettings_())
            sources.setError(L10n::string("无法打开系统设置。请手动前往“系统设置 → 隐私与安全性 → 完全磁盘访问权限”。"));
    });
    connect(check_, &QPushButton::clicked, this,
            [this] { spawn(parts_.executor, parts_.sources.checkPermission()); });
    connect(helpToggle_, &QToolButton::toggled, this, [this](bool open) {
        help_->setVisible(open);
        // The arrow on the toggle depends on its checked state and is set in redraw().
        redraw();
    });
    // Cancel changes only the store's flag and does not close the dialog itself.
    connect(cancel_, &QPushButton::clicked, this, [this] { parts_.sources.setManaging(false); });
    connect(save_, &QPushButton::clicked, this, &EnhancedLocalSourcesView::startSave);
    connect(&sources, &EnhancedLocalSourcesStore::changed, this, &EnhancedLocalSourcesView::redraw);
    connect(&sources, &EnhancedLocalSourcesStore::savingChanged, this, &EnhancedLocalSourcesView::redraw);
    for (auto signal : {&AgentSession::statusChanged, &AgentSession::connectedChanged})
        connect(&parts_.agent, signal, this, &EnhancedLocalSourcesView::redraw);
    // Fills in the texts and states, which the constructor has left out up to here.
    redraw();
}

bool EnhancedLocalSourcesView::saving() const { return parts_.sources.saving(); }

QAbstractButton* EnhancedLocalSourcesView::segment(LocalSourceCategory category) const {
    // at() works on a const map and throws for a category without a button, where operator[] would
    // have to insert one.
    return segmentButtons_.at(category);
}

void EnhancedLocalSourcesView::setCategory(LocalSourceCategory category) {
    // The buttons are disabled during a save, but this method is public and so checks for itself.
    if (saving()) return;
    category_ = category;
    // Does nothing new after a click, but moves the mark when the category is set from code.
    segmentButtons_[category]->setChecked(true);
    redraw();
}

void EnhancedLocalSourcesView::startSave() {
    // The same conditions that enable the Save button in redraw(), tested again at the moment the
    // task would start.
    if (saving() || !parts_.agent.connected()) return;
    spawn(parts_.executor, saveAndClose(parts_));
}

void EnhancedLocalSourcesView::reject() {
    // Escape and the window's close button land here: refused while saving.
    // Otherwise the page's binding hears the sheet finish and stores the close.
    if (saving()) return;
    QDialog::reject();
}

void EnhancedLocalSourcesView::closeEvent(QCloseEvent* event) {
    if (saving()) {
        // Ignoring the event keeps the window open. Otherwise QDialog handles the close by calling
        // reject().
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void EnhancedLocalSourcesView::keyPressEvent(QKeyEvent* event) {
    const bool escape = event->key() == Qt::Key_Escape;
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (escape || enter) {
        // Accepted before the saving test, so that during a save the keys are swallowed here and
        // do not reach QDialog, which would act on them.
        event->accept();
        if (saving()) return;
        // Escape takes the same way as the Cancel button, through the store's flag. Return does
        // nothing while Save is disabled.
        if (escape) cancel_->click();
        else if (save_->isEnabled()) save_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void EnhancedLocalSourcesView::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // A row sets its name and summary in its constructor only. Forgetting the ids makes
        // rebuildRows() create the rows anew in the new language.
        shownIDs_.clear();
        redraw();
    }
}

// Brings the rows in line with the sources of the chosen segment. It sets no ticks, problems or
// paths; redraw() hands those to kept and new rows alike afterwards.
void EnhancedLocalSourcesView::rebuildRows() {
    const auto& sources = parts_.sources;
    const auto displayed = displayedSources(sources.visibleSources(), category_);
    std::vector<std::string> ids;
    for (const auto& s : displayed) ids.push_back(s.id);
    // The comparison covers ids and their order: "a", "b" against "b", "a" rebuilds. When nothing
    // differs the row widgets stay, so a tick does not cost the user focus or scroll position.
    if (ids == shownIDs_ && !rows_.empty()) return;
    // Later: a tick may be what asked for this redraw, and its box must outlive its signal.
    for (int i = listColumn_->count() - 1; i >= 0; --i) {
        auto* item = listColumn_->takeAt(i);
        if (auto* widget = item->widget()) {
            // Deletion waits for the event loop, and a widget taken out of the layout would stay
            // visible at its old place until then.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands over the layout item but not its widget, so the two are released
        // separately.
        delete item;
    }
    // These vectors hold plain pointers; the widgets belong to their Qt parents. They are emptied
    // so that nobody reaches a row that is about to go.
    rows_.clear();
    dividers_.clear();
    for (const auto& source : displayed) {
        // A divider goes before each row except the first, so three rows get two dividers.
        if (!rows_.empty()) {
            auto* inset = new QWidget(list_);
            auto* line = new QHBoxLayout(inset);
            line->setContentsMargins(EnhancedLocalSourceRow::kLocationIndent, 0, 0, 0);
            auto* rule = new OrlivoRule(inset);
            line->addWidget(rule);
            dividers_.push_back(rule);
            listColumn_->addWidget(inset);
        }
        auto* padded = new QWidget(list_);
        auto* pad = new QVBoxLayout(padded);
        pad->setContentsMargins(0, 12, 0, 12);
        // The callbacks outlive this function while source refers into the local list, so they
        // capture a copy of the id.
        const std::string id = source.id;
        auto* row = new EnhancedLocalSourceRow(
            source, [this, id] { parts_.sources.chooseLocation(id); },
            [this, id](bool on) { parts_.sources.setSelected(on, id); }, padded);
        pad->addWidget(row);
        listColumn_->addWidget(padded);
        rows_.push_back(row);
    }
    shownIDs_ = std::move(ids);
}

// Writes the whole sheet from the current state and can run at any time, as it keeps no record of
// what changed. Disabling the controls during a save happens here as well.
void EnhancedLocalSourcesView::redraw() {
    const auto& sources = parts_.sources;
    const bool busy = sources.saving();
    setWindowTitle(text("管理本机来源"));
    setLabelText(*title_, text("管理本机来源"));
    setLabelText(*subtitle_, text("勾选后保存，才会加入搜索。取消勾选只移除索引，原文件保留。"));
    segments_->setAccessibleName(text("来源分类"));
    for (auto [category, button] : segmentButtons_) {
        if (button->text() != qtext(categoryTitle(category))) button->setText(qtext(categoryTitle(category)));
        button->setEnabled(!busy);
    }
    setLabelText(*description_, qtext(categoryDescription(category_)));

    permission_->setVisible(showsPermissionBlock(category_, asksForFullDiskAccess_));
    setLabelText(*permissionName_, text("完全磁盘访问"));
    // The namespace is spelled out because the member permissionTitle() hides the free function.
    setLabelText(*permissionTitle_, qtext(murnvale::app::permissionTitle(sources.permission(), sources.checkedPermission())));
    settings_->setText(text("设置…"));
    check_->setText(text(sources.checkingPermission() ? "检查中…" : "检查"));
    check_->setEnabled(!sources.checkingPermission());
    helpToggle_->setText(text("如何授权"));
    // Open points down; closed points in the reading direction, which is left in a right-to-left
    // layout.
    helpToggle_->setArrowType(helpToggle_->isChecked()
                                  ? Qt::DownArrow
                                  : (layoutDirection() == Qt::RightToLeft ? Qt::LeftArrow : Qt::RightArrow));
    setLabelText(*help_, text("在系统设置的“隐私与安全性 → 完全磁盘访问权限”中添加或启用 Orlivo，再回到这里检查。"
                              "如仍无法访问，退出并重新打开应用。授权不会自动选择来源。"));

    unavailable_->setVisible(sources.hasSavedUnavailableApplicationSources());
    setLabelText(*unavailable_, text("已保存但当前未安装的应用来源仍保留，可从资料库的本地来源列表移出。"));

    // Has to come before the loop, which must run over the new rows and not over those being
    // removed.
    rebuildRows();
    const auto& issues = parts_.agent.status().enhancedSourceIssues;
    for (auto* row : rows_) {
        const auto& id = row->source().id;
        auto path = sources.sourcePaths().find(id);
        // Only the "apple-photos" row is given a location hint. The row blocks its box's signal
        // while it takes the tick, so this does not write back to the store.
        row->update(entry(issues, id),
                    path != sources.sourcePaths().end() ? std::optional<std::string>(path->second) : std::nullopt,
                    id == "apple-photos" ? sources.photoLibraryHint() : std::nullopt,
                    sources.selectedSourceIDs().count(id) > 0);
    }
    list_->setVisible(!rows_.empty());
    list_->setEnabled(!busy);
    // The text takes the list's place when the chosen segment has no rows.
    empty_->setVisible(rows_.empty());
    setLabelText(*empty_, text("没有可添加的应用资料"));

    error_->setVisible(sources.error().has_value());
    // The label is hidden without an error, so its old text need not be cleared.
    if (sources.error()) setLabelText(*error_, qtext(L10n::display(*sources.error())));
    // Counts the ticks of all segments, not only the one shown: two under applications and one
    // under folders give 3.
    setLabelText(*count_, qtext(L10n::tr(LocalizedText::make("已选 ", sources.selectedSourceIDs().size(), " 个来源"))));
    progress_->setVisible(busy);
    cancel_->setText(text("取消"));
    cancel_->setEnabled(!busy);
    save_->setText(text(busy ? "正在保存…" : "保存来源"));
    // Saving needs the agent, so Save is also off while it is not connected; Cancel stays
    // available then.
    save_->setEnabled(!busy && parts_.agent.connected());
}

}  // namespace murnvale::app
