// The pane's widgets, made once; redraw() shows the face of the hit and the
// loading state. See EvidenceView.h.
#include "Views/EvidenceView.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/ResultActions.h"
#include "Views/CloudVideoEvidence.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/MediaControls.h"
#include "Views/NativePlayerPreview.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/PDFPreview.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// A paragraph that starts with user text takes the page's direction, so it sits at the leading edge.
QString leading(const QWidget& on, const QString& text) {
    // U+200F is an invisible right-to-left mark. As the first strong character it sets the
    // direction of the paragraph; without it a name that starts with a Latin letter would be laid
    // out from the left in a right-to-left page.
    return on.layoutDirection() == Qt::RightToLeft ? QChar(0x200F) + text : text;
}

// Makes each text line of the pane. Wrapping is on by default, and callers that need a single line
// turn it off afterwards. Colours go through the palette, so a caller can still replace them
// later.
QLabel* label(QWidget* parent, qreal size, QFont::Weight weight, bool muted, bool selectable = false) {
    auto* l = new QLabel(parent);
    l->setFont(OrlivoTheme::font(size, weight));
    l->setWordWrap(true);
    // The leading edge also for text that runs the other way (a Latin name in Arabic).
    l->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    if (muted) {
        QPalette palette = l->palette();
        palette.setColor(QPalette::WindowText, OrlivoTheme::muted());
        l->setPalette(palette);
    }
    // Only for text a person may want to copy, such as the name, the passage and the location.
    if (selectable) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// The reason box: the selection colour inside a 1-pixel line, 8-pixel corners.
class ReasonBox final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 1-pixel pen is centred on its path, so moving the path in by half a pixel puts the
        // line on whole pixels. A box of 100 by 40 is drawn from 0.5 to 99.5 and from 0.5 to 39.5.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(box, 8, 8);
        painter.fillPath(path, OrlivoTheme::selection());
        painter.setPen(QPen(OrlivoTheme::line(), 1));
        painter.drawPath(path);
    }
};

