// The one file that spawns a process. bwrap is started with posix_spawn in
// its own process group; the tool runs as the second process of a fresh pid
// namespace whose first process is bwrap's own init. bwrap reports that
// init's pid on --info-fd, and we hold a pidfd to it: when it is gone the
// kernel has already killed and reaped everything the tool forked, so a stop
// that waits for it leaves nothing behind (soffice.bin, `sleep` children).
#include "murnvale/fileparsers/SandboxedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "murnvale/sharedprotocol/Logging.h"

extern char** environ;

namespace murnvale::sandbox {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The descriptor number bwrap is told to write its info to; staged files follow it.
constexpr int kInfoDescriptor = 3;
constexpr auto kInfoWait = 5000ms;
constexpr auto kProbeWait = 10s;
constexpr auto kSandboxEndWait = 5000ms;
constexpr std::size_t kLoggedStderrBytes = 2048;

// Straight system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

[[noreturn]] void failErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A close-on-exec copy at 10 or above, so the dup2 actions below never clash.
int highCopy(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0) failErrno("fcntl");
    return copy;
}

bool isUnder(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

void appendSystemFolders(std::vector<std::string>& args) {
    for (const char* folder : {"/usr", "/etc"}) args.insert(args.end(), {"--ro-bind", folder, folder});
    // /bin, /lib, /lib64 and /sbin are links into /usr on a merged system.
    for (const char* link : {"/bin", "/lib", "/lib64", "/sbin"}) {
        struct stat st;
        if (::lstat(link, &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            auto target = fs::read_symlink(link, ec);
            if (!ec) args.insert(args.end(), {"--symlink", target.string(), link});
        } else if (S_ISDIR(st.st_mode)) {
            args.insert(args.end(), {"--ro-bind", link, link});
        }
    }
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
}

std::vector<std::string> profile(const ChildSetup& setup, const SandboxSettings& settings, bool withInfo) {
    std::string home = setup.workspace.empty() ? "/" : setup.workspace.string();
    std::vector<std::string> args{settings.bwrap.string(),
                                  "--unshare-net", "--unshare-pid", "--unshare-ipc", "--die-with-parent",
                                  "--new-session", "--clearenv", "--cap-drop", "ALL",
                                  "--setenv", "PATH", "/usr/bin:/bin",
                                  "--setenv", "LANG", "C.UTF-8",
                                  "--setenv", "HOME", home};
    for (const auto& [name, value] : setup.environment) args.insert(args.end(), {"--setenv", name, value});
    appendSystemFolders(args);
    if (setup.privateWorkspaceBytes) {
        args.insert(args.end(), {"--perms", "0700", "--size", std::to_string(*setup.privateWorkspaceBytes),
                                 "--tmpfs", home});
        for (const auto& folder : setup.stagedFolders)
            args.insert(args.end(), {"--perms", "0700", "--dir", (setup.workspace / folder).string()});
        int fd = kInfoDescriptor;
        for (const auto& file : setup.stagedFiles) {
            auto inside = (setup.workspace / file.name).string();
            if (!file.bound.empty()) args.insert(args.end(), {"--ro-bind", file.bound.string(), inside});
            else args.insert(args.end(), {"--perms", "0600", "--file", std::to_string(++fd), inside});
        }
    } else if (!setup.workspace.empty()) {
        args.insert(args.end(), {"--bind", home, home});
    }
    if (!isUnder(setup.program, "/usr"))
        args.insert(args.end(), {"--ro-bind", setup.program.string(), setup.program.string()});
    // After the workspace, so an input inside it still ends up read-only.
    for (const auto& input : setup.inputs) args.insert(args.end(), {"--ro-bind", input.string(), input.string()});
    // The sandbox's own root (where bwrap made the mount points) becomes read-only too.
    args.insert(args.end(), {"--remount-ro", "/", "--chdir", home});
    if (withInfo) args.insert(args.end(), {"--info-fd", std::to_string(kInfoDescriptor)});
    args.push_back("--");
    args.push_back(setup.program.string());
    args.insert(args.end(), setup.arguments.begin(), setup.arguments.end());
    return args;
}

// posix_spawn of bwrap: own process group, default signals, fds 0-2 (and the
// info pipe as fd 3 and the staged files from fd 4 on for bwrap itself,
// which closes them before the tool runs).
pid_t spawn(const std::vector<std::string>& argv, int out, int err, int info, const std::vector<int>& staged = {}) {
    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.fd < 0) failErrno("open /dev/null");
    Fd nullCopy(highCopy(devNull.fd));
    Fd outCopy(highCopy(out >= 0 ? out : devNull.fd));
    Fd errCopy(highCopy(err >= 0 ? err : devNull.fd));
    Fd infoCopy(info >= 0 ? highCopy(info) : -1);
    std::vector<std::unique_ptr<Fd>> stagedCopies;
    for (int fd : staged) stagedCopies.push_back(std::make_unique<Fd>(highCopy(fd)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, nullCopy.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outCopy.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, errCopy.fd, 2);
    int firstClosed = 3;
    if (infoCopy.fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, infoCopy.fd, kInfoDescriptor);
        firstClosed = kInfoDescriptor + 1;
        for (const auto& copy : stagedCopies) posix_spawn_file_actions_adddup2(&actions, copy->fd, firstClosed++);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // bwrap itself gets no environment of ours either.
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw sandboxUnavailable(std::string("cannot start the sandbox tool: ") + std::strerror(rc));
    return pid;
}

int waitStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 255;
}

std::string readAll(int fd, std::size_t cap) {
    std::string out;
    char buffer[512];
    ::lseek(fd, 0, SEEK_SET);
    while (out.size() < cap) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out.substr(0, cap);
}

// bwrap `/bin/true` under the full profile; empty when it worked, else why not.
std::string probe(const SandboxSettings& settings) {
    if (::access(settings.bwrap.c_str(), X_OK) != 0) return settings.bwrap.string() + " is missing";
    ChildSetup setup;
    setup.program = "/bin/true";
    Fd err(::memfd_create("murnvale-sandbox-probe", MFD_CLOEXEC));
    pid_t pid;
    try {
        pid = spawn(profile(setup, settings, false), -1, err.fd, -1);
    } catch (const std::exception& e) {
        return e.what();
    }
    auto deadline = std::chrono::steady_clock::now() + kProbeWait;
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return "cannot wait for the sandbox probe";
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
            return "the sandbox probe did not finish";
        }
        std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return {};
    std::string words = err.fd >= 0 ? readAll(err.fd, kLoggedStderrBytes) : std::string();
    return "the sandbox probe exited with " + std::to_string(waitStatus(raw)) + (words.empty() ? "" : ": " + words);
}

