// Everything the application store reaches outside itself, gathered so that
// tests build a store over a scripted or test agent, an in-memory or private
// keyring, a manual clock and fake desktop edges. standard() is the real
// program: the agent beside this executable, the Secret Service, the system
// clock, the data folder of the agent and the program's settings file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Services/AppClock.h"
#include "Services/DesktopServices.h"
#include "Services/ModelDownloader.h"
#include "murnvale/accountcore/ValdruneAPI.h"
#include "murnvale/platformmac/AgentConnector.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/SecretStore.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

struct CloudWorkServices;

struct AppServices {
    // The GUI thread's executor; every store coroutine runs on it.
    std::shared_ptr<SerialExecutor> executor;
    std::shared_ptr<AppClock> clock;
    // How to find, check and start the agent.
    AgentConnectorOptions connector;
    // Where the index key and the connector credentials are kept.
    SecretStore* secrets = nullptr;
    // The agent's data folder: XDG data home + "/Murnvale"; the key's account is its hash.
    std::string dataFolder;
    // The settings the threshold and the meeting-recording folders are read from.
    Defaults* defaults = nullptr;
    // Where the model download store keeps the model.
    std::filesystem::path modelDirectory;
    // Empty: the real downloader of the configured release in modelDirectory.
    std::shared_ptr<ModelDownloader> modelDownloader;
    // Empty: the account-service client over the installed settings.
    std::shared_ptr<AccountAPI> accountAPI;
    std::shared_ptr<UrlOpener> opener;
    std::shared_ptr<TextClipboard> clipboard;
    std::shared_ptr<FolderPicker> picker;
    // Files and folders to add as content.
    std::shared_ptr<InputPicker> inputPicker;
    // Where the enhanced local sources lie; null: the process's standard environment.
    std::shared_ptr<const PlatformEnvironment> platform;
    // ---- Direct authorisation: tests adjust the cloud work store's services
    // (its transports, the Info.json it reads) before the store is made.
    std::function<void(CloudWorkServices&)> cloudWork;
    // ---- End of direct authorisation.

    // The running program's services; the desktop edges stay empty until the
    // widgets library fills them in.
    static AppServices standard();
};

}  // namespace murnvale::app
