// Closing the main window leaves the application running in the tray. The
// person is told so once, the first time ever, as Linux tray applications
// do; the defaults remember that it was said across starts.
#pragma once

#include <functional>
#include <string_view>

#include <QObject>
#include <QString>

class QWidget;

namespace murnvale {
class Defaults;
}

namespace murnvale::app {

class TrayNotice final : public QObject {
    Q_OBJECT
public:
    using Show = std::function<void(const QString& title, const QString& text)>;
    static constexpr std::string_view kShownKey = "closedToTrayNoticeShown";

    TrayNotice(Defaults& defaults, Show show, QObject* parent = nullptr);
    // Tells, once, when `window` closes and stays closed.
    void watch(QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowClosed();

    Defaults& defaults_;
    Show show_;
};

}  // namespace murnvale::app
