// The two small brand views: the logo (the mark in the brand colour, as a
// template) and the wordmark ("orlivo" in ink and "." in the brand colour,
// bold, set tight). Both paint with the colours of the moment, so they
// follow a change of appearance.
#pragma once

#include <QImage>
#include <QWidget>

namespace murnvale::app {

class OrlivoLogo final : public QWidget {
    Q_OBJECT
public:
    explicit OrlivoLogo(qreal size, QWidget* parent = nullptr);
    // Every opaque pixel of `mark` in `colour`, the alpha kept.
    static QImage tinted(const QImage& mark, const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal size_;
    QImage cached_;
    QRgb cachedColour_ = 0;
};

class OrlivoWordmark final : public QWidget {
    Q_OBJECT
public:
    explicit OrlivoWordmark(qreal size, QWidget* parent = nullptr);
    // Bold at `size`, letters moved closer by 0.045 of the size.
    static QFont wordmarkFont(qreal size);
    static qreal tracking(qreal size) { return size * -0.045; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void reread();

    qreal size_;
    QString word_;
    QString dot_;
};

}  // namespace murnvale::app
