// The scripted downloader and its scripts.
#include "support/ScriptedDownloader.h"

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::app::testing {

void ScriptedDownloader::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void ScriptedDownloader::setInstalled(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    installed_ = std::move(folder);
}

std::optional<std::filesystem::path> ScriptedDownloader::installedModel() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

std::filesystem::path ScriptedDownloader::download(const TokenProvider& accessToken, const Progress& progress,
                                                   std::stop_token stop) {
    // Counted before the script is looked up, so a call that fails for want of a script counts
    // too.
    ++calls_;
    Script script;
    {
        std::lock_guard lock(mutex_);
        // Running a copy without the lock lets the test call setScript() or setInstalled() during
        // a long download; a new script applies from the next call.
        script = script_;
    }
    if (!script) throw std::logic_error("no script");  // not-localized
    return script(accessToken, progress, stop);
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        // The gate stays open for good, so a wait that begins later returns at once.
        open_ = true;
    }
    opened_.notify_all();
}

void Gate::wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait returns the condition's final value, so a gate that is already open lets the caller
    // through even when a stop was requested as well.
    if (!opened_.wait(lock, stop, [&] { return open_; })) throw OperationCancelled();
}

namespace {
void send(const ModelDownloader::Progress& progress, const Reports& reports) {
    for (const auto& report : reports) progress(report);
}
}  // namespace

ScriptedDownloader::Script reportThenWaitForStop(Reports reports) {
    return [reports](const auto&, const auto& progress, std::stop_token stop) -> std::filesystem::path {
        send(progress, reports);
        // Nobody else can reach this local gate, so only the stop ends the wait, by way of the
        // exception wait() throws.
        Gate never;
        never.wait(stop);
        throw OperationCancelled();
    };
}

ScriptedDownloader::Script reportThenFail(Reports reports, std::exception_ptr error) {
    return [reports, error](const auto&, const auto& progress, std::stop_token) -> std::filesystem::path {
        send(progress, reports);
        // The error must not be null, as rethrowing an empty exception_ptr is undefined.
        std::rethrow_exception(error);
    };
}

ScriptedDownloader::Script reportThenSucceed(Reports reports, std::filesystem::path folder,
                                             std::shared_ptr<Gate> gate) {
    return [reports, folder, gate](const auto&, const auto& progress, std::stop_token stop) {
        send(progress, reports);
        if (gate) gate->wait(stop);
        return folder;
    };
}

ScriptedDownloader::Script askTokenThenSucceed(std::shared_ptr<std::vector<std::string>> tokens,
                                               std::filesystem::path folder) {
    return [tokens, folder](const auto& accessToken, const auto&, std::stop_token stop) {
        // Appended without a lock on the thread that runs the download, so read the list only
        // after the download has ended.
        tokens->push_back(accessToken(stop));
        return folder;
    };
}

}  // namespace murnvale::app::testing
