// The library's index status block.
#include "Views/LibraryIndexStatusView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Views/LibraryFace.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Builds the widgets of the index status block once, then only refreshes them. Session signals,
// appearance changes and change events all lead to redraw(), which computes one face from the
// session's current status and writes it to the labels, bars and menu. User actions run the other
// way: pause and rescan go to the session as requests, checking sources goes to the local sources
// store, and none of them touches the labels itself. Whether the failure reason is open is kept in
// the widgets alone. Both progress bars use the range 0 to 0, which Qt shows as a busy indicator,
// and a width of 0 leaves the width to the layout.
QProgressBar* indeterminate(QWidget* parent, QSize size) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    if (size.width() > 0) bar->setFixedWidth(size.width());
    bar->setFixedHeight(size.height());
    return bar;
}

}  // namespace

// Lays out four parts from top to bottom: the summary row, the progress of the running update, the
// source notice and the failure. The session and the store are used by the handlers long after
// construction and are not owned, so both must outlive the view.
LibraryIndexStatusView::LibraryIndexStatusView(AgentSession& agent, EnhancedLocalSourcesStore& localSources,
                                               QWidget* parent)
    : QWidget(parent), agent_(agent), localSources_(localSources) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(10);

    auto* summary = new QHBoxLayout;
    summary->setSpacing(16);
    indexed_ = toneLabel(this, 18, QFont::Medium, Tone::ink);
    pending_ = toneLabel(this, 12, QFont::Normal, Tone::muted);
    failed_ = toneLabel(this, 12, QFont::Normal, Tone::orange);
    spinner_ = indeterminate(this, {28, 6});
    title_ = toneLabel(this, 12, QFont::Normal, Tone::muted);
    menuButton_ = new SymbolMenuButton("ellipsis", this);
    menu_ = new QMenu(menuButton_);
    // The actions start without text; redraw() fills it in, because the pause wording depends on
    // the status and both depend on the language.
    pause_ = menu_->addAction(QString());
    rescan_ = menu_->addAction(QString());
    menuButton_->setMenu(menu_);
    summary->addWidget(indexed_);
    summary->addWidget(pending_);
    summary->addWidget(failed_);
    summary->addStretch(1);
    summary->addWidget(spinner_);
    summary->addWidget(title_);
    summary->addWidget(menuButton_);
    column->addLayout(summary);

    bar_ = indeterminate(this, {0, 4});
    current_ = toneLabel(this, 12, QFont::Normal, Tone::muted);
    // Ignoring the width hint keeps a long current item from widening the whole block.
    current_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(bar_);
    column->addWidget(current_);

    // The notice and the failure each sit in a widget of their own, so one setVisible call hides a
    // whole row with its children.
    notice_ = new QWidget(this);
    auto* notice = new QHBoxLayout(notice_);
    notice->setContentsMargins(0, 0, 0, 0);
    notice->setSpacing(6);
    noticeSymbol_ = new QLabel(notice_);
    noticeText_ = toneLabel(notice_, 12, QFont::Normal, Tone::orange);
    checkSources_ = new QPushButton(notice_);
    notice->addWidget(noticeSymbol_);
    notice->addWidget(noticeText_);
    notice->addStretch(1);
    notice->addWidget(checkSources_);
    column->addWidget(notice_);

    failure_ = new QWidget(this);
    auto* failure = new QVBoxLayout(failure_);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(4);
    disclosure_ = new QToolButton(failure_);
    disclosure_->setCheckable(true);
    disclosure_->setAutoRaise(true);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setFont(OrlivoTheme::font(12, QFont::Normal));
    reason_ = toneLabel(failure_, 12, QFont::Normal, Tone::ink, true);
    reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden to match the unchecked button, since toggled fires only on a change and would not set
    // this first state.
    reason_->setVisible(false);
    failure->addWidget(disclosure_, 0, Qt::AlignLeading);
    failure->addWidget(reason_);
    column->addWidget(failure_);

    // Each action reads the state when it runs, not when the menu was drawn.
    connect(pause_, &QAction::triggered, this, [this] {
        // The request is handed to the session's executor and nothing here reads its outcome; the
        // block changes when the session signals a new state.
        spawn(agent_.executor(), agent_.perform(AgentRequest(murnvale::app::pauseAction(agent_.status().paused))));
    });
    connect(rescan_, &QAction::triggered, this,
            [this] { spawn(agent_.executor(), agent_.perform(requests::rescan())); });
    connect(checkSources_, &QPushButton::clicked, this, [this] { localSources_.beginManaging(agent_.status().roots); });
    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        // Opening needs no redraw. The closed arrow points the way the text reads: right normally,
        // left in a right-to-left layout.
        reason_->setVisible(open);
        disclosure_->setArrowType(open ? Qt::DownArrow : (layoutDirection() == Qt::RightToLeft ? Qt::LeftArrow
                                                                                                : Qt::RightArrow));
    });
    // The three signals can share one loop because their member pointers have the same type.
    // Passing this as the receiver ends the connections when the view is destroyed.
    for (auto signal : {&AgentSession::statusChanged, &AgentSession::connectedChanged, &AgentSession::startingChanged})
        connect(&agent_, signal, this, &LibraryIndexStatusView::redraw);
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &LibraryIndexStatusView::redraw);
    // Has to stay last: redraw() dereferences nearly every widget made above.
    redraw();
}

