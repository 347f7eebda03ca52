// The update sessions of SoftwareUpdater.
#include "Services/SoftwareUpdater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <QCoreApplication>
#include <QPointer>

#include "Updates/UpdateConfiguration.h"
#include "Updates/UpdateFiles.h"
#include "Updates/UpdateInstaller.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/PeerIdentity.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::app {

using namespace updates;
using Kind = UpdateError::Kind;

namespace {

// Runs one update session at a time, from the check through download and unpacking to the swap of
// the installed folder and the relaunch. Blocking work goes to detached threads through
// inBackground(), and its result comes back on the executor to checked(), downloaded(),
// extracted() or installed(). Those methods move phase_ on and tell the driver what to show; the
// person's answers return through callbacks. Worker results of a session that is no longer current
// are dropped. start() must have succeeded before a check can begin.
const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed: a detached worker may still log while the process exits.
    static const auto& log = *new std::shared_ptr<spdlog::logger>(logging::category("SoftwareUpdate"));
    return log;
}

}  // namespace

// The state of one run. session_ is null between runs, and current() compares the id so that late
// results of an earlier run are told apart.
struct SoftwareUpdater::Session {
    int id = 0;
    bool userInitiated = false;
    std::stop_source stop;
    std::optional<UpdateItem> item;
    UpdateStage stage = UpdateStage::notDownloaded;
    std::shared_ptr<VerifiedArchive> archive;
    // Set only while the session owns the unpacked folder: from extracted() until install() hands
    // it to the swap or discardStaged() removes it.
    std::optional<std::filesystem::path> staged;
};

SoftwareUpdater::Host SoftwareUpdater::Host::standard() {
    Host host;
    host.bundleInfo = EmbeddingRelease::mainBundleInfo();
    host.installedFolder = ownExecutableFolder();
    host.downloadFolder = std::filesystem::path(XdgFolders::fromEnvironment().cacheHome) / "murnvale" / "updates";
    host.defaults = &standardDefaults();
    host.terminate = [] { QCoreApplication::quit(); };
    return host;
}

SoftwareUpdater::SoftwareUpdater(Host host, UpdateUserDriver& driver) : host_(std::move(host)), driver_(driver) {
    schedule_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kCheckInterval));
    // The setting is read at each tick, so turning automatic checks on or off needs no change to
    // the timer.
    connect(&schedule_, &QTimer::timeout, this, [this] {
        if (automaticallyChecksForUpdates()) checkForUpdatesInBackground();
    });
}

SoftwareUpdater::~SoftwareUpdater() {
    // The detached workers are not waited for; the request only reaches the token that the check,
    // the download and the unpacking were given.
    if (session_) session_->stop.request_stop();
}

// Checks what an update needs before it sets any member. A failed check throws a configuration
// error and leaves started_ false, so a later call tries again; after a success further calls
// return at once.
void SoftwareUpdater::start() {
    if (started_) return;
    auto configuration = readConfiguration(host_.bundleInfo);
    if (!configuration) throw UpdateError(Kind::configuration, "the feed address or the public key is unusable");
    auto version = bundleVersion(host_.bundleInfo);
    if (!version || !parseVersion(*version))
        throw UpdateError(Kind::configuration, "the running version is not a dotted version");
    // Replacing a folder changes an entry in its parent, so write access is needed there as well
    // as on the folder itself.
    if (host_.installedFolder.empty() || ::access(host_.installedFolder.c_str(), W_OK) != 0 ||
        ::access(host_.installedFolder.parent_path().c_str(), W_OK) != 0)
        throw UpdateError(Kind::configuration, "the installed folder cannot be replaced by this user");
    makePrivateFolder(host_.downloadFolder, Kind::configuration);
    if (::chmod(host_.downloadFolder.c_str(), 0700) != 0)
        throw UpdateError(Kind::configuration, "the download folder cannot be made private");
    if (!host_.defaults) throw UpdateError(Kind::configuration, "no settings to keep the automatic-check setting in");
    // Downloads that a quit or crash cut short are never resumed.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(host_.downloadFolder, ignored)) {
        auto name = entry.path().filename().string();
        // Both ends of the name must match, so other files stay, such as a finished archive that a
        // later check can offer without a new download.
        if (name.starts_with(".download-") && name.ends_with(".partial")) std::filesystem::remove(entry.path(), ignored);
    }

    client_ = std::make_shared<const UpdateClient>(*configuration, host_.transport);
    currentVersion_ = *version;
    started_ = true;
    schedule_.start();
    Q_EMIT canCheckForUpdatesChanged();
    // No stored value means the question is still unanswered, so it is put again at the next
    // start. A stored false is an answer and is not asked about again.
    if (!host_.defaults->boolean(kAutomaticChecksKey)) {
        driver_.showUpdatePermissionRequest([self = QPointer<SoftwareUpdater>(this)](bool on) {
            if (!self) return;
            self->setAutomaticallyChecksForUpdates(on);
            if (on) self->checkForUpdatesInBackground();
        });
    }
}

