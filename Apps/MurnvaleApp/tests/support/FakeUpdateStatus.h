// An update status the test sets by hand, counting the checks asked for.
#pragma once

#include "Stores/UpdateStatus.h"

namespace murnvale::app::testing {

class FakeUpdateStatus final : public UpdateStatus {
public:
    std::optional<std::string> unavailableReason() const override { return reason; }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override {
        if (canCheck) ++checks;
    }
    void set(std::optional<std::string> newReason, bool newCanCheck) {
        reason = std::move(newReason);
        canCheck = newCanCheck;
        Q_EMIT updateStatusChanged();
    }

    std::optional<std::string> reason;
    bool canCheck = false;
    int checks = 0;
};

}  // namespace murnvale::app::testing
