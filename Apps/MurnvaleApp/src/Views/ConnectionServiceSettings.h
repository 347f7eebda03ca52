// The settings of the connection service: its HTTPS address, checked by the
// service itself and saved by the cloud work store. Each keystroke writes
// the address into the store and drops what was known of the previous one;
// "检查并保存" runs the store's check, which closes the sheet on success.
// Nothing is kept here. GUI thread only.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace murnvale {
class SerialExecutor;
}

namespace murnvale::app {

class CloudWorkStore;

class ConnectionServiceSettings final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 500;

    // Tasks it starts run on `executor`, the cloud work store's.
    ConnectionServiceSettings(CloudWorkStore& cloud, SerialExecutor& executor, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return title_; }
    QLineEdit* addressField() const { return address_; }
    QLabel* errorLabel() const { return error_; }
    QProgressBar* progress() const { return progress_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* checkButton() const { return check_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    CloudWorkStore& cloud_;
    SerialExecutor& executor_;
    QLabel* title_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLabel* error_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* check_ = nullptr;
};

}  // namespace murnvale::app
