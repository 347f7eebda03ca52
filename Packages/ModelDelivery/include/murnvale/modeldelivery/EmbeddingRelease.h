// The catalogue of embedding-model releases: which files make up a model,
// where they are served and which release this build downloads.
//
// Names, sizes and order of every file are compiled in. The SHA-256 of each
// file is release data that only the serving side can give, so it lives in
// "model-digests.json" in the resources beside this catalogue; a release whose
// digests are missing there fails validate() and is never downloaded.
//
// Everything here is an immutable value; the built-in releases are made once,
// on first use, and may be shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/modeldelivery/ModelDownloadError.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

struct EmbeddingArtifact {
    std::string filename;
    std::int64_t size = 0;
    std::string sha256;  // 64 hexadecimal characters; the catalogue's are lower case

    // Throws ModelDownloadError::invalidResponse when the entry could escape
    // the model folder or cannot be checked.
    void validate() const;

    static EmbeddingArtifact fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    friend bool operator==(const EmbeddingArtifact&, const EmbeddingArtifact&) = default;
};

enum class EmbeddingQuantizationScheme { mixed8, student466 };

template <>
struct json::EnumTraits<EmbeddingQuantizationScheme> {
    static constexpr std::array<std::pair<EmbeddingQuantizationScheme, std::string_view>, 2> values{{
        {EmbeddingQuantizationScheme::mixed8, "8bit-mixed-aux"},
        {EmbeddingQuantizationScheme::student466, "cos0995-v4-a6-t6-h16-f32aux"},
    }};
};

// Which addresses the transport and the catalogue admit besides https on 443.
struct AddressPolicy {
    // Also admit http://127.0.0.1:<any port> when 127.0.0.1 is an allowed host.
    // Set only from code (tests, benches, the developer tool's flag).
    bool allowLoopbackHTTP = false;
};

struct EmbeddingModelRelease {
    std::string model;
    std::string sourceName;
    std::string version;
    std::string revision;
    std::string folder;
    Url base;
    std::string path;
    std::vector<EmbeddingArtifact> artifacts;
    std::string scheme;

    std::set<std::string> allowedHosts() const;
    // Throws ModelDownloadError (configuration, or the first artifact's invalidResponse).
    void validate(const AddressPolicy& policy = {}) const;
    // base, then path, then the file name, each appended as path components.
    Url url(const EmbeddingArtifact& artifact) const;
    // base + path: where the release's files lie.
    Url filesURL() const;
    std::string name() const;
    std::set<std::string> files() const;
    std::int64_t size() const;
    std::string sizeLabel() const;

    // The memberwise fields as JSON (the developer tool's --release file).
    static EmbeddingModelRelease fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    friend bool operator==(const EmbeddingModelRelease&, const EmbeddingModelRelease&) = default;
};

// Digests of the releases: model -> revision -> file name -> lower-case hex.
class ReleaseDigests {
public:
    using Table = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

    ReleaseDigests() = default;
    explicit ReleaseDigests(Table table) : table_(std::move(table)) {}

    // Strict: the whole file reads as absent (nullopt) when it names a model,
    // revision or file the catalogue does not know, or holds a value that is
    // not 64 lower-case hexadecimal characters.
    static std::optional<ReleaseDigests> parse(std::string_view bytes);
    // The digests of the resources, read once; empty when the file is absent or refused.
    static const ReleaseDigests& shipped();
    // "model-digests.json" in the resource folder "Murnvale_ModelDelivery.bundle".
    static std::filesystem::path shippedFile();

    // The digest of one file; empty when unknown.
    std::string digest(std::string_view model, std::string_view revision, std::string_view filename) const;
    const Table& table() const { return table_; }

private:
    Table table_;
};

namespace EmbeddingRelease {

inline constexpr std::string_view baseKey = "MVEmbeddingQuantizedBaseURL";
inline constexpr std::string_view schemeKey = "MVEmbeddingQuantizedScheme";

// $XDG_DATA_HOME (default ~/.local/share) + "Murnvale/Models/embeddinggemma-2"; nothing is created.
std::filesystem::path defaultDirectory();
// The model service's origin, a setting of the build.
const Url& base();
// The public model hub's main address, a setting of the build.
const Url& hubBase();
// The hub's eight hosts, a setting of the build.
const std::set<std::string>& huggingFaceHosts();

const EmbeddingModelRelease& official();
const EmbeddingModelRelease& legacyR1();
const EmbeddingModelRelease& legacyR2();

EmbeddingModelRelease makeStudentRelease(const Url& baseURL, const ReleaseDigests& digests = ReleaseDigests::shipped());
// Validated; the validation error propagates.
EmbeddingModelRelease quantized(EmbeddingQuantizationScheme scheme, const Url& baseURL,
                                const ReleaseDigests& digests = ReleaseDigests::shipped());
// The release chosen by the two configuration keys; throws ModelDownloadError.
EmbeddingModelRelease configured(const std::map<std::string, std::string>& environment, const json::Value& bundleInfo,
                                 const ReleaseDigests& digests = ReleaseDigests::shipped());
// configured() with the process environment and Info.json; legacyR2 when that throws.
EmbeddingModelRelease current();

// The process environment as a dictionary.
std::map<std::string, std::string> processEnvironment();
// The installed Info.json beside the executable as an object; empty when absent or invalid.
json::Value mainBundleInfo();

}  // namespace EmbeddingRelease

}  // namespace murnvale
