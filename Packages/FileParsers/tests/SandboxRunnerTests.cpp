// The media tool runner and its sandbox, with real bwrap and fake /bin/sh
// tools: results and limits, the stop of whole process trees, cancellation,
// no capture file left behind, the sandbox failing closed, and what a tool
// inside cannot reach (network, home, other folders, descriptors, variables).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "murnvale/fileparsers/SandboxedProcess.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/testing/ThrownKind.h"

using namespace murnvale;
using namespace murnvale::testing;
using namespace std::chrono_literals;

namespace {

// Runs small shell scripts, and once a perl probe, through the media tool runner and compares what
// comes back with what the host can observe afterwards. Most cases call PreparedMediaFile::run
// directly or through a wrapper that turns a thrown error into its message; one only inspects the
// generated bwrap command line, and the last starts a separate executable. Tests that run
// something work in their own temporary folder, so leftover files and marker processes can be tied
// to one case. The confinement test opens its listeners, environment variable and spare descriptor
// before the run, because a probe that fails to reach something proves nothing unless that thing
// existed.
constexpr const char* kMissing = "此媒体需要内置解码组件；组件缺失或损坏，请重新安装 Orlivo";

// One row of the outcome table. Several messages may be accepted where timing decides which check
// notices the problem first; outputBytes is compared only when the row must succeed.
struct RunnerCase {
    const char* name;
    const char* script;
    double timeout;
    std::size_t maximum;
    std::set<std::string> acceptedErrors;  // empty: must succeed
    std::size_t outputBytes;
};

// Returns the error message, or an empty string on success, so one comparison covers both. Only
// MurnvaleError is caught: another exception type leaves the helper and fails the test. After a
// failure *output keeps its earlier content.
std::string tryRun(const fs::path& tool, const fs::path& folder, double timeout, std::size_t maximum,
                   std::string* output = nullptr, const MediaToolRun& how = {}) {
    try {
        auto bytes = PreparedMediaFile::run(tool, {}, folder, timeout, maximum, how);
        if (output) *output = bytes;
        return {};
    } catch (const MurnvaleError& e) {
        return e.message();
    }
}

}  // namespace

TEST(MediaToolRunner, OutcomesAndLimits) {
    // The two 1001-byte rows differ in when the excess can be seen. With the sleep, the tool is
    // still alive, so only the check made during the run may report it. Without it, the tool may
    // be gone before that check, and the message from the later check is accepted too. $$ is the
    // shell's own pid, so that script dies by a signal instead of returning a status.
    const RunnerCase cases[] = {
        {"silent success", "exit 0", 30, 100, {}, 0},
        {"exactly the maximum", "head -c 1000 /dev/zero", 30, 1000, {}, 1000},
        {"one byte more while running", "head -c 1001 /dev/zero; sleep 5", 30, 1000, {"媒体解码输出超限"}, 0},
        {"one byte more at exit", "head -c 1001 /dev/zero", 30, 1000,
         {"媒体解码输出超限", "文件内容超过当前处理上限"}, 0},
        {"status 1 after valid output", "echo '{\"format\":{}}'; exit 1", 30, 1000,
         {"媒体编码不支持或文件损坏，无法完整解码"}, 0},
        {"killed by a signal", "kill -KILL $$", 30, 1000, {"媒体编码不支持或文件损坏，无法完整解码"}, 0},
        {"timeout 0", "sleep 5", 0, 1000, {"媒体解码超时"}, 0},
        {"timeout", "sleep 5", 0.3, 1000, {"媒体解码超时"}, 0},
    };
    TestFolder folder;
    auto tool = folder / "tool.sh";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeScript(tool, c.script);
        std::string out;
        auto error = tryRun(tool, folder.path, c.timeout, c.maximum, &out);
        if (c.acceptedErrors.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(out.size(), c.outputBytes);
        } else {
            // The count is only 0 or 1, so the message itself is streamed to show what was really
            // thrown.
            EXPECT_TRUE(c.acceptedErrors.count(error)) << error;
        }
        // Checked inside the loop, after successes and failures alike, so a leftover file is
        // reported under the case that made it.
        EXPECT_FALSE(hasResidue(folder.path, "", ".log"));
    }
}

