// The Gmail reader: the labels as collections, and one label read into a
// snapshot builder: a mail item per message (decoded subject and sender,
// the plain text body or else the HTML body as text) and a file item per
// attachment, its bytes downloaded into the builder's folder when asked.
//
// A message listed under several labels of one sync is read once, under
// the first label read. Requests go one after another on the caller's thread.
#pragma once

#include <stop_token>
#include <vector>

#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale {

// Every label, system and user alike, in the service's order.
std::vector<WorkCollection> gmailCollections(const NativeContentClient& client, std::stop_token stop = {});

void gmail(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
           bool download, std::stop_token stop = {});

// The entry of the readers table.
NativeReader gmailReader();

}  // namespace murnvale