// An image scaled into the width it gets, at most 240 pixels high, corners rounded.
class Thumbnail final : public QLabel {
public:
    using QLabel::QLabel;
    // A new picture changes heightForWidth(), so the layout has to be told as well as the painter;
    // update() alone would draw the new image in the old height.
    void setImage(const QImage& image) {
        image_ = image;
        updateGeometry();
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    // A picture of 1000 by 500 at width 280 asks for 140. One of 500 by 1000 would ask for 560 and
    // is held at 240. No picture, or one without width, asks for 0, which also avoids dividing by
    // zero.
    int heightForWidth(int w) const override {
        if (image_.isNull() || image_.width() == 0) return 0;
        return std::min(240, int(std::lround(double(w) * image_.height() / image_.width())));
    }
    // The width of 280 is only a starting wish; the layout then asks heightForWidth() for the
    // width it really gives.
    QSize sizeHint() const override { return QSize(280, heightForWidth(280)); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        // When the height limit applies, the picture is narrower than the widget: 500 by 1000 in a
        // space of 280 by 240 becomes 120 by 240.
        QSizeF size = QSizeF(image_.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
        QRectF target(QPointF(0, 0), size);
        target.moveCenter(QRectF(rect()).center());
        // Centring is meant for the vertical direction only. This line then moves the picture to
        // the leading edge: 0 from left to right, or 280 - 120 = 160 from right to left.
        target.moveLeft(layoutDirection() == Qt::RightToLeft ? width() - size.width() : 0);
        QPainterPath clip;
        // The clip follows the scaled picture and not the widget, so the corners are rounded even
        // when the picture is narrower.
        clip.addRoundedRect(target, 8, 8);
        painter.setClipPath(clip);
        painter.drawImage(target, image_);
    }

private:
    QImage image_;
};

QProgressBar* spinner(QWidget* parent, int height) {
    auto* bar = new QProgressBar(parent);
    // An empty range is Qt's way to show a busy bar that moves without a known end.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    bar->setContentsMargins(0, (height - 6) / 2, 0, (height - 6) / 2);
    return bar;
}

}  // namespace

// The null maker makes EvidenceLoading fall back to its Qt player.
EvidenceView::EvidenceView(EvidenceParts parts, const SearchResult& result, QWidget* parent)
    : EvidenceView(std::move(parts), result, nullptr, parent) {}

// The order matters. The loading object must exist before the first redraw(), which reads its
// state, and build() must run before any signal can reach redraw(), which writes to every widget.
// The redraw before start() shows the hit's texts at once, before any preview work.
EvidenceView::EvidenceView(EvidenceParts parts, const SearchResult& result, MediaPlayerMaker makePlayer,
                           QWidget* parent)
    : EvidencePane(parent), parts_(std::move(parts)), result_(result) {
    loading_ = new EvidenceLoading(parts_.agent, std::move(makePlayer), this);
    build();
    connect(loading_, &EvidenceLoading::changed, this, &EvidenceView::redraw);
    // Texts are set only in redraw(), so a change of language needs no more than another call.
    whenLanguageChanges(*this, [this] { redraw(); });
    redraw();
    loading_->start(result_);
}

EvidenceView::~EvidenceView() {
    // The picture lets go of the player before the run's state drops it.
    playerView_->setPlayer(nullptr);
    // The controls were given a bare pointer to the player. disappear() destroys the player, so
    // this must come before it.
    controls_->setPlayer(nullptr);
    // Called in the destructor's body, while the child objects still exist; Qt deletes them only
    // later, in the base class destructor.
    loading_->disappear();
}

EvidencePaneFactory EvidenceView::factory(EvidenceParts parts) {
    // The parts are held by value in the function and copied into each view, so the factory can
    // make any number of panes.
    return [parts = std::move(parts)](const SearchResult& result, QWidget* parent) -> EvidencePane* {
        return new EvidenceView(parts, result, parent);
    };
}

void EvidenceView::setResult(const SearchResult& result) {
    // Compared before result_ is overwritten. For the same id the loaded preview stays and only
    // the texts change; another id starts a new run, which drops what the old one loaded.
    const bool other = result.id != result_.id;
    result_ = result;
    if (other) loading_->start(result_);
    redraw();
}

// Makes every widget once, visible or not, and puts in no data of the hit. redraw() later fills
// and hides them. The exception is the cloud video, which placeCloudVideo() makes on demand. The
// title bar and the action row sit outside the scroll area, so they stay in place while the body
// moves.
void EvidenceView::build() {
    applyOrlivoSurface(*this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(20, 14, 20, 14);
    title_ = label(this, 13, QFont::DemiBold, false);
    title_->setWordWrap(false);
    kind_ = label(this, 12, QFont::Normal, true);
    kind_->setWordWrap(false);
    titleBar->addWidget(title_);
    titleBar->addStretch(1);
    titleBar->addWidget(kind_);
    column->addLayout(titleBar);
    column->addWidget(new OrlivoRule(this));

    scroll_ = new QScrollArea(this);
    // The body takes the width of the viewport, so long text wraps. Together with the horizontal
    // bar being off, this keeps the pane from scrolling sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll_);
    body->setAutoFillBackground(false);
    // Neither the body nor the viewport paints a background, so the surface of the pane shows
    // through.
    scroll_->viewport()->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(18);

    // Image.
    image_ = new Thumbnail(body);
    imageSpinner_ = spinner(body, 140);
    imageUnavailable_ = label(body, 12, QFont::Normal, true);
    stack->addWidget(image_);
    stack->addWidget(imageSpinner_);
    stack->addWidget(imageUnavailable_);

    // Media.
    mediaSlot_ = new QWidget(body);
    auto* slotLayout = new QVBoxLayout(mediaSlot_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(mediaSlot_);
    playerView_ = new NativePlayerPreview(body);
    playerView_->setFixedHeight(190);
    stack->addWidget(playerView_);
    waveform_ = new QWidget(body);
    waveform_->setFixedHeight(90);
    // A plain child widget paints no background of its own, so without this the surface colour set
    // in the palette below would not show.
    waveform_->setAutoFillBackground(true);
    {
        auto* w = new QHBoxLayout(waveform_);
        w->addStretch(1);
        w->addWidget(new OrlivoSymbolView("waveform", OrlivoTheme::Colour::brand, 40, waveform_));
        w->addStretch(1);
        QPalette palette = waveform_->palette();
        palette.setColor(QPalette::Window, OrlivoTheme::surface());
        waveform_->setPalette(palette);
    }
    stack->addWidget(waveform_);
    controls_ = new MediaControls(body);
    stack->addWidget(controls_);
    mediaError_ = label(body, 12, QFont::Normal, true);
    mediaError_->setObjectName("mediaMessage");
    stack->addWidget(mediaError_);
    seek_ = new QPushButton(body);
    seek_->setIconSize(QSize(14, 14));
    connect(seek_, &QPushButton::clicked, this, [this] {
        // The player is looked up at the moment of the click, since each run replaces it; with
        // none, the click does nothing. The start is read from result_ for the same reason.
        if (auto* player = loading_->state().player.get()) player->seek(result_.locator.start.value_or(0), false);
    });
    // The alignment keeps the button at its natural width; without it the column would stretch it
    // from edge to edge.
    stack->addWidget(seek_, 0, Qt::AlignLeading);

    // Page.
    pdf_ = new PDFPreview(body);
    pdf_->setFixedHeight(300);
    stack->addWidget(pdf_);
    pageNote_ = label(body, 11, QFont::Normal, true);
    stack->addWidget(pageNote_);
    pageError_ = label(body, 12, QFont::Normal, true);
    stack->addWidget(pageError_);
    pageSpinner_ = new QWidget(body);
    {
        auto* s = new QVBoxLayout(pageSpinner_);
        s->setContentsMargins(0, 40, 0, 40);
        pageSpinnerText_ = label(pageSpinner_, 12, QFont::Normal, true);
        pageSpinnerText_->setAlignment(Qt::AlignCenter);
        s->addWidget(spinner(pageSpinner_, 6));
        s->addWidget(pageSpinnerText_);
    }
    pageSpinner_->setMinimumHeight(120);
    stack->addWidget(pageSpinner_);

    // Identity.
    auto* identity = new QVBoxLayout;
    identity->setSpacing(8);
    name_ = label(body, 20, QFont::Medium, false, true);
    identity->addWidget(name_);
    {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        // Aligned to the top so that the symbol stays beside the first line when the locator text
        // wraps.
        line->addWidget(new OrlivoSymbolView("scope", OrlivoTheme::Colour::muted, 12, body), 0, Qt::AlignTop);
        locator_ = label(body, 12, QFont::Normal, true);
        line->addWidget(locator_, 1);
        identity->addLayout(line);
    }
    limitation_ = label(body, 12, QFont::Normal, true);
    author_ = label(body, 12, QFont::Normal, true);
    thread_ = label(body, 12, QFont::Normal, true, true);
    metadata_ = label(body, 12, QFont::Normal, false);
    {
        QPalette palette = metadata_->palette();
        palette.setColor(QPalette::WindowText, QColor(0xFF, 0x95, 0x00));
        metadata_->setPalette(palette);
    }
    // These four lines share the spacing of the name's block, and redraw() hides each one that has
    // nothing to say.
    for (QLabel* l : {limitation_, author_, thread_, metadata_}) identity->addWidget(l);
    stack->addLayout(identity);

    // Reason and score.
    auto* reasonBox = new ReasonBox(body);
    {
        auto* row = new QHBoxLayout(reasonBox);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        auto* labelRow = new QHBoxLayout;
        labelRow->setSpacing(6);
        reasonSymbol_ = new OrlivoSymbolView("sparkles", OrlivoTheme::Colour::forest, 13, reasonBox);
        reason_ = label(reasonBox, 12, QFont::Medium, false);
        score_ = label(reasonBox, 12, QFont::Medium, false);
        // label() offers only the normal and the muted colour, so the forest green is set on both
        // labels afterwards.
        for (QLabel* l : {reason_, score_}) {
            QPalette palette = l->palette();
            palette.setColor(QPalette::WindowText, OrlivoTheme::forest());
            l->setPalette(palette);
        }
        labelRow->addWidget(reasonSymbol_, 0, Qt::AlignTop);
        labelRow->addWidget(reason_);
        labelRow->addStretch(1);
        // The stretch gives spare width to the reason, while the score keeps the width of its text
        // at the trailing edge.
        row->addLayout(labelRow, 1);
        row->addWidget(score_, 0, Qt::AlignTop);
    }
    stack->addWidget(reasonBox);

    // Passage.
    auto* card = new OrlivoCard(8, body);
    {
        auto* c = new QVBoxLayout(card);
        c->setContentsMargins(16, 16, 16, 16);
        c->setSpacing(10);
        passageHeading_ = label(card, 12, QFont::DemiBold, true);
        passage_ = label(card, 13, QFont::Normal, false, true);
        c->addWidget(passageHeading_);
        c->addWidget(passage_);
    }
    stack->addWidget(card);
    stack->addWidget(new OrlivoRule(body));
    locationHeading_ = label(body, 12, QFont::DemiBold, true);
    location_ = label(body, 12, QFont::Normal, true, true);
    location_->setWordWrap(true);
    stack->addWidget(locationHeading_);
    stack->addWidget(location_);
    // Takes up the spare height below the last line, so in a tall window the blocks stay together
    // at the top instead of spreading out.
    stack->addStretch(1);
    // Handed over after the body has its layout and children. The scroll area owns the body from
    // here on.
    scroll_->setWidget(body);
    column->addWidget(scroll_, 1);
    column->addWidget(new OrlivoRule(this));

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(16, 16, 16, 16);
    actions->setSpacing(10);
    open_ = new QPushButton(this);
    makeProminent(*open_);
    // The three buttons read result_ when clicked, not when built, so they act on the fields that
    // the last setResult() brought.
    connect(open_, &QPushButton::clicked, this, [this] { parts_.actions.open(result_); });
    reveal_ = new QToolButton(this);
    reveal_->setIconSize(QSize(16, 16));
    connect(reveal_, &QToolButton::clicked, this, [this] { parts_.actions.reveal(result_); });
    copy_ = new QToolButton(this);
    copy_->setIconSize(QSize(16, 16));
    connect(copy_, &QToolButton::clicked, this, [this] { parts_.actions.copyPath(result_); });
    actions->addWidget(open_);
    actions->addWidget(reveal_);
    actions->addWidget(copy_);
    actions->addStretch(1);
    column->addLayout(actions);
}

// Keeps one cloud video widget per hit and video version. redraw() calls this on every change, so
// the widget is replaced only when the identity differs; otherwise each redraw would throw away a
// video that is playing.
void EvidenceView::placeCloudVideo() {
    const bool wanted = face_.media == EvidenceFace::Media::cloudVideo;
    // Hit "42" with version "3" gives "42:3". A version "4" for the same hit gives "42:4" and so a
    // new widget, while an unset version gives "42:".
    const std::string identity =
        result_.id + ":" + (result_.source ? result_.source->videoVersion.value_or("") : std::string());
    if (wanted && cloudVideoIdentity_ == identity) return;
    if (cloudVideo_) {
        delete cloudVideo_;
        cloudVideo_ = nullptr;
        // Cleared with the widget, so that a hit which becomes a cloud video again is not taken
        // for one already in place.
        cloudVideoIdentity_.reset();
    }
    // Without a maker for cloud videos the slot stays empty and no identity is noted.
    if (!wanted || !parts_.cloudVideo) return;
    cloudVideo_ = parts_.cloudVideo(result_, mediaSlot_);
    mediaSlot_->layout()->addWidget(cloudVideo_);
    cloudVideoIdentity_ = identity;
}

// Reduces the loading state to plain values, lets evidenceFace() decide what to show, then copies
// the face into the widgets. It runs for every changed signal, language change and new result, so
// it must give the same picture when repeated and may not rely on what the last call left behind.
void EvidenceView::redraw() {
    const EvidenceState& state = loading_->state();
    PreviewInputs inputs;
    inputs.thumbnail = state.thumbnail.has_value();
    inputs.loadingPreview = state.loadingPreview;
    inputs.documentPages = state.documentPages != nullptr;
    inputs.player = state.player != nullptr;
    // No player counts as having sound, so the note about a missing output device appears only for
    // a player that exists and cannot be heard.
    inputs.soundOutput = !state.player || state.player->audible();
    inputs.documentError = state.documentError;
    inputs.cloudPreviewPath = state.cloudPreviewPath;
    face_ = evidenceFace(result_, inputs);
    using Image = EvidenceFace::Image;
    using Media = EvidenceFace::Media;
    using Page = EvidenceFace::Page;

    title_->setText(qtext(L10n::string("内容预览")));
    kind_->setText(qtext(face_.kindText));

    image_->setVisible(face_.image == Image::thumbnail);
    // The cast holds because build() puts a Thumbnail in image_. The optional is filled here,
    // since evidenceFace() answers thumbnail only when the input flag taken from it was set.
    if (face_.image == Image::thumbnail) static_cast<Thumbnail*>(image_)->setImage(*state.thumbnail);
    imageSpinner_->setVisible(face_.image == Image::spinner);
    imageUnavailable_->setVisible(face_.image == Image::unavailable);
    if (face_.image == Image::unavailable) {
        imageUnavailable_->setText(qtext(L10n::string("图片预览不可用")));
    }

    // Placed before the slot is shown, so the slot never appears with the video of an earlier hit
    // or version.
    placeCloudVideo();
    mediaSlot_->setVisible(face_.media == Media::cloudVideo);
    const bool media = face_.media == Media::video || face_.media == Media::audio;
    playerView_->setVisible(face_.media == Media::video);
    waveform_->setVisible(face_.media == Media::audio);
    controls_->setVisible(media);
    mediaError_->setVisible(media && face_.mediaError);
    seek_->setVisible(media && face_.seekButton);
    // Any other kind of hit gives null here, and so does a player that is not ready yet.
    MediaPlayer* player = media ? state.player.get() : nullptr;
    if (face_.media == Media::video) playerView_->setPlayer(player);
    // Null is passed on as well. After teardown() empties the state, this is how the controls let
    // go of the old player.
    controls_->setPlayer(player);
    controls_->setStart(face_.start);
    // The label keeps its old text when there is no message, which does no harm because it was
    // hidden above.
    if (face_.mediaError) mediaError_->setText(qtext(*face_.mediaError));
    seek_->setText(qtext(L10n::string("回到命中位置")));
    seek_->setIcon(OrlivoSymbols::icon("scope", OrlivoTheme::accent(), 14));
    seek_->setEnabled(face_.seekEnabled);

    pdf_->setVisible(face_.page == Page::pages);
    // The document is present in this branch, since evidenceFace() answers pages only when the
    // state holds one.
    if (face_.page == Page::pages) pdf_->show(state.documentPages, face_.pageNumber);
    pageNote_->setVisible(face_.page == Page::pages && face_.pageNote);
    pageNote_->setText(qtext(L10n::string("页码以本地转换预览为准")));
    pageError_->setVisible(face_.page == Page::error);
    if (face_.pageError) pageError_->setText(qtext(*face_.pageError));
    pageSpinner_->setVisible(face_.page == Page::spinner);
    pageSpinnerText_->setText(qtext(L10n::string("正在准备页面预览…")));

    name_->setText(leading(*this, isolated(face_.name)));
    locator_->setText(leading(*this, qtext(face_.locatorLabel)));
    // Shows a line only when it has text. A hidden label takes no room in the layout, so absent
    // lines leave no gap.
    const auto optionalLine = [](QLabel* l, const std::optional<std::string>& text) {
        l->setVisible(text.has_value());
        if (text) l->setText(qtext(*text));
    };
    optionalLine(limitation_, face_.limitation);
    optionalLine(author_, face_.author);
    optionalLine(thread_, face_.thread);
    metadata_->setVisible(face_.metadataNote);
    metadata_->setText(qtext(L10n::string("仅有标题等元数据，正文或附件尚未同步。")));

    reasonSymbol_->setName(face_.reasonSymbol);
    reason_->setText(qtext(face_.reason));
    score_->setVisible(face_.score.has_value());
    // The label was hidden above when there is no score, so its old text and tooltip may stay.
    if (face_.score) {
        score_->setText(qtext(face_.score->text));
        score_->setToolTip(qtext(face_.score->tooltip));
    }
    passageHeading_->setText(qtext(face_.passageHeading));
    passage_->setText(leading(*this, isolated(face_.passage)));
    locationHeading_->setText(qtext(face_.locationHeading));
    location_->setText(leading(*this, locationIsolated(face_.location)));

    open_->setText(qtext(face_.openTitle));
    // A hit whose original link is missing keeps its button, disabled, so the row does not change
    // shape.
    open_->setEnabled(face_.openEnabled);
    reveal_->setVisible(face_.reveal);
    reveal_->setIcon(OrlivoSymbols::icon("folder", OrlivoTheme::accent(), 16));
    reveal_->setToolTip(qtext(L10n::string("在 Finder 中显示（⇧⌘R）")));
    // The button shows only an icon, so a screen reader needs this name. It leaves out the
    // shortcut that the tooltip carries.
    reveal_->setAccessibleName(qtext(L10n::string("在 Finder 中显示")));
    copy_->setIcon(OrlivoSymbols::icon("doc.on.doc", OrlivoTheme::accent(), 16));
    copy_->setToolTip(qtext(face_.copyTitle));
    copy_->setAccessibleName(qtext(face_.copyTitle));
    copy_->setEnabled(face_.copyEnabled);
    drawn_ = true;
}

}  // namespace murnvale::app
