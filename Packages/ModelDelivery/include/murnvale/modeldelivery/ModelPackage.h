// The installed model on disk: recognising it cheaply and installing a
// verified download atomically.
//
// Layout under the model directory: "<version>-<revision>/installed.json" (the
// receipt) beside "<version>-<revision>/<folder>" (exactly the release's
// files). An installation is recognised by its receipt and an exact inventory
// of names, types, link counts and sizes; contents are hashed only when
// installing. ModelPackage holds no state and takes no lock: the downloader
// runs installs under its cross-process download lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

struct InstalledReceipt {
    std::string model;
    std::string revision;
    std::vector<EmbeddingArtifact> artifacts;

    static InstalledReceipt fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    friend bool operator==(const InstalledReceipt&, const InstalledReceipt&) = default;
};

struct ModelPackage {
    static constexpr std::size_t kDigestBlock = 8 * 1024 * 1024;
    static constexpr std::string_view kReceiptName = "installed.json";
    static constexpr std::string_view kStagingPrefix = "install-";

    std::filesystem::path directory;
    std::vector<EmbeddingArtifact> artifacts;
    EmbeddingModelRelease release;

    std::filesystem::path installedFolder() const;
    // The model folder when the release is installed and intact; never throws.
    std::optional<std::filesystem::path> installedModel() const;
    // Verifies `source` and moves it into place; returns the new model folder.
    // Throws ModelDownloadError (archive, checksum), OperationCancelled or
    // std::filesystem::filesystem_error.
    std::filesystem::path install(const std::filesystem::path& source, const std::function<void()>& willInstall,
                                  std::stop_token stop = {}) const;

    // Lower-case hex SHA-256 of a file, read in kDigestBlock blocks.
    static std::string digest(const std::filesystem::path& file, std::stop_token stop = {});
    // Checks that `folder` holds exactly `artifacts`; name -> size.
    std::map<std::string, std::int64_t> inventory(const std::filesystem::path& folder) const;
};

}  // namespace murnvale
