// What the About window reads of software updates: why online updates do
// not work in this copy, whether a check can run now, and the check the user
// starts. The software-update store implements it; tests give the About
// window a fake.
//
// GUI thread only; updateStatusChanged() follows any change of the three.
#pragma once

#include <optional>
#include <string>

#include <QObject>

namespace murnvale::app {

class UpdateStatus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The sentence, as stored or already in the current language; none while updates work.
    virtual std::optional<std::string> unavailableReason() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    // A check the user started; nothing while canCheckForUpdates() is false.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void updateStatusChanged();
};

}  // namespace murnvale::app
