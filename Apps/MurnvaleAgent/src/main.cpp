// The production agent: trusts only the MurnvaleApp of its own installation
// (the executable beside it) and runs the real model runtime. It has no
// option or environment variable that changes whom it trusts.
#include "AgentProcess.h"

#include "murnvale/platformmac/Paths.h"
#include "murnvale/platformmac/PeerIdentity.h"

int main() {
    murnvale::agentservice::AgentLaunch launch;
    launch.trustedClient = murnvale::paths::appending(murnvale::ownExecutableFolder(), "MurnvaleApp");
    return murnvale::agentservice::runAgent(launch);
}
