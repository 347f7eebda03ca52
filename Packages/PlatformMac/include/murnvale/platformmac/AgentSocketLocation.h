// Where the agent's socket lives and the checks on its folder, shared by the
// agent (which creates it) and the client (which refuses a folder that is not
// ours before it connects).
//
// The folder is $XDG_RUNTIME_DIR/murnvale, or <cache home>/murnvale/run when
// there is no runtime folder. It must be a real directory (not a link) owned
// by our user; the agent creates it 0700 and tightens an existing one to 0700.
// The lock file beside the socket decides which agent owns it.
#pragma once

#include <string>
#include <system_error>

namespace murnvale {

struct AgentSocketLocation {
    std::string folder;
    std::string socketPath;  // folder + "/agent.sock"
    std::string lockPath;    // folder + "/agent.sock.lock"

    static AgentSocketLocation inFolder(std::string folder);
    // From the process environment now.
    static AgentSocketLocation standard();
};

// Creates the folder (and missing parents) 0700, or checks an existing one:
// a directory, not a link, owned by us; its mode is tightened to 0700.
// Throws std::system_error (ENOTDIR, ELOOP, EPERM for another owner, or the
// failing call's error).
void prepareAgentSocketFolder(const std::string& folder);

// The client's check: the folder exists, is a directory and not a link,
// is ours and neither group nor others may write to it. Returns the error:
// ENOENT when it is missing, EPERM when it is not ours or too open.
std::error_code checkAgentSocketFolder(const std::string& folder);

}  // namespace murnvale
