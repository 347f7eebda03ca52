// The test every local file passes before anything reads it, and the
// identity and version strings that the index keeps to notice moves and
// changes.
//
// permitted() decides whether an item may be read under a root: excluded
// names, Photos libraries outside their source, the protected data of the
// enhanced sources, links, network volumes. On Linux it also refuses what
// lies in other programs' data (the hidden folders directly inside the home
// and the XDG homes, except inside the protected source's own location) and,
// always, our own data, settings and temporary folders.
//
// Stateless; callable from any thread.
#pragma once

#include <optional>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/platformmac/Environment.h"

namespace murnvale::FilePolicy {

// Limits of a document package's version walk.
inline constexpr std::size_t kPackageMemberLimit = 10'000;
inline constexpr std::int64_t kPackageByteLimit = 104'857'600;  // 100 MiB

// Component names never indexed; exact and case-sensitive.
const std::unordered_set<std::string>& excluded();
// File stems refused inside protected data, matched lower-cased.
const std::vector<std::string>& credentialWords();

bool permitted(const std::string& path, const std::optional<std::string>& authorizedRoot, bool allowPlaceholder,
               const std::optional<std::string>& enhancedSourceID, const std::string& home,
               const PlatformEnvironment& env = PlatformEnvironment::standard());

// The same with the item's status already read without following a link
// (as FileWalker gives it), so a scan pays for no second lstat.
bool permitted(const std::string& path, const struct stat& status, const std::optional<std::string>& authorizedRoot,
               bool allowPlaceholder, const std::optional<std::string>& enhancedSourceID, const std::string& home,
               const PlatformEnvironment& env = PlatformEnvironment::standard());

// Linux has no dataless files: always false.
bool isPlaceholder(const std::string& path);

// "device:inode" of the item itself; MurnvaleError "文件不可访问" when it cannot be read.
std::string identity(const std::string& path);

// "device:inode:size:seconds:nanoseconds", or for a document package folder
// "package:device:inode:<hash of its member lines>". Throws MurnvaleError,
// std::system_error (the item's type cannot be read) or OperationCancelled.
std::string version(const std::string& path, const CancellationCheck& cancelled = {});

// identity() and version() of an item whose status was read without following a link.
std::string identity(const struct stat& status);
std::string version(const std::string& path, const struct stat& status, const CancellationCheck& cancelled = {});

// Lower-case hexadecimal SHA-256 of the UTF-8 bytes.
std::string hash(std::string_view text);

bool onBattery(const PlatformEnvironment& env = PlatformEnvironment::standard());

// Parts of the rules above, public for tests.
bool permittedProtectedItem(const std::string& path, const EnhancedLocalSource& source);
bool isOrdinaryContentFile(const std::string& path);
std::string packageVersion(const std::string& path, const CancellationCheck& cancelled = {});
// "Default" or "Profile " followed by one or more numeric characters.
bool isProfileFolderName(std::string_view name);

}  // namespace murnvale::FilePolicy
