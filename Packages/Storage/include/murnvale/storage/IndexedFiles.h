// What the scan of a local root stores, in the tables files, chunks,
// file_objects and embedding_passes: one row per file under a fresh
// generation per publication, its chunks and titled objects, the semantic
// chunks of embedding passes and the record that a pass is complete.
// Its writes are mirrored into the in-memory search caches in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::storage {

class IndexConnection;

class IndexedFiles {
public:
    explicit IndexedFiles(IndexConnection& connection) : c_(connection) {}

    std::int64_t count();
    std::optional<std::string> storedVersion(const std::string& fileID);
    std::optional<std::string> storedSpace(const std::string& fileID);
    bool semanticComplete(const std::string& fileID, const std::string& space);
    bool hasSemanticChunk(const std::string& fileID, const std::string& key, const std::string& space);
    void appendSemanticChunk(const std::string& fileID, const std::string& version, const std::string& key,
                             const std::string& space, const ParsedChunk& chunk);
    void removeSemanticChunks(const std::string& fileID, const std::string& space, const std::string& keyPrefix);
    void markSemanticComplete(const std::string& fileID, const std::string& space);
    void touch(const std::string& id, const std::string& path, const std::string& scan);
    // The same for many files (id, path) in one transaction: all of them or, on failure, none.
    void touch(const std::vector<std::pair<std::string, std::string>>& files, const std::string& scan);
    void finishScan(const std::string& root, const std::string& scan);
    // `path` is the file's absolute path.
    void publish(const std::string& id, const std::string& root, const std::string& path, const std::string& version,
                 const std::string& scan, const std::vector<ParsedChunk>& chunks,
                 const std::optional<std::string>& space, std::optional<Modality> modality);
    struct PublishedFile {
        std::string id, root, path, version;
        std::vector<ParsedChunk> chunks;
        std::optional<Modality> modality;
    };
    // Several files in one transaction, all or none, each stored as publish() stores it.
    void publish(const std::vector<PublishedFile>& files, const std::string& scan,
                 const std::optional<std::string>& space);

private:
    // Chunk and titled-object rows of stored files, waiting for their multi-row statements.
    struct PendingRows;
    // One file's rows, inside an open transaction; returns the generation they were stored under.
    // Its chunks and objects may wait in `pending` until writeRows(pending).
    std::string storeFile(const std::string& id, const std::string& root, const std::string& path,
                          const std::string& version, const std::string& scan, const std::vector<ParsedChunk>& chunks,
                          const std::optional<std::string>& space, Modality m, PendingRows& pending);
    void writeRows(PendingRows& pending);

    IndexConnection& c_;
};

}  // namespace murnvale::storage
