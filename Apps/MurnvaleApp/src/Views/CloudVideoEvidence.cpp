// The cloud video evidence pane and its model; see CloudVideoEvidence.h.
#include "Views/CloudVideoEvidence.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeDatabase>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudVideoStore.h"
#include "Stores/ResultActions.h"
#include "Stores/CloudVideoStore.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/ErrorText.h"
#include "Stores/ResultActions.h"
#include "Views/MediaControls.h"
#include "Views/NativePlayerPreview.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::app {

namespace fs = std::filesystem;

namespace {

// Runs the cloud video pane: a model loads the preview, plays the video and keeps or forgets an
// offline copy, and a widget redraws from that model on each changed signal. After the first load,
// the user's play, save, associate and forget actions pass through run, which admits one at a time
// and turns a failure into error_. The coroutines hold Self and test it after a wait, because the
// pane can close in the meantime. A temporary copy obtained for playback stays recorded in
// temporaryPath_ until it is released.
constexpr const char* kMovedOrChanged = "离线文件已移动或被修改，可重新关联本地视频。";

std::string localizedText(const char* key) { return L10n::string(key); }
QString qtext(const char* key) { return QString::fromStdString(L10n::string(key)); }

// The last path component without control characters; "" for nothing usable.
std::string safeComponent(const std::string& name) {
    // Cuts at the last slash: "shows/clip.mp4" gives "clip.mp4", and a name ending in a slash
    // gives an empty one.
    const auto slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string clean;
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 Chinese text, would be negative
    // in a signed char and fail the first test.
    for (unsigned char c : last)
        if (c >= 0x20 && c != 0x7F) clean.push_back(static_cast<char>(c));
    // Tested after the clean-up, since removing a control character can leave "." or "..", which
    // name directories and not a file.
    if (clean == "." || clean == "..") return {};
    return clean;
}

}  // namespace

// Takes the first candidate that survives safeComponent, so the result is never empty. A filename
// of ".." with the title "Plan/Q3" gives "Q3"; with an empty title it gives "video".
std::string suggestedVideoName(const std::optional<std::string>& filename, const std::string& title) {
    if (filename) {
        if (auto name = safeComponent(*filename); !name.empty()) return name;
    }
    if (auto name = safeComponent(title); !name.empty()) return name;
    return "video";
}

// ---- The Qt panel.

QtFilePanel::~QtFilePanel() { cancel(); }

// Shows one dialog at a time and answers through the returned Deferred: the chosen path on accept,
// none on any other end. A dialog still open from an earlier call is cancelled first, so its
// waiter gets none and is not left hanging.
Deferred<std::optional<fs::path>> QtFilePanel::begin(const Request& request) {
    Deferred<std::optional<fs::path>> chosen;
    cancel();
    auto* dialog = new QFileDialog(nullptr, QString::fromStdString(request.title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setLabelText(QFileDialog::LookIn, QString::fromStdString(request.message));
    dialog->setDirectory(QString::fromStdString(request.directory));
    if (request.save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        // The extension comes without its dot: "mp4" makes the filter "*.mp4".
        if (request.extension) dialog->setNameFilter(QString("*.%1").arg(QString::fromStdString(*request.extension)));
        dialog->selectFile(QString::fromStdString(request.suggestedName));
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (request.moviesOnly)
            dialog->setMimeTypeFilters({"video/mp4", "video/quicktime", "video/x-matroska", "video/webm",
                                        "video/x-msvideo", "video/x-m4v"});
    }
    dialog_ = dialog;
    // Shared with the handler below so that the Deferred is resolved once at most, even if
    // finished is emitted again.
    auto done = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [this, dialog, chosen, done](int result) {
        if (*done) return;
        *done = true;
        std::optional<fs::path> file;
        const auto files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) file = fs::path(files.first().toStdString());
        // Cleared only while this dialog is still the current one; cancel() may already have
        // cleared the field, and a newer dialog must not be forgotten here.
        if (dialog_ == dialog) dialog_ = nullptr;
        chosen.resolve(file);
    });
    // open() returns at once, unlike exec(), so the caller gets a Deferred that is still pending
    // and the event loop keeps running.
    dialog->open();
    return chosen;
}

