// The account window "Valdrune 账户": a window-modal sheet over
// the main or the settings window, 480 pixels wide and as high as its
// content in each state and language, that shows the sign-in state, follows a
// browser sign-in with its countdown, and offers sign-in, confirmation,
// retry, restore and sign-out. It keeps no account state: every part is
// drawn from the session (AccountFace.h) and every button calls one session
// operation. Hiding the window abandons a browser sign-in in progress. A
// confirmed sign-out runs `willLogOut` first, so the owners can drop what
// belonged to the account before it ends.
#pragma once

#include <functional>

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

class QLabel;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace murnvale::app {

class AccountSession;

class AccountView final : public QDialog {
    Q_OBJECT
public:
    AccountView(AccountSession& account, std::function<void()> willLogOut, QWidget* parent = nullptr);

    // The parts, for tests; null when the state shows none.
    QToolButton* closeButton() const { return close_; }
    QLabel* heading() const { return heading_; }
    QLabel* stateLine() const { return state_; }
    QLabel* countdown() const { return countdown_; }
    QLabel* identityTitleLabel() const { return identityTitle_; }
    QLabel* avatar() const { return avatar_; }
    QLabel* messageLabel() const { return message_; }
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* cancelLoginButton() const { return cancelLogin_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* restoreButton() const { return restore_; }
    QToolButton* moreButton() const { return more_; }
    QPushButton* signOutButton() const { return signOut_; }
    QMessageBox* confirmation() const { return confirmation_.data(); }
    // Opens the sign-out confirmation, as the row and the "更多" item do.
    void confirmLogout();

protected:
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int kWidth = 480;
    void rebuild();
    void fitContent();
    void buildProgress(QVBoxLayout& into);
    void buildIdentity(QVBoxLayout& into, bool withStatus);
    void buildSignedOut(QVBoxLayout& into);
    void buildMessage(QVBoxLayout& into);
    void buildSignOutRow(QVBoxLayout& into);
    void tick();

    AccountSession& account_;
    std::function<void()> willLogOut_;
    QLabel* heading_ = nullptr;
    QToolButton* close_ = nullptr;
    QWidget* body_ = nullptr;
    QTimer* countdownTimer_ = nullptr;
    QLabel* state_ = nullptr;
    QLabel* countdown_ = nullptr;
    QLabel* identityTitle_ = nullptr;
    QLabel* avatar_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* cancelLogin_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* restore_ = nullptr;
    QToolButton* more_ = nullptr;
    QPushButton* signOut_ = nullptr;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace murnvale::app
