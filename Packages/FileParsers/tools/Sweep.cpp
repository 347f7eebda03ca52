// murnvale-sweep [--jobs N] [--timeout SECONDS] ROOT...: every regular file
// under the roots through the document parser, each in a child process of its
// own, so that a crash or a hang is charged to that file and the run goes on.
// One line per file, outcome and path split by a tab, sorted by path so two
// runs compare with diff:
//   chunked <chunks> <text bytes> PATH
//   refused <message> PATH            (the message the person would see)
//   crashed <signal or exit status> PATH
//   slow <seconds> PATH               (killed at the timeout)
// then the totals per outcome on stderr.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs in the child: one line of outcome on `fd`, then exits without the parent's cleanup.
[[noreturn]] void parseInChild(const fs::path& file, int fd) {
    std::string line;
    try {
        auto chunks = murnvale::DocumentParser::parse(file);
        std::size_t bytes = 0;
        for (const auto& chunk : chunks) bytes += chunk.text.size();
        line = "chunked " + std::to_string(chunks.size()) + " " + std::to_string(bytes);
    } catch (const murnvale::MurnvaleError& e) {
        line = "refused " + e.message();
    } catch (const std::exception& e) {
        line = std::string("refused ") + e.what();
    }
    // A message on one line, so each file stays one line of the report.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

struct Running {
    pid_t pid;
    int fd;
    fs::path file;
    Clock::time_point started;
    std::string output;
};

std::string finish(Running& r, int status) {
    auto newline = r.output.find('\n');
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && newline != std::string::npos)
        return r.output.substr(0, newline);
    if (WIFSIGNALED(status)) return "crashed signal-" + std::to_string(WTERMSIG(status));
    return "crashed exit-" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

int main(int argc, char** argv) {
    int jobs = 3;
    double timeout = 10;
    std::vector<fs::path> roots;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--jobs" && i + 1 < argc) {
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--timeout" && i + 1 < argc) {
            timeout = std::atof(argv[++i]);
        } else {
            roots.emplace_back(a);
        }
    }
    if (roots.empty()) {
        std::cerr << "usage: murnvale-sweep [--jobs N] [--timeout SECONDS] ROOT...\n";
        return 2;
    }

    std::vector<fs::path> files;
    std::size_t skipped = 0;
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             it != end; it.increment(ec)) {
            if (ec) break;
            // Links are left out: the parser refuses them by rule, which says nothing about the file.
            if (it->is_symlink(ec)) {
                ++skipped;
                continue;
            }
            if (it->is_regular_file(ec)) files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());

    std::map<fs::path, std::string> results;
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < files.size() || !running.empty()) {
        while (next < files.size() && running.size() < static_cast<std::size_t>(jobs)) {
            int pipeFds[2];
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
                std::perror("pipe");
                return 1;
            }
            std::fflush(nullptr);
            pid_t pid = ::fork();
            if (pid < 0) {
                std::perror("fork");
                return 1;
            }
            if (pid == 0) {
                ::setpgid(0, 0);  // the parser's own helpers go down with it at the timeout
                ::close(pipeFds[0]);
                parseInChild(files[next], pipeFds[1]);
            }
            ::setpgid(pid, pid);
            ::close(pipeFds[1]);
            running.push_back({pid, pipeFds[0], files[next], Clock::now(), {}});
            ++next;
        }
        std::vector<pollfd> fds;
        for (const auto& r : running) fds.push_back({r.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < running.size();) {
            Running& r = running[i];
            char buffer[4096];
            bool open = true;
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(r.fd, buffer, sizeof buffer);
                if (n > 0) r.output.append(buffer, static_cast<std::size_t>(n));
                if (n == 0) open = false;
            }
            int status = 0;
            const double seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
            if (!open) {
                ::waitpid(r.pid, &status, 0);
                results[r.file] = finish(r, status);
            } else if (seconds > timeout) {
                ::kill(-r.pid, SIGKILL);
                ::waitpid(r.pid, &status, 0);
                results[r.file] = "slow " + std::to_string(static_cast<int>(seconds));
            } else {
                ++i;
                continue;
            }
            ::close(r.fd);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    std::map<std::string, std::size_t> totals;
    for (const auto& [file, outcome] : results) {
        std::printf("%s\t%s\n", outcome.c_str(), file.c_str());
        totals[outcome.substr(0, outcome.find(' '))]++;
    }
    std::fprintf(stderr, "files %zu (links skipped %zu)", files.size(), skipped);
    for (const auto& [kind, count] : totals) std::fprintf(stderr, ", %s %zu", kind.c_str(), count);
    std::fprintf(stderr, "\n");
    return 0;
}