void QtFilePanel::cancel() {
    if (dialog_) {
        QFileDialog* dialog = dialog_;
        // Cleared before reject(), because reject() emits finished synchronously and the handler
        // above runs inside that call. It resolves the pending Deferred with no file.
        dialog_ = nullptr;
        dialog->reject();
    }
}

// ---- The model.

CloudVideoEvidenceModel::CloudVideoEvidenceModel(CloudVideoParts parts, SearchResult result,
                                                 MediaPlayerMaker makePlayer, std::shared_ptr<FilePanel> panel,
                                                 QObject* parent)
    : QObject(parent),
      parts_(parts),
      result_(std::move(result)),
      makePlayer_(std::move(makePlayer)),
      panel_(std::move(panel)) {
    // An empty maker or a null panel selects the Qt implementation, which is what the widget's
    // short constructor relies on; other values replace the real player or dialog.
    if (!makePlayer_) {
        makePlayer_ = [](const fs::path& file) -> std::unique_ptr<MediaPlayer> {
            return std::make_unique<QtMediaPlayer>(file);
        };
    }
    if (!panel_) panel_ = std::make_shared<QtFilePanel>();
}

// Stops the work first, then closes a panel this model opened, then tears down playback. The
// player goes before the prepared media it reads from, and the lent file is given back last, when
// nothing here plays it any more.
CloudVideoEvidenceModel::~CloudVideoEvidenceModel() {
    loadTask_.cancel();
    if (action_) action_->cancel();
    if (panelOpen_) panel_->cancel();
    if (player_) player_->pause();
    player_.reset();
    preparedMedia_.reset();
    if (temporaryPath_) release(parts_.agent, *temporaryPath_);
}

double CloudVideoEvidenceModel::hitStart() const { return result_.locator.start.value_or(0); }

// Loads once per model; further calls do nothing.
void CloudVideoEvidenceModel::start() {
    if (started_) return;
    started_ = true;
    spawn(parts_.agent.executor(), load(Self(this), parts_, loadTask_));
}

// Gives a lent file back without waiting for the answer. It takes the agent and the path as
// arguments and not from a model, since the destructor and coroutines whose model is gone use it
// too.
void CloudVideoEvidenceModel::release(AgentSession& agent, const std::string& path) {
    AgentRequest request = requests::releaseWorkPreview(path);
    // The lambda captures nothing on purpose. Its parameters live in the coroutine frame, while
    // captures would live in the lambda object, which is destroyed when this function returns.
    auto give = [](AgentSession& to, AgentRequest r) -> Task<void> {
        auto sending = to.send(std::move(r));
        try {
            co_await std::move(sending);
        } catch (...) {
            // Giving back never reports anything.
        }
    };
    spawn(agent.executor(), give(agent, std::move(request)));
}

