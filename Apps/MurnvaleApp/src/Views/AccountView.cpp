// The idle account window: its title, the sign-in state and a close button.
#include "Views/AccountView.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Stores/AccountSession.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

AccountView::AccountView(AccountSession& account, std::function<void()> willLogOut, QWidget* parent)
    : QDialog(parent), account_(account), willLogOut_(std::move(willLogOut)) {
    setObjectName("account");
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 24);
    layout->setSpacing(12);
    title_ = new QLabel(this);
    title_->setFont(OrlivoTheme::font(20, QFont::Medium));
    state_ = new QLabel(this);
    close_ = new QPushButton(this);
    close_->setDefault(true);
    layout->addWidget(title_);
    layout->addWidget(state_);
    layout->addSpacing(8);
    layout->addWidget(close_, 0, Qt::AlignRight);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    for (auto signal : {&AccountSession::userChanged, &AccountSession::isBusyChanged,
                        &AccountSession::needsReauthenticationChanged})
        connect(&account_, signal, this, &AccountView::reread);
    applyOrlivoSurface(*this);
    reread();
    setMinimumWidth(420);
}

void AccountView::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) reread();
}

void AccountView::reread() {
    auto title = QString::fromStdString(L10n::string("Valdrune 账户"));
    setWindowTitle(title);
    title_->setText(title);
    state_->setText(QString::fromStdString(account_.statusLabel()));
    close_->setText(QString::fromStdString(L10n::string("完成")));
}

}  // namespace murnvale::app
