// The GitHub reader: the repositories that the user's read-only
// installations of the app grant, and one repository read into a snapshot
// builder (documentation files of the default branch, then every issue and
// pull request with its discussion). It only reads and downloads no files.
//
// Requests go one after another on the caller's thread; nothing outlives a call.
#pragma once

#include <stop_token>
#include <vector>

#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale {

// "repo:" + full name per granted repository, first occurrence wins.
// permissionDenied when any installation lacks read access to contents,
// issues and pull requests or holds any "write" or "admin" permission.
std::vector<WorkCollection> githubCollections(const NativeContentClient& client, std::stop_token stop = {});

// Reads collection "repo:OWNER/NAME" into the builder; invalidResponse for
// any other id before a request is sent.
void github(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
            std::stop_token stop = {});

// The entry of the readers table.
NativeReader githubReader();

}  // namespace murnvale