// Works in two steps: the agent's preview with its screenshot, then a check of the offline file
// the preview refers to. Each step ends with a redraw, so the screenshot can show while the check
// still runs.
Task<void> CloudVideoEvidenceModel::load(Self self, CloudVideoParts parts, TaskHandle handle) {
    if (!self) co_return;
    AgentRequest asking = requests::workVideoPreview(self->result_.fileID, self->result_.id);
    auto previewing = parts.agent.workRequest(std::move(asking));
    AgentResponse reply;
    std::exception_ptr failure;
    try {
        reply = co_await std::move(previewing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || handle.isCancelled()) co_return;
    // An answer without a preview counts as a failure, so the code below can dereference it.
    if (!failure && !reply.videoPreview) failure = std::make_exception_ptr(MurnvaleError(localizedText("视频不可用")));
    if (failure) {
        self->error_ = localizedDescription(failure);
        // Loading ends on failure too; otherwise playEnabled() would stay false and the progress
        // view would remain.
        self->loading_ = false;
        Q_EMIT self->changed();
        co_return;
    }
    self->preview_ = *reply.videoPreview;
    self->screenshot_.reset();
    if (const auto& bytes = self->preview_->screenshot) {
        QImage image = QImage::fromData(bytes->data(), static_cast<int>(bytes->size()));
        // Bytes that do not decode leave the screenshot empty, and picture() then falls through to
        // its loading or empty state.
        if (!image.isNull()) self->screenshot_ = std::move(image);
    }
    Q_EMIT self->changed();
    // A copy, because the model and its preview_ may be gone by the time the check answers.
    const auto offline = self->preview_->offline;
    if (offline) {
        auto checking = parts.video.validOfflineVideo(*offline, self->preview_->item);
        auto found = co_await std::move(checking);
        if (!self || handle.isCancelled()) co_return;
        self->offlineURL_ = found;
    }
    self->loading_ = false;
    // Only a recorded offline file that fails the check gives this message; a video without such a
    // record is the normal online case. Play becomes available either way.
    if (offline && !self->offlineURL_) self->error_ = localizedText(kMovedOrChanged);
    Q_EMIT self->changed();
}

// Starts a user action unless another one runs: a save requested while a video is being prepared
// is ignored, not queued. The same handle goes to the action and into action_, so the destructor
// can cancel the work.
void CloudVideoEvidenceModel::run(Task<void> (*action)(Self, CloudVideoParts, TaskHandle)) {
    if (busy_) return;
    busy_ = true;
    error_.reset();
    TaskHandle handle;
    action_ = handle;
    Q_EMIT changed();
    spawn(parts_.agent.executor(), runAction(Self(this), action(Self(this), parts_, handle), handle));
}

// Wraps an action so that busy_ is cleared however the action ends. Cancellation is silent, and
// other failures become error_.
Task<void> CloudVideoEvidenceModel::runAction(Self self, Task<void> body, TaskHandle handle) {
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    // The handle must still be the current one, so that a finished action can't clear the state of
    // another.
    if (!self || !(self->action_ == handle)) co_return;
    if (failure && !isCancellation(failure)) self->error_ = localizedDescription(failure);
    self->busy_ = false;
    self->action_.reset();
    Q_EMIT self->changed();
}

void CloudVideoEvidenceModel::play() { run(&CloudVideoEvidenceModel::playing); }
void CloudVideoEvidenceModel::saveOffline() { run(&CloudVideoEvidenceModel::saving); }
void CloudVideoEvidenceModel::associateOffline() { run(&CloudVideoEvidenceModel::associating); }
void CloudVideoEvidenceModel::forget() { run(&CloudVideoEvidenceModel::forgetting); }

void CloudVideoEvidenceModel::reveal() {
    if (offlineURL_ && parts_.actions.hasDesktop()) parts_.actions.showInFileManager(offlineURL_->string());
}

void CloudVideoEvidenceModel::seekToHit() {
    if (player_) player_->seek(hitStart(), true);
}

// Drops the player alone; the prepared media and a lent copy stay until giveBackLentCopy or the
// destructor deals with them.
void CloudVideoEvidenceModel::dropPlayer() {
    if (player_) player_->pause();
    player_.reset();
}

// Called once an offline file has taken over. Without a loan it does nothing, so a player that
// already runs from an offline file keeps playing.
void CloudVideoEvidenceModel::giveBackLentCopy() {
    if (!temporaryPath_) return;
    dropPlayer();
    preparedMedia_.reset();
    // Copied before the reset, which would destroy the string that release still needs.
    const std::string path = *temporaryPath_;
    temporaryPath_.reset();
    release(parts_.agent, path);
}

// Gets the file, prepares it on a worker, seeks a new player to the hit and only then publishes
// it. If a later step fails, the loan stays in temporaryPath_ and is given back by the next lent
// file, by giveBackLentCopy or by the destructor.
Task<void> CloudVideoEvidenceModel::playing(Self self, CloudVideoParts parts, TaskHandle handle) {
    // Started from a posted job: the pane may be gone before the first step.
    if (!self) throw OperationCancelled();
    const std::string itemID = self->result_.fileID;
    const double start = self->hitStart();
    auto resolving = parts.video.videoFile(itemID, handle);
    const CloudVideoFile file = co_await std::move(resolving);
    if (!self || handle.isCancelled()) {
        // The model has not recorded this loan yet, so its destructor can't know of it; it must be
        // given back here.
        if (file.temporary) release(parts.agent, file.url.string());
        throw OperationCancelled();
    }
    if (file.temporary) {
        // temporaryPath_ holds a single loan, so an earlier one is released before its path is
        // overwritten.
        if (self->temporaryPath_) release(parts.agent, *self->temporaryPath_);
        self->temporaryPath_ = file.url.string();
    } else {
        self->offlineURL_ = file.url;
    }
    Q_EMIT self->changed();
    const CancellationCheck cancelled = cancellationCheck(handle.token());
    // The worker gets copies of the path and the cancellation check, and touches neither the model
    // nor this coroutine's locals.
    auto preparing = runOnWorker([url = file.url, cancelled] {
        MediaPreparationOptions options;
        options.cancelled = cancelled;
        return PreparedMediaFile::open(url, options);
    });
    std::shared_ptr<const PreparedMediaFile> prepared = co_await preparing;
    // Gone meanwhile: the disappearance gave the lent copy back.
    if (!self) throw OperationCancelled();
    std::unique_ptr<MediaPlayer> player = self->makePlayer_(prepared->url());
    // The seek is awaited before the player reaches player_, so the widget does not switch to it
    // until the hit position is ready.
    auto seeking = player->seekFinished(start);
    co_await seeking;
    if (!self || handle.isCancelled()) {
        player->pause();
        throw OperationCancelled();
    }
    self->preparedMedia_ = std::move(prepared);
    self->player_ = std::move(player);
    self->player_->play();
    Q_EMIT self->changed();
}

// Shows the panel and returns none for a dismissed dialog, a cancelled action or a closed pane
// alike. The caller must have checked self, which is used here before the first wait.
Task<std::optional<fs::path>> CloudVideoEvidenceModel::choose(Self self, FilePanel::Request request,
                                                              TaskHandle handle) {
    auto chosen = self->panel_->begin(request);
    // Tells the destructor that a dialog belonging to this model is open and has to be closed with
    // it.
    self->panelOpen_ = true;
    auto file = co_await chosen;
    if (!self) co_return std::nullopt;
    self->panelOpen_ = false;
    if (handle.isCancelled()) co_return std::nullopt;
    co_return file;
}

// Asks for a destination, has the store write the video there, then switches the model to that
// file. Without a preview or a chosen destination it ends quietly, and runAction still clears
// busy_.
Task<void> CloudVideoEvidenceModel::saving(Self self, CloudVideoParts parts, TaskHandle handle) {
    if (!self || !self->preview_) co_return;
    // A copy, so that the version used after the dialog is the one the preview showed when the
    // action began.
    const CloudWorkItem item = self->preview_->item;
    FilePanel::Request request;
    request.save = true;
    request.title = localizedText("保存离线视频");
    request.message = localizedText("保存为普通视频文件，清理缓存时会保留。");
    request.suggestedName =
        suggestedVideoName(item.asset ? std::optional<std::string>(item.asset->filename) : std::nullopt, item.title);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    request.directory = folder.toStdString();
    const std::string extension = fs::path(request.suggestedName).extension().string();
    // A lone dot, as in "clip.", has size 1 and is no extension. "clip.mp4" gives "mp4", while an
    // ending the MIME database does not know leaves the dialog unfiltered, since it may be just
    // part of a title.
    if (extension.size() > 1) {
        const auto type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(request.suggestedName),
                                                          QMimeDatabase::MatchExtension);
        if (!type.isDefault()) request.extension = extension.substr(1);
    }
    auto choosing = choose(self, request, handle);
    const auto destination = co_await std::move(choosing);
    if (!destination || !self) co_return;
    auto keeping = parts.video.saveOfflineVideo(*destination, self->result_.fileID, item.version, handle);
    const OfflineVideoReference reference = co_await std::move(keeping);
    if (!self || handle.isCancelled()) co_return;
    self->offlineURL_ = fs::path(reference.path);
    self->preview_->offline = reference;
    // Comes after the wait for the store, so the lent copy is held for as long as the save runs.
    self->giveBackLentCopy();
    Q_EMIT self->changed();
}

