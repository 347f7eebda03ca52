// The picture of a media player without controls of its own. It never
// leaves a player running that it no longer shows: a player it is taken
// from, or that it holds when it goes away, is paused and detached.
#pragma once

#include <QPointer>
#include <QWidget>

class QVideoWidget;

namespace murnvale::app {

class MediaPlayer;

class NativePlayerPreview final : public QWidget {
    Q_OBJECT
public:
    explicit NativePlayerPreview(QWidget* parent = nullptr);
    ~NativePlayerPreview() override;

    // Null shows an empty picture; the same player again does nothing.
    void setPlayer(MediaPlayer* player);
    MediaPlayer* player() const { return player_; }
    QVideoWidget* videoWidget() const { return video_; }

private:
    QVideoWidget* video_ = nullptr;
    QPointer<MediaPlayer> player_;
};

}  // namespace murnvale::app
