// The manager sheet's row of one enhanced local source.
#include "Views/EnhancedLocalSourceRow.h"

#include <filesystem>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/LocalSourcesFace.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SidebarView.h"
#include "Views/SourcePageParts.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Builds the widgets of one source's row and keeps them in step with values handed in from
// outside. The constructor sets what stays fixed for the row's life: name, summary, symbol and
// tooltips. update() sets what changes: the tick, the access problem and the location line. User
// actions leave through the two callbacks, and the row shows their outcome when update() is called
// again.
EnhancedLocalSourceRow::EnhancedLocalSourceRow(EnhancedLocalSource source, std::function<void()> chooseLocation,
                                               std::function<void(bool)> setSelected, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The constructor's source has been moved from, so everything from here on reads source_.
    const QString detail = qtext(L10n::display(source_.sourceDetail));

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    tick_ = new QCheckBox(this);
    tick_->setToolTip(detail);
    auto* symbol = new OrlivoSymbolView(source_.systemImage, OrlivoTheme::Colour::forest, 16, this);
    symbol->setFixedWidth(20);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_ = toneLabel(this, 13, QFont::Medium, Tone::ink);
    setLabelText(*title_, qtext(sourceRowTitle(source_)));
    title_->setAccessibleName(qtext(sourceRowTitle(source_)));
    // The box has no text of its own, so a screen reader needs the source's name from here.
    tick_->setAccessibleName(qtext(sourceRowTitle(source_)));
    summary_ = toneLabel(this, 12, QFont::Normal, Tone::muted, true);
    // With an error code the check does not throw: a missing or unreadable path counts as no
    // directory, and sourceSummary() gets true. It runs once per row, so a folder that appears
    // later shows only when the row is built anew.
    std::error_code ec;
    setLabelText(*summary_, qtext(sourceSummary(source_, !std::filesystem::is_directory(source_.url, ec))));
    summary_->setToolTip(detail);
    issue_ = toneLabel(this, 11, QFont::Normal, Tone::orange, true);
    texts->addWidget(title_);
    texts->addWidget(summary_);
    texts->addWidget(issue_);
    top->addWidget(tick_, 0, Qt::AlignTop);
    top->addWidget(symbol, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    column->addLayout(top);

    locationLine_ = new QWidget(this);
    auto* line = new QHBoxLayout(locationLine_);
    line->setContentsMargins(kLocationIndent, 0, 0, 0);
    line->setSpacing(10);
    location_ = new MiddleElidedLabel(locationLine_);
    location_->setFont(OrlivoTheme::font(11, QFont::Normal));
    setTone(*location_, Tone::muted);
    // The path's own length is ignored in the layout: a long path is elided in the space beside
    // the button and does not widen the row.
    location_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    locationButton_ = new QPushButton(locationLine_);
    locationButton_->setFont(OrlivoTheme::font(11, QFont::Normal));
    line->addWidget(location_, 1);
    line->addWidget(locationButton_);
    column->addWidget(locationLine_);
    hint_ = toneLabel(this, 11, QFont::Normal, Tone::muted, true);
    hint_->setContentsMargins(kLocationIndent, 0, 0, 0);
    column->addWidget(hint_);

    // toggled also fires when code changes the box, which is why update() blocks signals. Both
    // callbacks are called unchecked and must be set.
    connect(tick_, &QCheckBox::toggled, this, [setSelected = std::move(setSelected)](bool on) { setSelected(on); });
    connect(locationButton_, &QPushButton::clicked, this, [chooseLocation = std::move(chooseLocation)] { chooseLocation(); });
    update(std::nullopt, std::nullopt, std::nullopt, false);
}

// Takes the full state on each call and stores none of it, so a value left out clears what was
// shown before. The name hides QWidget::update(); a repaint request has to name the base class.
void EnhancedLocalSourceRow::update(const std::optional<std::string>& issue,
                                    const std::optional<std::string>& configuredPath,
                                    const std::optional<std::string>& locationHint, bool selected) {
    if (tick_->isChecked() != selected) {
        // Without the blocker setChecked() would emit toggled, and a value that came from the
        // caller would be sent back through setSelected as if the user had clicked.
        QSignalBlocker quiet(tick_);
        tick_->setChecked(selected);
    }
    issue_->setVisible(issue.has_value());
    if (issue) setLabelText(*issue_, qtext(L10n::display(*issue)));
    auto face = sourceLocationFace(source_, configuredPath, locationHint, currentHome());
    locationLine_->setVisible(face.has_value());
    hint_->setVisible(face && face->hint);
    // Line and hint are already hidden here, so their old texts can stay.
    if (!face) return;
    location_->setFullText(directed(*location_, configuredPath ? locationIsolated(face->text) : qtext(face->text)));
    location_->setToolTip(qtext(face->tooltip));
    // An absent hint empties the label, so no earlier hint is left in it.
    setLabelText(*hint_, qtext(face->hint.value_or("")));
    if (locationButton_->text() != qtext(face->button)) locationButton_->setText(qtext(face->button));
    locationButton_->setAccessibleName(qtext(face->buttonName));
}

}  // namespace murnvale::app