// The pid in a `"child-pid": N` member of bwrap's info, or none.
std::optional<pid_t> childPid(const std::string& info) {
    auto key = info.find("\"child-pid\"");
    if (key == std::string::npos) return std::nullopt;
    auto colon = info.find(':', key);
    if (colon == std::string::npos) return std::nullopt;
    auto digits = info.find_first_of("0123456789", colon);
    if (digits == std::string::npos) return std::nullopt;
    long value = std::strtol(info.c_str() + digits, nullptr, 10);
    if (value <= 1) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The parent pid of a process as /proc shows it now.
std::optional<pid_t> parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

}  // namespace

std::vector<std::string> commandLine(const ChildSetup& setup, const SandboxSettings& settings) {
    return profile(setup, settings, true);
}

void requireSandbox(const SandboxSettings& settings) {
    static std::mutex lock;
    static std::map<std::string, std::string> answers;  // bwrap path -> failure, empty when it works
    std::lock_guard guard(lock);
    auto key = settings.bwrap.string();
    auto found = answers.find(key);
    if (found == answers.end()) {
        auto failure = probe(settings);
        if (!failure.empty()) logging::category("MediaSandbox")->error("sandbox unavailable: {}", failure);
        found = answers.emplace(key, failure).first;
    }
    if (!found->second.empty()) throw sandboxUnavailable(found->second);
}

