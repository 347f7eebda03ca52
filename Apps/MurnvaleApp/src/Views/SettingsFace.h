// What the settings window shows, as pure functions of plain values read
// from the stores, the update store and the window's own two
// measurement states: the content-search status and action row, the size
// text, the account text and which controls are enabled. Every text is
// already in the current language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Stores/AccountSession.h"
#include "murnvale/platformmac/SearchPreferences.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

class AgentSession;
class AppUpdateStore;
class EnhancedLocalSourcesStore;
class ModelDownloadStore;
class ModelStore;
class SearchStore;
class WorkspaceStore;

// The stores the window reads.
struct SettingsReads {
    const AgentSession& agent;
    const SearchStore& search;
    const ModelStore& model;
    const ModelDownloadStore& download;
    const AccountSession& account;
    const EnhancedLocalSourcesStore& localSources;
    const WorkspaceStore& workspace;
};

struct SettingsInputs {
    bool connected = false;
    bool pausingModel = false;
    bool loadingModel = false;
    bool downloadBusy = false;
    bool semanticReady = false;
    bool installed = false;
    bool sourcesSaving = false;
    bool purging = false;
    double threshold = SearchPreferences::defaultSemanticThreshold;
    bool authenticated = false;
    std::optional<AccountUser> user;
    std::string accountStatus;
    bool automaticChecks = false;
    std::optional<std::string> updatesUnavailable;
    bool officeConverter = true;
    // The window's own states: the last measured size and whether a measurement runs.
    std::optional<std::int64_t> modelBytes;
    bool measuringSpace = false;

    // The stores' values; the converter and the window's states are the caller's.
    static SettingsInputs of(const SettingsReads& stores, const AppUpdateStore& updater);
};

// The third row of the content-search section.
enum class ContentSearchAction { pausing, pause, preparation };

struct SettingsFace {
    std::string contentStatus;
    // The "占用空间" row, while a model is installed.
    bool showsSpace = false;
    std::string spaceText;
    ContentSearchAction action = ContentSearchAction::preparation;
    bool pauseEnabled = false;
    bool converterWarning = false;
    std::string accountText;
    bool resetEnabled = false;
    bool automaticChecks = false;
    bool automaticChecksEnabled = false;
    // Why online updates cannot run, in the current language.
    std::optional<std::string> updateNote;
    // "清除搜索数据…" and the confirmation's own action.
    bool purgeEnabled = false;
    bool purgeActionEnabled = false;

    friend bool operator==(const SettingsFace&, const SettingsFace&) = default;
};

std::string contentSearchStatus(const SettingsInputs& in);
ContentSearchAction contentSearchAction(const SettingsInputs& in);
std::string modelSpaceText(const std::optional<std::int64_t>& bytes, bool measuring);
std::string settingsAccountText(bool authenticated, const std::optional<AccountUser>& user,
                                const std::string& statusLabel);
SettingsFace settingsFace(const SettingsInputs& in);

// The slider counts hundredths: 0 to 100 stands for 0 to 1.
int thresholdPosition(double threshold);
double thresholdAt(int position);

// The picker's items in their order, each with its label: "跟随系统"
// translated, the five languages in their own names.
std::vector<std::pair<AppLanguage, std::string>> languageChoices();

}  // namespace murnvale::app
