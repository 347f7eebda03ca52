// The compact play, position and time row under a media preview. It keeps
// no state of its own: every quarter second it reads the player it drives
// (none shows a dead row) and lays the row out from what it read.
#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QSlider;
class QTimer;
class QToolButton;

namespace murnvale::app {

class MediaPlayer;

class MediaControls final : public QWidget {
    Q_OBJECT
public:
    explicit MediaControls(QWidget* parent = nullptr);

    void setPlayer(MediaPlayer* player);
    // Where the hit begins, in seconds; a finished or unknown item restarts there.
    void setStart(double seconds);

    // The button's action with what the last tick read.
    void togglePlay();
    // Reads the player again and redraws the row.
    void tick();

    QToolButton* button() const { return button_; }
    QSlider* slider() const { return slider_; }
    QLabel* current() const { return current_; }
    QLabel* total() const { return total_; }

private:
    QPointer<MediaPlayer> player_;
    double start_ = 0;
    double position_ = 0;
    double duration_ = 0;
    QToolButton* button_ = nullptr;
    QLabel* current_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* total_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace murnvale::app
