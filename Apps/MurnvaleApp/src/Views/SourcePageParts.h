// Small pieces the source pages share: labels in the theme font with a tone
// (ink, muted or the system orange) that follows a change of appearance, a
// menu button drawn as a symbol, and user paths set in Unicode isolates so
// they keep their own direction on a right-to-left page.
#pragma once

#include <string>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QToolButton>

namespace murnvale::app {

enum class Tone { ink, muted, orange };

// The system orange of warnings and unfinished counts, for the current appearance.
QColor systemOrange();
QColor toneColour(Tone tone);

QString qtext(const std::string& text);
// User text (a path, a name) between first-strong and pop isolates.
QString isolated(const std::string& text);
// A path or a web address between left-to-right and pop isolates: it reads
// left to right in an Arabic line, its leading "/" first.
QString leftToRightIsolated(const QString& text);
// A path or address left to right, other user text by its first strong letter.
QString locationIsolated(const std::string& text);

// A label at `size` and `weight`, leading-aligned, coloured by `tone` now and after every change of appearance.
QLabel* toneLabel(QWidget* parent, qreal size, QFont::Weight weight, Tone tone, bool wrap = false);
void setTone(QLabel& label, Tone tone);
// On a right-to-left page, the text with a right-to-left mark in front, so a
// line that starts with a Latin name or a path still keeps to the leading edge.
QString directed(const QWidget& on, const QString& text);
// Sets the text (directed) only when it differs, so an unchanged poll lays nothing out again.
void setLabelText(QLabel& label, const QString& text);

// A borderless button whose face is a symbol and which pops up its menu when pressed.
class SymbolMenuButton final : public QToolButton {
    Q_OBJECT
public:
    SymbolMenuButton(std::string symbol, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
};

}  // namespace murnvale::app
