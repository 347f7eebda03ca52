// The welcome's widgets, made once; redraw() shows the cards welcomeFace()
// calls for and rebuilds a card's query rows only when they changed.
#include "Views/WelcomeView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/ModelPreparationView.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr int kColumnWidth = 640;
constexpr int kColumnPadding = 32;
constexpr qreal kCardRadius = 8;

// Sets the active and inactive groups and leaves the disabled one alone, so a disabled button
// keeps the greyed look its palette gives it.
void colour(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
    QPalette palette = widget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) palette.setColor(group, role, colour);
    widget->setPalette(palette);
}

// Makes a label without text; the constructor lays it out and reread() fills in the words and
// colours.
QLabel* textLabel(QWidget* parent, qreal size, QFont::Weight weight, bool wraps) {
    auto* label = new QLabel(parent);
    label->setFont(OrlivoTheme::font(size, weight));
    // Shows a string's characters as they stand; with the default format, text that looks like
    // markup would be rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    return label;
}

// Returns the card and hands back its new layout through `layout`. The constructor reuses one
// pointer for its four cards, so a card's widgets must be added before the next call overwrites
// it.
OrlivoCard* card(QWidget* parent, int padding, int spacing, QVBoxLayout*& layout) {
    auto* made = new OrlivoCard(kCardRadius, parent);
    layout = new QVBoxLayout(made);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return made;
}

}  // namespace

// ---- Clamped text.

ClampedTextLabel::ClampedTextLabel(QString text, int lines, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), lines_(std::max(1, lines)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The label lies on top of a row button; without this a click on the text would end here and
    // not reach the button.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

namespace {
// Where each line starts and how long it is, wrapped at `width`.
std::vector<std::pair<int, int>> wrappedLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    // Breaks at words where it can and inside a word where it must, so that a long path or a run
    // without spaces still stays within the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> lines;
    layout.beginLayout();
    // The width has to be set before the next createLine(), since it decides how much text the
    // line takes and so where the following one starts. An invalid line means the text is used up.
    for (auto line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}
}  // namespace

// Remembers the count for one width and one font, and wraps again when either differs. The text is
// not compared because it is set in the constructor alone; a setter for it would also have to
// reset countedWidth_.
int ClampedTextLabel::naturalLineCount(int width) const {
    if (width != countedWidth_ || font() != countedFont_) {
        // Never below one, so the height is never zero, even for an empty text.
        countedLines_ = std::max<int>(1, static_cast<int>(wrappedLines(text_, font(), width).size()));
        countedWidth_ = width;
        countedFont_ = font();
    }
    return countedLines_;
}

// The smaller of the natural count and the clamp: a text that wraps to five lines in a label
// clamped to two is two line spacings high, and a text of one line stays one high.
int ClampedTextLabel::heightForWidth(int width) const {
    return std::min(naturalLineCount(width), lines_) * fontMetrics().lineSpacing();
}

QSize ClampedTextLabel::sizeHint() const {
    // The extra pixel keeps a text from wrapping at its own hinted width. A text 300 pixels long
    // asks for 301 by one line; one of 900 is held to 520 and its height comes from wrapping
    // there.
    const int width = std::min(fontMetrics().horizontalAdvance(text_) + 1, 520);
    return {width, heightForWidth(width)};
}

QSize ClampedTextLabel::minimumSizeHint() const { return {40, fontMetrics().lineSpacing()}; }

void ClampedTextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // Wraps at the width really given, which may differ from the one the layout last asked about,
    // and needs the line positions, which the cached count does not hold.
    const auto lines = wrappedLines(text_, font(), width());
    const int spacing = fontMetrics().lineSpacing();
    const int shown = std::min<int>(static_cast<int>(lines.size()), lines_);
    // Centres the block of lines in the spare height: two lines of 17 pixels in a height of 50
    // start at (50 - 34) / 2 = 8.
    const int top = (height() - shown * spacing) / 2;
    for (int i = 0; i < shown; ++i) {
        // The last shown line takes all the text that is left, not just its own wrapped part. The
        // wrapped part would fit the width, so elidedText() would cut nothing and the reader would
        // see no ellipsis.
        QString piece = i + 1 == shown ? text_.mid(lines[i].first) : text_.mid(lines[i].first, lines[i].second);
        if (i + 1 == shown) piece = fontMetrics().elidedText(piece.trimmed(), Qt::ElideRight, width());
        painter.drawText(QRect(0, top + i * spacing, width(), spacing), Qt::AlignLeading | Qt::AlignVCenter,
                         piece.trimmed());
    }
}

