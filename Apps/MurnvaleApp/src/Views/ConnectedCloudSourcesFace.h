// What the library's list of connected cloud sources shows, as pure
// functions of a source and the store's flags for it: a row's texts,
// colours, primary control, menu and fold-out; the cache sheet's rows and
// clear button; a collection list's icon and whether it scrolls. No widgets
// here, so every rule is tested as a table; texts come back in the current
// language.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"

namespace murnvale::app {

// ---- A source's row.

// What the store holds about one source beside its record.
struct CloudSourceFlags {
    bool removing = false;
    bool nativeSyncing = false;
    // Some browser authorisation is running (busyProvider set).
    bool authorizing = false;
    // The connection service's record for the source's provider.
    std::optional<CloudProviderCapability> capability;
    // The row's fold-out is open.
    bool expanded = false;
};

enum class CloudPrimary { removing, reauthorize, sync };
enum class CloudMenuItem { cache, retryConnection, enableAssetSearch, pause, remove };

struct CloudMenuEntry {
    CloudMenuItem item = CloudMenuItem::remove;
    std::string title;
    bool enabled = true;
    // A separator follows the entry.
    bool separatorAfter = false;
    friend bool operator==(const CloudMenuEntry&, const CloudMenuEntry&) = default;
};

struct CloudSourceRowFace {
    std::string providerName;
    std::string name;
    std::string stateLabel;
    bool stateOrange = false;
    // "· 仅文件名" in the second line and the notice in the fold-out.
    bool fileNamesOnly = false;
    CloudPrimary primary = CloudPrimary::sync;
    // Empty for the removal spinner's row, which has its own text.
    std::string primaryTitle;
    bool primaryEnabled = false;
    bool menuEnabled = true;
    std::vector<CloudMenuEntry> menu;
    std::string foldOutLabel;
    // "上次完整同步：…" when the source has a complete sync.
    std::optional<std::string> lastSync;
    // The last problem as shown (through L10n::display), hidden during a direct sync.
    std::optional<std::string> lastError;
    friend bool operator==(const CloudSourceRowFace&, const CloudSourceRowFace&) = default;
};

CloudSourceRowFace cloudSourceRowFace(const CloudWorkSource& source, const CloudSourceFlags& flags);

// The provider table's entry for the source's provider; none for an id it lacks.
const WorkProvider* providerEntry(std::string_view providerID);
// The service a "重新授权…" reconnects directly: a directly read service
// with an execution; none when the connection service authorises again.
std::optional<NativePlatform> directReauthorization(const CloudWorkSource& source);
// "上次完整同步：%@" with the date as numeric date and short time in the interface language's locale.
std::string lastSyncText(Date lastSync);

// ---- The cache sheet.

struct CloudCacheRow {
    std::string label;
    std::string value;
    std::optional<std::string> tooltip;
    friend bool operator==(const CloudCacheRow&, const CloudCacheRow&) = default;
};

enum class CloudCacheBlock { rows, progress, nothing };

struct CloudCacheFace {
    CloudCacheBlock block = CloudCacheBlock::progress;
    std::vector<CloudCacheRow> rows;
    // Shown in orange under the note.
    std::optional<std::string> error;
    std::string clearTitle;
    bool clearEnabled = false;
    friend bool operator==(const CloudCacheFace&, const CloudCacheFace&) = default;
};

CloudCacheFace cloudCacheFace(const std::optional<WorkCacheUsage>& usage, bool clearing,
                              const std::optional<std::string>& error);

// ---- A source's collection list.

enum class CollectionLayout { empty, stack, scroll };

// Up to 5 collections stack; from 6 on they scroll.
CollectionLayout collectionLayout(std::size_t count);
// The symbol every collection row of a source carries, from its provider id.
std::string collectionSymbol(std::string_view providerID);

}  // namespace murnvale::app
