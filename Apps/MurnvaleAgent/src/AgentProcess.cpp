// Start-up and end of the agent process.
#include "AgentProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

}  // namespace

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
        if (auto acquired = AgentSocketOwner::acquire(AgentSocketLocation::standard(), kAgentSocketName))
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

    auto executor = std::make_unique<murnvale::ThreadExecutor>();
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
    auto flushLogs = [] { spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); }); };
    if (!service->shutdown(kShutdownWait)) {
        // Cancelled work still holds the index: a model call or a child
        // process that did not return in time. Unwinding would destroy the
        // executor and the process's static objects under it, so the process
        // ends here without running destructors; the database's journal
        // keeps what was committed.
        log->warn("index not closed in time");
        flushLogs();
        std::_Exit(EXIT_SUCCESS);
    }
    service.reset();
    executor.reset();  // idle now: nothing is left to run on it
    flushLogs();
    return EXIT_SUCCESS;
}

}  // namespace murnvale::agentservice
