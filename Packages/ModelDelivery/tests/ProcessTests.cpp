// Whole downloads over the real transport and a loopback model service, with
// the developer tool as a second process: the cross-process lock, a crash
// (SIGKILL) mid-download and the tool's interface.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "murnvale/modeldelivery/EmbeddingDownloader.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/TestSupport.h"

// Drives downloads into a scratch folder from two sides, a spawned tool process and a downloader
// in this process, both aimed at the same Models directory. The service must exist before the
// release does, because the release carries the server's address. A test then sets any fault,
// starts a download, and judges the result by exit code, files on disk or the server's request
// log. That log also tells a test how far the child has got, so that it can be killed or
// challenged at a known point.
extern char** environ;

using namespace murnvale;
using namespace testsupport;

namespace {

// The model service on 127.0.0.1: sessions and ranged files, with a hook for faults.
class LoopbackService {
public:
    // The release is assigned in the body because it needs the address of the running server.
    // files_, mutex_ and fault_ are declared before server_, so they are ready before the handler
    // can run and outlive the server.
    explicit LoopbackService(std::vector<ServedFile> files)
        : files_(std::move(files)), server_([this](const ServedRequest& r) { return answer(r); }) {
        release_ = makeRelease(server_.base(), files_);
    }
    const EmbeddingModelRelease& release() const { return release_; }
    LoopbackServer& server() { return server_; }
    // Takes the lock that answer() holds while it runs a fault, so a swap waits for a running
    // fault to return. Passing nullptr empties the function and restores normal service.
    void setFault(std::function<std::optional<Reply>(const ServedRequest&)> fault) {
        std::lock_guard lock(mutex_);
        fault_ = std::move(fault);
    }
    // A GET without a Range header yields an empty string instead of being skipped, so positions
    // here match the order of GET requests.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests())
            if (r.method == "GET") out.push_back(r.header("range").value_or(""));
        return out;
    }
    // Searches the whole log on each pass, so a matching request from earlier also counts. The
    // text must match exactly, and false means that the limit ran out.
    bool waitForRange(const std::string& range, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& r : ranges())
                if (r == range) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    // Tries the fault first, and a nullopt from it falls through to the normal session, file and
    // 404 answers. A fault can therefore spoil one kind of request and leave the rest working.
    Reply answer(const ServedRequest& r) {
        {
            // The fault is called with mutex_ held, so it must not call setFault() itself. The
            // lock ends with this block and does not cover the normal answers.
            std::lock_guard lock(mutex_);
            if (fault_)
                if (auto reply = fault_(r)) return *reply;
        }
        if (r.method == "POST" && r.target == "/download-session") {
            Reply reply;
            reply.headers.push_back({"Content-Type", "application/json"});
            // The expiry is in milliseconds since the epoch, one hour ahead of the real clock,
            // because the downloads here run on real time.
            reply.body = json::encode(sessionFor(release_, "session-token", Date::now().unixSeconds() * 1000 + 3'600'000));
            return reply;
        }
        if (auto file = fileFor(files_, r)) return serveRange(*file, r);
        Reply missing;
        missing.status = 404;
        return missing;
    }

    std::vector<ServedFile> files_;
    std::mutex mutex_;
    std::function<std::optional<Reply>(const ServedRequest&)> fault_;
    LoopbackServer server_;
    EmbeddingModelRelease release_;
};

// Owns one spawned process. A pid of -1 means that nothing is left to kill or reap.
struct Child {
    pid_t pid = -1;
    std::filesystem::path out, err;
    // Call it only for a started child, since waitpid with -1 would wait for any child of this
    // process. A normal exit gives its code, and a signal gives 128 plus its number, so SIGKILL
    // (9) gives 137.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Once reaped, the number may be reused by the system, so it is forgotten before the
        // destructor could signal it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Covers a failed ASSERT, which returns from the test early: the child is killed and reaped
    // instead of running on.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }
};

