// murnvale-model-download: fetches and installs an embedding-model release
// from the command line, for developers and for tools that prepare a machine.
//
//   --directory DIR         the model directory (default: the standard one)
//   --release FILE          a JSON release (memberwise fields); default: the configured one
//   --token TOKEN           the account's access token, for model-service releases
//   --allow-loopback-http   also admit http://127.0.0.1:<port> (test servers only)
//
// Progress goes to stderr; the installed model folder is the last line on
// stdout. Exit status 0 on success, 1 with the error's description otherwise.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "murnvale/modeldelivery/EmbeddingDownloader.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Logging.h"

using namespace murnvale;

namespace {

int usage() {
    std::cerr << "usage: murnvale-model-download [--directory DIR] [--release FILE] [--token TOKEN] "
                 "[--allow-loopback-http]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    setProgramName("murnvale-model-download");
    std::optional<std::filesystem::path> directory;
    std::optional<std::filesystem::path> releaseFile;
    std::optional<std::string> token;
    bool loopback = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--directory") {
            auto v = value();
            if (!v) return usage();
            directory = v;
        } else if (a == "--release") {
            auto v = value();
            if (!v) return usage();
            releaseFile = v;
        } else if (a == "--token") {
            auto v = value();
            if (!v) return usage();
            token = v;
        } else if (a == "--allow-loopback-http") {
            loopback = true;
        } else {
            return usage();
        }
    }

    // Ctrl-C stops the download at its next check; the bytes written so far stay.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::stop_source stop;
    std::thread([signals, &stop]() mutable {
        int received = 0;
        if (sigwait(&signals, &received) == 0) stop.request_stop();
    }).detach();

    try {
        std::optional<EmbeddingModelRelease> release;
        if (releaseFile) {
            std::ifstream in(*releaseFile, std::ios::binary);
            if (!in) {
                std::cerr << "cannot read " << *releaseFile << "\n";
                return 1;
            }
            std::ostringstream bytes;
            bytes << in.rdbuf();
            release = json::decode<EmbeddingModelRelease>(bytes.str());
        }
        // Without --release the downloader chooses the configured release itself and
        // keeps its configuration error, which current() would drop.
        EmbeddingDownloader::Options options;
        options.addresses.allowLoopbackHTTP = loopback;
        EmbeddingDownloader downloader(directory.value_or(EmbeddingRelease::defaultDirectory()), release, options);
        auto progress = [](const ModelDownloadProgress& p) { std::cerr << describe(p) << std::endl; };
        std::filesystem::path folder;
        if (token) {
            std::string t = *token;
            folder = downloader.download([t](std::stop_token) { return t; }, progress, stop.get_token());
        } else {
            folder = downloader.download(progress, stop.get_token());
        }
        std::cout << folder.string() << std::endl;
        return 0;
    } catch (const ModelDownloadError& e) {
        std::cerr << e.description() << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    return 1;
}
