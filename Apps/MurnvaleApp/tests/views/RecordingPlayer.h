// A media player for tests of the previews and the loading run: it does at
// once what it is told, stands where it was last put and writes down each
// command it was given.
#pragma once

#include <string>
#include <vector>

#include <QString>

#include "Views/MediaPlayer.h"

namespace murnvale::app::testing {

class RecordingPlayer final : public MediaPlayer {
public:
    bool playing() const override { return playing_; }
    double duration() const override { return duration_; }
    double position() const override { return position_; }
    void play() override {
        log.push_back("play");
        playing_ = true;
    }
    void pause() override {
        log.push_back("pause");
        playing_ = false;
    }
    void seek(double seconds, bool exact) override {
        log.push_back((exact ? "exact " : "seek ") + QString::number(seconds).toStdString());
        position_ = seconds;
    }
    Deferred<void> seekFinished(double seconds) override {
        position_ = seconds;
        Deferred<void> done;
        done.resolve();
        return done;
    }
    void setVideoOutput(QVideoWidget*) override {}
    bool audible() const override { return audible_; }

    double duration_ = 0;
    double position_ = 0;
    bool playing_ = false;
    bool audible_ = true;
    std::vector<std::string> log;
};

}  // namespace murnvale::app::testing
