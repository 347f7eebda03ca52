// The media row; see MediaControls.h. The slider counts milliseconds.
#include "Views/MediaControls.h"

#include <cmath>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include "Views/EvidenceFace.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/MediaPlayer.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {
// Drives a play, time and position row by polling its player. The timer, a language change, a new
// player and the button all end in tick, which stores the position and duration that togglePlay
// later decides on. In the other direction, the user's slider moves seek the player directly. The
// player is held by a QPointer, so one destroyed elsewhere reads as none and the row falls back to
// zero with its slider disabled.
QString qtext(const std::string& text) { return QString::fromStdString(text); }
// The cap comes before the multiplication: 2.0e6 seconds make 2,000,000,000 milliseconds, which
// still fits a 32-bit int.
int milliseconds(double seconds) { return static_cast<int>(std::llround(std::min(seconds, 2.0e6) * 1000)); }
}  // namespace

MediaControls::MediaControls(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    button_ = new QToolButton(this);
    button_->setAutoRaise(true);
    button_->setIconSize(QSize(14, 14));
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPixelSize(11);
    current_ = new QLabel(this);
    total_ = new QLabel(this);
    current_->setFont(digits);
    total_->setFont(digits);
    slider_ = new QSlider(Qt::Horizontal, this);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    row->addWidget(current_, 0, Qt::AlignVCenter);
    row->addWidget(slider_, 1, Qt::AlignVCenter);
    row->addWidget(total_, 0, Qt::AlignVCenter);

    connect(button_, &QToolButton::clicked, this, &MediaControls::togglePlay);
    // Only the user's moves seek; the tick's own updates do not.
    connect(slider_, &QSlider::sliderMoved, this, [this](int value) {
        if (player_) player_->seek(value / 1000.0, true);
    });
    connect(slider_, &QSlider::actionTriggered, this, [this](int action) {
        // Dragging also triggers this signal as SliderMove; sliderMoved has handled it, so
        // skipping it avoids a second seek. Keys and page steps pass.
        if (action == QAbstractSlider::SliderMove || !player_) return;
        // Qt emits actionTriggered before value() is updated, so only sliderPosition() holds the
        // new place.
        player_->seek(slider_->sliderPosition() / 1000.0, true);
    });
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &MediaControls::tick);
    timer_->start(250);
    // Runs tick at once, so the button, labels and slider must already exist.
    whenLanguageChanges(*this, [this] { tick(); });
    tick();
}

void MediaControls::setPlayer(MediaPlayer* player) {
    if (player_ == player) return;
    player_ = player;
    tick();
}

void MediaControls::setStart(double seconds) { start_ = std::isfinite(seconds) ? seconds : 0; }

void MediaControls::togglePlay() {
    if (!player_) return;
    if (player_->playing()) {
        player_->pause();
    } else {
        // At 12 of 12 seconds play restarts from start_, at 5 of 12 it resumes; an unknown length
        // reads 0 of 0 and also restarts.
        if (position_ >= duration_) player_->seek(start_, false);
        player_->play();
    }
    tick();
}

void MediaControls::tick() {
    duration_ = player_ ? MediaTimes::duration(player_->duration()) : 0;
    position_ = player_ ? MediaTimes::position(player_->position(), duration_) : 0;
    const bool playing = player_ && player_->playing();
    button_->setIcon(OrlivoSymbols::icon(playing ? "pause.fill" : "play.fill", OrlivoTheme::ink(), 14));
    button_->setToolTip(qtext(L10n::string(playing ? "暂停" : "播放")));
    button_->setAccessibleName(qtext(L10n::string(playing ? "暂停媒体" : "播放媒体")));
    current_->setText(qtext(MediaTimes::time(position_)));
    total_->setText(qtext(MediaTimes::time(duration_)));
    slider_->setAccessibleName(qtext(L10n::string("播放位置")));
    slider_->setEnabled(duration_ > 0);
    // While the user holds the handle, a tick must not pull it back.
    if (!slider_->isSliderDown()) {
        const QSignalBlocker quiet(slider_);
        // Range before value, because setValue clamps to the range in force.
        slider_->setRange(0, milliseconds(MediaTimes::sliderMaximum(duration_)));
        slider_->setValue(milliseconds(position_));
    }
}

}  // namespace murnvale::app