// ---- Query rows.

WelcomeQueryRowButton::WelcomeQueryRowButton(const WelcomeQueryRow& row, const std::string& arrow, QWidget* parent)
    : QAbstractButton(parent), row_(row) {
    setToolTip(qtext(row_.tooltip));
    // The button has no text of its own, as the label child draws it, so a screen reader needs the
    // name set here. It gets the full query even where the label cuts it.
    setAccessibleName(qtext(row_.text));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(12);
    auto* symbol = new OrlivoSymbolView(row_.symbol, OrlivoTheme::Colour::brand, 16, this);
    symbol->setFixedWidth(20);
    label_ = new ClampedTextLabel(qtext(row_.text), 2, this);
    label_->setFont(OrlivoTheme::font(14, QFont::Normal));
    arrow_ = new OrlivoSymbolView(arrow, OrlivoTheme::Colour::muted, 13, this);
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    // The stretch gives the text the spare width, which keeps the arrows of all rows in line at
    // the far edge.
    layout->addWidget(label_, 1);
    layout->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
    layout->addWidget(arrow_, 0, Qt::AlignVCenter);
}

const std::string& WelcomeQueryRowButton::arrow() const { return arrow_->name(); }
void WelcomeQueryRowButton::setArrow(const std::string& arrow) { arrow_->setName(arrow); }

// A plain button: its label alone, dimmed while pressed.
void WelcomeQueryRowButton::paintEvent(QPaintEvent*) {
    // At rest the children draw the whole row. While the button is held, a wash of ink at 4
    // percent is painted behind them.
    if (!isDown()) return;
    QPainter painter(this);
    QColor shade = OrlivoTheme::ink();
    shade.setAlphaF(0.04);
    painter.fillRect(rect(), shade);
}

// ---- The welcome.

