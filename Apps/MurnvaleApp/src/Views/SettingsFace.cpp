// The settings window's rules; each table is decided in order, the first
// row that applies wins.
#include "Views/SettingsFace.h"

#include <algorithm>
#include <cmath>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/AppUpdateStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"

namespace murnvale::app {

// Turns values read from the stores into the finished texts and enabled flags of the settings
// window. of() copies what the stores and the updater hold but leaves officeConverter, modelBytes
// and measuringSpace at their defaults, so the caller fills those in before settingsFace()
// combines the smaller rules into one SettingsFace. Nothing here keeps state between calls. The
// threshold functions convert between the stored fraction and the slider's whole positions.
SettingsInputs SettingsInputs::of(const SettingsReads& stores, const AppUpdateStore& updater) {
    const auto& account = stores.account;
    const auto& download = stores.download;
    SettingsInputs in;
    in.connected = stores.agent.connected();
    in.pausingModel = stores.model.pausingModel();
    in.loadingModel = stores.model.loadingModel();
    in.downloadBusy = download.isBusy();
    in.semanticReady = stores.agent.status().semanticReady;
    in.installed = download.installedURL().has_value();
    in.sourcesSaving = stores.localSources.saving();
    in.purging = stores.workspace.purging();
    in.threshold = stores.search.semanticThreshold();
    in.authenticated = account.isAuthenticated();
    in.user = account.user();
    in.accountStatus = account.statusLabel();
    in.automaticChecks = updater.automaticallyChecksForUpdates();
    in.updatesUnavailable = updater.unavailableReason();
    return in;
}

// Pausing is tested before loading, so with both set the text says pausing. A ready model still
// reads as being prepared while a download is busy.
std::string contentSearchStatus(const SettingsInputs& in) {
    if (!in.connected) return L10n::string("暂不可用");
    if (in.pausingModel) return L10n::string("正在暂停");
    if (in.loadingModel || in.downloadBusy) return L10n::string("准备中");
    if (in.semanticReady) return L10n::string("可用");
    if (!in.installed) return L10n::string("未启用");
    return L10n::string("已暂停");
}

// The connection is not looked at here: without one the pause action can still be chosen, and
// settingsFace() disables it through pauseEnabled.
ContentSearchAction contentSearchAction(const SettingsInputs& in) {
    if (in.pausingModel) return ContentSearchAction::pausing;
    if (in.semanticReady && !in.loadingModel && !in.downloadBusy) return ContentSearchAction::pause;
    return ContentSearchAction::preparation;
}

// A known size wins over a running measurement, and zero bytes counts as known.
std::string modelSpaceText(const std::optional<std::int64_t>& bytes, bool measuring) {
    if (bytes) return L10n::byteCount(*bytes);
    return L10n::string(measuring ? "计算中…" : "暂无法读取");
}

std::string settingsAccountText(bool authenticated, const std::optional<AccountUser>& user,
                                const std::string& statusLabel) {
    if (authenticated && user) return user->displayName();
    if (authenticated) return L10n::string("已登录");
    return statusLabel;
}

SettingsFace settingsFace(const SettingsInputs& in) {
    SettingsFace face;
    face.contentStatus = contentSearchStatus(in);
    face.showsSpace = in.installed;
    if (in.installed) face.spaceText = modelSpaceText(in.modelBytes, in.measuringSpace);
    face.action = contentSearchAction(in);
    face.pauseEnabled = in.connected;
    face.converterWarning = !in.officeConverter;
    face.accountText = settingsAccountText(in.authenticated, in.user, in.accountStatus);
    face.resetEnabled = in.threshold != SearchPreferences::defaultSemanticThreshold;
    face.automaticChecks = in.automaticChecks;
    face.automaticChecksEnabled = !in.updatesUnavailable;
    if (in.updatesUnavailable) face.updateNote = L10n::display(*in.updatesUnavailable);
    // Stricter than purgeActionEnabled: a confirmation already open keeps its action when the
    // connection drops, and only a running purge disables it.
    face.purgeEnabled = in.connected && !in.loadingModel && !in.sourcesSaving && !in.purging;
    face.purgeActionEnabled = !in.purging;
    return face;
}

// NaN and infinity become the default first, because clamping does not remove a NaN and lround()
// has no useful result for one. 0.378 gives 38, and 1.7 is clamped to 1 and gives 100.
int thresholdPosition(double threshold) {
    if (!std::isfinite(threshold)) threshold = SearchPreferences::defaultSemanticThreshold;
    return static_cast<int>(std::lround(std::clamp(threshold, 0.0, 1.0) * 100));
}

// Dividing by a double keeps the fraction: 37 gives 0.37, while 130 is clamped and gives 1.0.
double thresholdAt(int position) { return std::clamp(position, 0, 100) / 100.0; }

std::vector<std::pair<AppLanguage, std::string>> languageChoices() {
    std::vector<std::pair<AppLanguage, std::string>> choices{{AppLanguage::system, language::nativeName(AppLanguage::system)}};
    for (auto language : language::supported) choices.emplace_back(language, language::nativeName(language));
    return choices;
}

}  // namespace murnvale::app
