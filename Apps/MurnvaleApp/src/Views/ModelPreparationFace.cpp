// The panel's faces, decided in order: the first that applies wins.
#include "Views/ModelPreparationFace.h"

#include <algorithm>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Copies what the panel needs from the account, the agent session, the model and its download into
// one plain struct, from which the face and its texts are then worked out without going back to
// those objects. The face tests run from sign-in through loading and downloading to ready. Each
// earlier case returns at once, so a later one can count on the earlier conditions being false.
PreparationInputs PreparationInputs::of(const AccountSession& account, const AgentSession& agent,
                                        const ModelStore& model, const ModelDownloadStore& download) {
    PreparationInputs in;
    in.signedIn = account.isAuthenticated();
    in.accountBusy = account.isBusy();
    in.loadingModel = model.loadingModel();
    in.connected = agent.connected();
    in.pausingModel = model.pausingModel();
    in.downloadBusy = download.isBusy();
    in.progress = download.progress();
    in.received = download.received();
    in.total = download.total();
    in.installed = download.installedURL().has_value();
    in.paused = download.paused();
    in.error = download.error();
    in.releaseSize = EmbeddingRelease::current().size();
    return in;
}

namespace {
// With no progress value, or one of another kind, the work counts as preparation and gets no byte
// figures.
bool isDownloading(const PreparationInputs& in) {
    return in.progress && in.progress->kind == ModelDownloadProgress::Kind::downloading;
}
}  // namespace

std::string progressTitle(const PreparationInputs& in) {
    return L10n::string(isDownloading(in) ? "正在下载内容搜索所需资源" : "正在准备内容搜索");
}

// One received byte is enough to offer continuing, even after an error; an error with nothing
// received and no pause offers a retry. The release size appears just for a fresh start.
std::string actionTitle(const PreparationInputs& in) {
    if (in.installed) return L10n::string("恢复内容搜索");
    if (in.paused || in.received >= 1) return L10n::string("继续下载");
    if (in.error) return L10n::string("重试下载");
    return L10n::tr(LocalizedText::make("启用内容搜索 · ", L10n::byteCount(in.releaseSize)));
}

PreparationFace preparationFace(const PreparationInputs& in, bool showsTitle) {
    using Kind = PreparationFace::Kind;
    using Indicator = PreparationFace::Indicator;
    PreparationFace face;
    if (!in.signedIn) {
        face.kind = Kind::signIn;
        if (showsTitle) face.title = L10n::string("准备内容搜索");
        face.line = L10n::string(in.accountBusy ? "正在确认 Valdrune 账户的登录状态…"
                                                : "请先登录 Valdrune 账户，再准备内容搜索。");
        face.button = L10n::string(in.accountBusy ? "正在确认登录…" : "登录与账户");
        return face;
    }
    if (in.loadingModel) {
        face.kind = Kind::loadingModel;
        if (showsTitle) {
            face.title = L10n::string("正在准备内容搜索");
            face.titleSymbol = true;
        }
        face.indicator = Indicator::spinner;
        return face;
    }
    if (in.downloadBusy) {
        face.kind = Kind::downloading;
        // Set whatever showsTitle says, unlike the titles of the other faces.
        face.title = progressTitle(in);
        if (isDownloading(in)) {
            face.indicator = Indicator::bar;
            // Dividing as doubles keeps the fraction: 50 of 200 gives 0.25. A total of 0 is
            // replaced by 1, so 0 of 0 gives 0 instead of dividing by zero.
            face.fraction =
                static_cast<double>(in.received) / static_cast<double>(std::max<std::int64_t>(in.total, 1));
            face.byteText = L10n::byteCount(in.received) + " / " + L10n::byteCount(in.total);
            face.pause = true;
        } else {
            face.indicator = Indicator::spinner;
        }
        return face;
    }
    face.kind = Kind::ready;
    if (showsTitle) face.title = L10n::string(in.installed ? "内容搜索已暂停" : "准备内容搜索");
    // An error takes the line first, installed or not. Installed without an error leaves the line
    // unset.
    if (in.error) face.line = L10n::display(*in.error);
    else if (!in.installed && in.paused) face.line = L10n::string("下载已暂停，继续时会保留已下载的部分。");
    else if (!in.installed) face.line = L10n::string("首次使用时会下载内容搜索所需的资源，文件内容只在这台电脑上处理。");
    face.button = actionTitle(in);
    // The action needs the agent connected and no pausing of the model under way.
    face.buttonEnabled = in.connected && !in.pausingModel;
    return face;
}

}  // namespace murnvale::app