void LibraryIndexStatusView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) redraw();
}

// Safe to call repeatedly, as it reads everything afresh. A part without a value is only hidden
// and keeps its old text until the next value arrives.
void LibraryIndexStatusView::redraw() {
    const auto face = indexStatusFace(agent_.status(), agent_.connected(), agent_.indexTitle());
    setLabelText(*indexed_, qtext(face.indexed));
    pending_->setVisible(face.pending.has_value());
    if (face.pending) setLabelText(*pending_, qtext(*face.pending));
    failed_->setVisible(face.failed.has_value());
    if (face.failed) setLabelText(*failed_, qtext(*face.failed));
    spinner_->setVisible(face.running);
    bar_->setVisible(face.running);
    current_->setVisible(face.running);
    if (face.running) {
        setLabelText(*current_, isolated(face.current));
        // The label may be narrower than its text, so the tooltip carries the whole item.
        current_->setToolTip(qtext(face.current));
    }
    setLabelText(*title_, qtext(face.title));
    menuButton_->setEnabled(face.menuEnabled);
    menuButton_->setToolTip(qtext(L10n::string("索引操作")));
    menuButton_->setAccessibleName(qtext(L10n::string("索引操作")));
    // Comparing first leaves the menu actions untouched on the many redraws where the wording is
    // the same.
    if (pause_->text() != qtext(face.pauseItem)) pause_->setText(qtext(face.pauseItem));
    if (rescan_->text() != qtext(L10n::string("重新扫描"))) rescan_->setText(qtext(L10n::string("重新扫描")));
    notice_->setVisible(face.issueNotice);
    if (face.issueNotice) {
        // Colour and pixel ratio are baked into the pixmap, so it is rendered again on each redraw
        // that shows the notice; this is one reason the view follows appearance changes.
        noticeSymbol_->setPixmap(OrlivoSymbols::pixmap("exclamationmark.circle", systemOrange(), 12, devicePixelRatioF()));
        setLabelText(*noticeText_, qtext(L10n::string("部分本机来源暂不可访问")));
        checkSources_->setText(qtext(L10n::string("检查来源…")));
    }
    // Hiding the failure does not uncheck the disclosure, so a reason left open is open again when
    // the next error appears.
    failure_->setVisible(face.lastError.has_value());
    if (face.lastError) {
        disclosure_->setText(qtext(L10n::string("查看未完成原因")));
        // Setting a palette makes Qt send change events and restyle the button, so it happens only
        // when the colour differs, as after an appearance change.
        if (disclosure_->palette().color(QPalette::ButtonText) != systemOrange()) {
            QPalette palette = disclosure_->palette();
            palette.setColor(QPalette::ButtonText, systemOrange());
            disclosure_->setPalette(palette);
        }
        // A new tool button has no arrow, so the first failure gives it the closed one. After that
        // the toggled handler sets it, and an open disclosure keeps its down arrow through
        // redraws.
        if (disclosure_->arrowType() == Qt::NoArrow)
            disclosure_->setArrowType(layoutDirection() == Qt::RightToLeft ? Qt::LeftArrow : Qt::RightArrow);
        setLabelText(*reason_, qtext(*face.lastError));
    }
}

}  // namespace murnvale::app
