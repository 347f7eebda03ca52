// The model service's download session: a short-lived grant for one release,
// with a bearer token for the file requests and the release's file list.
//
// A session is accepted only when it agrees in every point with the catalogue;
// the catalogue, not the service, decides what is downloaded. The token lives
// in memory only and is never logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

struct DownloadSession {
    struct File {
        std::string filename;
        std::string objectKey;
        std::int64_t size = 0;
        std::string sha256;
        std::string contentType;

        static File fromJson(const json::ObjectReader& in);
        void toJson(json::ObjectWriter& out) const;
    };

    std::string model;
    std::string version;
    std::string scheme;
    Url url;
    std::string token;
    double expiresAt = 0;  // milliseconds since 1970-01-01 UTC
    std::int64_t size = 0;
    std::vector<File> files;

    // Throws ModelDownloadError::invalidResponse at the first rule that fails.
    void validate(const EmbeddingModelRelease& release, const std::vector<EmbeddingArtifact>& artifacts, Date now,
                  const AddressPolicy& policy = {}) const;

    static DownloadSession fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale
