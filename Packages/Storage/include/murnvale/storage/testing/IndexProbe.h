// What the tests of the packages above Storage (and the benches) read from
// or plant in an index, by name: they assert on the stored rows without
// writing SQL of their own, so the schema is known only to Storage.
//
// Every call runs on the database's connection and, like the database, wants
// the thread that owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::storage::testing {

// The whole local index as sets of text rows, for comparing two indexes.
struct LocalIndexContents {
    std::set<std::string> files;        // path|version|modality
    std::multiset<std::string> chunks;  // path|key|text|locator|space|vector (hex)|
    std::set<std::string> passes;       // path|space
    std::set<std::string> roots;
    std::int64_t staleChunks = 0;  // of a generation the file no longer has
    std::int64_t strayRows = 0;    // chunks or passes without their file
    bool empty() const { return files.empty() && chunks.empty() && passes.empty() && roots.empty(); }
    bool operator==(const LocalIndexContents&) const = default;
};

// Which work chunks workChunkSources lists.
enum class WorkChunks { all, embedded };

class IndexProbe {
public:
    explicit IndexProbe(IndexDatabase& db) : db_(db) {}

    // The SQLite result code of opening `file` read-only with the raw key
    // `key` and reading its schema: SQLITE_OK, or SQLITE_NOTADB for a wrong key.
    static int openStatus(const std::filesystem::path& file, const Bytes& key);

    // --- local files -------------------------------------------------------
    LocalIndexContents localContents();
    // Semantic chunks of the file's current generation in the order they were
    // stored: the key after "<generation>:s:<space>:" and the locator.
    std::vector<std::pair<std::string, Locator>> semanticChunks(const std::string& fileID);
    // Published chunks (those without a space) of the file's current generation.
    std::int64_t publishedChunkCount(const std::string& fileID);
    // Every stored semantic vector, in the order stored.
    std::vector<std::vector<float>> semanticVectors();
    // Whether any chunk of the file at `path` has a vector.
    bool hasVector(const std::string& path);
    // File id to its current generation.
    std::map<std::string, std::string> fileGenerations();
    // Distinct scan tokens and rows of the files not named `name`.
    std::pair<std::int64_t, std::int64_t> scanTokensExcept(const std::string& name);
    // Overwrites the stored vectors of the file with `blob`, valid or not.
    void overwriteVectors(const std::string& fileID, const Bytes& blob);
    // Until the connection closes, every update of a file row named `name` fails
    // with SQLITE_CONSTRAINT.
    void refuseFileUpdates(const std::string& name);

    // --- cloud work --------------------------------------------------------
    std::optional<std::string> workItemID(const std::string& sourceID, const std::string& remoteID);
    // Local item id to remote id.
    std::map<std::string, std::string> workRemoteIDs();
    std::int64_t workChunkCount();
    // Ids of the item's chunks that have a vector, in id order.
    std::vector<std::string> embeddedWorkChunkIDs(const std::string& itemID);
    std::optional<Locator> workChunkLocator(const std::string& chunkID);
    // Empty when the chunk is missing or has no vector.
    std::vector<float> workChunkVector(const std::string& chunkID);
    // The source of each chunk, in chunk-id order.
    std::vector<std::string> workChunkSources(WorkChunks which);
    // Text pieces (not media chunks) with a vector of `space`.
    std::int64_t embeddedWorkTexts(const std::string& space);
    // Text pieces still without a vector of `space`.
    std::int64_t unembeddedWorkTexts(const std::string& space);
    // Media chunks with a vector, of any space.
    std::int64_t embeddedWorkMedia();
    std::int64_t cachedAttachmentCount();
    // Drops cached attachment bytes: of one item, or of all when none is given.
    void dropCachedAttachments(const std::optional<std::string>& itemID = std::nullopt);
    // The stored still of a shot; any space when none is given.
    std::optional<Bytes> workVideoFrame(const std::string& itemID, const std::string& shotKey,
                                        const std::optional<std::string>& space = std::nullopt);

private:
    IndexDatabase& db_;
};

}  // namespace murnvale::storage::testing
