// The model in the agent as the person drives it: loading the installed
// model (or downloading it first), pausing content search, and whether a
// load or a pause is under way. The download itself is ModelDownloadStore's.
//
// Threading: GUI thread only. Signals: <field>Changed on a real change.
#pragma once

#include <filesystem>
#include <memory>

#include <QObject>

#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AccountSession;
class AgentSession;
class ModelDownloadStore;
struct AppServices;

class ModelStore final : public QObject {
    Q_OBJECT
public:
    ModelStore(const AppServices& services, AgentSession& agent, ModelDownloadStore& download, AccountSession& account);

    // Loads the installed model, or downloads it first (after the sign-in
    // the download asks for); nothing while disconnected or busy.
    void prepareModel();
    // Unloads the model: content search stops until it is prepared again.
    Task<void> pauseContentSearch();
    // At start: looks for the installed model and loads it if the agent has none.
    Task<void> loadInstalled();

    bool loadingModel() const { return loadingModel_; }
    bool pausingModel() const { return pausingModel_; }

Q_SIGNALS:
    void loadingModelChanged();
    void pausingModelChanged();

private:
    friend class AppStoreProbe;

    Task<void> loadModel(std::filesystem::path folder);
    void setLoadingModel(bool value);
    void setPausingModel(bool value);

    std::shared_ptr<SerialExecutor> executor_;
    AgentSession& agent_;
    ModelDownloadStore& download_;
    AccountSession& account_;
    bool loadingModel_ = false;
    bool pausingModel_ = false;
};

}  // namespace murnvale::app