WelcomeView::WelcomeView(WelcomeParts parts, QWidget* parent) : QScrollArea(parent), parts_(parts) {
    setObjectName("welcome");
    setFrameShape(QFrame::NoFrame);
    // Keeps the content as wide as the viewport, so the labels wrap to the window and the
    // horizontal scroll bar can stay off.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto* content = new QWidget;
    content->setObjectName("welcomeContent");
    content->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(content);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->setSpacing(0);
    auto* columnHost = new QWidget(content);
    // The padding is added on both sides so that the cards themselves may reach the full 640: 640
    // + 2 * 32 = 704. In a viewport of 1000 pixels each side is then left 148.
    columnHost->setMaximumWidth(kColumnWidth + 2 * kColumnPadding);
    columnHost->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column takes what it may; beyond its maximum the two sides share the rest.
    centring->addStretch(1);
    centring->addWidget(columnHost, 1000);
    centring->addStretch(1);

    auto* column = new QVBoxLayout(columnHost);
    column->setContentsMargins(kColumnPadding, kColumnPadding, kColumnPadding, kColumnPadding);
    column->setSpacing(28);

    auto* headline = new QWidget(columnHost);
    auto* headlineLayout = new QVBoxLayout(headline);
    headlineLayout->setContentsMargins(0, 8, 0, 4);
    headlineLayout->setSpacing(10);
    slogan_ = textLabel(headline, 28, QFont::Medium, true);
    subtitle_ = textLabel(headline, 14, QFont::Normal, true);
    headlineLayout->addWidget(slogan_);
    headlineLayout->addWidget(subtitle_);
    column->addWidget(headline);

    QVBoxLayout* layout = nullptr;
    firstFolder_ = card(columnHost, 24, 12, layout);
    firstFolder_->setObjectName("firstFolderCard");
    firstFolderTitle_ = textLabel(firstFolder_, 16, QFont::Medium, true);
    firstFolderText_ = textLabel(firstFolder_, 13, QFont::Normal, true);
    addFolder_ = new QPushButton(firstFolder_);
    makeProminent(*addFolder_);
    workSource_ = new QPushButton(firstFolder_);
    workSource_->setFlat(true);
    workSource_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(firstFolderTitle_);
    layout->addWidget(firstFolderText_);
    // With an alignment the button keeps its own width and is not stretched across the card; a
    // leading one also moves to the right edge in a right-to-left layout.
    layout->addWidget(addFolder_, 0, Qt::AlignLeading);
    layout->addWidget(workSource_, 0, Qt::AlignLeading);
    column->addWidget(firstFolder_);

    preparation_ = card(columnHost, 24, 0, layout);
    preparation_->setObjectName("preparationCard");
    layout->addWidget(new ModelPreparationView(parts_.preparation, true, preparation_));
    // The column's width, as the other cards: at its own hint width the
    // panel's sentences were squeezed into half of it.
    column->addWidget(preparation_);

    recent_ = card(columnHost, 20, 12, layout);
    recent_->setObjectName("recentCard");
    auto* header = new QHBoxLayout;
    recentTitle_ = textLabel(recent_, 13, QFont::DemiBold, false);
    clear_ = new QPushButton(recent_);
    clear_->setFlat(true);
    header->addWidget(recentTitle_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(clear_, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    recentRows_ = makeRowList(recent_);
    layout->addWidget(recentRows_.host);
    column->addWidget(recent_);

    samples_ = card(columnHost, 20, 12, layout);
    samples_->setObjectName("sampleCard");
    samplesTitle_ = textLabel(samples_, 13, QFont::DemiBold, false);
    layout->addWidget(samplesTitle_);
    sampleRows_ = makeRowList(samples_);
    layout->addWidget(sampleRows_.host);
    column->addWidget(samples_);
    column->addStretch(1);
    // Comes after the layout is filled, as QScrollArea asks for a widget that already has its
    // layout. The scroll area now owns the content, which was made without a parent.
    setWidget(content);

    // The buttons act on the stores and change no widget themselves; what follows from a click
    // comes back through the signals below. The stores are held by reference and must outlive the
    // view.
    connect(addFolder_, &QPushButton::clicked, this, [this] { parts_.actions.chooseFolder(); });
    connect(workSource_, &QPushButton::clicked, this, [this] { parts_.workspace.requestAddSource(); });
    connect(clear_, &QPushButton::clicked, this, [this] { parts_.search.setRecentQueries({}); });
    // What face() reads has its trigger here, apart from the layout direction, which changeEvent()
    // covers. A new input to face() needs a trigger as well, or the cards would show an outdated
    // face until something else changed.
    for (auto signal : {&AgentSession::statusChanged, &AgentSession::connectedChanged})
        connect(&parts_.preparation.agent, signal, this, &WelcomeView::redraw);
    connect(&parts_.preparation.model, &ModelStore::loadingModelChanged, this, &WelcomeView::redraw);
    connect(&parts_.search, &SearchStore::recentQueriesChanged, this, &WelcomeView::redraw);
    connect(&parts_.preparation.download, &ModelDownloadStore::isBusyChanged, this, &WelcomeView::redraw);
    // Goes to reread(), not redraw(), because the colours are stored in the labels' palettes and
    // have to be set again.
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &WelcomeView::reread);
    whenLanguageChanges(*this, [this] { reread(); });
}

// Gives the rows a host and layout of their own, so that showRows() can empty and refill them
// without touching the card's title or button.
WelcomeView::RowList WelcomeView::makeRowList(QWidget* parent) {
    RowList list;
    list.host = new QWidget(parent);
    list.layout = new QVBoxLayout(list.host);
    list.layout->setContentsMargins(0, 0, 0, 0);
    list.layout->setSpacing(12);
    return list;
}

// Worked out from the stores at each call and not cached, so it can already be ahead of what the
// last redraw() put on screen.
WelcomeFace WelcomeView::face() const {
    const auto& from = parts_.preparation;
    return welcomeFace(WelcomeInputs::of(from.agent, from.model, from.download, parts_.search, isRightToLeft()));
}

QWidget* WelcomeView::firstFolderCard() const { return firstFolder_; }
QWidget* WelcomeView::preparationCard() const { return preparation_; }
QWidget* WelcomeView::recentCard() const { return recent_; }
QWidget* WelcomeView::sampleCard() const { return samples_; }

std::vector<WelcomeQueryRowButton*> WelcomeView::queryRows() const {
    // Follows the last redraw() rather than face(), so the rows match the visible card; the other
    // list may still hold rows from when it was shown. The pointers are good until showRows() next
    // rebuilds that list.
    switch (shownSuggestion_) {
        case WelcomeFace::Suggestion::recent: return recentRows_.buttons;
        case WelcomeFace::Suggestion::samples: return sampleRows_.buttons;
        case WelcomeFace::Suggestion::none: break;
    }
    return {};
}

void WelcomeView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // The arrow depends on the direction through face(), so a flip needs a new pass even though no
    // store changed.
    if (event->type() == QEvent::LayoutDirectionChange) redraw();
}

