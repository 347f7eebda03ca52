// The evidence pane's loading run: for one hit it hands back the preview
// copy it held, asks the agent for a readable copy of a cloud file or a
// protected local file, then opens a page document, makes an image thumbnail
// or prepares a paused player standing at the hit's start. The pane draws
// from the state; this object fills it and empties it again.
//
// A run is a coroutine on the session's executor (the GUI thread) bound to a
// token: a newer run or the end of the object cancels it, and after every
// wait it tests the token before it writes anything, error texts included.
// Every preview path it receives is handed back exactly once: by the next
// run, by disappear(), or at once by a run that was cancelled meanwhile. The
// hand-back is a task of the session, so it outlives the pane.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QObject>
#include <QPointer>

#include "Services/TaskHandle.h"
#include "Views/MediaPlayer.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale {
class DocumentPages;
class PreparedMediaFile;
}  // namespace murnvale

namespace murnvale::app {

class AgentSession;

struct EvidenceState {
    std::shared_ptr<DocumentPages> documentPages;
    // As received; the pane translates it.
    std::optional<std::string> documentError;
    std::unique_ptr<MediaPlayer> player;
    std::shared_ptr<const PreparedMediaFile> preparedMedia;
    std::optional<QImage> thumbnail;
    bool loadingPreview = false;
    std::optional<std::string> cloudPreviewPath;
};

// The thumbnail of an image file: at most `maxPixel` on its longer side, upright; none when it cannot be read.
std::optional<QImage> evidenceThumbnail(const std::filesystem::path& file, int maxPixel = 1000);

class EvidenceLoading final : public QObject {
    Q_OBJECT
public:
    EvidenceLoading(AgentSession& agent, MediaPlayerMaker makePlayer, QObject* parent = nullptr);
    // Cancels the run and runs disappear().
    ~EvidenceLoading() override;

    // Starts a run for `result`, cancelling the one before.
    void start(const SearchResult& result);
    // The pane goes away: drops the player, the document and the prepared
    // media, and hands back the preview copy without waiting.
    void disappear();

    const EvidenceState& state() const { return state_; }
    // Whether the current run has ended.
    bool finished() const { return finished_; }

Q_SIGNALS:
    // Some state field changed.
    void changed();

private:
    static Task<void> run(QPointer<EvidenceLoading> self, AgentSession* agent, SearchResult result, TaskHandle token);
    void teardown();
    void setFinished(const TaskHandle& token);

    AgentSession& agent_;
    MediaPlayerMaker makePlayer_;
    EvidenceState state_;
    std::optional<TaskHandle> token_;
    bool finished_ = true;
};

// Hands `path` back to the agent; the reply and any failure are ignored.
Task<void> releasePreviewCopy(AgentSession* agent, std::string path);

}  // namespace murnvale::app
