// The panel's widgets, made once; redraw() shows the face the stores call for.
#include "Views/ModelPreparationView.h"

#include <algorithm>

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Builds the model preparation panel's widgets once, then shows, hides and refills them from a
// freshly computed face. Store signals, a language change and a palette change all lead to
// redraw(), which asks face() for the present state and writes the whole of it into the widgets. A
// button does not alter the panel itself: it acts on a store, and the panel follows when a store
// signals. The constructor must create every widget before its closing redraw(), which uses them
// without null checks.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The panel's sizes are those of the brand's type scale, which counts pixels.
QFont sized(const QFont& base, int pixels, QFont::Weight weight) {
    QFont font(base);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Copies the palette's placeholder colour into the text role. PlaceholderText itself is left
// alone, so repeated calls on one widget do not fade it further.
void mute(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

// Small stars beside the loading title, in the text colour.
QPixmap stars(const QColor& colour, int size, qreal ratio) {
    // The pixmap is sized in device pixels: 14 at a ratio of 2 gives 28 x 28. The ratio must be
    // set before the painter opens, so that drawing can go on in units of 14.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    auto sparkle = [&](QPointF centre, qreal radius) {
        QPainterPath path;
        // The control points sit near the centre, at 0.28 of the radius, which bends each side
        // inward and leaves four points.
        const qreal waist = radius * 0.28;
        path.moveTo(centre.x(), centre.y() - radius);
        path.quadTo(centre.x() + waist, centre.y() - waist, centre.x() + radius, centre.y());
        path.quadTo(centre.x() + waist, centre.y() + waist, centre.x(), centre.y() + radius);
        path.quadTo(centre.x() - waist, centre.y() + waist, centre.x() - radius, centre.y());
        path.quadTo(centre.x() - waist, centre.y() - waist, centre.x(), centre.y() - radius);
        painter.fillPath(path, colour);
    };
    // At size 14 this star spans 0.28 to 11.48 across and 2.24 to 13.44 down. The small one ends
    // at 14.0 on the right, so a larger radius there would be clipped.
    sparkle(QPointF(size * 0.42, size * 0.56), size * 0.40);
    sparkle(QPointF(size * 0.80, size * 0.22), size * 0.20);
    return pixmap;
}

}  // namespace