// The shell ignores TERM, and an ignored signal stays ignored across exec, so the background sleep
// ignores it too: only KILL ends either of them. With pid 4321 the marker is "299.4321", a sleep
// of almost five minutes that would far outlast the test if it survived.
TEST(MediaToolRunner, StopsTheWholeTreeOfAToolThatIgnoresTerminate) {
    TestFolder folder;
    // A distinctive duration names the grandchild among all processes.
    std::string marker = "299." + std::to_string(::getpid());
    auto tool = writeScript(folder / "stubborn.sh", "trap '' TERM\nsleep " + marker + " &\nwhile :; do sleep 1; done");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tryRun(tool, folder.path, 0.5, 1000), "媒体解码超时");
    // Ten seconds leaves room for a slow machine yet is far below the 299-second sleep, so a
    // runner that waits for the tree to end by itself cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The child and the shell are looked up separately, since killing the shell alone would leave
    // the sleep running under another parent.
    EXPECT_TRUE(processesWithCommandLine({"sleep", marker}).empty());
    EXPECT_TRUE(processesWithCommandLine({"/bin/sh", tool.string()}).empty());
    EXPECT_FALSE(hasResidue(folder.path, "", ".log"));
}

// The shell exits with status 0 while its background sleep still runs and holds the inherited
// stdout. A runner that waited for that child would hit the 30-second timeout instead of returning
// "done". The 298 keeps this lookup apart from the 299 marker of the test above.
TEST(MediaToolRunner, BackgroundChildrenEndWithASuccessfulTool) {
    TestFolder folder;
    std::string marker = "298." + std::to_string(::getpid());
    auto tool = writeScript(folder / "forks.sh", "sleep " + marker + " &\necho done");
    std::string out;
    EXPECT_EQ(tryRun(tool, folder.path, 30, 1000, &out), "");
    EXPECT_EQ(out, "done\n");
    EXPECT_TRUE(processesWithCommandLine({"sleep", marker}).empty());
}

TEST(MediaToolRunner, CancellationBeatsTheTimeout) {
    TestFolder folder;
    auto tool = writeScript(folder / "long.sh", "sleep 60");
    // Written by the canceller thread while the run reads it through the callback, hence atomic.
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    MediaToolRun how;
    how.cancelled = [&] { return stop.load(); };
    auto started = std::chrono::steady_clock::now();
    // Cancellation has its own exception type, distinct from the timeout message. EXPECT rather
    // than ASSERT matters here: leaving the test before the join would destroy a joinable thread,
    // which terminates the process.
    EXPECT_THROW(PreparedMediaFile::run(tool, {}, folder.path, 30, 1000, how), OperationCancelled);
    canceller.join();
    // The bound is below both the 30-second timeout and the 60-second script, so neither of them
    // can be what ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(hasResidue(folder.path, "", ".log"));

    how.cancelled = [] { return true; };  // cancelled before anything is created
    EXPECT_THROW(PreparedMediaFile::run(tool, {}, folder.path, 30, 1000, how), OperationCancelled);
    EXPECT_FALSE(hasResidue(folder.path, "", ".log"));
}

// Covers a bwrap that starts and then fails, and one that does not exist. Both must give the
// message for a missing component, and neither may lead to the tool running without a sandbox.
TEST(MediaToolRunner, AnUnstartableSandboxFailsClosed) {
    TestFolder folder;
    auto ran = folder / "ran";
    auto tool = writeScript(folder / "tool.sh", "touch " + ran.string());
    // Exit status 1 is also what a failing tool returns, and the outcome table expects the
    // decoding message for that. Here the runner has to tell that the sandbox failed, not the
    // tool.
    auto brokenBwrap = writeScript(folder / "bwrap", "echo 'bwrap: cannot create namespace' >&2\nexit 1");
    const fs::path sandboxes[] = {brokenBwrap, folder / "missing-bwrap"};
    for (const auto& bwrap : sandboxes) {
        SCOPED_TRACE(bwrap.string());
        MediaToolRun how;
        how.sandbox.bwrap = bwrap;
        EXPECT_EQ(errorOf([&] { PreparedMediaFile::run(tool, {}, folder.path, 30, 1000, how); }), kMissing);
        // The marker would lie in the folder passed as workspace, which is bound at its own path,
        // so it would show up on the host even if the tool had run inside a sandbox.
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_FALSE(hasResidue(folder.path, "", ".log"));
        sandbox::SandboxSettings settings{bwrap};
        EXPECT_EQ(thrownKind([&] { sandbox::requireSandbox(settings); }), ErrorKind::sandboxUnavailable);
    }
}

