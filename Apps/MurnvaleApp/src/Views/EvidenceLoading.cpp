// The loading run, step by step; see EvidenceLoading.h.
#include "Views/EvidenceLoading.h"

#include <QThreadPool>

#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Views/EvidenceFace.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/ImageSource.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace fs = std::filesystem;

namespace {

// A QImage built on foreign memory does not own it. Each copy() gives the image its own pixels, so
// it stays valid after the decoded buffer is gone.
QImage toImage(const DecodedImage& decoded) {
    const int w = static_cast<int>(decoded.width);
    const int h = static_cast<int>(decoded.height);
    // Passed on explicitly, because without it Qt assumes rows padded to 32 bits, and an rgb image
    // of odd width could come out sheared.
    const auto stride = static_cast<qsizetype>(decoded.rowStride);
    switch (decoded.layout) {
    case PixelLayout::gray: return QImage(decoded.pixels.data(), w, h, stride, QImage::Format_Grayscale8).copy();
    case PixelLayout::rgb: return QImage(decoded.pixels.data(), w, h, stride, QImage::Format_RGB888).copy();
    case PixelLayout::rgbaStraight: return QImage(decoded.pixels.data(), w, h, stride, QImage::Format_RGBA8888).copy();
    case PixelLayout::rgbaPremultiplied:
        return QImage(decoded.pixels.data(), w, h, stride, QImage::Format_RGBA8888_Premultiplied).copy();
    // Gray with alpha is widened by hand from two bytes to four: gray 90 with alpha 128 becomes
    // 90, 90, 90, 128. The colour is not multiplied by the alpha, which is what Format_RGBA8888
    // expects.
    case PixelLayout::grayAlpha: {
        QImage image(w, h, QImage::Format_RGBA8888);
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* in = decoded.row(static_cast<std::uint32_t>(y));
            uchar* out = image.scanLine(y);
            for (int x = 0; x < w; ++x) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[2 * x];
                out[4 * x + 3] = in[2 * x + 1];
            }
        }
        return image;
    }
    }
    // A layout not handled above gives a null image, which evidenceThumbnail() turns into "none".
    return {};
}

// The source form is kept in the state, and evidenceFace() translates it at each redraw, so the
// message follows a change of language.
std::string messageOf(const std::exception_ptr& error) { return errorText(error, ErrorTextForm::source); }

// Runs `body` on the shared pool; its value or error arrives in the Deferred.
template <class F>
auto onPool(F body) -> Deferred<decltype(body())> {
    Deferred<decltype(body())> result;
    // The task captures the Deferred by value, so it still has a handle to complete after this
    // function has returned.
    QThreadPool::globalInstance()->start([result, body = std::move(body)]() mutable { completeWith(result, body); });
    return result;
}

}  // namespace

std::optional<QImage> evidenceThumbnail(const fs::path& file, int maxPixel) {
    auto decoded = ImageSource::thumbnail(file, maxPixel);
    // The consistency test must come before toImage(), which reads the raw pixels by the stated
    // width, height and stride without checking them.
    if (!decoded || !decoded->isConsistent()) return std::nullopt;
    QImage image = toImage(*decoded);
    if (image.isNull()) return std::nullopt;
    return image;
}

// The path is taken by value so that it lives in the coroutine's frame across the wait. The agent
// is a bare pointer and has to outlive the task.
Task<void> releasePreviewCopy(AgentSession* agent, std::string path) {
    AgentRequest release = requests::releaseWorkPreview(std::move(path));
    try {
        co_await agent->workRequest(std::move(release));
    } catch (...) {
        // The agent forgets copies it no longer holds; nothing to tell anyone.
    }
}

EvidenceLoading::EvidenceLoading(AgentSession& agent, MediaPlayerMaker makePlayer, QObject* parent)
    : QObject(parent), agent_(agent), makePlayer_(std::move(makePlayer)) {
    // An empty maker stands for the Qt player; a caller that wants another player passes its own
    // function.
    if (!makePlayer_) {
        makePlayer_ = [](const fs::path& file) -> std::unique_ptr<MediaPlayer> {
            return std::make_unique<QtMediaPlayer>(file);
        };
    }
}

// Cancelling comes first, so a run that is still waiting finds its token cancelled when it resumes
// and hands back any path it receives instead of storing it.
EvidenceLoading::~EvidenceLoading() {
    if (token_) token_->cancel();
    disappear();
}