// Links an existing local file without copying it: the agent gets a reference to the path, and the
// model changes only after the agent has accepted it.
Task<void> CloudVideoEvidenceModel::associating(Self self, CloudVideoParts parts, TaskHandle handle) {
    if (!self || !self->preview_) co_return;
    FilePanel::Request request;
    request.title = localizedText("关联已有的离线视频");
    request.message = localizedText("选择同一视频的本地文件，将直接使用它播放。");
    request.moviesOnly = true;
    request.directory = QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toStdString();
    auto choosing = choose(self, request, handle);
    const auto chosen = co_await std::move(choosing);
    if (!chosen || !self) co_return;
    // Normalises the text of the path alone: "/Movies/old/../a.mp4" becomes "/Movies/a.mp4", and
    // symbolic links are not resolved.
    const std::string standardized = chosen->lexically_normal().string();
    OfflineVideoReference reference(standardized, Bookmark::create(standardized));
    AgentRequest registering =
        requests::setWorkOfflineVideo(self->result_.fileID, self->preview_->item.version, reference);
    auto setting = parts.agent.workRequest(std::move(registering));
    co_await std::move(setting);
    if (!self || handle.isCancelled()) co_return;
    self->offlineURL_ = *chosen;
    self->preview_->offline = reference;
    self->giveBackLentCopy();
    Q_EMIT self->changed();
}

