// The screenshot tests' check for text drawn with a missing glyph (a box
// instead of a character): every shown label, button, field and list row of
// a window is laid out with its own font and the fonts Qt falls back to.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace murnvale::app::testing {

// The number of characters of `text` that no installed font can draw.
inline int missingGlyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    int missing = 0;
    for (const auto& run : layout.glyphRuns())
        for (auto index : run.glyphIndexes())
            if (index == 0) ++missing;
    return missing;
}

// Every text the window shows now, checked.
inline void expectEveryGlyph(QWidget& window) {
    auto check = [](const QString& text, const QFont& font) {
        if (!text.isEmpty()) EXPECT_EQ(missingGlyphs(text, font), 0) << text.toStdString();
    };
    for (auto* label : window.findChildren<QLabel*>())
        if (label->isVisible()) check(label->text(), label->font());
    for (auto* button : window.findChildren<QAbstractButton*>())
        if (button->isVisible()) check(button->text(), button->font());
    for (auto* field : window.findChildren<QLineEdit*>())
        if (field->isVisible()) {
            check(field->text(), field->font());
            check(field->placeholderText(), field->font());
        }
    for (auto* list : window.findChildren<QListWidget*>())
        if (list->isVisible())
            for (int i = 0; i < list->count(); ++i) check(list->item(i)->text(), list->font());
}

}  // namespace murnvale::app::testing
