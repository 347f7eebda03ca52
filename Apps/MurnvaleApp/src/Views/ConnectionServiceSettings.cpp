/*
 * Shows the state of the connection held by the cloud work store and sends edits back to it. The
 * constructor builds the widgets once. From then on redraw alone fills in texts, address, error
 * and busy state, and it runs on the connection's changed signal, the source list's errorChanged
 * and a language change. Typing writes straight into the connection, and the check button starts
 * its configure task on the executor.
 */
#include "Views/ConnectionServiceSettings.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkStore.h"
#include "Views/OrlivoSurface.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {
QString text(const char* key) { return qtext(L10n::string(key)); }
}  // namespace

// The store and the executor are held by reference, so both must outlive this widget.
ConnectionServiceSettings::ConnectionServiceSettings(CloudWorkStore& cloudWork, SerialExecutor& executor,
                                                     QWidget* parent)
    : QWidget(parent), cloud_(cloudWork), executor_(executor) {
    setObjectName("connectionServiceSettings");
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    title_ = toneLabel(this, 22, QFont::Normal, Tone::ink);
    explanation_ = toneLabel(this, 13, QFont::Normal, Tone::muted, true);
    address_ = new QLineEdit(this);
    address_->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    error_ = toneLabel(this, 12, QFont::Normal, Tone::orange, true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(title_);
    column->addWidget(explanation_);
    column->addWidget(address_);
    column->addWidget(error_);
    auto* actions = new QHBoxLayout;
    progress_ = new QProgressBar(this);
    // An equal minimum and maximum turn the bar into Qt's busy indicator, which shows activity
    // without a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(16, 4);
    cancel_ = new QPushButton(this);
    check_ = new QPushButton(this);
    makeProminent(*check_);
    actions->addWidget(progress_);
    actions->addStretch(1);
    actions->addWidget(cancel_);
    actions->addWidget(check_);
    column->addLayout(actions);
    applyOrlivoSurface(*this);

    auto& cloud = cloud_;
    // Typed text only: the store's own writes come back through redraw.
    connect(address_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        auto& cloud = cloud_;
        cloud.service().setServiceAddress(typed.toStdString());
        cloud.service().clearCapabilities();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        auto& cloud = cloud_;
        // Cancels only while the connection still reports its settings as shown, so a late click
        // does nothing.
        if (cloud.service().showServiceSettings()) cloud.service().cancelServiceSettings();
    });
    connect(check_, &QPushButton::clicked, this, [this] {
        // One check at a time: a click that arrives while configuring is ignored, even if the
        // button has not yet been redrawn as disabled.
        if (cloud_.service().configuring()) return;
        spawn(executor_, cloud_.service().configure());
    });
    connect(&cloud.service(), &CloudWorkConnection::changed, this, &ConnectionServiceSettings::redraw);
    connect(&cloud.list(), &CloudSourceList::errorChanged, this, &ConnectionServiceSettings::redraw);
    // The signals report only later changes, so the first state has to be drawn here.
    redraw();
}

void ConnectionServiceSettings::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

void ConnectionServiceSettings::redraw() {
    const auto& cloud = cloud_;
    setLabelText(*title_, text("连接服务"));
    setLabelText(*explanation_,
                 text("填写你部署或信任的连接服务地址。该服务负责各平台授权和内容同步；本机索引及搜索在此 Mac 上完成。"));
    if (address_->placeholderText() != text("HTTPS 服务地址")) address_->setPlaceholderText(text("HTTPS 服务地址"));
    const QString address = QString::fromStdString(cloud.service().serviceAddress());
    // setText moves the cursor to the end. When the store holds exactly what was typed, skipping
    // the call keeps the cursor in place for an edit in the middle. A real setText does not emit
    // textEdited, so it cannot loop back into the store.
    if (address_->text() != address) address_->setText(address);
    address_->setEnabled(!cloud.service().configuring());
    const auto& error = cloud.list().error();
    // Without an error the label is hidden and keeps its old text, which is replaced before the
    // next error shows.
    error_->setVisible(error.has_value());
    if (error) setLabelText(*error_, qtext(L10n::display(*error)));
    progress_->setVisible(cloud.service().configuring());
    cancel_->setText(text("取消"));
    check_->setText(text("检查并保存"));
    check_->setEnabled(!cloud.service().configuring());
}

}  // namespace murnvale::app