bool SoftwareUpdater::canCheckForUpdates() const {
    // An open offer counts as well, because checkForUpdates() then brings that offer to the front
    // instead of beginning a session.
    return started_ && (phase_ == Phase::idle || phase_ == Phase::waitingForChoice);
}

bool SoftwareUpdater::automaticallyChecksForUpdates() const {
    return host_.defaults && host_.defaults->boolean(kAutomaticChecksKey).value_or(false);
}

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool on) {
    if (!host_.defaults) return;
    // An empty optional differs from both true and false, so a first answer of false also emits
    // the signal.
    bool changed = host_.defaults->boolean(kAutomaticChecksKey) != on;
    host_.defaults->setValue(kAutomaticChecksKey, on);
    if (changed) Q_EMIT automaticallyChecksForUpdatesChanged();
}

void SoftwareUpdater::setPhase(Phase phase) {
    // The signal goes out only when the answer flips: idle to checking emits it, checking to
    // extracting does not.
    bool could = canCheckForUpdates();
    phase_ = phase;
    if (could != canCheckForUpdates()) Q_EMIT canCheckForUpdatesChanged();
}

bool SoftwareUpdater::current(int id) const { return session_ && session_->id == id; }

// Makes a function that workers use to run jobs on the executor. The id is compared when the job
// runs, not when it is posted, so a job may use session_ without a null check and is dropped once
// its session has ended.
std::function<void(std::function<void()>)> SoftwareUpdater::poster(int id) {
    auto lifetime = executor_.lifetime();
    return [this, lifetime, id](std::function<void()> job) {
        lifetime->post([this, id, job = std::move(job)] {
            if (current(id)) job();
        });
    };
}

// Runs `work` on a thread of its own and hands its value to the member `done` on the executor. An
// UpdateError reaches fail() with its kind kept; another std::exception arrives as an install
// error with its text. Both ways go through poster(), so neither is called for an ended session.
template <class Work, class Done>
void SoftwareUpdater::inBackground(int id, Work work, Done done) {
    using T = decltype(work());
    auto post = poster(id);
    std::thread([work = std::move(work), done, post, this, id]() mutable {
        try {
            // std::function needs a copyable callable, so the value travels in a shared_ptr and is
            // moved out once, which lets move-only results through.
            auto value = std::make_shared<T>(work());
            post([this, done, id, value] { (this->*done)(id, std::move(*value)); });
        } catch (const UpdateError& e) {
            post([this, e] { fail(e); });
        } catch (const std::exception& e) {
            post([this, reason = std::string(e.what())] { fail(UpdateError(Kind::install, reason)); });
        }
    }).detach();
}

// ---------------------------------------------------------------- sessions

void SoftwareUpdater::checkForUpdatesInBackground() {
    // A scheduled check gives way to a session in any phase, and unlike checkForUpdates() it does
    // not bring an open offer to the front.
    if (!started_ || phase_ != Phase::idle) return;
    begin(false);
}

void SoftwareUpdater::checkForUpdates() {
    if (!started_) return;
    if (phase_ == Phase::waitingForChoice) {
        driver_.showUpdateInFocus();
        return;
    }
    if (phase_ != Phase::idle) return;
    begin(true);
}

void SoftwareUpdater::begin(bool userInitiated) {
    session_ = std::make_shared<Session>();
    // A fresh id for each session is what makes callbacks and results of an earlier one
    // recognisable as stale.
    session_->id = nextSession_++;
    session_->userInitiated = userInitiated;
    int id = session_->id;
    setPhase(Phase::checking);
    if (userInitiated) {
        driver_.showUserInitiatedUpdateCheck([self = QPointer<SoftwareUpdater>(this), id] {
            // Cancelling only requests the stop; the session ends when the worker's error or
            // result arrives. Once the phase has moved on, a late press does nothing.
            if (self && self->current(id) && self->phase_ == Phase::checking) self->session_->stop.request_stop();
        });
    }
    auto client = client_;
    auto folder = host_.downloadFolder;
    auto version = currentVersion_;
    auto stop = session_->stop.get_token();
    inBackground(id, [client, folder, version, stop] {
        // The pair holds the offered item and whether its archive already lies in the download
        // folder; the folder is looked at only when there is an offer.
        Offer found{client->fetchOffer(version, stop), false};
        if (found.first) found.second = client->downloaded(*found.first, folder).has_value();
        return found;
    }, &SoftwareUpdater::checked);
}

