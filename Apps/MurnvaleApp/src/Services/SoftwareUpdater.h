// The application's software-update framework: the updater that checks the
// signed feed, downloads and checks the offered archive, unpacks it beside
// the installed folder, swaps it in, starts the new MurnvaleApp and lets
// this one quit. What the user sees goes through an UpdateUserDriver.
//
// One update session at a time: a check, then (for an offer) the user's
// choice, the download, the unpacking, the choice to install and relaunch,
// and the install. Network and file work runs on worker threads; the driver
// is called on the GUI thread only, and every session ends with its
// dismissUpdateInstallation() unless the application relaunched.
//
// The automatic-check setting lives in the program's settings file; while it
// is unset, start() asks the user through the driver. With it on, a
// background check runs every kCheckInterval; background checks never show
// "no update" or errors.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QObject>
#include <QTimer>

#include "Services/QtExecutor.h"
#include "Updates/UpdateClient.h"
#include "Updates/UpdateUserDriver.h"
#include "murnvale/sharedprotocol/Defaults.h"

namespace murnvale::app {

class SoftwareUpdater final : public QObject {
    Q_OBJECT
public:
    static constexpr std::string_view kAutomaticChecksKey = "MVUpdateAutomaticallyChecks";
    static constexpr std::chrono::hours kCheckInterval{24};
    // Given to the relaunched program with this process's id: it waits for this one to end.
    static constexpr std::string_view kRelaunchedFromFlag = "--relaunched-from";

    struct Host {
        // Info.json of this copy.
        json::Value bundleInfo = json::Value::object();
        // The folder that holds MurnvaleApp and Info.json.
        std::filesystem::path installedFolder;
        // Where archives are downloaded (made 0700).
        std::filesystem::path downloadFolder;
        Defaults* defaults = nullptr;
        // The test seams of the transport (a CA file, name redirection).
        ModelTransportOptions transport;
        // Quits the application once the relaunch is acknowledged.
        std::function<void()> terminate;

        // Info.json and the folder beside this executable, $XDG_CACHE_HOME/murnvale/updates,
        // the program's settings, QCoreApplication::quit.
        static Host standard();
    };

    SoftwareUpdater(Host host, updates::UpdateUserDriver& driver);
    ~SoftwareUpdater() override;

    // Throws UpdateError(configuration) when this copy cannot update itself:
    // no usable feed and key, no running version, an installed folder it
    // cannot replace or a download folder it cannot make. Once started, later
    // calls do nothing.
    void start();
    bool started() const { return started_; }

    // Started, and no check, download or install under way.
    bool canCheckForUpdates() const;
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    void checkForUpdatesInBackground();
    // A check the user asked for; while an offer waits for its answer, brings it into focus.
    void checkForUpdates();

    const Host& host() const { return host_; }

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void automaticallyChecksForUpdatesChanged();

private:
    enum class Phase { idle, checking, acknowledging, waitingForChoice, downloading, extracting, waitingToInstall,
                       installing, relaunched };
    struct Session;
    // The feed's offer and whether its archive is already downloaded and checked.
    using Offer = std::pair<std::optional<updates::UpdateItem>, bool>;

    void begin(bool userInitiated);
    void end();
    void fail(const updates::UpdateError& error);
    void setPhase(Phase phase);
    bool current(int id) const;
    void checked(int id, Offer found);
    void choose(int id, updates::UpdateChoice choice);
    void downloaded(int id, std::shared_ptr<updates::VerifiedArchive> archive);
    void extract(int id, std::shared_ptr<updates::VerifiedArchive> archive);
    void extracted(int id, std::filesystem::path staged);
    void install(int id, updates::UpdateChoice choice);
    void installed(int id, bool relaunched);
    void discardStaged(const std::shared_ptr<Session>& session);

    // Runs `work` on a worker thread, then `done` with its value on the GUI
    // thread, unless this updater is gone; a thrown error goes to fail() instead.
    template <class Work, class Done>
    void inBackground(int id, Work work, Done done);
    // Posts `job` to the GUI thread while the session `id` is current.
    std::function<void(std::function<void()>)> poster(int id);

    Host host_;
    updates::UpdateUserDriver& driver_;
    std::shared_ptr<const updates::UpdateClient> client_;
    std::string currentVersion_;
    bool started_ = false;
    Phase phase_ = Phase::idle;
    std::shared_ptr<Session> session_;
    int nextSession_ = 1;
    QTimer schedule_;
    // Last, so it goes first: nothing queued for this updater runs once it is being destroyed.
    QtExecutor executor_;
};

}  // namespace murnvale::app
