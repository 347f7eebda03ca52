// The rules about one local file that several concerns apply: which root a
// file lies under, whether it may be read, the version that decides whether
// its stored index is current, and whether work begun on it may still store
// its result. Scans, previews and search share them.
//
// Thread-safety: on the coordinator's executor only, but for the static members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IndexContext.h"
#include "murnvale/sharedprotocol/IndexStatus.h"

namespace murnvale::indexcore {

class LocalFiles {
public:
    explicit LocalFiles(IndexContext& context) : context_(context) {}

    // The root with the longest path that holds `file`.
    std::optional<RootRecord> selectedRoot(const std::string& file) const;
    // The same choice among `roots`, on any thread: the index of that root, or none.
    static std::optional<std::size_t> rootHolding(const std::string& file, const std::vector<RootRecord>& roots);
    // The two halves of it: whether the root lets its files be read now, by
    // what the coordinator holds, and the rules of the file itself, which read
    // nothing of the coordinator's and so may be asked on any thread.
    bool permittedFile(const std::string& file, const RootRecord& root, bool allowPlaceholder) const;
    bool rootAdmitsFiles(const RootRecord& root) const;
    static bool permittedUnderRoot(const std::string& file, const RootRecord& root, bool allowPlaceholder,
                                   const std::string& home);
    bool permittedIndexedFile(const std::string& file, bool allowPlaceholder) const;
    // An enhanced source's folder authorises itself and must be readable.
    bool enhancedRootReadable(const RootRecord& root) const;

    // The version that decides whether a file's stored index is current.
    std::string indexVersion(const std::string& file) const;
    // Returns when work on `file` begun at `version` and `epoch` may store its
    // result; throws OperationCancelled when the work is overtaken and
    // "文件或索引配置已变化，将在下一轮继续" when the file changed or lost its permission.
    void validGeneration(const std::string& file, const std::string& version, std::int64_t epoch,
                         bool indexingAccess) const;

    // The page converter's part of a version; asked of the converter once per process.
    const std::string& pagesPipelineVersion() const;
    bool pagesPipelineVersionKnown() const { return pagesPipelineVersion_.has_value(); }
    // Takes a version the scan computed off the coordinator.
    void notePagesPipelineVersion(std::string version) const;

private:
    IndexContext& context_;
    mutable std::optional<std::string> pagesPipelineVersion_;
};

}  // namespace murnvale::indexcore
