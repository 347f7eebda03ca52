// The Dropbox reader: the account's e-mail address, the root and its
// top-level folders as collections, and one collection listed recursively
// into a snapshot builder: a title-only file item per file, its bytes
// fetched through a temporary link (never with the token) and checked
// against the listing before they are attached.
//
// Requests go one after another on the caller's thread.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale {

std::string dropboxAccountName(const NativeContentClient& client, std::stop_token stop = {});
// "root" ("Dropbox") first, then each top-level folder under it.
std::vector<WorkCollection> dropboxCollections(const NativeContentClient& client, std::stop_token stop = {});
// Reads "root" or an "id:" folder; invalidResponse for any other id before a
// request. A file whose id an earlier collection of the sync already
// offered is skipped without a request.
void dropbox(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
             bool download, std::stop_token stop = {});

// The entry of the readers table.
NativeReader dropboxReader();

}  // namespace murnvale
