// The only way this program starts another program: every child (the media
// probe and transcoder, the office converter) runs under bubblewrap with no
// network, its own pid and IPC namespaces, a cleared environment, read-only
// system folders, its inputs read-only and only its workspace writable.
// Stopping a child ends its whole process tree, however it forked.
//
// A workspace may be private to the sandbox: a tmpfs of its own mount
// namespace, filled from descriptors before the program starts. Nothing
// written there reaches a disk, and it is gone with the sandbox's last
// process, also when this process is killed (the sandbox dies with it).
//
// If the sandbox tool is missing or cannot run, nothing runs: start() throws
// a MurnvaleError of kind sandboxUnavailable and each caller reports its own
// component-missing message. A child is never started outside the sandbox.
//
// A SandboxedProcess belongs to one thread at a time; separate objects are
// independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::sandbox {

// The sandbox tool is missing, broken, or refused to start a child; `reason` is the tool's own words.
inline MurnvaleError sandboxUnavailable(std::string reason) {
    return MurnvaleError(ErrorKind::sandboxUnavailable, std::move(reason));
}

struct SandboxSettings {
    // The bubblewrap executable; tests point it elsewhere.
    std::filesystem::path bwrap = "/usr/bin/bwrap";
};

struct ChildSetup {
    std::filesystem::path program;       // absolute; bound read-only when outside /usr
    std::vector<std::string> arguments;  // passed to the program unchanged
    std::filesystem::path workspace;     // absolute; the only writable folder, HOME and working folder
    // Set: `workspace` is no folder of the host but a tmpfs of the sandbox
    // of at most this many bytes, with `stagedFolders` (0700) and
    // `stagedFiles` (0600) made in it before the program starts.
    std::optional<std::uint64_t> privateWorkspaceBytes;
    std::vector<std::filesystem::path> stagedFolders;  // relative to the workspace, parents first
    struct StagedFile {
        int source = -1;  // read to its end by the sandbox tool; the caller closes it
        std::filesystem::path name;  // relative to the workspace
        // Instead of a copy from `source`: this host file or folder, bound read-only.
        std::filesystem::path bound;
    };
    std::vector<StagedFile> stagedFiles;
    std::vector<std::filesystem::path> inputs;  // absolute; bound read-only at their own paths
    // Added to the fixed PATH=/usr/bin:/bin, LANG=C.UTF-8, HOME=<workspace>.
    std::vector<std::pair<std::string, std::string>> environment;
    int standardOutput = -1;  // descriptor that becomes fd 1; -1 is /dev/null
};

// The whole bubblewrap command line for a child, program and arguments last.
std::vector<std::string> commandLine(const ChildSetup& setup, const SandboxSettings& settings = {});

// Runs `bwrap <profile> /bin/true` once per process (per bwrap path) and
// remembers the answer; a failure is logged once with bwrap's own words.
// Throws sandboxUnavailable() when the sandbox does not work.
void requireSandbox(const SandboxSettings& settings = {});

class SandboxedProcess {
public:
    // Checks the sandbox, then spawns bwrap in its own process group with
    // stdin and stderr on /dev/null and no descriptor above 2 left to the
    // child. Throws sandboxUnavailable(), or std::system_error for a relative path.
    static SandboxedProcess start(const ChildSetup& setup, const SandboxSettings& settings = {});

    SandboxedProcess(SandboxedProcess&& other) noexcept;
    SandboxedProcess& operator=(SandboxedProcess&&) = delete;
    SandboxedProcess(const SandboxedProcess&) = delete;
    SandboxedProcess& operator=(const SandboxedProcess&) = delete;
    // A child still running is killed with its tree and reaped.
    ~SandboxedProcess();

    // Polls without blocking; false once the child has exited and been reaped.
    bool running();
    // The exit code once reaped (128 + signal for a killed child); none before.
    std::optional<int> exitStatus() const { return status_; }
    pid_t pid() const { return pid_; }
    // Where a path of the sandbox's own file system is seen from here while
    // the sandbox lives (through /proc/<pid>/root); none once it is gone.
    std::optional<std::filesystem::path> viewInside(const std::filesystem::path& path) const;

    // The stop sequence: SIGTERM to the child's group, up to `grace` for it to
    // exit (checked every `poll`), SIGKILL, then wait until the child and every
    // process of its sandbox are gone. Never throws; returns at once when the
    // child has already ended.
    void stop(std::chrono::milliseconds grace, std::chrono::milliseconds poll) noexcept;
    // Blocks until the child has exited, then until its sandbox is empty.
    void wait() noexcept;

private:
    SandboxedProcess() = default;
    void reaped(int status) noexcept;
    void readInfo() noexcept;
    void awaitSandboxEnd() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int infoFd_ = -1;       // bwrap's --info-fd pipe, until the sandbox's pid is known
    int sandboxFd_ = -1;    // pidfd of the sandbox's first process
    pid_t sandboxPid_ = -1;
    std::string info_;
    std::optional<int> status_;
};

}  // namespace murnvale::sandbox