void EvidenceLoading::start(const SearchResult& result) {
    if (token_) token_->cancel();
    // Each run gets a token of its own. The old run keeps the cancelled one, which is how
    // setFinished() tells the two apart.
    token_ = TaskHandle();
    finished_ = false;
    spawn(agent_.executor(), run(QPointer<EvidenceLoading>(this), &agent_, result, *token_));
}

// A cancelled run may end long after its successor began. Its token no longer matches, so it
// cannot mark the newer run as finished.
void EvidenceLoading::setFinished(const TaskHandle& token) {
    if (token_ && *token_ == token) finished_ = true;
}

// Drops the player before the prepared media it plays from. The preview copy is left alone on
// purpose: run() takes it out of the state itself and waits for its return.
void EvidenceLoading::teardown() {
    if (state_.player) state_.player->pause();
    state_.player.reset();
    state_.preparedMedia.reset();
    state_.thumbnail.reset();
    state_.documentPages.reset();
    state_.documentError.reset();
    state_.loadingPreview = false;
}

// May be called twice, as when the view's destructor and then this object's both do so: the
// exchange empties the path, so the second call hands nothing back. It does not cancel the run,
// and the thumbnail and error text stay.
void EvidenceLoading::disappear() {
    if (state_.player) state_.player->pause();
    state_.player.reset();
    state_.preparedMedia.reset();
    state_.documentPages.reset();
    if (auto path = std::exchange(state_.cloudPreviewPath, std::nullopt)) {
        spawn(agent_.executor(), releasePreviewCopy(&agent_, std::move(*path)));
    }
}

namespace {

// The agent's answer to a preview-copy request, or what it threw: the run
// decides what to keep only once it knows it is still current.
struct CopyAnswer {
    // Either the reply or the failure is set, never both.
    std::optional<AgentResponse> reply;
    std::exception_ptr failure;
};

// Turning a throw into a value lets run() make one test for being current after the wait, before
// it looks at the reply or the error.
Task<CopyAnswer> askForCopy(AgentSession* agent, AgentRequest ask) {
    CopyAnswer answer;
    try {
        answer.reply = co_await agent->workRequest(std::move(ask));
    } catch (...) {
        answer.failure = std::current_exception();
    }
    co_return answer;
}

}  // namespace

