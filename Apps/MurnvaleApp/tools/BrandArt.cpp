// Draws the brand images of the application's resource bundle at build time:
// "orlivo-mark.png", the mark (a ring and a dot, "o."), one colour on
// transparency so that views can draw it as a template, and
// "OrlivoAppIcon.png", the mark on a rounded square. Usage: murnvale-brand-art FOLDER.
#include <cstdio>
#include <filesystem>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kSide = 512;
constexpr QRgb kBrand = 0xC74325;
constexpr QRgb kForest = 0x1E352B;
constexpr QRgb kPaper = 0xF5F4F0;
constexpr QRgb kBrandOnDark = 0xF08060;

// The mark in a square of `side` at the painter's origin.
void drawMark(QPainter& painter, qreal side, const QColor& ring, const QColor& dot) {
    qreal unit = side / kSide;
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ring, 84 * unit);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(216 * unit, 256 * unit), 150 * unit, 150 * unit);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QPointF(440 * unit, 400 * unit), 48 * unit, 48 * unit);
}

QImage mark() {
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawMark(painter, kSide, QColor::fromRgb(kBrand), QColor::fromRgb(kBrand));
    return image;
}

QImage appIcon() {
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(16, 16, kSide - 32, kSide - 32), 112, 112);
    painter.fillPath(square, QColor::fromRgb(kForest));
    qreal inset = 112;
    painter.translate(inset, inset);
    drawMark(painter, kSide - 2 * inset, QColor::fromRgb(kPaper), QColor::fromRgb(kBrandOnDark));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const auto& [name, image] : {std::pair{"orlivo-mark.png", mark()}, {"OrlivoAppIcon.png", appIcon()}}) {
        auto path = folder / name;
        if (!image.save(QString::fromStdString(path.string()), "PNG")) {
            std::fprintf(stderr, "%s: could not write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}
