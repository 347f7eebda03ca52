// The Teams reader: every message of a selected chat, or of a channel with
// the replies to each of its messages, becomes a message item, and each of
// its attachments a file item. With downloads on, files shared from
// SharePoint or OneDrive are looked up as drive items and fetched (without
// the token) and attached; an unchanged cached one is taken over.
#pragma once

#include <string>

#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale {

// "u!" + the unpadded url-safe Base64 of the link: Graph's id of a shared file.
std::string teamsShareID(std::string_view contentURL);

// The reader of NativePlatform::teams for the snapshot dispatch (the client
// lists the chats and channels itself).
NativeReader teamsReader();

}  // namespace murnvale
