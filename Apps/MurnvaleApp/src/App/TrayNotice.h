// Closing the main window leaves the application running in the tray. The
// person is told so once, the first time ever, as Linux tray applications
// do; the defaults remember that it was said across starts. It listens to
// the main-window holder, which alone learns that the window accepted its
// close (the holder takes the close event itself).
#pragma once

#include <functional>
#include <string_view>

#include <QObject>
#include <QString>

namespace murnvale {
class Defaults;
}

namespace murnvale::app {

class MainWindowAccess;

class TrayNotice final : public QObject {
    Q_OBJECT
public:
    using Show = std::function<void(const QString& title, const QString& text)>;
    static constexpr std::string_view kShownKey = "closedToTrayNoticeShown";

    TrayNotice(Defaults& defaults, Show show, QObject* parent = nullptr);
    // Tells, the first time ever, when the window `holder` holds closes and stays closed.
    void watch(MainWindowAccess& holder);

private:
    void windowClosed();

    Defaults& defaults_;
    Show show_;
};

}  // namespace murnvale::app