// Static, with a guarded pointer instead of this, because the object can be deleted during any
// wait. After each co_await, live() must be asked before self is used again.
Task<void> EvidenceLoading::run(QPointer<EvidenceLoading> self, AgentSession* agent, SearchResult result,
                                TaskHandle token) {
    const auto live = [&] { return self && !token.isCancelled(); };
    struct Finish {
        QPointer<EvidenceLoading>& self;
        TaskHandle& token;
        // Runs on every way out, early returns included. The error branches that return without a
        // signal, and the player stored at the very end, depend on this changed() to reach the
        // pane.
        ~Finish() {
            if (self) {
                self->setFinished(token);
                Q_EMIT self->changed();
            }
        }
    } finish{self, token};
    // A path that arrives for a run already cancelled goes straight back.
    const auto handBack = [agent](const std::optional<std::string>& path) {
        if (path) spawn(agent->executor(), releasePreviewCopy(agent, *path));
    };

    // The run starts on the executor a moment after it was asked for: the
    // pane may be gone by then, and its going handed back what it held.
    if (!self) co_return;
    self->teardown();
    Q_EMIT self->changed();
    // Taken before the wait, so a disappearance meanwhile cannot hand it back twice.
    if (auto held = std::exchange(self->state_.cloudPreviewPath, std::nullopt)) {
        co_await releasePreviewCopy(agent, std::move(*held));
    }
    // Deferred videos are played by the pane's own cloud widget, so they need neither a copy nor a
    // player.
    if (!live() || deferredCloudVideo(result)) co_return;
    if (isMetadataOnly(result)) co_return;

    if (isCloudHit(result)) {
        // Only an asset already cached is asked for; an unset flag counts as not cached and ends
        // the run without a preview.
        if (!result.source->assetCached.value_or(false)) co_return;
        AgentRequest ask = requests::workPreview(result.fileID);
        auto [reply, failure] = co_await askForCopy(agent, std::move(ask));
        if (!live()) {
            if (reply) handBack(reply->message);
            co_return;
        }
        if (failure) {
            self->state_.documentError = messageOf(failure);
            co_return;
        }
        self->state_.cloudPreviewPath = reply->message;
        Q_EMIT self->changed();
    } else if (needsProtectedPreview(result, agent->status().roots) &&
               (result.modality == Modality::image || result.modality == Modality::video ||
                result.modality == Modality::audio || DocumentPages::supports(fs::path(result.path)))) {
        AgentRequest ask = requests::localPreview(result.path);
        auto [reply, failure] = co_await askForCopy(agent, std::move(ask));
        if (!live()) {
            if (reply) handBack(reply->message);
            co_return;
        }
        if (failure) {
            self->state_.documentError = messageOf(failure);
            co_return;
        }
        // A missing path must end the run here. Falling through would open the protected original
        // directly instead of a copy.
        if (!reply->message) {
            self->state_.documentError = L10n::string("本机内容预览尚未准备好");
            co_return;
        }
        self->state_.cloudPreviewPath = reply->message;
        Q_EMIT self->changed();
    }

    // A copy of the path, since the worker tasks below capture it and the state may be emptied
    // while they run.
    const fs::path file = self->state_.cloudPreviewPath ? *self->state_.cloudPreviewPath : result.path;

    if (DocumentPages::supports(file)) {
        // Gives the worker a way to poll the token, so a long opening can stop once a newer run
        // has replaced this one.
        const CancellationCheck cancelled = cancellationCheck(token.token());
        auto opening = runOnWorker([file, cancelled]() -> std::shared_ptr<DocumentPages> {
            DocumentPagesOptions options;
            options.cancelled = cancelled;
            return DocumentPages::open(file, DocumentPages::officeExecutable(), DocumentPages::kConversionTimeout,
                                       options);
        });
        std::shared_ptr<DocumentPages> pages;
        std::exception_ptr failure;
        try {
            pages = co_await opening;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!live()) co_return;
        if (failure) {
            // A cancelled opening is no failure worth showing, so it leaves no error text.
            if (isCancellation(failure)) co_return;
            self->state_.documentError = messageOf(failure);
        } else {
            self->state_.documentPages = std::move(pages);
        }
        Q_EMIT self->changed();
    }

    if (result.modality == Modality::image) {
        // Set and announced before the wait, so the pane draws its spinner while the pool decodes.
        self->state_.loadingPreview = true;
        Q_EMIT self->changed();
        auto making = onPool([file] { return evidenceThumbnail(file); });
        std::optional<QImage> image;
        try {
            image = co_await making;
        } catch (...) {
            // An image that cannot be read shows the unavailable notice.
        }
        if (!live()) co_return;
        // The thumbnail and the flag change together before one signal, so no redraw sees the flag
        // cleared without the result. An empty thumbnail then reads as unavailable.
        self->state_.thumbnail = std::move(image);
        self->state_.loadingPreview = false;
        Q_EMIT self->changed();
    }

    if (result.modality == Modality::audio || result.modality == Modality::video) {
        const CancellationCheck cancelled = cancellationCheck(token.token());
        auto preparing = runOnWorker([file, cancelled] {
            MediaPreparationOptions options;
            options.cancelled = cancelled;
            return PreparedMediaFile::open(file, options);
        });
        std::shared_ptr<const PreparedMediaFile> prepared;
        std::exception_ptr failure;
        try {
            prepared = co_await preparing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!live()) co_return;
        if (failure) {
            if (isCancellation(failure)) co_return;
            self->state_.documentError = messageOf(failure);
            Q_EMIT self->changed();
            co_return;
        }
        std::unique_ptr<MediaPlayer> player = self->makePlayer_(prepared->url());
        // The player stays local until the seek is done, so the pane never shows one standing at
        // the wrong place. A hit without a start stands at 0.
        co_await player->seekFinished(result.locator.start.value_or(0));
        if (!live()) {
            // The run was replaced during the seek. The player was never stored, so it is silenced
            // and destroyed here on return.
            player->pause();
            co_return;
        }
        // The prepared media is kept beside the player because the player was made from its url.
        self->state_.preparedMedia = std::move(prepared);
        self->state_.player = std::move(player);
    }
}

}  // namespace murnvale::app
