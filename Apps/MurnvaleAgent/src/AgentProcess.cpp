// Start-up and end of the agent process.
#include "AgentProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "AgentService.h"
#include "AgentSocketServer.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/fileparsers/Workspaces.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::agentservice {

namespace {

constexpr std::chrono::seconds kShutdownWait{2};
constexpr int kListenBacklog = 64;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::optional<AgentSocketOwner> AgentSocketOwner::acquire(const AgentSocketLocation& location) {
    prepareAgentSocketFolder(location.folder);
    int lock = ::open(location.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) fail("agent socket lock");
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(lock);
        if (err == EWOULDBLOCK) return std::nullopt;
        errno = err;
        fail("agent socket lock");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (location.socketPath.size() >= sizeof address.sun_path) {
        ::close(lock);
        errno = ENAMETOOLONG;
        fail("agent socket path");
    }
    std::memcpy(address.sun_path, location.socketPath.c_str(), location.socketPath.size() + 1);
    // Holding the lock, whatever lies at the path is a stale socket of an agent that died.
    if (::unlink(location.socketPath.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        ::close(lock);
        errno = err;
        fail("stale agent socket");
    }
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, kListenBacklog) != 0) {
        int err = errno;
        if (listening >= 0) ::close(listening);
        ::close(lock);
        errno = err;
        fail("agent socket");
    }
    return AgentSocketOwner(location, lock, listening);
}

AgentSocketOwner::AgentSocketOwner(AgentSocketOwner&& other) noexcept
    : location_(std::move(other.location_)), lock_(std::exchange(other.lock_, -1)),
      listening_(std::exchange(other.listening_, -1)) {}

AgentSocketOwner::~AgentSocketOwner() {
    if (listening_ >= 0) ::close(listening_);
    if (lock_ >= 0) ::close(lock_);
}

int AgentSocketOwner::takeListeningSocket() { return std::exchange(listening_, -1); }

void AgentSocketOwner::removeSocketFile() {
    if (lock_ >= 0) ::unlink(location_.socketPath.c_str());
}

int runAgent(const AgentLaunch& launch) {
    // Every file we create, the database's -wal and -shm included, is private.
    ::umask(077);
    // The stop signals are taken by the socket loop, never by other threads.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    setProgramName("MurnvaleAgent");
    logging::setup("MurnvaleAgent");
    auto log = logging::category("AgentService");
    L10n::resourceBundle();

    std::optional<AgentSocketOwner> owner;
    try {
        if (auto acquired = AgentSocketOwner::acquire(AgentSocketLocation::standard()))
            owner.emplace(std::move(*acquired));
        else {
            log->info("another agent owns the socket; exiting");
            return kExitAnotherAgent;
        }
    } catch (const std::system_error& e) {
        log->error("agent socket unavailable: {}", e.code().message());
        return kExitNoSocket;
    }
    if (!owner) {
        log->info("another agent owns the socket; exiting");
        return kExitAnotherAgent;
    }

    // Workspaces of an agent that was killed: one agent per user owns them, and
    // those that the application may be using at this moment are held by it.
    if (auto removed = Workspaces::removeAbandoned(NativeLocalFileSnapshot::userTemporaryFolder()))
        log->info("removed {} abandoned workspaces", removed);

    auto executor = std::make_unique<indexcore::ThreadExecutor>();
    AgentServiceOptions options;
    options.dataDirectory = indexcore::defaultDataDirectory();
    options.localSourceHome = currentHome();
    options.runtime = launch.runtime;
    auto service = std::make_unique<AgentService>(*executor, std::move(options));
    {
        AgentServerOptions serverOptions;
        serverOptions.trustedClient = launch.trustedClient;
        serverOptions.handleStopSignals = true;
        AgentSocketServer server(owner->takeListeningSocket(), *service, serverOptions);
        log->info("agent ready");
        server.run();
    }
    owner->removeSocketFile();
    // The coordinator closes the index and releases the data folder on its
    // executor; a job still in flight there may hold it a moment longer.
    if (!service->shutdown(kShutdownWait)) log->warn("index not closed in time");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    // Threads of the executor and the runtime may still hold work: end here
    // rather than run their destructors against each other.
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace murnvale::agentservice
