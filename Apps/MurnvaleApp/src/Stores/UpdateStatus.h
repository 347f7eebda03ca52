// What the About window reads of software updates: why online updates do
// not work in this copy, whether a check can run now, and the check the user
// starts. The software-update store implements it; UnconfiguredUpdates
// stands in while this copy has no updater.
//
// GUI thread only; updateStatusChanged() follows any change of the three.
#pragma once

#include <optional>
#include <string>

#include <QObject>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::app {

class UpdateStatus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The stored Simplified-Chinese sentence; none while updates work.
    virtual std::optional<std::string> unavailableReason() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    // A check the user started; nothing while canCheckForUpdates() is false.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void updateStatusChanged();
};

// No updater: a copy run from the build tree is not installed; an installed
// copy without one lacks its configuration.
class UnconfiguredUpdates final : public UpdateStatus {
    Q_OBJECT
public:
    // `bundleInfo`: the installed Info.json ("MVInstalled" true once installed).
    explicit UnconfiguredUpdates(const json::Value& bundleInfo, QObject* parent = nullptr);

    std::optional<std::string> unavailableReason() const override { return reason_; }
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}

private:
    std::string reason_;
};

}  // namespace murnvale::app