SandboxedProcess SandboxedProcess::start(const ChildSetup& setup, const SandboxSettings& settings) {
    if (!setup.program.is_absolute() || (!setup.workspace.empty() && !setup.workspace.is_absolute()))
        throw std::system_error(EINVAL, std::generic_category(), "sandboxed program and workspace must be absolute");
    for (const auto& input : setup.inputs)
        if (!input.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "inputs must be absolute");
    if (!setup.privateWorkspaceBytes && (!setup.stagedFiles.empty() || !setup.stagedFolders.empty()))
        throw std::system_error(EINVAL, std::generic_category(), "only a private workspace is staged");
    std::vector<int> staged;
    for (const auto& file : setup.stagedFiles) {
        if (file.name.is_absolute() || file.name.empty() || (file.bound.empty() ? file.source < 0 : !file.bound.is_absolute()))
            throw std::system_error(EINVAL, std::generic_category(), "staged files need a source and a relative name");
        if (file.bound.empty()) staged.push_back(file.source);
    }
    requireSandbox(settings);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) failErrno("pipe2");
    Fd infoRead(pipeFds[0]), infoWrite(pipeFds[1]);

    SandboxedProcess process;
    process.pid_ = spawn(profile(setup, settings, true), setup.standardOutput, -1, infoWrite.fd, staged);
    ::close(infoWrite.release());
    process.pidfd_ = pidfdOpen(process.pid_);
    process.infoFd_ = infoRead.release();
    process.readInfo();
    return process;
}

SandboxedProcess::SandboxedProcess(SandboxedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      infoFd_(std::exchange(other.infoFd_, -1)),
      sandboxFd_(std::exchange(other.sandboxFd_, -1)),
      sandboxPid_(std::exchange(other.sandboxPid_, -1)),
      info_(std::move(other.info_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

SandboxedProcess::~SandboxedProcess() {
    if (pid_ > 0 && !status_) stop(0ms, 1ms);
    awaitSandboxEnd();
    for (int fd : {pidfd_, infoFd_, sandboxFd_})
        if (fd >= 0) ::close(fd);
}

// Reads bwrap's info until the sandbox's pid is known, the pipe closes or the wait runs out.
void SandboxedProcess::readInfo() noexcept {
    auto deadline = std::chrono::steady_clock::now() + kInfoWait;
    while (infoFd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{infoFd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[256];
        ssize_t n = ::read(infoFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) info_.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || info_.find('}') != std::string::npos || info_.size() > 4096) {
            ::close(infoFd_);
            infoFd_ = -1;
        }
    }
    if (infoFd_ >= 0) {
        ::close(infoFd_);
        infoFd_ = -1;
    }
    auto child = childPid(info_);
    if (!child) return;
    int fd = pidfdOpen(*child);
    if (fd < 0) return;
    // Only bwrap's own child: a pid that was freed and reused is never signalled.
    if (parentOf(*child) != pid_) {
        ::close(fd);
        return;
    }
    sandboxFd_ = fd;
    sandboxPid_ = *child;
}

std::optional<fs::path> SandboxedProcess::viewInside(const fs::path& path) const {
    if (sandboxFd_ < 0 || sandboxPid_ <= 0 || !path.is_absolute()) return std::nullopt;
    return fs::path("/proc/" + std::to_string(sandboxPid_) + "/root") / path.relative_path();
}

void SandboxedProcess::reaped(int raw) noexcept { status_ = waitStatus(raw); }

bool SandboxedProcess::running() {
    if (status_) return false;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        reaped(raw);
        awaitSandboxEnd();
        return false;
    }
    if (r < 0 && errno == ECHILD) {  // someone else reaped it
        status_ = 255;
        awaitSandboxEnd();
        return false;
    }
    return true;
}

void SandboxedProcess::wait() noexcept {
    while (!status_) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) {
            reaped(raw);
        } else if (r < 0 && errno != EINTR) {
            status_ = 255;
        }
    }
    awaitSandboxEnd();
}

void SandboxedProcess::stop(std::chrono::milliseconds grace, std::chrono::milliseconds poll) noexcept {
    if (pid_ <= 0) return;
    if (!running()) return;
    // The group is bwrap alone (the sandbox runs in a session of its own);
    // bwrap's end takes its pid namespace, and every process in it, along.
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll);
    if (running()) {
        ::kill(-pid_, SIGKILL);
        if (pidfd_ >= 0) pidfdSignal(pidfd_, SIGKILL);
    }
    wait();
}

// After bwrap has exited: make sure the sandbox's init, and so the whole
// namespace, is gone too. Signalling a pidfd never reaches a reused pid.
void SandboxedProcess::awaitSandboxEnd() noexcept {
    if (sandboxFd_ < 0 || !status_) return;
    pidfdSignal(sandboxFd_, SIGKILL);
    pollfd p{sandboxFd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + kSandboxEndWait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    ::close(sandboxFd_);
    sandboxFd_ = -1;
    sandboxPid_ = -1;
}

}  // namespace murnvale::sandbox
