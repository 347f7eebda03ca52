// The test agent, MurnvaleAgentTest: the production agent's sources with the
// word-hash test runtime and a trusted client named on the command line.
//
//   MurnvaleAgentTest --trusted-client <executable> [--hold-model-loads-until <file>]
//                     [--count-encodes-into <file>] [--hold-encode-call <n>]
//                     [--runtime word-hash|model]
//
// --runtime model keeps the production agent's model runtime (for the benches
// that index with a generated model); the other options need the word hash.
// --hold-model-loads-until keeps every model load waiting until the file
// exists, so tests can hold a "loadModel" in flight from outside.
// --count-encodes-into appends one line per encode call (its kind) as the
// call is made, so the count survives a SIGKILL of the agent.
// --hold-encode-call keeps the n-th encode call of this process (from 0)
// waiting for ever, after its line is written: a test sees the line and
// kills the agent in the middle of that chunk.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "AgentProcess.h"
#include "murnvale/indexcore/testing/WordHashRuntime.h"

namespace {

using murnvale::DecodedImage;
using murnvale::Deferred;
using murnvale::indexcore::EmbeddingRuntime;
using murnvale::indexcore::testing::WordHashRuntime;

// Counts and holds encode calls on their way to the word-hash runtime.
class CountingRuntime final : public EmbeddingRuntime {
public:
    CountingRuntime(std::shared_ptr<WordHashRuntime> inner, int counter, std::optional<long> hold)
        : inner_(std::move(inner)), counter_(counter), hold_(hold) {}

    Deferred<void> load(std::filesystem::path folder) override { return inner_->load(std::move(folder)); }
    Deferred<void> unload() override { return inner_->unload(); }
    Deferred<std::optional<std::string>> spaceID() override { return inner_->spaceID(); }
    Deferred<QueryVector> encodeQuery(std::string query) override { return inner_->encodeQuery(std::move(query)); }
    Deferred<std::vector<float>> encodeText(std::string text, std::optional<std::string> title) override {
        enter("encodeText");
        return inner_->encodeText(std::move(text), std::move(title));
    }
    Deferred<std::vector<float>> encodeImage(DecodedImage image) override {
        enter("encodeImage");
        return inner_->encodeImage(std::move(image));
    }
    Deferred<std::vector<float>> encodeAudio(std::vector<float> samples) override {
        enter("encodeAudio");
        return inner_->encodeAudio(std::move(samples));
    }
    Deferred<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                             std::optional<std::vector<float>> audioSamples) override {
        enter("encodeVideo");
        return inner_->encodeVideo(std::move(frames), std::move(timestamps), std::move(audioSamples));
    }

private:
    void enter(const std::string& key) {
        std::lock_guard guard(mutex_);
        // The gate closes before the line is out, so a test that sees the line finds the call held.
        if (hold_ && calls_ == *hold_) inner_->close(key);
        ++calls_;
        if (counter_ >= 0) {
            const std::string line = key + "\n";
            [[maybe_unused]] auto written = ::write(counter_, line.data(), line.size());
        }
    }

    std::shared_ptr<WordHashRuntime> inner_;
    int counter_;
    std::optional<long> hold_;
    std::mutex mutex_;
    long calls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    murnvale::agentservice::AgentLaunch launch;
    std::string holdFile, counterFile;
    std::optional<long> holdCall;
    std::string_view runtimeKind = "word-hash";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view option = argv[i];
        if (option == "--trusted-client") launch.trustedClient = argv[i + 1];
        else if (option == "--hold-model-loads-until") holdFile = argv[i + 1];
        else if (option == "--count-encodes-into") counterFile = argv[i + 1];
        else if (option == "--hold-encode-call") holdCall = std::strtol(argv[i + 1], nullptr, 10);
        else if (option == "--runtime") runtimeKind = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option\n");
            return 64;
        }
    }
    const bool model = runtimeKind == "model";
    if (launch.trustedClient.empty() || argc % 2 == 0 || (!model && runtimeKind != "word-hash") ||
        (model && (!holdFile.empty() || !counterFile.empty() || holdCall))) {
        std::fprintf(stderr, "usage: MurnvaleAgentTest --trusted-client <executable> "
                             "[--hold-model-loads-until <file>] [--count-encodes-into <file>] "
                             "[--hold-encode-call <n>] [--runtime word-hash|model]\n");
        return 64;
    }
    if (model) return murnvale::agentservice::runAgent(launch);
    auto runtime = std::make_shared<WordHashRuntime>();
    if (!holdFile.empty()) {
        runtime->close("load");
        std::thread([runtime, holdFile] {
            while (::access(holdFile.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            runtime->open("load");
        }).detach();
    }
    if (counterFile.empty() && !holdCall) {
        launch.runtime = runtime;
    } else {
        int counter = -1;
        if (!counterFile.empty()) {
            counter = ::open(counterFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (counter < 0) {
                std::fprintf(stderr, "cannot open the encode counter\n");
                return 64;
            }
        }
        launch.runtime = std::make_shared<CountingRuntime>(runtime, counter, holdCall);
    }
    return murnvale::agentservice::runAgent(launch);
}
