// How to open a hit that comes from another application's local data (browser
// history and bookmarks, the Notes and Messages databases): such a hit is no
// file to open. A browser record opens its web address; a Notes or Messages
// hit names its owning application.
//
// The bundle identifiers are data: no Linux build of those applications
// exists, so callers offer nothing to open for them; browserURL is what the
// application hands to the desktop opener. Stateless, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::NativeLocalResult {

// A page or bookmark of one of the four browsers.
bool isBrowserRecord(const SearchResult& result);
// The browser record's own web address: http or https, with a host, without
// user name or password; none otherwise.
std::optional<Url> browserURL(const SearchResult& result);
// "com.apple.Notes" for a hit in Notes' "NoteStore.sqlite", "com.apple.MobileSMS"
// for one in Messages' "chat.db"; none for anything else.
std::optional<std::string> applicationBundleID(const SearchResult& result);
// The owning application's name in the current language, when it has a bundle id.
std::optional<std::string> applicationName(const SearchResult& result);

}  // namespace murnvale::NativeLocalResult
