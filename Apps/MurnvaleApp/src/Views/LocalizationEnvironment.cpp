// Locale, direction and the re-reading of texts after a change of language.
#include "Views/LocalizationEnvironment.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QThread>
#include <QTranslator>
#include <QWidget>

namespace murnvale::app {

namespace {

// Deep enough for a scroll area's page inside a window's layouts.
constexpr int kLayoutPasses = 6;

// Calls its function when its widget receives LanguageChange.
class LanguageChangeFilter final : public QObject {
public:
    LanguageChangeFilter(QWidget& widget, std::function<void()> reread)
        : QObject(&widget), widget_(widget), reread_(std::move(reread)) {
        widget.installEventFilter(this);
    }

private:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &widget_ && event->type() == QEvent::LanguageChange) reread_();
        return false;
    }

    QWidget& widget_;
    std::function<void()> reread_;
};

}  // namespace

LocalizationEnvironment::LocalizationEnvironment(LocalizationSettings& settings) : settings_(settings) {
    QPointer<LocalizationEnvironment> self(this);
    observer_ = settings_.addObserver([self](AppLanguage) {
        auto* application = QCoreApplication::instance();
        if (!application) return;
        if (QThread::currentThread() == application->thread()) {
            if (self) self->apply();
            return;
        }
        QMetaObject::invokeMethod(
            application, [self] {
                if (self) self->apply();
            },
            Qt::QueuedConnection);
    });
    apply();
}

LocalizationEnvironment::~LocalizationEnvironment() {
    settings_.removeObserver(observer_);
    if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
}

QString qtTranslationName(AppLanguage language) {
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return QStringLiteral("qtbase_zh_CN");
    // Qt ships one traditional-Chinese table, worded for Taiwan; closer than English.
    case AppLanguage::traditionalChineseHongKong:
        return QStringLiteral("qtbase_zh_TW");
    case AppLanguage::french:
        return QStringLiteral("qtbase_fr");
    case AppLanguage::arabic:
        return QStringLiteral("qtbase_ar");
    default:
        return {};
    }
}

void LocalizationEnvironment::apply() {
    auto language = settings_.effectiveLanguage();
    QLocale::setDefault(QLocale(QString::fromStdString(language::localeID(language))));
    // Qt's own dialogs and buttons speak the chosen language too.
    if (qtTranslator_) {
        QCoreApplication::removeTranslator(qtTranslator_.get());
        qtTranslator_.reset();
    }
    if (const QString name = qtTranslationName(language); !name.isEmpty()) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
            QCoreApplication::installTranslator(translator.get()))
            qtTranslator_ = std::move(translator);
    }
    auto direction = language::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight;
    if (QGuiApplication::layoutDirection() != direction) QGuiApplication::setLayoutDirection(direction);
    // QApplication hands the event on to every top-level window.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    // The windows re-read their texts from the events QApplication posted them, and
    // every text changed its length: both now, before the next paint, so the first
    // frame in the new language is the last one and the re-layouts do not trickle
    // into the turns after (each step of a nested layout posts the next).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    for (int pass = 0; pass < kLayoutPasses; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    Q_EMIT applied(language);
}

void whenLanguageChanges(QWidget& widget, std::function<void()> reread) {
    reread();
    new LanguageChangeFilter(widget, std::move(reread));
}

}  // namespace murnvale::app
