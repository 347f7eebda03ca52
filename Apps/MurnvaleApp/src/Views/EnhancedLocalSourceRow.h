// One catalogue entry in the local sources manager: a tick box with the
// source's symbol, name, a short note of what is read and, when the agent
// reports one, its access problem; for the three sources whose location the
// user chooses, a location line with a choose or change button and, while no
// location is set, a hint. The row keeps nothing of its own: the sheet
// hands it every value (update()) and the two actions.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "murnvale/platformmac/EnhancedLocalSources.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace murnvale::app {

class MiddleElidedLabel;

class EnhancedLocalSourceRow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLocationIndent = 44;

    // `chooseLocation` runs from the location button; `setSelected` from the tick box.
    EnhancedLocalSourceRow(EnhancedLocalSource source, std::function<void()> chooseLocation,
                           std::function<void(bool)> setSelected, QWidget* parent = nullptr);

    void update(const std::optional<std::string>& issue, const std::optional<std::string>& configuredPath,
                const std::optional<std::string>& locationHint, bool selected);

    const EnhancedLocalSource& source() const { return source_; }
    QCheckBox* tick() const { return tick_; }
    QLabel* title() const { return title_; }
    QLabel* summary() const { return summary_; }
    QLabel* issue() const { return issue_; }
    QWidget* locationLine() const { return locationLine_; }
    MiddleElidedLabel* location() const { return location_; }
    QPushButton* locationButton() const { return locationButton_; }
    QLabel* hint() const { return hint_; }

private:
    EnhancedLocalSource source_;
    QCheckBox* tick_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* issue_ = nullptr;
    QWidget* locationLine_ = nullptr;
    MiddleElidedLabel* location_ = nullptr;
    QPushButton* locationButton_ = nullptr;
    QLabel* hint_ = nullptr;
};

}  // namespace murnvale::app
