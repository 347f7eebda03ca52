// Process plumbing for the agent's process tests.
#include "AgentProcessHarness.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/sharedprotocol/Base64.h"

// Spawns child programs, talks to them in length-prefixed frames over pipes, and gives them a
// temporary home through their environment. A test makes an AgentHome first, then the agent, then
// a client whose pipes a Relay owns. A Relay call writes one header and payload to the client's
// input, then reads a header back and as many payload bytes as it announces. The home has to
// outlive the processes started from it, because its destructor deletes the folders they use.
extern char** environ;

namespace murnvale::agenttest {

namespace fs = std::filesystem;

std::string agentExecutable() { return std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest"; }
std::string clientExecutable() { return std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleTestClient"; }

// The length field counts the payload alone, so a 5-byte payload is announced as 5 whatever the
// header's size. It is 32 bits wide, which bounds the payload.
std::string frameBytes(std::uint64_t id, const std::string& payload) {
    auto header = agentframe::encodeHeader({id, static_cast<std::uint32_t>(payload.size())});
    return std::string(header.begin(), header.end()) + payload;
}

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
// Without pipes the child reads /dev/null and inherits standard output, and in_ and out_ stay -1.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment, bool pipes,
                 const std::string& errorLog) {
    // These arrays only borrow the strings' buffers, so argv and environment must stay unchanged
    // until the spawn returns. Both need the closing null pointer.
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int input[2] = {-1, -1}, output[2] = {-1, -1};
    if (pipes) {
        // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write
        // end of its own input would not see end of file after closeInput. The copies made by dup2
        // on 0 and 1 lose the flag and survive the exec.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!errorLog.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    // The parent drops the child's ends; while it still held output[1], reading out_ could not
    // reach end of file.
    if (pipes) {
        ::close(input[0]);
        ::close(output[1]);
        in_ = input[1];
        out_ = output[0];
    }
}

// The source is left with -1 everywhere, so its destructor closes and kills nothing.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)),
      status_(o.status_) {}

// The old child is killed and reaped before the new one is taken over in place. The move
// constructor is noexcept, so the object cannot be left destroyed.
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        new (this) Process(std::move(o));
    }
    return *this;
}

Process::~Process() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled. Waiting after the kill leaves no zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Polls every 10 ms and keeps the status, because a child can be reaped only once. The deadline is
// tested after waitpid, so a zero timeout still checks once, which running() relies on.
std::optional<int> Process::waitForExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // An exit code of 3 is reported as 3; death by SIGKILL (9) is reported as 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::running() { return !waitForExit(std::chrono::milliseconds(0)); }

void Process::kill(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool Process::write(const std::string& bytes) {
    std::size_t done = 0;
    // A pipe may accept only part of the data: if 60 of 100 bytes go through, the next round
    // starts at offset 60.
    while (done < bytes.size()) {
        auto n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Process::closeInput() {
    if (in_ >= 0) ::close(in_);
    // Resetting to -1 keeps the destructor from closing a descriptor number that may have been
    // reused.
    in_ = -1;
}

std::optional<std::string> Process::read(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out(n, '\0');
    std::size_t done = 0;
    // One deadline covers all n bytes, however many pieces they arrive in. Bytes taken before a
    // timeout are dropped, so the stream is then no longer at a frame boundary.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        auto r = ::read(out_, out.data() + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        done += static_cast<std::size_t>(r);
    }
    return out;
}

// End of file also wakes poll, and read then returns 0. Silence until the timeout gives false, and
// so does a waiting byte, which is consumed.
bool Process::outputEndsEmpty(std::chrono::milliseconds timeout) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return ::read(out_, &byte, 1) == 0;
}

// The timeout applies to header and payload separately, so a call can take up to twice as long.
std::optional<Frame> Relay::read(std::chrono::milliseconds timeout) {
    auto header = process_.read(agentframe::kHeaderBytes, timeout);
    if (!header) return std::nullopt;
    agentframe::HeaderBytes raw{};
    std::memcpy(raw.data(), header->data(), raw.size());
    auto decoded = agentframe::decodeHeader(raw);
    if (!decoded) return std::nullopt;
    Frame frame{decoded->id, {}};
    if (decoded->length > 0) {
        auto payload = process_.read(decoded->length, timeout);
        if (!payload) return std::nullopt;
        frame.payload = std::move(*payload);
    }
    return frame;
}

// Failures come back as text such as "<reply to 7>", so a test comparing the reply shows what
// happened. A frame with another id is consumed.
std::string Relay::call(std::uint64_t id, const std::string& payload) {
    send(id, payload);
    auto frame = read();
    if (!frame) return "<no reply>";
    if (frame->id != id) return "<reply to " + std::to_string(frame->id) + ">";
    return frame->payload;
}

AgentHome::AgentHome() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/murnvale-agent-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    root = pattern;
    runtimeDir = root + "/run";
    ::mkdir(runtimeDir.c_str(), 0700);
    ::mkdir((root + "/home").c_str(), 0700);
}

AgentHome::~AgentHome() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::string AgentHome::dataFolder() const { return root + "/home/.local/share/Murnvale"; }
std::string AgentHome::socketPath() const { return runtimeDir + "/murnvale/agent.sock"; }

std::vector<std::string> AgentHome::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        // Inherited values are removed before the new ones are added, so no name appears twice.
        // The XDG_ prefix drops the whole family, while LANG passes through.
        if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("LANGUAGE=")) continue;
        env.emplace_back(v);
    }
    env.push_back("HOME=" + root + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    env.push_back("XDG_DATA_HOME=" + root + "/home/.local/share");
    env.push_back("XDG_CONFIG_HOME=" + root + "/home/.config");
    env.push_back("XDG_CACHE_HOME=" + root + "/home/.cache");
    env.push_back("LANGUAGE=zh_CN");
    return env;
}