// Removes the mark at the agent first, so a failed request leaves the player and the offline state
// as they were.
Task<void> CloudVideoEvidenceModel::forgetting(Self self, CloudVideoParts parts, TaskHandle) {
    if (!self) co_return;
    AgentRequest request = requests::forgetWorkOfflineVideo(self->result_.fileID);
    auto sending = parts.agent.workRequest(std::move(request));
    co_await std::move(sending);
    if (!self) co_return;
    // The file stays on disk; only the mark goes.
    self->dropPlayer();
    self->offlineURL_.reset();
    if (self->preview_) self->preview_->offline.reset();
    Q_EMIT self->changed();
}

// The order is the priority: a player hides the screenshot, and a screenshot shows even while
// loading_ is still set. The empty state means that loading ended without a picture.
CloudVideoEvidenceModel::Picture CloudVideoEvidenceModel::picture() const {
    if (player_) return Picture::player;
    if (screenshot_) return Picture::screenshot;
    if (loading_) return Picture::loading;
    return Picture::empty;
}

// The offline file comes first, because a player may be running from it and the text about a
// clearable cache would then be false.
std::string CloudVideoEvidenceModel::statusText() const {
    if (offlineURL_) return localizedText("已离线可用 · 使用本地视频");
    if (player_) return localizedText("视频已下载 · 播放缓存可清理");
    return localizedText("镜头截图 · 播放时按需下载");
}

std::string CloudVideoEvidenceModel::playTitle() const { return busy_ ? localizedText("正在准备视频…") : localizedText("播放视频"); }
bool CloudVideoEvidenceModel::playEnabled() const { return !busy_ && !loading_; }
std::string CloudVideoEvidenceModel::menuTitle() const { return offlineURL_ ? localizedText("已离线") : localizedText("离线可用"); }
std::string CloudVideoEvidenceModel::menuSymbol() const {
    return offlineURL_ ? "checkmark.circle" : "arrow.down.circle";
}
// Needs a loaded preview whose item has an asset; saving and associating both read the item's
// version from that preview.
bool CloudVideoEvidenceModel::menuEnabled() const { return !busy_ && preview_ && preview_->item.asset.has_value(); }

// The first and second entries must stay in step with redraw, which connects them by position to
// reveal and forget, or to saveOffline and associateOffline.
std::pair<std::string, std::string> CloudVideoEvidenceModel::menuEntries() const {
    if (offlineURL_) return {localizedText("在文件管理器中显示"), localizedText("取消离线标记（保留文件）")};
    return {localizedText("保存为离线视频…"), localizedText("关联已有本地视频…")};
}

// ---- The widget.