void SoftwareUpdater::end() {
    if (!session_) return;
    // The staged path is known only to the session, so the folder is given up for removal before
    // the session is cleared. After the reset current() is false for the old id, and a second
    // end() returns at once.
    discardStaged(session_);
    session_.reset();
    setPhase(Phase::idle);
    driver_.dismissUpdateInstallation();
}

// A cancelled session and a failed scheduled check end without a message, as nobody is waiting for
// one. Other failures stay in the acknowledging phase until the person has closed the error, and
// only then does end() run.
void SoftwareUpdater::fail(const UpdateError& error) {
    if (!session_) return;
    if (error.kind() == Kind::cancelled) {
        logger()->info("the update session was cancelled");
        end();
        return;
    }
    logger()->error("software update failed: {}", error.reason());
    if (!session_->userInitiated && phase_ == Phase::checking) {
        end();
        return;
    }
    // Removed now rather than when the message is closed; the later call from end() finds nothing
    // staged.
    discardStaged(session_);
    setPhase(Phase::acknowledging);
    driver_.showUpdaterError(error, [self = QPointer<SoftwareUpdater>(this), id = session_->id] {
        if (self && self->current(id)) self->end();
    });
}

void SoftwareUpdater::discardStaged(const std::shared_ptr<Session>& session) {
    if (!session->staged) return;
    auto staged = *session->staged;
    // Cleared before the thread starts, so the folder is given up only once. The removal runs on
    // its own thread because deleting a whole tree could hold up the caller.
    session->staged.reset();
    std::thread([staged] {
        std::error_code ignored;
        std::filesystem::remove_all(staged, ignored);
    }).detach();
}

void SoftwareUpdater::checked(int id, Offer found) {
    auto& [offer, downloaded] = found;
    if (!offer) {
        // A scheduled check that finds nothing stays silent; only a person who asked is told, and
        // the session then waits for the acknowledgement.
        if (!session_->userInitiated) {
            end();
            return;
        }
        setPhase(Phase::acknowledging);
        driver_.showUpdateNotFound(UpdateError(Kind::noUpdate, "no update"), [self = QPointer<SoftwareUpdater>(this), id] {
            if (self && self->current(id)) self->end();
        });
        return;
    }
    session_->item = *offer;
    // Decides the path that choose() takes: a downloaded archive goes straight to unpacking,
    // otherwise the download comes first.
    session_->stage = downloaded ? UpdateStage::downloaded : UpdateStage::notDownloaded;
    setPhase(Phase::waitingForChoice);
    driver_.showUpdateFound(*offer, UpdateState{session_->stage, session_->userInitiated},
                            [self = QPointer<SoftwareUpdater>(this), id](UpdateChoice choice) {
                                if (self) self->choose(id, choice);
                            });
}

void SoftwareUpdater::choose(int id, UpdateChoice choice) {
    // Refuses a second answer to the same offer as well as one that comes after the session has
    // ended.
    if (!current(id) || phase_ != Phase::waitingForChoice) return;
    // An offer that is information only has nothing to install, so whatever the choice, the
    // session ends here.
    if (choice == UpdateChoice::dismiss || session_->item->informationOnly) {
        end();
        return;
    }
    auto item = *session_->item;
    auto client = client_;
    auto folder = host_.downloadFolder;
    if (session_->stage == UpdateStage::downloaded) {
        // Leaves waitingForChoice at once, before the worker has finished, so that the guard above
        // turns further choices away.
        setPhase(Phase::extracting);
        inBackground(id, [client, item, folder] {
            // The archive is looked up again rather than kept from the check, since the file can
            // vanish or change while the offer is open.
            auto archive = client->downloaded(item, folder);
            if (!archive) throw UpdateError(Kind::archive, "the downloaded archive is gone or no longer verifies");
            return std::make_shared<VerifiedArchive>(std::move(*archive));
        }, &SoftwareUpdater::downloaded);
        return;
    }
    setPhase(Phase::downloading);
    driver_.showDownloadInitiated([self = QPointer<SoftwareUpdater>(this), id] {
        if (self && self->current(id) && self->phase_ == Phase::downloading) self->session_->stop.request_stop();
    });
    driver_.showDownloadDidReceiveExpectedContentLength(static_cast<std::uint64_t>(item.length));
    auto post = poster(id);
    auto stop = session_->stop.get_token();
    inBackground(id, [client, item, folder, post, stop, this] {
        auto progress = [post, this](std::uint64_t bytes) {
            // Progress arrives on the worker's thread, and the driver is called only on the
            // executor; reports still queued when the session ends are dropped.
            post([this, bytes] { driver_.showDownloadDidReceiveData(bytes); });
        };
        return std::make_shared<VerifiedArchive>(client->download(item, folder, progress, stop));
    }, &SoftwareUpdater::downloaded);
}