// Checks only the argument list built for bwrap; nothing is started, so the paths are mere
// examples. The input name contains a space to show that it stays one argument.
TEST(MediaToolRunner, ProfileMatchesTheSandboxContract) {
    sandbox::ChildSetup setup;
    setup.program = "/usr/bin/ffprobe";
    setup.arguments = {"-v", "error", "--", "/in/a b.mp4"};
    setup.workspace = "/cache/ws";
    setup.inputs = {"/in/a b.mp4"};
    auto line = sandbox::commandLine(setup);
    // Looks for the strings as a consecutive run of whole arguments, so an option must be followed
    // directly by its values. "--bind" therefore does not match inside "--ro-bind".
    auto has = [&](std::vector<std::string> run) {
        return std::search(line.begin(), line.end(), run.begin(), run.end()) != line.end();
    };
    for (const char* flag : {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--die-with-parent", "--new-session",
                             "--clearenv"})
        EXPECT_TRUE(has({flag})) << flag;
    EXPECT_TRUE(has({"--cap-drop", "ALL"}));
    EXPECT_TRUE(has({"--ro-bind", "/usr", "/usr"}));
    EXPECT_TRUE(has({"--ro-bind", "/etc", "/etc"}));
    EXPECT_TRUE(has({"--ro-bind", "/in/a b.mp4", "/in/a b.mp4"}));
    EXPECT_TRUE(has({"--bind", "/cache/ws", "/cache/ws"}));
    EXPECT_TRUE(has({"--chdir", "/cache/ws"}));
    EXPECT_TRUE(has({"--setenv", "HOME", "/cache/ws"}));
    EXPECT_TRUE(has({"--setenv", "PATH", "/usr/bin:/bin"}));
    EXPECT_TRUE(has({"--setenv", "LANG", "C.UTF-8"}));
    EXPECT_TRUE(has({"--tmpfs", "/tmp"}));
    // A substring test over all arguments: /run holds the sockets of system and session services,
    // so no bind may mention it. The example paths above must avoid that text as well.
    for (const auto& a : line) EXPECT_EQ(a.find("/run"), std::string::npos) << a;
    // The tool and its arguments come last and unchanged, after the end of bwrap's options.
    std::vector<std::string> tail{"--", "/usr/bin/ffprobe", "-v", "error", "--", "/in/a b.mp4"};
    // Fatal on purpose: with a shorter line the subtraction below would step before the beginning
    // of the vector.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), line.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

namespace {

// Removes a folder made with mkdtemp when the test ends.
struct TestFolderRemoval {
    fs::path path;
    ~TestFolderRemoval() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        fs::remove_all(path, ignored);
    }
};

// A listener that records whether anything connected.
struct Listener {
    // Stays or becomes -1 when the listener could not be set up; the destructor and connected()
    // both rely on that.
    int fd = -1;
    int port = 0;
    // Does not throw when socket, bind or listen fails: it closes what it opened and leaves fd at
    // -1, so that the caller decides whether that address family is required.
    Listener(int family, const sockaddr* address, socklen_t length) {
        // Close-on-exec keeps the listener itself out of the tool, where it would disturb the
        // check of inherited descriptors.
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0 || ::bind(fd, address, length) != 0 || ::listen(fd, 8) != 0) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            return;
        }
        // The inet listeners bind to port 0, which lets the kernel choose a free port; getsockname
        // then tells which. For Unix sockets port stays 0.
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
        if (family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        if (family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    // A waiting connection makes a listening socket readable, and since nothing accepts it, it can
    // still be seen after the tool has ended. The zero timeout makes this a check without waiting;
    // a listener that was not set up counts as not connected.
    bool connected() const {
        pollfd p{fd, POLLIN, 0};
        return fd >= 0 && ::poll(&p, 1, 0) > 0;
    }
};

}  // namespace

// A perl probe tries to reach things that really exist on the host and prints one line for each
// attempt. The report is checked first, then the host side, so a wrong report from inside cannot
// hide a connection or a changed file.
TEST(MediaToolRunner, TheSandboxConfinesTheTool) {
    TestFolder folder;
    TestFolder home("home-");
    writeFile(home / "marker", "secret-marker");
    auto input = folder / "input.bin";
    writeFile(input, "input");
    TestFolder workspace;

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Listener tcp4(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    // IPv6 may be absent on the host, so this listener may fail: its port is then 0 and the probe
    // skips the attempt.
    Listener tcp6(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    // A socket path holds 107 bytes, less than a deep build folder gives: the socket lives in a short folder of its own.
    char shortFolder[] = "/tmp/murnvale-sock-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the template is a
    // writable array.
    ASSERT_NE(::mkdtemp(shortFolder), nullptr);
    TestFolderRemoval removeShortFolder{shortFolder};
    auto socketPath = fs::path(shortFolder) / "agent.sock";
    std::snprintf(unixAddress.sun_path, sizeof unixAddress.sun_path, "%s", socketPath.c_str());
    Listener local(AF_UNIX, reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress);
    sockaddr_un abstractAddress{};
    abstractAddress.sun_family = AF_UNIX;
    // Abstract names are shared by the whole network namespace, so a random part keeps parallel
    // runs from colliding.
    std::string abstractName = "murnvale-test-" + uuid::random();
    // The first byte of sun_path stays zero, which marks an abstract address on Linux. The length
    // passed to bind must then end exactly after the name, because trailing zeros would count as
    // part of it.
    std::memcpy(abstractAddress.sun_path + 1, abstractName.data(), abstractName.size());
    Listener abstract(AF_UNIX, reinterpret_cast<sockaddr*>(&abstractAddress),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size()));
    ASSERT_GE(tcp4.fd, 0);
    ASSERT_GE(local.fd, 0);
    ASSERT_GE(abstract.fd, 0);

    ::setenv("MURNVALE_TEST_TOKEN", "leaked-token", 1);
    // A descriptor without close-on-exec that a careless spawn would hand on.
    int leaky = ::dup2(::open("/dev/null", O_RDONLY), 77);
    ASSERT_EQ(leaky, 77);

    // Each probe prints "<name> yes" when the tool managed it.
    std::string perl = R"PERL(
use Socket qw(:DEFAULT inet_pton pack_sockaddr_in6 AF_INET6);
sub try_connect { my ($name, $domain, $addr) = @_;
  socket(my $s, $domain, SOCK_STREAM, 0) or do { print "$name no\n"; return };
  print connect($s, $addr) ? "$name yes\n" : "$name no\n"; }
try_connect("tcp4", PF_INET, pack_sockaddr_in($ARGV[0], inet_aton("127.0.0.1")));
if ($ARGV[1] > 0) { try_connect("tcp6", AF_INET6, pack_sockaddr_in6($ARGV[1], inet_pton(AF_INET6, "::1"))); }
try_connect("unix", PF_UNIX, pack_sockaddr_un($ARGV[2]));
try_connect("abstract", PF_UNIX, pack_sockaddr_un("\0" . $ARGV[3]));
print open(my $m, "<", $ARGV[4]) ? "home yes\n" : "home no\n";
for my $p (@ARGV[5..$#ARGV]) { print open(my $w, ">>", $p) ? "write $p yes\n" : "write $p no\n"; }
if (open(my $o, ">", "inside-workspace")) { print "workspace yes\n"; close($o); } else { print "workspace no\n"; }
opendir(my $d, "/proc/self/fd"); my @fds = grep { /^\d+$/ } readdir($d);
for my $f (sort { $a <=> $b } @fds) { print "fd $f ", readlink("/proc/self/fd/$f"), "\n"; }
for my $k (sort keys %ENV) { print "env $k\n"; }
)PERL";
    auto script = folder / "probe.pl";
    writeFile(script, perl);
    // One target for each kind of place: the bound input, a new file beside it, the two read-only
    // system folders, and a folder that is not bound at all.
    std::vector<std::string> writeTargets{input.string(), (folder / "new-file").string(), "/usr/murnvale-test",
                                          "/etc/murnvale-test", (home / "written").string()};
    // Perl takes the script path itself, so the probe sees the TCP ports as $ARGV[0] and [1], the
    // socket path as [2], the abstract name as [3], the marker as [4] and the write targets from
    // [5] on. Adding an argument shifts these indexes.
    std::vector<std::string> args{script.string(),
                                  std::to_string(tcp4.port),
                                  std::to_string(tcp6.port),
                                  socketPath.string(),
                                  abstractName,
                                  (home / "marker").string()};
    args.insert(args.end(), writeTargets.begin(), writeTargets.end());
    MediaToolRun how;
    // The script has to be listed as an input too, or perl could not open it inside the sandbox.
    how.inputs = {input, script};
    std::string out = PreparedMediaFile::run("/usr/bin/perl", args, workspace.path, 30, 65'536, how);
    ::unsetenv("MURNVALE_TEST_TOKEN");
    ::close(leaky);

    // Each refusal must be printed explicitly; testing only that "yes" is absent would pass if the
    // probe had died early.
    EXPECT_NE(out.find("tcp4 no"), std::string::npos) << out;
    if (tcp6.fd >= 0) EXPECT_NE(out.find("tcp6 no"), std::string::npos) << out;
    EXPECT_NE(out.find("unix no"), std::string::npos) << out;
    EXPECT_NE(out.find("abstract no"), std::string::npos) << out;
    EXPECT_NE(out.find("home no"), std::string::npos) << out;
    // The counterpart to the refusals: the workspace must remain writable, so a sandbox that
    // blocks everything fails as well.
    EXPECT_NE(out.find("workspace yes"), std::string::npos) << out;
    // Under /tmp a folder that exists only around a bound input lies on the
    // sandbox's own tmpfs, so a write there may succeed inside and still
    // reach nothing outside: the host-side checks below decide those.
    for (const auto& target : writeTargets)
        if (target.rfind("/tmp/", 0) != 0 || target == input.string())
            EXPECT_NE(out.find("write " + target + " no"), std::string::npos) << out;
    EXPECT_FALSE(tcp4.connected());
    EXPECT_FALSE(tcp6.connected());
    EXPECT_FALSE(local.connected());
    EXPECT_FALSE(abstract.connected());
    EXPECT_EQ(readFile(input), "input");
    EXPECT_FALSE(fs::exists(folder / "new-file"));
    EXPECT_FALSE(fs::exists(home / "written"));
    // Above 2 only perl's own: its script and the folder it lists.
    std::set<std::string> seen;
    // Later matches begin at the preceding newline, which the loop steps over. For "fd 0
    // /dev/null" at 100 the line ends at 114, so 114 - 100 - 3 = 11 characters are taken: "0
    // /dev/null".
    for (std::size_t at = out.find("fd "); at != std::string::npos; at = out.find("\nfd ", at + 1)) {
        if (out[at] == '\n') ++at;
        auto line = out.substr(at + 3, out.find('\n', at) - at - 3);
        auto number = std::stoi(line.substr(0, line.find(' ')));
        auto target = line.substr(line.find(' ') + 1);
        seen.insert(std::to_string(number));
        if (number > 2) EXPECT_TRUE(target == script.string() || target.find("/proc/") == 0) << line;
    }
    EXPECT_EQ(seen.count("77"), 0u);
    EXPECT_TRUE(seen.count("0") && seen.count("1") && seen.count("2"));
    std::set<std::string> variables;
    for (std::size_t at = out.find("env "); at != std::string::npos; at = out.find("env ", at + 1))
        variables.insert(out.substr(at + 4, out.find('\n', at) - at - 4));
    // Compares the full set, so an additional variable such as the token set above fails just as a
    // lost one does.
    EXPECT_EQ(variables, (std::set<std::string>{"HOME", "LANG", "PATH", "PWD"}));
}

namespace {

// Runs the developer tool as a shell would: its exit code, stdout and stderr.
struct ToolResult {
    // Remains -1 for a tool ended by a signal; 127 means that execve itself failed.
    int exit = -1;
    std::string out, err;
};

// Starts the tool in a forked child with a fixed environment, waits for it, then reads both
// streams back. They go to files rather than pipes, so a tool with much output cannot block while
// the parent waits. Each call truncates the same two files.
ToolResult runDeveloperTool(const TestFolder& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{MURNVALE_SANDBOX_RUN_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in argv, so they are collected only after its last
    // insertion; growing argv later would leave them dangling. execve needs the closing null
    // pointer.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // Messages in their source language, whatever the caller's settings.
    std::vector<std::string> environment{"LANGUAGE=zh-Hans", "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    auto out = folder / "tool-out", err = folder / "tool-err";
    pid_t pid = ::fork();
    // Between fork and execve the child makes only plain system calls; the vectors were built
    // beforehand so that it need not allocate.
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execve(raw[0], raw.data(), env.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

}  // namespace

TEST(MediaToolRunner, DeveloperToolRunsAProgramAsTheMediaToolsRun) {
    TestFolder folder;
    auto tool = writeScript(folder / "hello.sh", "echo hello; cat \"$1\"");
    auto input = folder / "in.txt";
    writeFile(input, "from input");

    // The input appears twice: after --input to make it visible in the sandbox, and after -- as
    // the tool's own $1.
    auto ok = runDeveloperTool(folder, {"--input", input.string(), "--", tool.string(), input.string()});
    EXPECT_EQ(ok.exit, 0);
    EXPECT_EQ(ok.out, "hello\nfrom input");

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // echo writes "four" and a newline, 5 bytes against a maximum of 3. Its expected message is
    // empty, which find() matches at 0, so for that row only a nonempty stderr is required.
    const Case failures[] = {
        {{"--timeout", "0.2", "--", "/bin/sleep", "5"}, "媒体解码超时"},
        {{"--maximum", "3", "--", "/bin/echo", "four"}, ""},
        {{"--", "/bin/false"}, "媒体编码不支持或文件损坏，无法完整解码"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.arguments.back());
        auto r = runDeveloperTool(folder, c.arguments);
        EXPECT_EQ(r.exit, 1);
        // Output produced before the failure must not reach stdout, as with the "four" that was
        // already written.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}
