// The stand-in's reason.
#include "Stores/UpdateStatus.h"

namespace murnvale::app {

UnconfiguredUpdates::UnconfiguredUpdates(const json::Value& bundleInfo, QObject* parent) : UpdateStatus(parent) {
    // Only a boolean true under MVInstalled counts: a bundleInfo that is no object, a missing key
    // or the string "true" gives the second sentence.
    bool installed = false;
    if (bundleInfo.is_object())
        if (auto it = bundleInfo.find("MVInstalled"); it != bundleInfo.end() && it->is_boolean())
            installed = it->get<bool>();
    reason_ = installed ? "在线更新配置不完整，请重新安装 Orlivo。" : "在线更新需要从已安装的 Orlivo 应用中使用。";
}

}  // namespace murnvale::app
