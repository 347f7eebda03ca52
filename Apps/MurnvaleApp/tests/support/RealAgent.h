// The real test agent as a child of a test: it finds its data, socket and
// settings folders in this process's environment, and trusts the test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/platformmac/AgentConnector.h"

namespace murnvale::app::testing {

// Points the XDG folders (and HOME, when the layout names one) into `root`,
// each created owner-only, and puts the variables back afterwards.
class AgentFolders {
public:
    struct Layout {
        const char* data = "data";
        const char* runtime = "run";
        const char* cache = "cache";
        const char* config = "config";
        const char* home = nullptr;
    };
    explicit AgentFolders(const std::filesystem::path& root) : AgentFolders(root, Layout{}) {}
    AgentFolders(const std::filesystem::path& root, const Layout& layout);
    ~AgentFolders();
    AgentFolders(const AgentFolders&) = delete;
    AgentFolders& operator=(const AgentFolders&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes `options` start "MurnvaleAgentTest" on the standard socket, trusting
// this executable, with room for a sanitizer build's slow start.
void useTestAgent(AgentConnectorOptions& options);
AgentConnectorOptions testAgentConnector();

// The agent's data folder for the current XDG folders.
std::string agentDataFolder();

}  // namespace murnvale::app::testing