CloudVideoEvidence::CloudVideoEvidence(CloudVideoParts parts, const SearchResult& result, QWidget* parent)
    : CloudVideoEvidence(parts, result, {}, {}, parent) {}

CloudVideoEvidence::CloudVideoEvidence(CloudVideoParts parts, const SearchResult& result, MediaPlayerMaker makePlayer,
                                       std::shared_ptr<FilePanel> panel, QWidget* parent)
    : QWidget(parent) {
    setObjectName("cloudVideoEvidence");
    model_ = new CloudVideoEvidenceModel(parts, result, std::move(makePlayer), std::move(panel), this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    picture_ = new QStackedWidget(this);
    picture_->setFixedHeight(190);
    picture_->setObjectName("cloudVideoPicture");
    picture_->setStyleSheet("#cloudVideoPicture { border-radius: 8px; }");
    playerView_ = new NativePlayerPreview(picture_);
    screenshot_ = new QLabel(picture_);
    screenshot_->setAlignment(Qt::AlignCenter);
    // Lets the label shrink below its pixmap. By default a QLabel asks for at least the pixmap's
    // size, and a wide screenshot would then hold the pane open.
    screenshot_->setMinimumSize(1, 1);
    loadingView_ = new QWidget(picture_);
    auto* loadingColumn = new QVBoxLayout(loadingView_);
    loadingColumn->addStretch(1);
    auto* bar = new QProgressBar(loadingView_);
    // A range of 0 to 0 makes the bar a busy indicator, as no percentage is known.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    loadingLabel_ = new QLabel(loadingView_);
    loadingLabel_->setAlignment(Qt::AlignCenter);
    loadingColumn->addWidget(bar);
    loadingColumn->addWidget(loadingLabel_);
    loadingColumn->addStretch(1);
    emptyView_ = new QWidget(picture_);
    auto* emptyColumn = new QVBoxLayout(emptyView_);
    emptyColumn->addStretch(1);
    auto* film = new OrlivoSymbolView("film", OrlivoTheme::Colour::muted, 28, emptyView_);
    emptyColumn->addWidget(film, 0, Qt::AlignHCenter);
    emptyTitle_ = new QLabel(emptyView_);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    QFont heading = emptyTitle_->font();
    heading.setBold(true);
    emptyTitle_->setFont(heading);
    emptyMessage_ = new QLabel(emptyView_);
    emptyMessage_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle_);
    emptyColumn->addWidget(emptyMessage_);
    emptyColumn->addStretch(1);
    picture_->addWidget(playerView_);
    picture_->addWidget(screenshot_);
    picture_->addWidget(loadingView_);
    picture_->addWidget(emptyView_);
    column->addWidget(picture_);

    controlsRow_ = new QWidget(this);
    auto* controlsColumn = new QVBoxLayout(controlsRow_);
    controlsColumn->setContentsMargins(0, 0, 0, 0);
    controls_ = new MediaControls(controlsRow_);
    controls_->setStart(model_->hitStart());
    backToHit_ = new QPushButton(controlsRow_);
    backToHit_->setFlat(true);
    controlsColumn->addWidget(controls_);
    controlsColumn->addWidget(backToHit_, 0, Qt::AlignLeft);
    column->addWidget(controlsRow_);
    connect(backToHit_, &QPushButton::clicked, model_, &CloudVideoEvidenceModel::seekToHit);

    play_ = new QPushButton(this);
    play_->setObjectName("cloudVideoPlay");
    play_->setDefault(true);
    column->addWidget(play_, 0, Qt::AlignLeft);
    connect(play_, &QPushButton::clicked, model_, &CloudVideoEvidenceModel::play);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    status_ = new QLabel(this);
    QFont caption = status_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    status_->setFont(caption);
    status_->setForegroundRole(QPalette::PlaceholderText);
    offline_ = new QToolButton(this);
    offline_->setObjectName("cloudVideoOffline");
    offline_->setPopupMode(QToolButton::InstantPopup);
    offline_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    offlineMenu_ = new QMenu(offline_);
    offline_->setMenu(offlineMenu_);
    statusRow->addWidget(status_);
    statusRow->addStretch(1);
    statusRow->addWidget(offline_);
    column->addLayout(statusRow);

    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumWidth(80);
    progress_->setMaximumHeight(6);
    column->addWidget(progress_);

    error_ = new QLabel(this);
    error_->setObjectName("cloudVideoError");
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error_->setFont(caption);
    error_->setStyleSheet("color: #d9822b;");
    column->addWidget(error_);
    column->addStretch(1);

    connect(model_, &CloudVideoEvidenceModel::changed, this, &CloudVideoEvidence::redraw);
    // Fills in the texts and the loading state before the load starts; the connection above is
    // already in place, so no change from the load is missed.
    redraw();
    model_->start();
}

