// A downloader whose every call the test scripts, for the model download
// store: it records the calls, runs the script on the store's worker thread
// with the store's token provider, progress callback and stop token, and
// answers installedModel() with what the test set. Helpers build the usual
// scripts: report, then wait for the stop (the pause), fail or succeed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Services/ModelDownloader.h"

namespace murnvale::app::testing {

class ScriptedDownloader final : public ModelDownloader {
public:
    using Script = std::function<std::filesystem::path(const TokenProvider&, const Progress&, std::stop_token)>;

    void setScript(Script script);
    void setInstalled(std::optional<std::filesystem::path> folder);
    std::size_t calls() const { return calls_.load(); }

    std::optional<std::filesystem::path> installedModel() const override;
    std::filesystem::path download(const TokenProvider& accessToken, const Progress& progress,
                                   std::stop_token stop) override;

private:
    mutable std::mutex mutex_;
    Script script_;
    std::optional<std::filesystem::path> installed_;
    std::atomic<std::size_t> calls_{0};
};

// A door the script waits at until the test opens it (or the download is stopped).
class Gate {
public:
    void open();
    // Throws OperationCancelled when stopped first.
    void wait(std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable_any opened_;
    bool open_ = false;
};

using Reports = std::vector<ModelDownloadProgress>;

// Sends `reports`, then waits until the download is stopped and ends as cancelled.
ScriptedDownloader::Script reportThenWaitForStop(Reports reports);
// Sends `reports`, then fails with `error`.
ScriptedDownloader::Script reportThenFail(Reports reports, std::exception_ptr error);
// Sends `reports`, waits at `gate` (when given), then returns `folder`.
ScriptedDownloader::Script reportThenSucceed(Reports reports, std::filesystem::path folder,
                                             std::shared_ptr<Gate> gate = nullptr);
// Asks for the bearer token, records it in `tokens`, then returns `folder`.
ScriptedDownloader::Script askTokenThenSucceed(std::shared_ptr<std::vector<std::string>> tokens,
                                               std::filesystem::path folder);

}  // namespace murnvale::app::testing
