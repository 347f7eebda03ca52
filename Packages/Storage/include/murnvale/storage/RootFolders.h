// The roots of the local index, in the tables roots, root_details and
// enhanced_roots: folders the user added with their bookmarks, and the
// enhanced local sources, which are replaced as one set. Everything indexed
// under a root hangs from its row, so removing a root removes it all.
// Like every operations object of the index it runs on the connection of
// its IndexDatabase, from the one task that owns it.
#pragma once

#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/IndexStatus.h"

namespace murnvale::storage {

class IndexConnection;

class RootFolders {
public:
    explicit RootFolders(IndexConnection& connection) : c_(connection) {}

    std::vector<RootRecord> roots();
    void addRoot(const RootRecord& root);
    void refreshRootBookmark(const std::string& id, const std::string& path, const Bytes& bookmark);
    void replaceEnhancedRoots(const std::vector<RootRecord>& roots);
    void removeRoot(const std::string& id);

private:
    void insertRoot(const RootRecord& root);

    IndexConnection& c_;
};

}  // namespace murnvale::storage
