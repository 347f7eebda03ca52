// The chosen interface language applied to every window: the default locale
// and the layout direction (Arabic right to left, the others left to right),
// then a LanguageChange event to each open window so it re-reads its texts.
//
// One instance lives as long as the application. It observes the settings;
// a change made on another thread is carried over to the GUI thread, one
// made on the GUI thread applies at once.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QTranslator>

#include "murnvale/sharedprotocol/Localization.h"

class QWidget;

namespace murnvale::app {

class LocalizationEnvironment final : public QObject {
    Q_OBJECT
public:
    // Applies the effective language now, then follows every change.
    explicit LocalizationEnvironment(LocalizationSettings& settings = LocalizationSettings::shared());
    ~LocalizationEnvironment() override;

    // The effective language's locale, direction and Qt's own translations
    // (qt6-translations-l10n); every window re-reads its texts.
    void apply();

Q_SIGNALS:
    void applied(AppLanguage language);

private:
    LocalizationSettings& settings_;
    int observer_ = 0;
    std::unique_ptr<QTranslator> qtTranslator_;
};

// Qt's translation file for the language ("qtbase_zh_CN"), empty for English.
QString qtTranslationName(AppLanguage language);

// Runs `reread` now and each time `widget` is told the language changed.
void whenLanguageChanges(QWidget& widget, std::function<void()> reread);

}  // namespace murnvale::app
