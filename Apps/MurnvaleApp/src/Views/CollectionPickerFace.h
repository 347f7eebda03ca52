// What the collection picker shows, as pure functions of the cloud work
// store's picker state: the per-service title, empty-list message, download
// switch and notes; which messages, buttons and enablings apply; the row
// rules of the 100-collection limit; the filter and the Outlook order. No
// widgets here, so every rule is tested as a table; texts come back in the
// current language.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"

namespace murnvale::app {

// At most this many collections make one new source.
inline constexpr std::size_t kMaxPickedCollections = 100;

struct CollectionPickerInputs {
    // The platform of the pending direct credential; none on the connection-service path.
    std::optional<NativePlatform> directPlatform;
    // The provider of the pending connection-service credential.
    std::optional<std::string> serviceProviderID;
    std::size_t collections = 0;
    // Rows the filter keeps (equal to `collections` with an empty query).
    std::size_t shownCollections = 0;
    bool queryEmpty = true;
    std::size_t selected = 0;
    bool loading = false;
    bool saving = false;
    bool cursor = false;
    bool error = false;
    bool accountWarning = false;
};

struct CollectionPickerFace {
    std::string title;
    bool directNotes = false;  // scope, the 100-item line and the account warning
    std::string selectedCount;
    bool clearEnabled = false;
    // The empty-list or no-match line under the rows.
    std::optional<std::string> listMessage;
    bool loadingShown = false;
    std::optional<std::string> reloadTitle;  // none: no reload button
    bool reloadEnabled = false;
    bool downloadSwitch = false;
    bool switchEnabled = false;
    std::vector<std::string> notes;  // under the switch
    bool cancelEnabled = false;
    std::string primaryTitle;
    bool primaryEnabled = false;
    friend bool operator==(const CollectionPickerFace&, const CollectionPickerFace&) = default;
};
CollectionPickerFace collectionPickerFace(const CollectionPickerInputs& in);

// The direct platform's raw id, else the service credential's provider.
std::optional<std::string> pickerProviderID(const std::optional<NativePlatform>& directPlatform,
                                            const std::optional<std::string>& serviceProviderID);
// Outlook mail, directly or through the connection service, lists in mail-program order.
bool ordersLikeOutlook(const std::optional<std::string>& providerID);
// The filter: an empty query keeps all; otherwise the name contains the
// query as typed (not trimmed), case ignored.
bool collectionMatches(const std::string& name, const std::string& query);
// The same test over texts folded once (filterKey), as a list filters each keystroke.
std::string filterKey(const std::string& text);
bool filterKeyMatches(const std::string& nameKey, const std::string& queryKey);

// A row: ticked rows stay enabled so the selection can always shrink.
bool rowEnabled(bool ticked, std::size_t selected, bool saving);
// Ticking adds only below the limit; unticking always removes.
std::set<std::string> toggledSelection(std::set<std::string> selection, const std::string& id, bool tick);
// "所属：<name>": the parent's name from `parentName`, else the raw id.
std::string ownerLine(const std::string& parentID, const std::optional<std::string>& parentName);

}  // namespace murnvale::app