bool AgentHome::waitForSocket(std::chrono::milliseconds timeout) const {
    // A stale socket refuses connections; a live agent accepts (and then
    // refuses this unlisted test process, which does not count as a client).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte as terminator; the path must fit in sun_path to be
    // reached.
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (live) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Returns the process after at most about 20 seconds, whether or not the socket answered.
Process AgentHome::startAgent(const std::vector<std::string>& extra, const std::string& trusted) {
    std::vector<std::string> argv{agentExecutable(), "--trusted-client", trusted.empty() ? clientExecutable() : trusted};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process agent(argv, environment(), false);
    waitForSocket(std::chrono::seconds(20));
    return agent;
}

// The prefix's first element becomes the spawned program and needs a full path. The returned pid
// is the agent's only if that program replaces itself by exec.
Process AgentHome::startAgentThrough(const std::vector<std::string>& prefix, const std::string& trusted,
                                     const std::string& errorLog) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {agentExecutable(), "--trusted-client", trusted.empty() ? clientExecutable() : trusted});
    Process agent(argv, environment(), false, errorLog);
    waitForSocket(std::chrono::seconds(20));
    return agent;
}

Relay AgentHome::connect(const std::string& client, std::vector<std::string> args) {
    return connectThrough({}, client, std::move(args));
}

Relay AgentHome::connectThrough(const std::vector<std::string>& prefix, const std::string& client,
                                std::vector<std::string> args) {
    std::vector<std::string> argv = prefix;
    argv.push_back(client.empty() ? clientExecutable() : client);
    argv.push_back("--agent");
    argv.push_back(agentExecutable());
    argv.insert(argv.end(), args.begin(), args.end());
    return Relay(Process(argv, environment(), true));
}

// Without keySize the key field is absent, while a size of 0 sends it empty. The language is
// inserted unescaped, so it must hold no quotes or backslashes.
std::string initializeRequest(std::optional<std::size_t> keySize, const std::string& language) {
    std::string json = R"({"action":"initialize")";
    if (keySize) json += R"(,"bootstrapKey":")" + base64Encode(Bytes(std::string(*keySize, '\x5a'))) + "\"";
    if (!language.empty()) json += R"(,"language":")" + language + "\"";
    return json + "}";
}

}  // namespace murnvale::agenttest