// Looks up the fixed strings and sets the colours, then ends in redraw(), as the query rows and
// their arrow come from face() and not from here.
void WelcomeView::reread() {
    slogan_->setText(qtext(L10n::string("记得内容，就能找到。")));
    subtitle_->setText(qtext(L10n::string("描述脑海中的线索，找回文档、画面或一段对话。")));
    firstFolderTitle_->setText(qtext(L10n::string("从一个文件夹开始")));
    firstFolderText_->setText(qtext(L10n::string("添加你想搜索的文档、图片或音视频所在的文件夹。")));
    addFolder_->setText(qtext(L10n::string("添加文件夹…")));
    workSource_->setText(qtext(L10n::string("添加工作数据源…")));
    recentTitle_->setText(qtext(L10n::string("最近搜索")));
    clear_->setText(qtext(L10n::string("清空")));
    clear_->setToolTip(qtext(L10n::string("清空本次运行的搜索记录")));
    samplesTitle_->setText(qtext(L10n::string("试着搜索")));

    colour(slogan_, QPalette::WindowText, OrlivoTheme::brand());
    for (auto* muted : {subtitle_, firstFolderText_, samplesTitle_}) colour(muted, QPalette::WindowText, OrlivoTheme::muted());
    colour(clear_, QPalette::ButtonText, OrlivoTheme::muted());
    colour(workSource_, QPalette::ButtonText, OrlivoTheme::accent());
    redraw();
}

void WelcomeView::redraw() {
    using P = WelcomeFace::Preparation;
    using S = WelcomeFace::Suggestion;
    const auto shown = face();
    firstFolder_->setVisible(shown.preparation == P::firstFolder);
    preparation_->setVisible(shown.preparation == P::contentSearch);
    recent_->setVisible(shown.suggestion == S::recent);
    samples_->setVisible(shown.suggestion == S::samples);
    addFolder_->setEnabled(shown.addFolderEnabled);
    shownSuggestion_ = shown.suggestion;
    // Only the visible card's rows are brought up to date. The hidden one keeps its old buttons,
    // and showRows() compares them when that card is next shown.
    if (shown.suggestion == S::recent) showRows(recentRows_, shown.rows, shown.arrow);
    if (shown.suggestion == S::samples) showRows(sampleRows_, shown.rows, shown.arrow);
}

void WelcomeView::showRows(RowList& list, const std::vector<WelcomeQueryRow>& rows, const std::string& arrow) {
    // A different count ends the comparison before the loop indexes anything. Order counts too:
    // rows a, b becoming b, a differ at the first place, and both are built anew.
    bool same = list.buttons.size() == rows.size();
    for (std::size_t i = 0; same && i < rows.size(); ++i) same = list.buttons[i]->row() == rows[i];
    if (same) {
        // The arrow is not part of the row, so a change of direction alone arrives here and keeps
        // the buttons, along with their focus and pressed state.
        for (auto* button : list.buttons) button->setArrow(arrow);
        return;
    }
    // A row may be the sender of the click that led here: it goes later.
    for (auto* button : list.buttons) {
        // Deletion waits for the event loop, so the old row is hidden and taken out of the layout
        // now; otherwise it would take up space beside the new ones until then.
        button->hide();
        list.layout->removeWidget(button);
        button->deleteLater();
    }
    list.buttons.clear();
    for (const auto& row : rows) {
        auto* button = new WelcomeQueryRowButton(row, arrow, list.host);
        // The handler keeps its own copy, because `rows` belongs to the caller and is gone by the
        // time of a click.
        const std::string text = row.text;
        connect(button, &QAbstractButton::clicked, this, [this, text] { parts_.search.useQuery(text); });
        list.layout->addWidget(button);
        list.buttons.push_back(button);
    }
}

}  // namespace murnvale::app
