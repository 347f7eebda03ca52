// The main window's plain page and its start-up tasks.
#include "App/MainWindow.h"

#include <cstdio>
#include <ctime>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Stores/AppStore.h"
#include "Views/ContentInputs.h"
#include "Views/ModelPreparationView.h"
#include "Views/OrlivoSurface.h"
#include "Views/UpdateViews.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Task B: the account session, then the account change it may bring.
Task<void> startAccount(AppStore& store) {
    auto restoring = store.account().start();
    co_await std::move(restoring);
    store.accountIdentityChanged();
}

}  // namespace

MainWindow::MainWindow(AppStore& store, const MenuHooks& hooks) : store_(store), hooks_(hooks) {
    setObjectName("main");
    setWindowTitle(QStringLiteral("Orlivo"));
    resize(kDefaultSize);
    setMinimumSize(kMinimumSize);
    menus_ = installMenus(*menuBar(), store, hooks);

    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    field_ = new QLineEdit(page);
    field_->setObjectName("searchField");
    field_->setClearButtonEnabled(true);
    indexTitle_ = new QLabel(page);
    connectionError_ = new QLabel(page);
    connectionError_->setWordWrap(true);
    reconnect_ = new QPushButton(qtext(L10n::string("重新连接")), page);
    searchError_ = new QLabel(page);
    searchError_->setWordWrap(true);
    results_ = new QListWidget(page);
    results_->setObjectName("results");
    layout->addWidget(field_);
    layout->addWidget(indexTitle_);
    layout->addWidget(new ModelPreparationView(store_, /*showsTitle=*/true, page));
    layout->addWidget(connectionError_);
    layout->addWidget(reconnect_, 0, Qt::AlignLeft);
    layout->addWidget(searchError_);
    layout->addWidget(results_, 1);
    layout->addWidget(new ContentDiscoveryOutcome(store_, page));
    acceptContentDrops(*page, store_);
    if (hooks.updates) {
        // The banner spans the whole width above the page.
        auto* content = new QWidget(this);
        auto* stack = new QVBoxLayout(content);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(0);
        stack->addWidget(makeUpdateBannerSlot(*hooks.updates, content));
        stack->addWidget(page, 1);
        page = content;
    }
    setCentralWidget(page);
    applyOrlivoSurface(*this);

    alert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orlivo"), {}, QMessageBox::Ok, this);
    alert_->setWindowModality(Qt::WindowModal);
    connect(alert_, &QMessageBox::finished, &store_, [this] { store_.clearError(); });

    connect(field_, &QLineEdit::textEdited, &store_, [this](const QString& text) {
        store_.setQuery(text.toStdString());
        store_.search(false, false);
    });
    connect(field_, &QLineEdit::returnPressed, &store_, [this] {
        if (auto result = selectedResult(store_)) store_.open(*result);
    });
    connect(&store_, &AppStore::queryChanged, field_, [this] {
        if (field_->text().toStdString() != store_.query()) field_->setText(qtext(store_.query()));
    });
    connect(&store_, &AppStore::focusRequestChanged, field_, [this] { field_->setFocus(Qt::ShortcutFocusReason); });
    connect(reconnect_, &QPushButton::clicked, &store_, [this] { spawn(store_.executor(), store_.start(true)); });
    connect(results_, &QListWidget::currentRowChanged, &store_, [this](int row) {
        if (row >= 0 && static_cast<std::size_t>(row) < shownIDs_.size()) store_.setSelection(shownIDs_[row]);
    });
    connect(results_, &QListWidget::itemActivated, &store_, [this] {
        if (auto result = selectedResult(store_)) store_.open(*result);
    });
    for (auto signal : {&AppStore::rankedResultsChanged, &AppStore::resultOrderChanged, &AppStore::selectionChanged})
        connect(&store_, signal, this, &MainWindow::showResults);
    for (auto signal : {&AppStore::statusChanged, &AppStore::connectedChanged, &AppStore::startingChanged,
                        &AppStore::connectionErrorChanged, &AppStore::searchErrorChanged, &AppStore::errorChanged})
        connect(&store_, signal, this, &MainWindow::showOutcomes);
    showResults();
    showOutcomes();
}

void MainWindow::activate() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::LanguageChange) return;
    // The old bar goes with its actions and the connections made for them.
    auto* bar = new QMenuBar(this);
    menus_ = installMenus(*bar, store_, hooks_);
    setMenuBar(bar);
    reconnect_->setText(qtext(L10n::string("重新连接")));
    showOutcomes();
}

void MainWindow::showResults() {
    auto shown = ordered(store_.resultOrder(), store_.rankedResults());
    shownIDs_.clear();
    QSignalBlocker quiet(results_);
    results_->clear();
    int selectedRow = -1;
    for (const auto& result : shown) {
        if (store_.selection() == result.id) selectedRow = static_cast<int>(shownIDs_.size());
        shownIDs_.push_back(result.id);
        results_->addItem(qtext(result.name));
    }
    results_->setCurrentRow(selectedRow);
}

void MainWindow::showOutcomes() {
    indexTitle_->setText(qtext(store_.indexTitle()));
    bool disconnected = !store_.connected() && !store_.starting();
    connectionError_->setVisible(disconnected && store_.connectionError());
    connectionError_->setText(qtext(store_.connectionError().value_or("")));
    reconnect_->setVisible(disconnected);
    searchError_->setVisible(store_.searchError().has_value());
    searchError_->setText(qtext(store_.searchError().value_or("")));
    if (store_.error()) {
        alert_->setText(qtext(*store_.error()));
        if (!alert_->isVisible()) alert_->open();
    } else if (alert_->isVisible()) {
        alert_->hide();
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    field_->setFocus(Qt::ActiveWindowFocusReason);
    if (contentShown_) return;
    contentShown_ = true;
    // Tasks A and B: a repeated start returns at once while connected or starting.
    spawn(store_.executor(), store_.start(false));
    spawn(store_.executor(), startAccount(store_));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    contentShown_ = false;
    QMainWindow::closeEvent(event);
}

void MainWindow::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    if (!startupProbe_ || focusWidget() != field_) return;
    startupProbe_ = false;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    std::fflush(stdout);
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

}  // namespace murnvale::app
