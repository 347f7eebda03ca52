/*
 * Decides on values passed in and touches no widget or store; the one thing it changes is the
 * DropState its caller owns. A drop starts in beginDrop(), which sets the counter, and
 * finishDroppedItem() must then be called once per item, because the batch is released when the
 * count reaches zero. The remaining functions turn the state of a cloud connection into the notice
 * and sheets to show.
 */
#include "Views/WorkSourcesFace.h"

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

bool beginDrop(DropState& state, const DropGate& gate, int items) {
    if (!gate.connected || gate.adding || gate.scanning || state.pendingDrops != 0 || items <= 0) return false;
    state.pendingDrops = items;
    state.droppedURLs.clear();
    state.dropErrors.clear();
    return true;
}

std::optional<std::vector<QUrl>> finishDroppedItem(DropState& state, const std::optional<QUrl>& item) {
    // A call with no drop in progress is ignored, so the counter cannot fall below zero.
    if (state.pendingDrops <= 0) return std::nullopt;
    if (item && item->isValid() && item->isLocalFile()) state.droppedURLs.push_back(*item);
    else state.dropErrors.push_back(L10n::string("无法读取一个拖入的项目，请重新拖入，或使用“添加 → 本地目录”。"));
    --state.pendingDrops;
    // With three items of which the second is unreadable, the first two calls return nothing and
    // the third returns two URLs, leaving one error line. If none could be read, the last call
    // returns nothing either.
    if (state.pendingDrops == 0 && !state.droppedURLs.empty()) return state.droppedURLs;
    return std::nullopt;
}

bool showsBrowserNotice(const std::optional<std::string>& busyProvider,
                        const std::optional<NativePlatform>& nativeConfigurationPlatform) {
    return busyProvider.has_value() && !nativeConfigurationPlatform.has_value();
}

WorkSheets workSheets(bool showServiceSettings, const std::optional<NativePlatform>& nativeConfigurationPlatform,
                      bool showCollections) {
    WorkSheets sheets;
    sheets.serviceSettings = showServiceSettings;
    // A platform decides first: the picker then belongs to the direct sheet, and only without a
    // platform does it get the service sheet.
    if (nativeConfigurationPlatform) sheets.cloud = showCollections ? CloudSheet::directPicker : CloudSheet::directPanel;
    else if (showCollections) sheets.cloud = CloudSheet::servicePicker;
    return sheets;
}

}  // namespace murnvale::app
