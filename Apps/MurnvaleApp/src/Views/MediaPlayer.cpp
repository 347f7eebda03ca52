// The Qt player: GStreamer decodes, the position is counted in milliseconds.
#include "Views/MediaPlayer.h"

#include <chrono>
#include <cmath>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoWidget>

namespace murnvale::app {

QtMediaPlayer::QtMediaPlayer(const std::filesystem::path& file, QObject* parent) : MediaPlayer(parent) {
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    player_->setAudioOutput(audio_);
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

QtMediaPlayer::~QtMediaPlayer() {
    player_->stop();
    player_->setVideoOutput(nullptr);
}

bool QtMediaPlayer::playing() const { return player_->playbackState() == QMediaPlayer::PlayingState; }

double QtMediaPlayer::duration() const {
    const qint64 ms = player_->duration();
    return ms > 0 ? ms / 1000.0 : std::nan("");
}

double QtMediaPlayer::position() const { return player_->position() / 1000.0; }

void QtMediaPlayer::play() { player_->play(); }
void QtMediaPlayer::pause() { player_->pause(); }

void QtMediaPlayer::seek(double seconds, bool) {
    // Qt seeks to the frame at the position it is given; there is no coarser mode to choose.
    if (std::isfinite(seconds)) player_->setPosition(static_cast<qint64>(std::llround(std::max(seconds, 0.0) * 1000)));
}

Deferred<void> QtMediaPlayer::seekFinished(double seconds) {
    Deferred<void> done;
    const qint64 target = std::isfinite(seconds) ? static_cast<qint64>(std::llround(std::max(seconds, 0.0) * 1000)) : 0;
    auto* timer = new QTimer(this);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto asked = std::make_shared<bool>(false);
    auto check = [this, timer, clock, asked, target, done] {
        const auto status = player_->mediaStatus();
        const bool loaded = status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
                            status == QMediaPlayer::BufferingMedia || status == QMediaPlayer::EndOfMedia;
        if (loaded && !*asked) {
            // Paused, a player draws the frame at its position.
            player_->pause();
            player_->setPosition(target);
            *asked = true;
        }
        const bool there = *asked && std::llabs(player_->position() - target) <= 50;
        const bool invalid = status == QMediaPlayer::InvalidMedia;
        if (there || invalid || clock->elapsed() >= 5000) {
            timer->stop();
            if (!*asked) player_->pause();
            if (!done.isReady()) done.resolve();
            timer->deleteLater();
        }
    };
    connect(timer, &QTimer::timeout, this, check);
    // A player dropped before it got there ends the wait all the same.
    connect(timer, &QObject::destroyed, [done] {
        if (!done.isReady()) done.resolve();
    });
    timer->start(10);
    return done;
}

void QtMediaPlayer::setVideoOutput(QVideoWidget* output) { player_->setVideoOutput(output); }

// Without a device the sound goes nowhere and the position may stop part way.
bool QtMediaPlayer::audible() const { return !QMediaDevices::audioOutputs().isEmpty(); }

}  // namespace murnvale::app
