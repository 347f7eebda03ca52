// The software directory card's rules.
#include "Views/SoftwareCardFace.h"

#include <sys/stat.h>

#include <algorithm>

#include <QString>

#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/PendingConnection.h"
#include "Stores/SoftwareCatalogStore.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

using Coverage = MeetingRecordingDiscovery::WatchCoverage;

// The working provider: the first with a chosen folder, else the first whose
// folder was discovered, else the primary one.
const SoftwareProviderFolder& workingFolder(const std::vector<SoftwareProviderFolder>& folders) {
    // The folders stand in the descriptor's order, so within each pass the earlier provider wins
    // and front() is the primary one. The list must hold at least one folder.
    for (const auto& folder : folders)
        if (folder.chosen) return folder;
    for (const auto& folder : folders)
        if (folder.location.origin == WorkingDirectoryOrigin::existing) return folder;
    return folders.front();
}

std::vector<WorkProvider> cloudProviders(const SoftwareCardInputs& in) {
    std::vector<WorkProvider> out;
    // Until the service's capabilities are known, no provider counts as ready for the cloud, and
    // the card chooses among its other actions.
    if (!in.capabilities) return out;
    for (const auto& provider : in.descriptor.providers) {
        const auto& offered = in.capabilities->providers;
        auto found = std::find_if(offered.begin(), offered.end(),
                                  [&](const CloudProviderCapability& c) { return c.providerID == provider.id; });
        // A provider that lacks any one of the three abilities is left out; the rest keep the
        // descriptor's order.
        if (found != offered.end() && found->canAuthorize && found->canListCollections && found->canSync)
            out.push_back(provider);
    }
    return out;
}

std::string firstCharacter(const std::string& text) {
    // Taken by code point: the first byte of a UTF-8 name, or half of a surrogate pair, would not
    // be a character.
    const auto ucs4 = QString::fromStdString(text).toUcs4();
    if (ucs4.isEmpty()) return {};
    return QString::fromUcs4(ucs4.constData(), 1).toStdString();
}

