// app_startup_bench: 20 cold starts of MurnvaleApp, each with fresh XDG
// folders, from exec to the first paint of the main window with the search
// field focused (the app's --startup-probe prints that moment on the
// monotonic clock and quits). The connection to the agent is not part of
// it: it is made while the window already shows. Target: median at most 1 s.
//
// Needs a display and a Secret Service (a private gnome-keyring is started);
// exits 77 (skipped) without them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "murnvale/platformmac/testing/SecretTestSupport.h"

extern char** environ;

namespace {

constexpr int kStarts = 20;
constexpr double kTargetMedianSeconds = 1.0;
constexpr int kProbeTimeoutMilliseconds = 30'000;
constexpr int kSkipped = 77;

double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One cold start; the seconds from exec to the probe's line, or a negative value on failure.
double coldStart(const std::string& app, const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        bool mine = false;
        for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="})
            if (v.starts_with(name)) mine = true;
        if (!mine) env.emplace_back(v);
    }
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = app, flag = "--startup-probe";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = -1;
    double started = monotonicSeconds();
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return -1;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, kProbeTimeoutMilliseconds) > 0) {
        char buffer[128];
        auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (line.find('\n') == std::string::npos) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (line.find('\n') == std::string::npos) return -1;
    return std::strtod(line.c_str(), nullptr) - started;
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("app_startup_bench: skipped, no display (run it under xvfb-run -a)\n");
        return kSkipped;
    }
    murnvale::testing::SecretServiceSession keyring;
    if (keyring.address().empty()) {
        std::printf("app_startup_bench: skipped, no Secret Service: %s\n", keyring.error().c_str());
        return kSkipped;
    }
    auto app = std::string(MURNVALE_APP_BINARY_DIR) + "/MurnvaleApp";
    std::vector<double> seconds;
    for (int i = 0; i < kStarts; ++i) {
        auto home = murnvale::testing::makeTemporaryFolder("murnvale-startup");
        double s = coldStart(app, home);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        if (s < 0) {
            std::printf("app_startup_bench: start %d showed no focused window\n", i + 1);
            return 1;
        }
        seconds.push_back(s);
    }
    std::sort(seconds.begin(), seconds.end());
    double median = (seconds[kStarts / 2 - 1] + seconds[kStarts / 2]) / 2;
    std::printf("app_startup_bench: %d cold starts, exec to first focused paint: min %.3f s, median %.3f s, "
                "max %.3f s (target: median <= %.1f s)\n",
                kStarts, seconds.front(), median, seconds.back(), kTargetMedianSeconds);
    return median <= kTargetMedianSeconds ? 0 : 1;
}
