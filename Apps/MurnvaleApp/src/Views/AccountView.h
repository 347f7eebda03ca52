// The account window "Valdrune 账户", shown as a sheet over the main or the
// settings window. Until sign-in lands it shows the session's state and a
// close button; the sign-out it will offer calls `willLogOut` first, so the
// owners can drop what belonged to the account before it ends.
#pragma once

#include <functional>

#include <QDialog>

class QLabel;
class QPushButton;

namespace murnvale::app {

class AccountSession;

class AccountView final : public QDialog {
    Q_OBJECT
public:
    AccountView(AccountSession& account, std::function<void()> willLogOut, QWidget* parent = nullptr);

    QLabel* stateLine() const { return state_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void reread();

    AccountSession& account_;
    std::function<void()> willLogOut_;
    QLabel* title_ = nullptr;
    QLabel* state_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace murnvale::app
