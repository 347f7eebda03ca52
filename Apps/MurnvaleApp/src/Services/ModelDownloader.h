// What the model download store asks of a downloader: the installed model and
// one blocking download. The application's is EmbeddingModelDownloader, the
// real EmbeddingDownloader; tests put a scripted one in its place.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "murnvale/modeldelivery/EmbeddingDownloader.h"

namespace murnvale::app {

class ModelDownloader {
public:
    using TokenProvider = EmbeddingDownloader::TokenProvider;
    using Progress = EmbeddingDownloader::Progress;

    virtual ~ModelDownloader() = default;
    // May be called from any thread.
    virtual std::optional<std::filesystem::path> installedModel() const = 0;
    // Blocks the calling thread; returns the installed model folder. Stopping
    // `stop` ends it with OperationCancelled or TransportError (cancelled).
    virtual std::filesystem::path download(const TokenProvider& accessToken, const Progress& progress,
                                           std::stop_token stop) = 0;
};

class EmbeddingModelDownloader final : public ModelDownloader {
public:
    // The configured release in `directory`.
    explicit EmbeddingModelDownloader(std::filesystem::path directory)
        : downloader_(std::make_unique<EmbeddingDownloader>(std::move(directory))) {}
    explicit EmbeddingModelDownloader(std::unique_ptr<EmbeddingDownloader> downloader)
        : downloader_(std::move(downloader)) {}

    std::optional<std::filesystem::path> installedModel() const override { return downloader_->installedModel(); }
    std::filesystem::path download(const TokenProvider& accessToken, const Progress& progress,
                                   std::stop_token stop) override {
        return downloader_->download(accessToken, progress, std::move(stop));
    }
    EmbeddingDownloader& downloader() { return *downloader_; }

private:
    std::unique_ptr<EmbeddingDownloader> downloader_;
};

}  // namespace murnvale::app