void SoftwareUpdater::downloaded(int id, std::shared_ptr<VerifiedArchive> archive) {
    // Kept in the session because install() needs its path to delete the file after the swap.
    session_->archive = archive;
    extract(id, std::move(archive));
}

void SoftwareUpdater::extract(int id, std::shared_ptr<VerifiedArchive> archive) {
    setPhase(Phase::extracting);
    driver_.showDownloadDidStartExtractingUpdate();
    auto installed = host_.installedFolder;
    auto post = poster(id);
    // The same token as for the check and the download, so a cancel pressed just as the download
    // finished still reaches the unpacking.
    auto stop = session_->stop.get_token();
    inBackground(id, [archive, installed, post, stop, this] {
        auto progress = [post, this](double fraction) {
            post([this, fraction] { driver_.showExtractionReceivedProgress(fraction); });
        };
        return unpackBeside(*archive, installed, progress, stop);
    }, &SoftwareUpdater::extracted);
}

void SoftwareUpdater::extracted(int id, std::filesystem::path staged) {
    session_->staged = staged;
    setPhase(Phase::waitingToInstall);
    driver_.showReadyToInstallAndRelaunch([self = QPointer<SoftwareUpdater>(this), id](UpdateChoice choice) {
        if (self) self->install(id, choice);
    });
}

void SoftwareUpdater::install(int id, UpdateChoice choice) {
    if (!current(id) || phase_ != Phase::waitingToInstall) return;
    // Refusing here makes end() remove the unpacked folder, since the session still owns it.
    if (choice == UpdateChoice::dismiss) {
        end();
        return;
    }
    setPhase(Phase::installing);
    driver_.showInstallingUpdate(false, [self = QPointer<SoftwareUpdater>(this)] {
        // Ignored until the phase is relaunched: ending the process earlier would cut off the
        // detached worker in the middle of the swap.
        if (self && self->phase_ == Phase::relaunched && self->host_.terminate) self->host_.terminate();
    });
    auto installed = host_.installedFolder;
    auto staged = *session_->staged;
    // From here the staged folder is the swap's to remove.
    session_->staged.reset();
    auto archivePath = session_->archive ? session_->archive->path() : std::filesystem::path();
    inBackground(id, [installed, staged, archivePath] {
        // Nobody else holds the staged path any more, so a failed swap must remove the folder
        // here. The rethrow then carries the error to fail(), and the archive file is not deleted.
        try {
            swapInstalled(installed, staged);
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove_all(staged, ignored);
            throw;
        }
        // The installed copy is the new one; its archive is not needed again.
        std::error_code ignored;
        if (!archivePath.empty()) std::filesystem::remove(archivePath, ignored);
        // Without a pid the update still counts as installed, because the swap is done; the result
        // only tells the driver whether a new copy was started. The new process is given this
        // one's pid.
        auto pid = relaunch(installed, {std::string(kRelaunchedFromFlag), std::to_string(::getpid())});
        return pid.has_value();
    }, &SoftwareUpdater::installed);
}

// The session is not ended here. The phase stays at relaunched, so this process begins no further
// check, and the driver's callback asks the host to terminate it.
void SoftwareUpdater::installed(int id, bool relaunched) {
    logger()->info("installed the update; relaunched: {}", relaunched);
    session_->archive.reset();
    setPhase(Phase::relaunched);
    driver_.showUpdateInstalledAndRelaunched(relaunched, [self = QPointer<SoftwareUpdater>(this)] {
        if (self && self->host_.terminate) self->host_.terminate();
    });
}

}  // namespace murnvale::app
