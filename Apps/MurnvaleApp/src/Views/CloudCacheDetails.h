// The cache sheet of one connected cloud source: what the agent keeps for it
// (files, the video playback cache against its cap, shot screenshots
// against theirs, offline videos), the shared caps in words, and a button
// that empties the source's playback cache. A window-modal 440-pixel dialog
// the list opens from a source's menu; "完成" and Escape close it, also
// while a clear runs.
//
// It asks "workCacheUsage" once when first shown; a clear asks
// "clearWorkVideoCache" and then the usage again. Closing cancels the first
// load; a clear in flight runs to its end, its writes dropped once the sheet
// is gone. Keeps only the last usage, the clearing flag and the last error.
// GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "Services/TaskHandle.h"
#include "Views/ConnectedCloudSourcesFace.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace murnvale::app {

class AgentSession;

class CloudCacheDetails final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;

    CloudCacheDetails(CloudWorkSource source, AgentSession& agent, QWidget* parent = nullptr);
    ~CloudCacheDetails() override;

    const CloudWorkSource& source() const { return source_; }
    const std::optional<WorkCacheUsage>& usage() const { return usage_; }
    bool clearing() const { return clearing_; }
    const std::optional<std::string>& error() const { return error_; }
    const CloudCacheFace& face() const { return face_; }

    QLabel* title() const { return title_; }
    // Each row's label and value, in the face's order.
    const std::vector<std::pair<QLabel*, QLabel*>>& rows() const { return rows_; }
    QWidget* progress() const { return progress_; }
    QLabel* note() const { return note_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* doneButton() const { return done_; }

    // Asks the agent for the usage again.
    Task<void> reload();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startClear();
    void redraw();
    static Task<void> load(QPointer<CloudCacheDetails> self, AgentSession* agent, std::string id, TaskHandle handle);
    static Task<void> clear(QPointer<CloudCacheDetails> self, AgentSession* agent, std::string id);

    CloudWorkSource source_;
    AgentSession& agent_;
    std::optional<WorkCacheUsage> usage_;
    bool clearing_ = false;
    std::optional<std::string> error_;
    CloudCacheFace face_;
    bool loaded_ = false;
    TaskHandle firstLoad_;

    QLabel* title_ = nullptr;
    QWidget* rowsBlock_ = nullptr;
    std::vector<std::pair<QLabel*, QLabel*>> rows_;
    std::vector<QWidget*> rowWidgets_;
    QWidget* progress_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* done_ = nullptr;
};

}  // namespace murnvale::app
