// One builder per action: each names the action from the table and fills
// exactly the request fields the table gives it, under names that say what
// they carry. The JSON is that of AgentRequest; only the spelling at the
// call site is typed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::requests {

AgentRequest initialize(Bytes key);
AgentRequest status();
AgentRequest activate();
AgentRequest search(std::string query, std::optional<Modality> modality, std::optional<double> minimumSemanticScore,
                    std::optional<std::vector<std::string>> sourceFilters = std::nullopt);
AgentRequest addRoot(RootRecord root);
AgentRequest removeRoot(std::string rootID);
AgentRequest prioritize(std::string rootID);
AgentRequest pause();
AgentRequest resume();
// "resume" when paused, "pause" otherwise.
AgentRequest pauseOrResume(bool paused);
AgentRequest rescan();
AgentRequest setEnhancedSources(std::vector<std::string> sourceIDs, std::map<std::string, std::string> sourcePaths);
AgentRequest loadModel(std::string folder);
AgentRequest unloadModel();
AgentRequest purge();
AgentRequest reopenEmpty(Bytes key);
AgentRequest localPreview(std::string path);
AgentRequest releaseWorkPreview(std::string path);

AgentRequest workSources();
AgentRequest addWorkSource(CloudWorkSource source);
AgentRequest removeWorkSource(std::string sourceID);
AgentRequest setWorkSourceState(CloudWorkSource source);
AgentRequest enableWorkAssetSearch(std::string sourceID);
AgentRequest applyWorkPage(CloudWorkPage page);
AgentRequest applyWorkSnapshot(CloudWorkSnapshot snapshot);
AgentRequest applyWorkSnapshotFile(std::string path);
AgentRequest applyWorkPageFile(std::string path);
AgentRequest workInventory(std::string sourceID);
AgentRequest workAssets(std::string sourceID);
AgentRequest cacheWorkAsset(CloudWorkSource source, std::string remoteItemID, std::string path);

AgentRequest cacheWorkVideo(std::string itemID, CloudWorkSource source, std::string path, std::string videoVersion);
// No source: every source's usage.
AgentRequest workCacheUsage(std::optional<std::string> sourceID);
AgentRequest workVideoCacheUsage(std::optional<std::string> sourceID);
AgentRequest clearWorkVideoCache(std::optional<std::string> sourceID);
AgentRequest workPreview(std::string itemID, std::optional<std::string> videoVersion = std::nullopt);
// The result, when given, picks the moment the preview starts at; it travels
// in the request's `query` field.
AgentRequest workVideoPreview(std::string itemID, std::optional<std::string> resultID = std::nullopt);
AgentRequest setWorkOfflineVideo(std::string itemID, std::string videoVersion, OfflineVideoReference video);
AgentRequest forgetWorkOfflineVideo(std::string itemID);

}  // namespace murnvale::requests
