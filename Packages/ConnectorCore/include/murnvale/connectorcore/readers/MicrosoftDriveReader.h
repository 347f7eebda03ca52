// The OneDrive and SharePoint reader: drives and their top-level folders are
// the collections (a MicrosoftDriveReference packed after "msdrive:"), and
// every file below a selected one becomes a file item, walked breadth-first.
// With downloads on, each file of at most 256 MiB is fetched through its
// download URL (never with the token), checked against its listing before
// and after, and attached; an unchanged cached file costs one item request.
#pragma once

#include <string>
#include <vector>

#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale {

struct MicrosoftDriveReference {
    std::string drive;   // Graph drive id
    std::string folder;  // item id of the folder, or "root"

    friend bool operator==(const MicrosoftDriveReference&, const MicrosoftDriveReference&) = default;

    // "msdrive:" + strict Base64 of {"drive":…,"folder":…} (compact, in that order).
    std::string collectionID() const;
    // The reverse; invalidResponse past 4,096 bytes, without the prefix, for
    // broken Base64 or JSON, or an empty member.
    static MicrosoftDriveReference parse(std::string_view collectionID);
};

// Every drive, each followed by its top-level folders: the user's own drive
// for oneDrive, the drives of every site found for sharePoint.
std::vector<WorkCollection> microsoftDriveCollections(const NativeContentClient& client, std::stop_token stop = {});

// The reader of NativePlatform::oneDrive and ::sharePoint for the snapshot dispatch.
NativeReader microsoftDriveReader();

}  // namespace murnvale
