// Posting through Qt's queued invocation onto the bound thread.
#include "Services/QtExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace murnvale::app {

QtExecutor::QtExecutor(QObject* context) {
    // A QObject of our own, moved to the context's thread: destroying it
    // discards the invocations still queued for it.
    target_ = new QObject();
    QObject* anchor = context ? context : QCoreApplication::instance();
    if (anchor) target_->moveToThread(anchor->thread());
}

QtExecutor::~QtExecutor() {
    retire();
    // Invocations queued for the target are dropped with it.
    delete target_;
    end();
}

void QtExecutor::post(std::function<void()> job) {
    QMetaObject::invokeMethod(target_, std::move(job), Qt::QueuedConnection);
}

}  // namespace murnvale::app
