// The Linear reader: the workspace's teams are the collections, and every
// issue of a selected team (archived ones too) becomes a task item with its
// state, project, assignee and comments. One GraphQL POST per page; nothing
// is reused from an earlier sync and nothing is downloaded.
#pragma once

#include <string>
#include <vector>

#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale {

namespace linear {
// The operations, sent byte for byte as written here.
extern const char* const kTeamsQuery;
extern const char* const kIssuesQuery;
extern const char* const kCommentsQuery;
}  // namespace linear

// The teams as "team:" + id collections, in the order received.
std::vector<WorkCollection> linearCollections(const NativeContentClient& client, std::stop_token stop = {});

// The reader of NativePlatform::linear for the snapshot dispatch.
NativeReader linearReader();

}  // namespace murnvale
