// The test agent, MurnvaleAgentTest: the production agent's sources with the
// word-hash test runtime and a trusted client named on the command line.
//
//   MurnvaleAgentTest --trusted-client <executable> [--hold-model-loads-until <file>]
//
// --hold-model-loads-until keeps every model load waiting until the file
// exists, so tests can hold a "loadModel" in flight from outside.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "AgentProcess.h"
#include "murnvale/indexcore/testing/WordHashRuntime.h"

int main(int argc, char** argv) {
    murnvale::agentservice::AgentLaunch launch;
    std::string holdFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view option = argv[i];
        if (option == "--trusted-client") launch.trustedClient = argv[i + 1];
        else if (option == "--hold-model-loads-until") holdFile = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option\n");
            return 64;
        }
    }
    if (launch.trustedClient.empty() || argc % 2 == 0) {
        std::fprintf(stderr, "usage: MurnvaleAgentTest --trusted-client <executable> "
                             "[--hold-model-loads-until <file>]\n");
        return 64;
    }
    auto runtime = std::make_shared<murnvale::indexcore::testing::WordHashRuntime>();
    if (!holdFile.empty()) {
        runtime->close("load");
        std::thread([runtime, holdFile] {
            while (::access(holdFile.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            runtime->open("load");
        }).detach();
    }
    launch.runtime = runtime;
    return murnvale::agentservice::runAgent(launch);
}
