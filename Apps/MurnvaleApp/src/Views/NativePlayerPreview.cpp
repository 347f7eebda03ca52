// The player's picture; see NativePlayerPreview.h.
#include "Views/NativePlayerPreview.h"

#include <QVBoxLayout>
#include <QVideoWidget>

#include "Views/MediaPlayer.h"

namespace murnvale::app {

// Shows a media player's video in a widget that fills the view, and moves the picture from one
// player to the next through setPlayer().
NativePlayerPreview::NativePlayerPreview(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    video_ = new QVideoWidget(this);
    video_->setAspectRatioMode(Qt::KeepAspectRatio);
    layout->addWidget(video_);
}

NativePlayerPreview::~NativePlayerPreview() { setPlayer(nullptr); }

void NativePlayerPreview::setPlayer(MediaPlayer* player) {
    if (player_ == player) return;
    // The QPointer is null once the player has been deleted elsewhere, so only a living player is
    // touched.
    if (player_) {
        player_->pause();
        player_->setVideoOutput(nullptr);
    }
    player_ = player;
    if (player_) player_->setVideoOutput(video_);
}

}  // namespace murnvale::app
