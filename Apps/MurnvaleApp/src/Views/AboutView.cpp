// The About window's layout and what it follows.
#include "Views/AboutView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "Services/DesktopServices.h"
#include "Stores/UpdateStatus.h"
#include "Views/OrlivoBrand.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::app {

namespace {

// Lays out a fixed-width column once in the constructor and then only refreshes it. Texts are set
// in reread(), which ends in followUpdates(), which ends in fitHeight(), so a language change or a
// status change also corrects the window's height. Label colours take a separate path through
// applyColours(), run at construction and on each appearance change. The link exists only when the
// bundle information yields an acceptable site address.
constexpr int kSpacing = 16;
constexpr int kLinkExtraSpace = 4;
constexpr int kLogoSize = 48;
constexpr int kWordmarkSize = 34;
constexpr int kBrandRowSpacing = 12;

// The key is the Chinese source text itself. Inside SiteLink the plain name would find the
// button's own label, written there as this->text().
QString text(const char* key, const std::vector<std::string>& arguments = {}) {
    return QString::fromStdString(L10n::string(key, arguments));
}

// The system's text styles by size, as the platform names them.
QFont systemStyle(int pixels, QFont::Weight weight) {
    // Starts from the application's font, so the family stays the platform's and just size, in
    // pixels, and weight are replaced.
    auto font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// A text link in the accent colour of the moment.
class SiteLink final : public QAbstractButton {
public:
    // The fixed size policy makes sizeHint() the link's actual size, so the clickable area ends
    // with the text. Strong focus lets Tab reach it as well as a click.
    explicit SiteLink(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setFont(OrlivoTheme::font(13, QFont::Medium));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Two pixels are added to the measured width: a text 120 wide asks for 122.
    QSize sizeHint() const override {
        QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(this->text()) + 2, metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The accent is read at each paint, so the link needs no entry in applyColours().
        painter.setPen(OrlivoTheme::accent());
        auto f = font();
        f.setUnderline(underMouse() || hasFocus());
        painter.setFont(f);
        painter.drawText(rect(), Qt::AlignCenter, this->text());
    }
    void enterEvent(QEnterEvent* event) override {
        // The underline depends on the pointer, so entering and leaving must each ask for a
        // repaint.
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        update();
        QAbstractButton::leaveEvent(event);
    }
};

// Word wrap makes a label's height depend on its width, which fitHeight() relies on. Plain text
// keeps markup in a string from being interpreted.
QLabel* wrapping(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// An empty string is still a string and is returned as it stands; the dash covers a missing key,
// another type or a value that is no object.
std::string AboutView::version(const json::Value& bundleInfo) {
    if (bundleInfo.is_object())
        if (auto it = bundleInfo.find("CFBundleShortVersionString"); it != bundleInfo.end() && it->is_string())
            return it->get<std::string>();
    return "—";
}

std::optional<QUrl> AboutView::websiteURL(const json::Value& bundleInfo) {
    if (!bundleInfo.is_object()) return std::nullopt;
    auto it = bundleInfo.find("MVProductWebsiteURL");
    if (it == bundleInfo.end() || !it->is_string()) return std::nullopt;
    auto parsed = Url::parse(it->get<std::string>());
    if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty() || parsed->userInfo())
        return std::nullopt;
    // Qt receives the address as the parser wrote it back, so the one opened is the one tested
    // above. Strict mode rejects a malformed address instead of repairing it.
    QUrl url(QString::fromStdString(parsed->absoluteString()), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

// The status is held by reference and must outlive the view. The opener may be null; a click on
// the link then does nothing.
AboutView::AboutView(UpdateStatus& updates, json::Value bundleInfo, std::shared_ptr<UrlOpener> opener,
                     QWidget* parent)
    : QWidget(parent), updates_(updates), info_(std::move(bundleInfo)), opener_(std::move(opener)) {
    setObjectName("about");
    site_ = websiteURL(info_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(kSpacing);

    auto* brand = new QHBoxLayout();
    brand->setSpacing(kBrandRowSpacing);
    brand->addWidget(new OrlivoLogo(kLogoSize, this), 0, Qt::AlignVCenter);
    brand->addWidget(new OrlivoWordmark(kWordmarkSize, this), 0, Qt::AlignVCenter);
    brand->addStretch(1);
    layout->addLayout(brand);

    slogan_ = wrapping(this);
    slogan_->setFont(OrlivoTheme::font(18, QFont::Medium));
    layout->addWidget(slogan_);

    version_ = wrapping(this);
    version_->setFont(systemStyle(11, QFont::Normal));
    layout->addWidget(version_);

    check_ = new QPushButton(this);
    layout->addWidget(check_, 0, Qt::AlignLeading);
    connect(check_, &QPushButton::clicked, this, [this] {
        // Asked again at the click, since the button's enabled state only reflects the last status
        // signal.
        if (!updates_.canCheckForUpdates()) return;
        activateWindow();
        updates_.checkForUpdates();
    });

    reason_ = wrapping(this);
    reason_->setFont(OrlivoTheme::font(12, QFont::Normal));
    layout->addWidget(reason_);

    layout->addWidget(new OrlivoRule(this));

    heading_ = wrapping(this);
    heading_->setFont(systemStyle(13, QFont::DemiBold));
    layout->addWidget(heading_);

    note_ = wrapping(this);
    layout->addWidget(note_);

    // site_ is set once and not changed later, so the click handler below can dereference it.
    // Without a site link_ stays null, which reread() tests.
    if (site_) {
        layout->addSpacing(kLinkExtraSpace);
        link_ = new SiteLink(this);
        layout->addWidget(link_, 0, Qt::AlignLeading);
        connect(link_, &QAbstractButton::clicked, this, [this] {
            if (opener_) opener_->open(*site_);
        });
    }

    applyOrlivoSurface(*this);
    applyColours();
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &AboutView::applyColours);
    connect(&updates_, &UpdateStatus::updateStatusChanged, this, &AboutView::followUpdates);
    // Comes last because it writes to the labels and buttons created above.
    reread();
}

void AboutView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) reread();
    QWidget::changeEvent(event);
}

void AboutView::reread() {
    setWindowTitle(text("关于 Orlivo"));
    slogan_->setText(text("记得内容，就能找到。"));
    version_->setText(text("版本 %@ · 预览版", {version(info_)}));
    check_->setText(text("检查更新…"));
    heading_->setText(text("版本说明"));
    note_->setText(text("支持按文件名或内容查找本机文件。当前为预览版本，搜索结果可能存在遗漏或不相关匹配，请结合文件预览确认内容。"));
    if (link_) {
        link_->setText(text("访问 Orlivo 官网 ↗"));
        // The link's size follows its text, so the layout is told before the height is fitted.
        link_->updateGeometry();
    }
    followUpdates();
}

void AboutView::followUpdates() {
    check_->setEnabled(updates_.canCheckForUpdates());
    auto reason = updates_.unavailableReason();
    // The stored sentence is Simplified Chinese; it is shown in the current language.
    reason_->setText(reason ? QString::fromStdString(L10n::display(*reason)) : QString());
    // A hidden label takes no room in the layout, so the height must be fitted after this.
    reason_->setVisible(reason.has_value());
    fitHeight();
}

void AboutView::applyColours() {
    // A palette stores the colour itself, so these labels need a new one whenever the appearance
    // changes.
    for (auto* label : {version_, reason_, note_}) {
        auto palette = label->palette();
        palette.setColor(QPalette::WindowText, OrlivoTheme::muted());
        label->setPalette(palette);
    }
}

void AboutView::fitHeight() {
    // Width comes first, since the wrapped texts' height follows from it: 480 less two paddings of
    // 32 leaves 416 for the text. Activating the layout makes it take in changed texts and
    // visibility before it is asked for the height.
    setFixedWidth(kWidth);
    if (auto* shape = layout()) {
        shape->activate();
        setFixedHeight(heightForWidth(kWidth));
    }
}

}  // namespace murnvale::app
