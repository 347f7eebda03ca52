// The rules of the work sources block without widgets: whether a drop is
// taken, how each dropped item ends up (a file URL or one error line) and
// when the batch is handed to the content discovery store, whether the
// browser notice shows, and which sheet the cloud store asks for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QUrl>

#include "murnvale/connectorcore/NativeConnection.h"

namespace murnvale::app {

struct DropGate {
    bool connected = false;
    bool adding = false;
    bool scanning = false;
};

// The block's drop in progress and what the last accepted drop left.
struct DropState {
    int pendingDrops = 0;
    std::vector<QUrl> droppedURLs;
    std::vector<std::string> dropErrors;
};

// Takes a drop of `items`: refused (nothing changes) while disconnected,
// adding, scanning, another drop is being read, or with no items; accepted,
// it counts the items and forgets the previous drop's URLs and errors.
bool beginDrop(DropState& state, const DropGate& gate, int items);
// One item read: a file URL is kept, anything else is one error line. When
// it was the last item and some file URL was read, the URLs to add.
std::optional<std::vector<QUrl>> finishDroppedItem(DropState& state, const std::optional<QUrl>& item);

// "请在浏览器完成授权" while an authorisation runs and no direct panel shows its own progress.
bool showsBrowserNotice(const std::optional<std::string>& busyProvider,
                        const std::optional<NativePlatform>& nativeConfigurationPlatform);

enum class CloudSheet { none, directPanel, directPicker, servicePicker };
// The sheets the cloud store asks for, the service settings first; the
// direct sheet shows the picker in place of the panel once collections are to be chosen.
struct WorkSheets {
    bool serviceSettings = false;
    CloudSheet cloud = CloudSheet::none;
    friend bool operator==(const WorkSheets&, const WorkSheets&) = default;
};
WorkSheets workSheets(bool showServiceSettings, const std::optional<NativePlatform>& nativeConfigurationPlatform,
                      bool showCollections);

}  // namespace murnvale::app
