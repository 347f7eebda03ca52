// The agent's entry point: finds its resources, sets up logging and serves
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>

#include <pthread.h>

#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"

int main() {
    // Block the stop signals in every thread; this one waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    murnvale::setProgramName("MurnvaleAgent");
    murnvale::logging::setup("MurnvaleAgent");
    auto log = murnvale::logging::category("AgentService");
    const auto& bundle = murnvale::L10n::resourceBundle();
    log->info("resources in {}", bundle.string());
    log->info("agent started; waiting for requests");

    int signal = 0;
    sigwait(&stop, &signal);
    log->info("stopping on signal {}", signal);
    return EXIT_SUCCESS;
}