// Starts the developer tool; its output goes to files in `dir`.
std::unique_ptr<Child> startTool(const ScratchDir& dir, const std::vector<std::string>& arguments) {
    // Held by pointer so that there is one Child per process; a copy would kill and reap the same
    // pid twice.
    auto child = std::make_unique<Child>();
    child->out = dir / "tool.out";
    child->err = dir / "tool.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 go to files, not pipes, so the child cannot block on a full pipe while
    // the test waits for it to exit.
    posix_spawn_file_actions_addopen(&actions, 1, child->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{MURNVALE_MODEL_DOWNLOAD_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in args, which must not change or go away before the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On failure the stored pid is not to be relied on, so it is set back to -1 and the destructor
    // leaves it alone.
    if (posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Also writes release.json, which the tool is told to read, so it has to run before the tool
// starts.
std::vector<std::string> toolArguments(const ScratchDir& dir, const EmbeddingModelRelease& release, bool token = true) {
    writeFile(dir / "release.json", json::encode(release));
    std::vector<std::string> args{"--directory", (dir / "Models").string(), "--release", (dir / "release.json").string(),
                                  "--allow-loopback-http"};
    if (token) args.insert(args.end(), {"--token", "account-token"});
    return args;
}

// Uses the same Models folder as toolArguments(), which is what makes both processes meet the same
// lock and partial files. Plain HTTP must be allowed because the service has no TLS.
EmbeddingDownloader inProcess(const ScratchDir& dir, const EmbeddingModelRelease& release) {
    EmbeddingDownloader::Options options;
    options.addresses.allowLoopbackHTTP = true;
    return EmbeddingDownloader(dir / "Models", release, options);
}

// Trailing newlines go first, so "a\nb\n" gives "b" and not an empty line.
std::string lastLine(const std::string& text) {
    auto t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

TEST(Processes, ToolDownloadsAndReportsTheFolder) {
    LoopbackService service({memoryFile("config.json", "{}"), memoryFile("model.safetensors", randomBytes(70'000, 4))});
    ScratchDir dir;
    auto child = startTool(dir, toolArguments(dir, service.release()));
    // Stops here if the spawn failed, since wait() needs a real pid.
    ASSERT_GT(child->pid, 0);
    EXPECT_EQ(child->wait(), 0) << readFile(child->err);
    EXPECT_EQ(lastLine(readFile(child->out)), (dir / "Models" / "2-r2" / "embeddinggemma-2").string());
    EXPECT_NE(readFile(child->err).find("installing"), std::string::npos);
    // A new downloader in this process finds the model, so the check rests on what the tool left
    // on disk.
    EXPECT_TRUE(inProcess(dir, service.release()).installedModel());

    // Without a token a model-service release is refused with the message.
    ScratchDir other;
    auto anonymous = startTool(other, toolArguments(other, service.release(), false));
    EXPECT_NE(anonymous->wait(), 0);
    EXPECT_NE(readFile(anonymous->err).find(ModelDownloadError(ModelDownloadError::Kind::authenticationRequired).description()),
              std::string::npos);
}

TEST(Processes, SecondProcessIsBusy) {
    LoopbackService service({memoryFile("model.safetensors", randomBytes(1000, 5))});
    service.setFault([](const ServedRequest& r) -> std::optional<Reply> {
        // The session request is answered normally, so the child gets as far as its first file
        // request and stalls there.
        if (r.method != "GET") return std::nullopt;
        Reply stalled;
        stalled.body = "x";
        stalled.stall = std::chrono::seconds(30);
        return stalled;
    });
    ScratchDir dir;
    auto child = startTool(dir, toolArguments(dir, service.release()));
    // The whole file is 1000 bytes, hence one range, 0-999. Once it is logged the child is in the
    // middle of its download and stays there during the attempt below.
    ASSERT_TRUE(service.waitForRange("bytes=0-999"));
    auto downloader = inProcess(dir, service.release());
    try {
        downloader.download([](std::stop_token) { return std::string("account-token"); }, {});
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::busy);
    }
    ::kill(child->pid, SIGKILL);
    child->wait();
}

TEST(Processes, KilledAfterTheSecondRangeResumesAtTheThird) {
    auto model = memoryFile("model.safetensors", randomBytes(20'000'000, 6));
    LoopbackService service({model});
    // Ranges are 8 MiB, 8388608 bytes, so the third starts at 2 * 8388608 = 16777216 and runs to
    // the last byte, 19999999.
    const std::string third = "bytes=16777216-19999999";
    service.setFault([&](const ServedRequest& r) -> std::optional<Reply> {
        if (r.header("range") != third) return std::nullopt;
        Reply stalled = serveRange(model, r);
        stalled.stall = std::chrono::seconds(30);
        return stalled;
    });
    ScratchDir dir;
    auto child = startTool(dir, toolArguments(dir, service.release()));
    ASSERT_TRUE(service.waitForRange(third));
    ::kill(child->pid, SIGKILL);
    // kill() only sends the signal. Waiting ensures that the child is gone, and its hold on the
    // folder with it, before the file is measured and the download resumed.
    child->wait();
    EXPECT_EQ(std::filesystem::file_size(dir / "Models" / "partial-r2" / "model.safetensors"), 16'777'216u);

    service.setFault(nullptr);
    // Counts the requests of the killed run, so ranges[before] is the first one made by the
    // resumed run.
    auto before = service.ranges().size();
    std::vector<ModelDownloadProgress> progress;
    auto downloader = inProcess(dir, service.release());
    auto folder = downloader.download([](std::stop_token) { return std::string("account-token"); },
                                      [&](const ModelDownloadProgress& p) { progress.push_back(p); });
    auto ranges = service.ranges();
    ASSERT_GT(ranges.size(), before);
    EXPECT_EQ(ranges[before], third);
    // The bytes kept from the killed process count as progress already made.
    EXPECT_EQ(progress[1], ModelDownloadProgress::downloading(16'777'216, 20'000'000));
    // The digest covers the first two ranges from the child and the third from this process, so it
    // also proves that they join correctly.
    EXPECT_EQ(ModelPackage::digest(folder / "model.safetensors"), model.sha256);
}

TEST(Processes, FaultsOverTheWire) {
    auto big = memoryFile("model.safetensors", randomBytes(9'000'000, 7));
    struct Case {
        const char* name;
        std::function<std::optional<Reply>(const ServedRequest&)> fault;
        std::optional<ModelDownloadError> error;
    };
    std::vector<Case> cases = {
        {"200 ignoring Range",
         [&](const ServedRequest& r) -> std::optional<Reply> {
             if (r.method != "GET") return std::nullopt;
             Reply whole;
             whole.body = big.bytes;
             return whole;
         },
         ModelDownloadError(ModelDownloadError::Kind::invalidRange)},
        {"unknown total",
         [&](const ServedRequest& r) -> std::optional<Reply> {
             if (r.method != "GET") return std::nullopt;
             Reply reply = serveRange(big, r);
             // Replaces every header. The bounds fit the first range of the 9000000-byte file, so
             // the unknown total is the only thing wrong.
             reply.headers = {{"Content-Range", "bytes 0-8388607/*"}};
             return reply;
         },
         ModelDownloadError(ModelDownloadError::Kind::invalidRange)},
        {"gzip", [&](const ServedRequest& r) -> std::optional<Reply> {
             if (r.method != "GET") return std::nullopt;
             Reply reply = serveRange(big, r);
             // The bytes are still plain; the header alone has to cause the refusal.
             reply.headers.push_back({"Content-Encoding", "gzip"});
             return reply;
         },
         ModelDownloadError(ModelDownloadError::Kind::invalidRange)},
        {"503", [](const ServedRequest& r) -> std::optional<Reply> {
             if (r.method != "GET") return std::nullopt;
             Reply reply;
             reply.status = 503;
             return reply;
         },
         ModelDownloadError::http(503)},
        {"session refused", [](const ServedRequest& r) -> std::optional<Reply> {
             if (r.method != "POST") return std::nullopt;
             Reply reply;
             reply.status = 401;
             return reply;
         },
         ModelDownloadError(ModelDownloadError::Kind::authenticationRequired)},
    };
    for (const auto& c : cases) {
        // A new service and folder for each row keep partial files and state of one fault out of
        // the next.
        LoopbackService service({big});
        service.setFault(c.fault);
        ScratchDir dir;
        auto downloader = inProcess(dir, service.release());
        std::optional<ModelDownloadError> error;
        try {
            downloader.download([](std::stop_token) { return std::string("account-token"); }, {});
        } catch (const ModelDownloadError& e) {
            error = e;
        }
        EXPECT_EQ(error, c.error) << c.name;
        // The record must survive every fault, even the refused session, where no file was
        // requested.
        EXPECT_TRUE(present(dir / "Models" / "download-r2.json")) << c.name;
    }
}
