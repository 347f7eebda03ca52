// The player behind an audio or video preview: an interface the previews
// and the loading run use, and its Qt implementation over QMediaPlayer with
// an audio output, whose picture a QVideoWidget shows. Times are seconds.
#pragma once

#include <filesystem>
#include <memory>

#include <QObject>

#include "murnvale/sharedprotocol/Deferred.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;

namespace murnvale::app {

class MediaPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MediaPlayer() override = default;

    virtual bool playing() const = 0;
    // Not a number or infinite while unknown.
    virtual double duration() const = 0;
    virtual double position() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Moves the picture to `seconds`; `exact` asks for that very frame.
    virtual void seek(double seconds, bool exact) = 0;
    // Positions a fresh player at `seconds`, paused: done when it stands
    // within 50 ms of the target, or after at most 5 s.
    virtual Deferred<void> seekFinished(double seconds) = 0;
    // Where the picture is drawn; null detaches it.
    virtual void setVideoOutput(QVideoWidget* output) = 0;
    // False when no sound device is there to play the sound on.
    virtual bool audible() const { return true; }
};

class QtMediaPlayer final : public MediaPlayer {
    Q_OBJECT
public:
    explicit QtMediaPlayer(const std::filesystem::path& file, QObject* parent = nullptr);
    ~QtMediaPlayer() override;

    bool playing() const override;
    double duration() const override;
    double position() const override;
    void play() override;
    void pause() override;
    void seek(double seconds, bool exact) override;
    Deferred<void> seekFinished(double seconds) override;
    void setVideoOutput(QVideoWidget* output) override;
    bool audible() const override;

    QMediaPlayer* player() const { return player_; }

private:
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
};

using MediaPlayerMaker = std::function<std::unique_ptr<MediaPlayer>(const std::filesystem::path& file)>;

}  // namespace murnvale::app
