// The large index that search_bench and app_search_bench search: 10,000
// files with realistic names under a folder root, 100,000 local chunks of
// seeded random unit vectors over the five modalities, and 2,000 mail items
// of a searchable cloud source, written through the database layer with the
// given key. What was generated comes back with the ids the database gave
// it, so a bench can check every answer against a reference.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::bench {

inline constexpr int kFiles = 10'000;
inline constexpr int kChunksPerFile = 10;
inline constexpr int kCloudItems = 2'000;
inline constexpr const char* kSpace = "word-hash-v1";  // not-localized
inline constexpr const char* kRootID = "bench";
inline constexpr const char* kCloudID = "mail";
inline constexpr const char* kCloudProvider = "gmail";
inline constexpr Modality kModalities[] = {Modality::document, Modality::image, Modality::video, Modality::audio,
                                           Modality::other};

struct LocalChunk {
    std::string id, fileID;
    Modality modality;
    std::vector<float> vector;
};
struct LocalFile {
    std::string id, name, firstChunk;
    Modality modality;
};
struct CloudChunk {
    std::string id, itemID, title;
    std::vector<float> vector;
};

struct Corpus {
    std::vector<LocalFile> files;
    std::vector<LocalChunk> chunks;
    std::vector<CloudChunk> cloud;  // one chunk per item
};

// A fresh folder under /tmp with "run" (0700), "home", "docs" and "model",
// and the process's HOME and XDG folders pointed into it, so the agent a
// bench starts finds its data and socket there.
std::filesystem::path makeBenchHome(const std::string& name);

// The name of file number `f`, e.g. "Quarterly report 0000.txt".
std::string fileName(int f);
// Writes the index into `dataFolder`/index.sqlite and the files under `docs`.
Corpus build(const std::filesystem::path& dataFolder, const std::filesystem::path& docs, const Bytes& key);

// Timing figures: the value at `p` (0..1) of the sorted values, and "p50 .. p95 .. p99 .." in ms.
double percentile(std::vector<double> values, double p);
std::string summary(const std::vector<double>& millis);

}  // namespace murnvale::bench
