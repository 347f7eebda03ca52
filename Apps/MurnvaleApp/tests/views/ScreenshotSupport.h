// What the screenshot tests share: the check for text drawn with a missing
// glyph (a box instead of a character), where every shown label, button,
// field and list row of a window is laid out with its own font and the fonts
// Qt falls back to; the dark palette the pictures are also taken in; and an
// agent that answers searches with fixed hits.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include "Views/OrlivoTheme.h"
#include "Views/WelcomeView.h"
#include "support/StoreFixture.h"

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

// Every text the window shows now, checked; `shot` names the picture in a failure.
inline void expectEveryGlyph(QWidget& window, const std::string& shot = {}) {
    auto check = [&](const QString& text, const QFont& font) {
        if (!text.isEmpty()) {
            EXPECT_EQ(missingGlyphs(text, font), 0) << shot << ": " << text.toStdString();
        }
    };
    for (auto* label : window.findChildren<QLabel*>())
        if (label->isVisible()) check(label->text(), label->font());
    for (auto* button : window.findChildren<QAbstractButton*>())
        if (button->isVisible()) check(button->text(), button->font());
    for (auto* label : window.findChildren<ClampedTextLabel*>())
        if (label->isVisible()) check(label->text(), label->font());
    for (auto* field : window.findChildren<QLineEdit*>())
        if (field->isVisible()) {
            check(field->text(), field->font());
            check(field->placeholderText(), field->font());
        }
    for (auto* list : window.findChildren<QListWidget*>())
        if (list->isVisible())
            for (int i = 0; i < list->count(); ++i) check(list->item(i)->text(), list->font());
}

// $MV_SCREENSHOT_DIR (or $MURNVALE_SCREENSHOT_DIR), else a folder in `scratch`.
inline std::filesystem::path shotFolder(const TemporaryFolder& scratch) {
    for (const char* name : {"MV_SCREENSHOT_DIR", "MURNVALE_SCREENSHOT_DIR"})
        if (const char* named = std::getenv(name); named && *named) return named;
    return scratch.path() / "screenshots";
}

// What a screenshot case starts with: its folder (made), the brand fonts,
// and the language and palette to go back to.
struct ScreenshotRun {
    TemporaryFolder scratch;
    std::filesystem::path folder = shotFolder(scratch);
    AppLanguage language = LocalizationSettings::shared().language();
    QPalette light = QApplication::palette();
    ScreenshotRun() {
        std::filesystem::create_directories(folder);
        OrlivoTheme::registerFonts();
    }
};

// The window as it is drawn now, at `size`, saved as <name>.png and checked
// for missing glyphs and for being nearly one colour.
inline void shoot(QWidget& window, QSize size, const std::filesystem::path& folder, const std::string& name) {
    window.resize(size);
    pumpFor(std::chrono::milliseconds(250));
    QCoreApplication::sendPostedEvents();  // the resize's layout is done before the checks, however late the machine
    expectEveryGlyph(window, name);
    auto picture = window.grab().toImage();
    ASSERT_EQ(picture.size(), size) << name;
    std::set<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 5)
        for (int x = 0; x < picture.width(); x += 5) colours.insert(picture.pixel(x, y));
    EXPECT_GT(colours.size(), 6u) << name << " is nearly blank";
    auto path = folder / (name + ".png");
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string()))) << path;
    std::printf("screenshot: %s\n", path.c_str());
}

// The whole screen as it is now, saved as <name>.png: for popups (menus,
// lists, alerts) in front of their window.
inline void shootScreen(const std::filesystem::path& folder, const std::string& name) {
    const auto path = folder / (name + ".png");
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(path.string()))) << path;
    std::printf("screenshot: %s\n", path.c_str());
}

// The entry's language environment turns every window and re-reads its texts.
inline void setLanguage(AppLanguage language) {
    LocalizationSettings::shared().setLanguage(language);
    pumpFor(std::chrono::milliseconds(50));
    // Every label has its new text before a size is read: a loaded machine can
    // outlast the pump, and a fixed-size window would resize after the read.
    QCoreApplication::sendPostedEvents();
}

// The agent answers every search with `hits`; the actions in `held` are never answered.
inline void answerSearches(ScriptedAgent& agent, std::vector<SearchResult> hits, std::set<std::string> held = {}) {
    agent.setScript([&agent, hits = std::move(hits), held = std::move(held)](const AgentRequest& request) -> ScriptedReply {
        if (held.count(request.action)) return Hold{};
        auto reply = agent.standardReply(request);
        if (request.action == "search") reply.results = hits;
        return reply;
    });
}

// The application's palette with dark window, base and button colours.
inline QPalette darkPalette() {
    auto dark = QApplication::palette();
    for (auto [role, colour] : {std::pair{QPalette::Window, QColor(38, 40, 38)}, {QPalette::Base, QColor(28, 30, 28)},
                                {QPalette::Button, QColor(52, 56, 52)}, {QPalette::ButtonText, QColor(235, 235, 230)},
                                {QPalette::WindowText, QColor(235, 235, 230)}, {QPalette::Text, QColor(235, 235, 230)}})
        dark.setColor(role, colour);
    for (auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text})
        dark.setColor(QPalette::Disabled, role, QColor(120, 124, 120));
    return dark;
}

}  // namespace murnvale::app::testing