// The parts are references, so the four stores must outlive the panel.
ModelPreparationView::ModelPreparationView(ModelPreparationParts parts, bool showsTitle, QWidget* parent)
    : QWidget(parent), parts_(parts), showsTitle_(showsTitle) {
    setObjectName("modelPreparation");
    setFont(sized(font(), 13, QFont::Normal));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // Top only: a leading alignment would give each text its own narrow hint
    // width instead of the panel's; the buttons are placed leading one by one.
    layout->setAlignment(Qt::AlignTop);

    titleRow_ = new QWidget(this);
    auto* titleLayout = new QHBoxLayout(titleRow_);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(6);
    symbol_ = new QLabel(titleRow_);
    title_ = new QLabel(titleRow_);
    title_->setFont(sized(font(), 14, QFont::Medium));
    title_->setWordWrap(true);
    titleLayout->addWidget(symbol_);
    titleLayout->addWidget(title_, 1);

    line_ = new QLabel(this);
    line_->setFont(sized(font(), 13, QFont::Normal));
    // Laid out at its full height: a long message wraps instead of being cut.
    line_->setWordWrap(true);
    line_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    bar_ = new QProgressBar(this);
    // A thousand steps let redraw() show a fraction to a tenth of a percent.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    spinner_ = new QProgressBar(this);
    // An equal minimum and maximum of 0 puts a progress bar into its busy state, without a value.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(120, 8);

    byteRow_ = new QWidget(this);
    auto* byteLayout = new QHBoxLayout(byteRow_);
    byteLayout->setContentsMargins(0, 0, 0, 0);
    bytes_ = new QLabel(byteRow_);
    bytes_->setFont(sized(font(), 12, QFont::Normal));
    pause_ = new QPushButton(byteRow_);
    pause_->setFlat(true);
    byteLayout->addWidget(bytes_);
    byteLayout->addStretch(1);
    byteLayout->addWidget(pause_);

    signIn_ = new QPushButton(this);
    signIn_->setDefault(true);
    action_ = new QPushButton(this);
    action_->setDefault(true);

    layout->addWidget(titleRow_);
    layout->addWidget(line_);
    layout->addWidget(bar_);
    layout->addWidget(spinner_);
    layout->addWidget(byteRow_);
    layout->addWidget(signIn_, 0, Qt::AlignLeading);
    layout->addWidget(action_, 0, Qt::AlignLeading);

    connect(signIn_, &QPushButton::clicked, this, [this] { parts_.account.setShowAccount(true); });
    connect(action_, &QPushButton::clicked, this, [this] { parts_.model.prepareModel(); });
    // The task is looked up at the click, not at connection, because it may be null or another one
    // by then.
    connect(pause_, &QPushButton::clicked, this, [this] {
        if (const auto& task = parts_.download.task()) task->cancel();
    });

    // A braced list has one element type, so only signals of the same class and signature can
    // share a loop.
    for (auto signal : {&ModelStore::loadingModelChanged, &ModelStore::pausingModelChanged})
        connect(&parts_.model, signal, this, &ModelPreparationView::redraw);
    connect(&parts_.agent, &AgentSession::connectedChanged, this, &ModelPreparationView::redraw);
    for (auto signal :
         {&AccountSession::userChanged, &AccountSession::isAuthenticatedChanged, &AccountSession::isBusyChanged})
        connect(&parts_.account, signal, this, &ModelPreparationView::redraw);
    auto& download = parts_.download;
    for (auto signal : {&ModelDownloadStore::installedURLChanged, &ModelDownloadStore::isBusyChanged,
                        &ModelDownloadStore::progressChanged, &ModelDownloadStore::receivedChanged,
                        &ModelDownloadStore::totalChanged, &ModelDownloadStore::pausedChanged,
                        &ModelDownloadStore::errorChanged})
        connect(&download, signal, this, &ModelPreparationView::redraw);
    // The language may change on any thread; the redraw runs on this one.
    QPointer<ModelPreparationView> self(this);
    languageObserver_ = LocalizationSettings::shared().addObserver([self](AppLanguage) {
        // Posted to the application object, since the panel may already be gone when the observer
        // is called. The pointer is tested only when the queued call runs on the application's
        // thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self] { if (self) self->redraw(); }, Qt::QueuedConnection);
    });
    redraw();
}

// A redraw still queued at this point does no harm: it finds its QPointer null.
ModelPreparationView::~ModelPreparationView() { LocalizationSettings::shared().removeObserver(languageObserver_); }

PreparationFace ModelPreparationView::face() const {
    return preparationFace(parts_.inputs(), showsTitle_);
}

void ModelPreparationView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The stars are painted in a fixed colour and the muted labels hold a copied one, so a new
    // palette reaches them only through redraw(). That sets palettes on the labels, not on the
    // panel, and so does not come back here.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) redraw();
}

void ModelPreparationView::redraw() {
    using Indicator = PreparationFace::Indicator;
    using Kind = PreparationFace::Kind;
    const auto shown = face();

    titleRow_->setVisible(shown.title.has_value());
    title_->setText(qtext(shown.title.value_or("")));
    symbol_->setVisible(shown.titleSymbol);
    if (shown.titleSymbol) symbol_->setPixmap(stars(palette().color(QPalette::WindowText), 14, devicePixelRatioF()));

    mute(line_);
    mute(bytes_);
    line_->setVisible(shown.line.has_value());
    line_->setText(qtext(shown.line.value_or("")));

    bar_->setVisible(shown.indicator == Indicator::bar);
    // Clamped first, so a fraction outside 0 to 1 stays in the bar's range; 0.4567 becomes step
    // 456.
    bar_->setValue(static_cast<int>(std::clamp(shown.fraction, 0.0, 1.0) * 1000));
    spinner_->setVisible(shown.indicator == Indicator::spinner);
    byteRow_->setVisible(shown.pause);
    bytes_->setText(qtext(shown.byteText));
    pause_->setText(qtext(L10n::string("暂停")));

    signIn_->setVisible(shown.kind == Kind::signIn);
    action_->setVisible(shown.kind == Kind::ready);
    // The button text is read without a test: preparationFace() must supply one for both the
    // signIn and the ready kind.
    if (shown.kind == Kind::signIn) signIn_->setText(qtext(*shown.button));
    if (shown.kind == Kind::ready) action_->setText(qtext(*shown.button));
    // Applies to the action button alone; the sign-in button stays enabled.
    action_->setEnabled(shown.buttonEnabled);
}

}  // namespace murnvale::app
