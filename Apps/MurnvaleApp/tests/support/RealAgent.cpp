/*
 * Redirects the process environment into folders under a test's root and fills in the connector
 * options for starting the test agent. An AgentFolders object has to outlive whatever relies on
 * the redirected variables, since its destructor puts the old values back. The data folder is
 * worked out from the environment on each call, so the answer changes with that object's lifetime.
 */
#include "support/RealAgent.h"

#include <cstdlib>

#include "murnvale/platformmac/Environment.h"
#include "support/ScriptedAgent.h"

namespace murnvale::app::testing {

namespace fs = std::filesystem;

AgentFolders::AgentFolders(const fs::path& root, const Layout& layout) {
    std::vector<std::pair<const char*, const char*>> names = {{"XDG_DATA_HOME", layout.data},
                                                              {"XDG_RUNTIME_DIR", layout.runtime},
                                                              {"XDG_CACHE_HOME", layout.cache},
                                                              {"XDG_CONFIG_HOME", layout.config}};
    if (layout.home) names.emplace_back("HOME", layout.home);
    for (auto [name, sub] : names) {
        const char* was = std::getenv(name);
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        // An unset variable is kept as nullopt, distinct from one set to an empty string.
        saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        const fs::path path = (root / sub).lexically_normal();
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
        ::setenv(name, path.c_str(), 1);
    }
}

AgentFolders::~AgentFolders() {
    for (const auto& [name, was] : saved_) {
        if (was) ::setenv(name.c_str(), was->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void useTestAgent(AgentConnectorOptions& options) {
    options.agentExecutable = std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest";
    options.agentArguments = {"--trusted-client", ownExecutable()};
    options.location = AgentSocketLocation::standard();
    options.startTimeout = std::chrono::seconds(30);
}

AgentConnectorOptions testAgentConnector() {
    AgentConnectorOptions options;
    useTestAgent(options);
    return options;
}

std::string agentDataFolder() { return XdgFolders::fromEnvironment().dataHome + "/Murnvale"; }

}  // namespace murnvale::app::testing
