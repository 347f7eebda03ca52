// The notice that closing the main window leaves the application in the
// tray: real windows offscreen from the real main-window holder, the
// defaults in a real settings file read again as the next start would.
#include <QCloseEvent>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include "App/MainWindowAccess.h"
#include "App/TrayNotice.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// A window that refuses to close while `refuse` is set.
class Window final : public QWidget {
public:
    bool refuse = false;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (refuse) event->ignore();
        else QWidget::closeEvent(event);
    }
};

// The windows come from the main-window holder, as the entry's do: the holder
// takes the close event itself, so the notice must learn of it there.
TEST(TrayNotice, ClosingTheMainWindowTellsOnceEver) {
    TemporaryFolder folder;
    const auto file = folder.path() / "MurnvaleApp.json";
    std::vector<std::pair<std::string, std::string>> shown;
    auto record = [&](const QString& title, const QString& text) {
        shown.emplace_back(title.toStdString(), text.toStdString());
    };
    bool refuse = false;
    auto open = [&]() -> QWidget* {
        auto* window = new Window;
        window->refuse = refuse;
        window->setAttribute(Qt::WA_DeleteOnClose);
        return window;
    };
    {
        FileDefaults defaults(file);
        TrayNotice notice(defaults, record);
        MainWindowAccess holder(open);
        notice.watch(holder);
        refuse = true;
        holder.bringForward();
        QPointer<QWidget> kept = holder.window();
        ASSERT_TRUE(kept);
        kept->close();
        pumpFor(30ms);
        EXPECT_TRUE(shown.empty()) << "a window that stays open says nothing";
        static_cast<Window*>(kept.data())->refuse = refuse = false;

        // The kept window, then a new one the holder opens after it.
        for (int round = 0; round < 2; ++round) {
            holder.bringForward();
            ASSERT_TRUE(holder.window()) << round;
            holder.window()->close();
            pumpUntil([&] { return !shown.empty(); }, 30s);
            pumpFor(30ms);  // and no second notice follows
        }
        ASSERT_EQ(shown.size(), 1u) << "told once, not on every close";
        EXPECT_EQ(shown[0].first, "Orlivo 仍在运行");
        EXPECT_EQ(shown[0].second, "关闭窗口后，Orlivo 仍在后台保持索引更新。点按托盘图标可再次打开或退出。");
    }
    // The next start remembers.
    FileDefaults again(file);
    TrayNotice notice(again, record);
    MainWindowAccess holder(open);
    notice.watch(holder);
    holder.bringForward();
    holder.window()->close();
    pumpFor(30ms);
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace murnvale::app::testing
