// The preview of a hit inside a cloud video: first only the matched shot's
// screenshot, which the agent holds; the video itself is fetched when the
// user presses play, and plays from the hit's start. The user can keep an
// offline copy (save one, or associate a file of their own), show it in the
// file manager and drop the offline mark.
//
// CloudVideoEvidenceModel owns the choreography and the state: what it asks
// for, in which order, and which lent playback copy it must give back with
// "releaseWorkPreview" (at most one at a time). Its coroutines hold it by a
// QPointer: the pane may be deleted (another hit) while an action waits, and
// the deletion itself is the disappearance, which gives everything back.
// CloudVideoEvidence is the widget over it. GUI thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "Services/TaskHandle.h"
#include "Views/MediaPlayer.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/Deferred.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/SearchResult.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QFileDialog;

namespace murnvale {
class PreparedMediaFile;
}

namespace murnvale::app {

class AgentSession;
class CloudVideoStore;
class MediaControls;
class NativePlayerPreview;
class ResultActions;

// What the pane asks and tells: the agent (the screenshot, the offline mark, the
// lent copies given back, on its executor), the video files, the file manager.
struct CloudVideoParts {
    AgentSession& agent;
    CloudVideoStore& video;
    ResultActions& actions;
};

// The open and save panels, free-standing; none when cancelled.
class FilePanel {
public:
    struct Request {
        bool save = false;
        std::string title;
        std::string message;
        std::string directory;      // where the panel opens
        std::string suggestedName;  // save: the file name filled in
        std::optional<std::string> extension;  // save: the only type allowed
        bool moviesOnly = false;               // open: video files only
    };
    virtual ~FilePanel() = default;
    virtual Deferred<std::optional<std::filesystem::path>> begin(const Request& request) = 0;
    // Closes the panel on screen; its Deferred then answers none.
    virtual void cancel() = 0;
};

// QFileDialog::open(), closed by reject().
class QtFilePanel final : public FilePanel {
public:
    ~QtFilePanel() override;
    Deferred<std::optional<std::filesystem::path>> begin(const Request& request) override;
    void cancel() override;
    QFileDialog* dialog() const { return dialog_; }

private:
    QFileDialog* dialog_ = nullptr;
};

// The file name a save panel suggests: the last path component of the
// remote name without control characters; "", "." and ".." fall back to
// the title treated the same way, else "video".
std::string suggestedVideoName(const std::optional<std::string>& filename, const std::string& title);

class CloudVideoEvidenceModel final : public QObject {
    Q_OBJECT
public:
    enum class Picture { player, screenshot, loading, empty };

    CloudVideoEvidenceModel(CloudVideoParts parts, SearchResult result, MediaPlayerMaker makePlayer,
                            std::shared_ptr<FilePanel> panel, QObject* parent = nullptr);
    // The disappearance.
    ~CloudVideoEvidenceModel() override;

    // The load: the screenshot and the offline copy's check; once.
    void start();
    void play();
    void saveOffline();
    void associateOffline();
    void forget();
    void reveal();
    void seekToHit();

    double hitStart() const;
    const std::optional<CloudVideoPreview>& preview() const { return preview_; }
    const std::optional<QImage>& screenshot() const { return screenshot_; }
    MediaPlayer* player() const { return player_.get(); }
    const std::optional<std::filesystem::path>& offlineURL() const { return offlineURL_; }
    const std::optional<std::string>& temporaryPath() const { return temporaryPath_; }
    bool loading() const { return loading_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& error() const { return error_; }
    bool panelOpen() const { return panelOpen_; }

    // What the pane shows, in the current language.
    Picture picture() const;
    std::string statusText() const;
    std::string playTitle() const;
    bool playEnabled() const;
    std::string menuTitle() const;
    std::string menuSymbol() const;
    bool menuEnabled() const;
    // The two entries of the offline menu.
    std::pair<std::string, std::string> menuEntries() const;

Q_SIGNALS:
    void changed();

private:
    using Self = QPointer<CloudVideoEvidenceModel>;
    void run(Task<void> (*action)(Self, CloudVideoParts, TaskHandle));
    static Task<void> runAction(Self self, Task<void> body, TaskHandle handle);
    static Task<void> load(Self self, CloudVideoParts parts, TaskHandle handle);
    static Task<void> playing(Self self, CloudVideoParts parts, TaskHandle handle);
    static Task<void> saving(Self self, CloudVideoParts parts, TaskHandle handle);
    static Task<void> associating(Self self, CloudVideoParts parts, TaskHandle handle);
    static Task<void> forgetting(Self self, CloudVideoParts parts, TaskHandle handle);
    static Task<std::optional<std::filesystem::path>> choose(Self self, FilePanel::Request request, TaskHandle handle);
    static void release(AgentSession& agent, const std::string& path);
    void giveBackLentCopy();
    void dropPlayer();

    CloudVideoParts parts_;
    SearchResult result_;
    MediaPlayerMaker makePlayer_;
    std::shared_ptr<FilePanel> panel_;
    bool started_ = false;
    TaskHandle loadTask_;

    std::optional<CloudVideoPreview> preview_;
    std::optional<QImage> screenshot_;
    std::unique_ptr<MediaPlayer> player_;
    std::shared_ptr<const PreparedMediaFile> preparedMedia_;
    std::optional<std::string> temporaryPath_;
    std::optional<std::filesystem::path> offlineURL_;
    bool loading_ = true;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::optional<TaskHandle> action_;
    bool panelOpen_ = false;
};

class CloudVideoEvidence final : public QWidget {
    Q_OBJECT
public:
    CloudVideoEvidence(CloudVideoParts parts, const SearchResult& result, QWidget* parent = nullptr);
    CloudVideoEvidence(CloudVideoParts parts, const SearchResult& result, MediaPlayerMaker makePlayer,
                       std::shared_ptr<FilePanel> panel, QWidget* parent = nullptr);

    CloudVideoEvidenceModel& model() const { return *model_; }
    QPushButton* playButton() const { return play_; }
    QToolButton* offlineButton() const { return offline_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* errorLabel() const { return error_; }
    QStackedWidget* pictureArea() const { return picture_; }
    NativePlayerPreview* playerView() const { return playerView_; }
    QPushButton* backToHitButton() const { return backToHit_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    CloudVideoEvidenceModel* model_ = nullptr;
    QStackedWidget* picture_ = nullptr;
    NativePlayerPreview* playerView_ = nullptr;
    QLabel* screenshot_ = nullptr;
    QWidget* loadingView_ = nullptr;
    QLabel* loadingLabel_ = nullptr;
    QWidget* emptyView_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    QWidget* controlsRow_ = nullptr;
    MediaControls* controls_ = nullptr;
    QPushButton* backToHit_ = nullptr;
    QPushButton* play_ = nullptr;
    QLabel* status_ = nullptr;
    QToolButton* offline_ = nullptr;
    QMenu* offlineMenu_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace murnvale::app
