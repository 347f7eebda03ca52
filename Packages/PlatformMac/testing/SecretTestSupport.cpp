// A private Secret Service per test process, so that the keychain tests run
// on a clean machine with no manual step and never touch the user's keyring.
// The session has no display: an unlock prompt cannot show and is dismissed.
#include "murnvale/platformmac/testing/SecretTestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace murnvale::testing {

void useSimplifiedChinese() { ::setenv("LANGUAGE", "zh-Hans", 1); }

std::filesystem::path makeTemporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

namespace {
// The session's shell: run the keyring in the foreground, unlocked with a
// throw-away password; wait until it owns its bus name (else the first call
// would have the bus start a second daemon); report the bus address; and when
// our end of stdin closes, stop the keyring before the session ends.
constexpr const char* kScript =
    "printf %s murnvale-test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & "
    "keyring=$!; "
    "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do "
    "i=$((i+1)); if [ $i -gt 200 ]; then kill $keyring; exit 1; fi; sleep 0.05; done; "
    "echo \"$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null; kill $keyring; wait $keyring";
}  // namespace

SecretServiceSession::SecretServiceSession() {
    root_ = makeTemporaryFolder("murnvale-keyring");
    if (root_.empty()) {
        error_ = "no temporary folder";
        return;
    }
    home_ = root_ / "home";
    auto runtime = root_ / "run";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        bool replaced = false;
        for (const char* name : {"HOME=", "XDG_RUNTIME_DIR=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                 "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY="})
            if (v.starts_with(name)) replaced = true;
        if (!replaced) env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The daemons' chatter (and any daemon that outlives the session) stays
    // off the test's own output, which ctest reads to its end.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "dbus-run-session", dashes = "--", sh = "sh", c = "-c", script = kScript;
    char* argv[] = {program.data(), dashes.data(), sh.data(), c.data(), script.data(), nullptr};
    int rc = ::posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) {
        pid_ = -1;
        ::close(out[0]);
        error_ = std::string("cannot start dbus-run-session: ") + std::strerror(rc);
        return;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos || nl == 0) {
        error_ = "the keyring session did not start";
        return;
    }
    address_ = line.substr(0, nl);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SecretServiceSession::~SecretServiceSession() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
        // Closing stdin ends the session; wait a little, then insist.
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(20'000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status, 0);
        }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

}  // namespace murnvale::testing