// The texts are looked up in redraw and not stored, so redrawing is enough to switch the language.
void CloudVideoEvidence::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

// Rebuilds the whole visible state from the model, so it can run at any time after construction
// and needs no record of what changed.
void CloudVideoEvidence::redraw() {
    const auto& m = *model_;
    using Picture = CloudVideoEvidenceModel::Picture;
    switch (m.picture()) {
    case Picture::player: picture_->setCurrentWidget(playerView_); break;
    case Picture::screenshot: {
        const QPixmap shot = QPixmap::fromImage(*m.screenshot());
        // 190 is the fixed height of the stack, and the width is kept at 1 or more so that the
        // target is never empty. A 1920 x 1080 screenshot in a 400-pixel pane becomes about 337 x
        // 190.
        const QSize area(std::max(1, picture_->width()), 190);
        screenshot_->setPixmap(shot.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        picture_->setCurrentWidget(screenshot_);
        break;
    }
    case Picture::loading: picture_->setCurrentWidget(loadingView_); break;
    case Picture::empty: picture_->setCurrentWidget(emptyView_); break;
    }
    playerView_->setPlayer(m.player());
    loadingLabel_->setText(qtext("正在加载镜头截图…"));
    emptyTitle_->setText(qtext("暂无镜头截图"));
    emptyMessage_->setText(qtext("播放视频可查看原始画面"));

    controlsRow_->setVisible(m.player() != nullptr);
    controls_->setPlayer(m.player());
    backToHit_->setText(qtext("回到命中位置"));
    backToHit_->setIcon(OrlivoSymbols::icon("scope", OrlivoTheme::ink(), 14));
    // Play and the controls row exclude each other, so the button can't start a second playback
    // while a player exists.
    play_->setVisible(m.player() == nullptr);
    play_->setText(QString::fromStdString(m.playTitle()));
    play_->setIcon(OrlivoSymbols::icon("play.fill", OrlivoTheme::ink(), 14));
    play_->setEnabled(m.playEnabled());

    status_->setText(QString::fromStdString(m.statusText()));
    offline_->setText(QString::fromStdString(m.menuTitle()));
    offline_->setIcon(OrlivoSymbols::icon(m.menuSymbol(), OrlivoTheme::ink(), 14));
    offline_->setEnabled(m.menuEnabled());
    offlineMenu_->clear();
    const auto [first, second] = m.menuEntries();
    QAction* a = offlineMenu_->addAction(QString::fromStdString(first));
    QAction* b = offlineMenu_->addAction(QString::fromStdString(second));
    // Tests the same offlineURL_ that menuEntries chose the texts by, so each label and its action
    // belong together.
    if (m.offlineURL()) {
        connect(a, &QAction::triggered, model_, &CloudVideoEvidenceModel::reveal);
        connect(b, &QAction::triggered, model_, &CloudVideoEvidenceModel::forget);
    } else {
        connect(a, &QAction::triggered, model_, &CloudVideoEvidenceModel::saveOffline);
        connect(b, &QAction::triggered, model_, &CloudVideoEvidenceModel::associateOffline);
    }
    progress_->setVisible(m.busy());
    error_->setVisible(m.error().has_value());
    // The model keeps the error's text, and L10n::display is applied at each redraw, so a language
    // change reaches an error already on screen.
    error_->setText(m.error() ? QString::fromStdString(L10n::display(*m.error())) : QString());
}

}  // namespace murnvale::app
