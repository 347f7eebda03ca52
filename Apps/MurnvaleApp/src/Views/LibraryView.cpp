// The first library page and the status line.
#include "Views/LibraryView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Stores/AppStore.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }

}  // namespace

LibraryView::LibraryView(AppStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 28, 32, 24);
    column->setSpacing(16);
    title_ = new QLabel(this);
    title_->setFont(OrlivoTheme::font(20, QFont::Medium));
    column->addWidget(title_);
    auto* card = new OrlivoCard(8, this);
    rows_ = new QVBoxLayout(card);
    rows_->setContentsMargins(16, 12, 16, 12);
    rows_->setSpacing(8);
    empty_ = new QLabel(card);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    rows_->addWidget(empty_);
    column->addWidget(card);
    add_ = new QPushButton(this);
    makeProminent(*add_);
    column->addWidget(add_, 0, Qt::AlignLeading);
    column->addStretch(1);
    connect(add_, &QPushButton::clicked, &store_, [this] { store_.chooseFolder(); });
    connect(&store_, &AppStore::connectedChanged, this, [this] { add_->setEnabled(store_.connected()); });
    connect(&store_, &AppStore::statusChanged, this, &LibraryView::showRoots);
    reread();
}

void LibraryView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) reread();
}

void LibraryView::reread() {
    title_->setText(text("资料库"));
    empty_->setText(text("尚未添加目录"));
    add_->setText(text("添加文件夹"));
    add_->setEnabled(store_.connected());
    for (auto* remove : removeButtons_) remove->setText(text("移出索引"));
    showRoots();
}

void LibraryView::showRoots() {
    const auto& roots = store_.status().roots;
    std::vector<std::string> paths;
    for (const auto& root : roots) paths.push_back(root.path);
    empty_->setVisible(roots.empty());
    // Rebuilt only when the folders changed, not on every status poll.
    if (paths == shownPaths_) return;
    for (auto* remove : removeButtons_) delete remove->parentWidget();
    removeButtons_.clear();
    for (const auto& root : roots) {
        auto* row = new QWidget(empty_->parentWidget());
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* path = new QLabel(QString::fromStdString(root.path), row);
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* remove = new QPushButton(text("移出索引"), row);
        line->addWidget(path, 1);
        line->addWidget(remove);
        rows_->addWidget(row);
        connect(remove, &QPushButton::clicked, &store_, [this, root] { store_.setRootToRemove(root); });
        removeButtons_.push_back(remove);
    }
    shownPaths_ = std::move(paths);
}

StatusBar::StatusBar(AppStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 16, 6);
    line_ = new QLabel(this);
    line_->setFont(OrlivoTheme::font(12, QFont::Normal));
    line_->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(line_);
    row->addStretch(1);
    for (auto signal : {&AppStore::statusChanged, &AppStore::connectedChanged, &AppStore::startingChanged})
        connect(&store_, signal, this, &StatusBar::reread);
    reread();
}

void StatusBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) reread();
}

void StatusBar::reread() {
    auto shown = QString::fromStdString(store_.indexTitle());
    if (line_->text() != shown) line_->setText(shown);
}

void StatusBar::paintEvent(QPaintEvent*) {
    // A hairline above, in the line colour.
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width(), 1), OrlivoTheme::line());
}

}  // namespace murnvale::app
