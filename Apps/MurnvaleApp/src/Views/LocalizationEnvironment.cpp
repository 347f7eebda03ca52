// Locale, direction and the re-reading of texts after a change of language.
#include "Views/LocalizationEnvironment.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QPointer>
#include <QThread>
#include <QWidget>

namespace murnvale::app {

namespace {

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

LocalizationEnvironment::~LocalizationEnvironment() { settings_.removeObserver(observer_); }

void LocalizationEnvironment::apply() {
    auto language = settings_.effectiveLanguage();
    QLocale::setDefault(QLocale(QString::fromStdString(language::localeID(language))));
    auto direction = language::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight;
    if (QGuiApplication::layoutDirection() != direction) QGuiApplication::setLayoutDirection(direction);
    // QApplication hands the event on to every top-level window.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    Q_EMIT applied(language);
}

void whenLanguageChanges(QWidget& widget, std::function<void()> reread) {
    reread();
    new LanguageChangeFilter(widget, std::move(reread));
}

}  // namespace murnvale::app