bool existsAt(const std::string& path) {
    struct stat info {};
    // stat() follows symbolic links, and any failure, such as a denied folder on the way, reads as
    // not there.
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string compactPath(const std::string& path, const std::string& home) {
    // The slash keeps siblings out: with home /Users/a, /Users/a/Music becomes ~/Music but
    // /Users/ab/Music stays whole, and so does the home folder itself.
    const std::string prefix = home + "/";
    if (!home.empty() && path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
        return "~/" + path.substr(prefix.size());
    return path;
}

std::string originLabel(WorkingDirectoryOrigin origin) {
    switch (origin) {
    case WorkingDirectoryOrigin::custom: return L10n::string("自定义目录");
    case WorkingDirectoryOrigin::existing: return L10n::string("已发现目录");
    case WorkingDirectoryOrigin::applicationDefault: return L10n::string("默认候选");
    case WorkingDirectoryOrigin::suggested: return L10n::string("建议导出");
    }
    return {};
}

// Works from the inputs alone and asks about the disk once, through in.exists, for the working
// folder. The action is chosen in order: native connection, cloud providers, a known directory,
// choosing a directory, importing files.
SoftwareCardFace softwareCardFace(const SoftwareCardInputs& in) {
    SoftwareCardFace face;
    const auto& working = workingFolder(in.folders);
    face.workingProvider = working.provider;
    face.location = working.location;
    const std::string& path = face.location.url;
    const bool exists = in.exists(path);
    face.coverage = MeetingRecordingDiscovery::watchCoverage(path, in.watchedPaths);
    face.busy = in.adding.count(working.provider.id) > 0;
    // A chosen or discovered folder counts even when it is not on the disk now; a default one
    // counts only while it exists, and a suggested one not at all. So a missing default folder
    // shows the summary in place of a path.
    switch (face.location.origin) {
    case WorkingDirectoryOrigin::custom:
    case WorkingDirectoryOrigin::existing: face.hasDirectory = true; break;
    case WorkingDirectoryOrigin::applicationDefault: face.hasDirectory = exists; break;
    case WorkingDirectoryOrigin::suggested: face.hasDirectory = false; break;
    }

    face.name = in.descriptor.name();
    face.initial = firstCharacter(face.name);
    face.installed = in.installed.has_value();
    const std::string summary = in.descriptor.summary();
    face.folderLine = face.hasDirectory ? compactPath(path, in.home) : summary;
    face.folderTooltip = face.hasDirectory ? path : summary;

    // Cloud sources win over the folder: with two sources that belong to this descriptor, the
    // caption gives the count and not the folder's origin.
    const auto connections = std::count_if(in.sourceProviderIDs.begin(), in.sourceProviderIDs.end(),
                                           [&](const std::string& id) { return in.descriptor.contains(id); });
    if (connections > 0) face.caption = L10n::tr(LocalizedText::make(static_cast<std::int64_t>(connections), " 个云端来源"));
    else if (face.hasDirectory) face.caption = originLabel(face.location.origin);
    else face.caption = L10n::string(in.descriptor.id == "slack" ? "仅支持导出导入" : "账号连接（测试版）");

    const auto cloud = cloudProviders(in);
    if (auto platform = native::catalog(in.descriptor.id)) {
        face.action = SoftwareCardAction::connectNative;
        face.platform = platform;
        face.actionTitle = L10n::string("连接账号");
        face.actionEnabled = in.connected && !in.busyProvider;
    } else if (!cloud.empty()) {
        // A single provider can be authorized straight from the card; with two or more the action
        // is to inspect, and authorizeProvider is not set.
        face.action = cloud.size() == 1 ? SoftwareCardAction::authorize : SoftwareCardAction::inspect;
        if (cloud.size() == 1) face.authorizeProvider = cloud.front();
        face.actionTitle = L10n::string("连接账号");
        face.actionEnabled = in.connected && !in.busyProvider;
    } else if (face.hasDirectory) {
        face.action = SoftwareCardAction::add;
        // A default folder gets here only if it exists, so the create wording is for a chosen or
        // discovered folder that is missing from the disk.
        if (face.busy) face.actionTitle = L10n::string("正在添加…");
        else if (face.coverage == Coverage::covered) face.actionTitle = L10n::string("已加入搜索");
        else face.actionTitle = L10n::string(exists ? "加入搜索" : "创建并添加");
        // A folder that merely contains a watched one keeps the add title but stays disabled; the
        // tooltip tells the user to change the range.
        face.actionEnabled = !face.busy && in.connected && face.coverage == Coverage::none;
        if (face.coverage == Coverage::covered) face.actionTooltip = L10n::string("已在监听范围内");
        else if (face.coverage == Coverage::containsWatchedDirectory)
            face.actionTooltip = L10n::string("部分子目录已监听，请修改范围");
        else if (exists) face.actionTooltip = L10n::string("目录已存在 · 可加入搜索");
        else if (face.location.origin == WorkingDirectoryOrigin::suggested)
            face.actionTooltip = L10n::string("将导出资料保存到这里后即可搜索");
        else face.actionTooltip = L10n::string("目录尚不存在，请确认保存位置");
    } else if (in.descriptor.localCapabilities.count(ConnectorCapability::localDirectory)) {
        face.action = SoftwareCardAction::chooseDirectory;
        face.actionTitle = L10n::string("选择目录");
        face.actionEnabled = in.connected && !face.busy;
    } else {
        face.action = SoftwareCardAction::importFiles;
        face.actionTitle = L10n::string("导入资料");
        face.actionEnabled = in.connected && !in.discoveryBusy;
    }
    return face;
}

SoftwareCardInputs softwareCardInputs(const ConnectorDescriptor& descriptor, const SoftwareCardReads& stores) {
    const auto& catalog = stores.catalog;
    SoftwareCardInputs in;
    in.descriptor = descriptor;
    for (const auto& provider : descriptor.providers) {
        // One entry for each provider in the descriptor's order, which workingFolder() relies on.
        // A path held in the catalog marks the folder as chosen.
        in.folders.push_back({provider, catalog.paths().count(provider.id) > 0, catalog.directory(provider)});
        // The first application found stays; later providers are not asked once there is one.
        if (!in.installed) in.installed = catalog.application(provider);
    }
    for (const auto& root : stores.agent.status().roots) in.watchedPaths.push_back(root.path);
    in.adding = catalog.adding();
    in.capabilities = stores.service.capabilities();
    for (const auto& source : stores.sources.sources()) in.sourceProviderIDs.push_back(source.providerID);
    in.connected = stores.agent.connected();
    in.busyProvider = stores.pending.busyProvider().has_value();
    in.discoveryBusy = stores.discovery.adding() || stores.discovery.scanning();
    in.home = currentHome();
    // Passed as a function and not a value, because the folder to test is known only once
    // softwareCardFace() has picked it.
    in.exists = existsAt;
    return in;
}

}  // namespace murnvale::app
