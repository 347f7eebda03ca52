// The cloud service logo; see CloudServiceLogo.h.
#include "Views/CloudServiceLogo.h"

#include <QPainter>

#include "Views/OrlivoSymbols.h"
#include "murnvale/connectorcore/NativeConnection.h"

namespace murnvale::app {

// Draws a provider's logo by resolving the id to a service and the service to a PNG resource, with
// a tinted cloud symbol when either step gives nothing. setProviderID stores the id and schedules
// a repaint; paintEvent then goes through artwork and artworkName.
CloudServiceLogo::CloudServiceLogo(std::string providerID, QWidget* parent)
    : QWidget(parent), providerID_(std::move(providerID)) {
    setFixedSize(kSize, kSize);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void CloudServiceLogo::setProviderID(std::string providerID) {
    // An unchanged id returns early, which saves a repaint and the image decoding that goes with
    // it.
    if (providerID_ == providerID) return;
    providerID_ = std::move(providerID);
    QWidget::update();
}

std::optional<std::string> CloudServiceLogo::artworkName(const std::string& providerID) {
    const auto service = native::catalog(providerID);
    if (!service) return std::nullopt;
    return std::string(native::rawValue(*service));
}

std::optional<QImage> CloudServiceLogo::artwork(const std::string& providerID) {
    const auto name = artworkName(providerID);
    if (!name) return std::nullopt;
    QImage image(QString(":/logos/%1.png").arg(QString::fromStdString(*name)));
    if (image.isNull()) return std::nullopt;
    return image;
}

void CloudServiceLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame(0, 0, kSize, kSize);
    if (auto image = artwork(providerID_)) {
        // Scaled to fit, centred, in its own colours.
        QSizeF fitted = QSizeF(image->size()).scaled(frame.size(), Qt::KeepAspectRatio);
        // A 200 x 100 picture is fitted to 28 x 14, then moved down by 7 so that its centre meets
        // the frame's.
        QRectF target(QPointF(0, 0), fitted);
        target.moveCenter(frame.center());
        painter.drawImage(target, *image);
        return;
    }
    const QPixmap symbol =
        OrlivoSymbols::pixmap("cloud.fill", palette().color(QPalette::Highlight), kSize, devicePixelRatioF());
    painter.drawPixmap(frame.toRect(), symbol);
}

}  // namespace murnvale::app
