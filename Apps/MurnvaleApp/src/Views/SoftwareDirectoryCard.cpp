// The software directory card: the face drawn into a card, and its actions.
#include "Views/SoftwareDirectoryCard.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/ContentStore.h"
#include "Stores/MeetingRecordingStore.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
#include "Stores/SoftwareCatalogStore.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SidebarView.h"
#include "Views/SoftwareCardFace.h"
#include "Views/SourcePageParts.h"
#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {
// Fills one connector's card from the app's stores and runs its single action button. The
// constructor builds the widgets once and connects store signals, appearance changes and the two
// buttons; redraw then reads the stores into SoftwareCardInputs, has softwareCardFace turn them
// into a face, and copies that face into the widgets. A language change takes the same path
// through changeEvent. A click on the action button does not use what was drawn: runAction
// computes a new face and dispatches on its action.
constexpr int kPadding = 14;
constexpr int kSpacing = 8;
constexpr qreal kCornerRadius = 8;
constexpr qreal kBadgeRadius = 5;
}  // namespace

// The widgets are created before the signals are connected and before the final redraw, because
// redraw uses the label and button pointers without null checks. The parts hold references, so the
// stores have to outlive the card.
SoftwareDirectoryCard::SoftwareDirectoryCard(SoftwareCardParts parts, ConnectorDescriptor descriptor, QWidget* parent)
    : QWidget(parent), parts_(parts), descriptor_(std::move(descriptor)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);

    auto* header = new QHBoxLayout;
    header->setSpacing(kSpacing);
    icon_ = new QLabel(this);
    icon_->setFixedSize(kIconSide, kIconSide);
    name_ = toneLabel(this, 13, QFont::DemiBold, Tone::ink);
    // Plain text keeps markup characters in a name literal instead of letting the label detect
    // rich text.
    name_->setTextFormat(Qt::PlainText);
    // Ignoring the width hint stops a long name from forcing the card wider; the stretch of 1
    // below gives the label whatever width the icon and mark leave.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    installedMark_ = new QLabel(this);
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    header->addWidget(name_, 1, Qt::AlignVCenter);
    header->addSpacing(4);
    header->addWidget(installedMark_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    folderLine_ = new MiddleElidedLabel(this);
    folderLine_->setFont(OrlivoTheme::font(12, QFont::Normal));
    folderLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTone(*folderLine_, Tone::muted);
    column->addWidget(folderLine_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(kSpacing);
    caption_ = toneLabel(this, 11, QFont::Normal, Tone::muted);
    details_ = new QPushButton(this);
    details_->setFlat(true);
    action_ = new QPushButton(this);
    for (auto* button : {details_, action_}) button->setFont(OrlivoTheme::font(12, QFont::Normal));
    actions->addWidget(caption_, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    actions->addWidget(details_, 0, Qt::AlignVCenter);
    actions->addWidget(action_, 0, Qt::AlignVCenter);
    column->addLayout(actions);

    connect(details_, &QPushButton::clicked, this, [this] { parts_.catalog.setInspecting(descriptor_); });
    connect(action_, &QPushButton::clicked, this, &SoftwareDirectoryCard::runAction);

    // In spite of its name this redraws as soon as a signal is delivered, without merging, so two
    // signals in a row cost two full redraws.
    auto redrawLater = [this] { redraw(); };
    connect(&parts_.agent, &AgentSession::statusChanged, this, redrawLater);
    connect(&parts_.agent, &AgentSession::connectedChanged, this, redrawLater);
    connect(&parts_.content, &ContentStore::workApplicationsChanged, this, redrawLater);
    connect(&parts_.catalog, &SoftwareCatalogStore::changed, this, redrawLater);
    connect(&parts_.meetings, &MeetingRecordingStore::sourcesChanged, this, redrawLater);
    connect(&parts_.service, &CloudWorkConnection::changed, this, redrawLater);
    connect(&parts_.pending, &PendingConnection::changed, this, redrawLater);
    connect(&parts_.sources, &CloudSourceList::sourcesChanged, this, redrawLater);
    connect(&parts_.discovery, &ContentDiscoveryStore::addingChanged, this, redrawLater);
    connect(&parts_.discovery, &ContentDiscoveryStore::scanningChanged, this, redrawLater);
    // The folder line's tone is set only here and in the constructor, so it has to be applied
    // again, while the badge and the mark take their colours during redraw. Passing the card as
    // context ends the connection when the card is destroyed.
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            [this] {
                setTone(*folderLine_, Tone::muted);
                redraw();
            });
    redraw();
}

// An absolute name is loaded as a file and any other name is looked up in the icon theme. A null
// pixmap tells redraw to draw the initial badge instead.
QPixmap SoftwareDirectoryCard::applicationIcon(const std::string& entryFile) const {
    const auto name = ApplicationLocator::iconName(entryFile);
    if (!name) return {};
    const QString icon = qtext(*name);
    QIcon found = QFileInfo(icon).isAbsolute() ? QIcon(icon) : QIcon::fromTheme(icon);
    if (found.isNull()) return {};
    return found.pixmap(QSize(kIconSide, kIconSide), devicePixelRatioF());
}

// The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it has 44
// pixels a side, while the drawing still uses 22. The ratio must be set before the painter opens
// for that scaling to apply.
QPixmap SoftwareDirectoryCard::initialBadge(const std::string& initial) const {
    const qreal ratio = devicePixelRatioF();
    QPixmap badge(QSize(kIconSide, kIconSide) * ratio);
    badge.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, so it is cleared first; otherwise the corners outside
    // the rounded square could show leftovers.
    badge.fill(Qt::transparent);
    QPainter painter(&badge);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = OrlivoTheme::accent();
    fill.setAlphaF(0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(0, 0, kIconSide, kIconSide), kBadgeRadius, kBadgeRadius);
    // The pen was switched off to fill the square without an outline. Text is drawn with the pen,
    // so it is set again, at full strength rather than the fill's 8 percent.
    painter.setPen(OrlivoTheme::accent());
    painter.setFont(OrlivoTheme::font(13, QFont::DemiBold));
    painter.drawText(QRectF(0, 0, kIconSide, kIconSide), Qt::AlignCenter, qtext(initial));
    return badge;
}

void SoftwareDirectoryCard::redraw() {
    // The inputs are kept beside the face because the icon lookup needs the installed
    // application's entry, while the face only says whether there is one.
    const auto in = softwareCardInputs(descriptor_, parts_.reads());
    const auto face = softwareCardFace(in);

    QPixmap picture = in.installed ? applicationIcon(*in.installed) : QPixmap();
    // Checking the pixmap covers every way to end up without a picture: no installed application,
    // no icon name, no theme match, or an icon that yields no pixels.
    icon_->setPixmap(picture.isNull() ? initialBadge(face.initial) : picture);
    setLabelText(*name_, isolated(face.name));
    name_->setToolTip(qtext(face.name));
    installedMark_->setVisible(face.installed);
    if (face.installed) {
        installedMark_->setPixmap(
            OrlivoSymbols::pixmap("checkmark.circle.fill", OrlivoTheme::muted(), 12, devicePixelRatioF()));
        const QString detected = qtext(L10n::string("已检测到本机应用"));
        installedMark_->setToolTip(detected);
        installedMark_->setAccessibleName(detected);
    }
    // Only a real folder path goes through isolated; without a directory the line is ordinary text
    // and is passed on as it is.
    const QString folderLine = face.hasDirectory ? isolated(face.folderLine) : qtext(face.folderLine);
    folderLine_->setFullText(directed(*folderLine_, folderLine));
    folderLine_->setToolTip(qtext(face.folderTooltip));
    setLabelText(*caption_, qtext(face.caption));
    // Set on each redraw, although the wording is fixed, so that a language change translates it.
    details_->setText(qtext(L10n::string("详情")));
    action_->setText(qtext(face.actionTitle));
    action_->setEnabled(face.actionEnabled);
    // The empty string clears a tooltip left by an earlier face.
    action_->setToolTip(face.actionTooltip ? qtext(*face.actionTooltip) : QString());
}

void SoftwareDirectoryCard::runAction() {
    // The stores as they are now, not as the button was drawn.
    const auto face = softwareCardFace(softwareCardInputs(descriptor_, parts_.reads()));
    // The button's enabled state dates from the last redraw, so a click can still arrive after the
    // action has become unavailable; it then does nothing.
    if (!face.actionEnabled) return;
    switch (face.action) {
    case SoftwareCardAction::connectNative:
        // The platform is read unchecked: softwareCardFace has to set it whenever it picks
        // connectNative, and likewise authorizeProvider for authorize.
        parts_.native.connectNative(*face.platform, std::nullopt);
        break;
    case SoftwareCardAction::authorize:
        parts_.service.authorize(*face.authorizeProvider, std::nullopt);
        break;
    case SoftwareCardAction::inspect: parts_.catalog.setInspecting(descriptor_); break;
    case SoftwareCardAction::add:
        // Unlike the other actions, which are plain calls, the result of add is handed to the
        // executor through spawn.
        spawn(parts_.executor, parts_.catalog.add(face.workingProvider));
        break;
    case SoftwareCardAction::chooseDirectory:
        parts_.catalog.chooseDirectory(face.workingProvider);
        break;
    case SoftwareCardAction::importFiles:
        parts_.discovery.chooseInputs(face.workingProvider.id);
        break;
    }
}

// Qt paints a parent before its children, so the card's background ends up beneath the labels and
// buttons.
void SoftwareDirectoryCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintOrlivoCard(painter, QRectF(rect()), kCornerRadius);
}

void SoftwareDirectoryCard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The face's texts are produced in the current language, so they must be computed again rather
    // than merely repainted.
    if (event->type() == QEvent::LanguageChange) redraw();
}

}  // namespace murnvale::app
