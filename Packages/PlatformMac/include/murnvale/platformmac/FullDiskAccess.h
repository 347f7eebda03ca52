// Probes whether a folder can be read: every folder on its path opened
// without following a link, then the folder listed. A refusal (EPERM,
// EACCES) is told apart from other failures (missing, a link on the way),
// so that a folder which simply does not exist never reads as "needs
// authorisation". Linux has no Full Disk Access: refusals come from
// permissions or a security module, and there is no settings page.
// Stateless; blocking system calls; no descriptor survives a call.
#pragma once

#include <string>

namespace murnvale {

enum class FullDiskAccessState { unknown, available, needsAuthorization };

namespace FullDiskAccess {

// The probe of "Library/Safari" inside the resolved home.
FullDiskAccessState check(const std::string& home);
bool isReadableDirectory(const std::string& folder);
// No settings page on Linux: false.
bool openSettings();
FullDiskAccessState directoryAccess(const std::string& folder);

}  // namespace FullDiskAccess
}  // namespace murnvale
