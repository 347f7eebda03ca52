// The builders: the action from the table, then the fields it reads.
#include "murnvale/sharedprotocol/AgentRequests.h"

namespace murnvale::requests {

namespace {

// The action and one field of it.
template <class T, class V>
AgentRequest with(AgentAction action, std::optional<T> AgentRequest::*field, V value) {
    // T and V are deduced apart so that value may be a plain T or an optional of T. With a single
    // parameter, withID's optional string would clash with the string type deduced from the field.
    // Assigning an empty optional leaves the field unset.
    AgentRequest r(action);
    r.*field = std::move(value);
    return r;
}

// The one id field carries a root, source or item ID depending on the action, so nothing in the
// type stops a caller from passing the wrong kind. Builders with a mandatory ID pass a plain
// string, which converts to a set optional even when it is empty.
AgentRequest withID(AgentAction action, std::optional<std::string> id) {
    return with(action, &AgentRequest::id, std::move(id));
}
AgentRequest withPath(AgentAction action, std::string path) {
    return with(action, &AgentRequest::path, std::move(path));
}
AgentRequest withSource(AgentAction action, CloudWorkSource source) {
    return with(action, &AgentRequest::workSource, std::move(source));
}

}  // namespace

// The key is moved into the request, which then holds it in memory and encodes it with the other
// fields. debugDescription shows only its size.
AgentRequest initialize(Bytes key) {
    return with(AgentAction::initialize, &AgentRequest::bootstrapKey, std::move(key));
}
AgentRequest status() { return AgentRequest(AgentAction::status); }
AgentRequest activate() { return AgentRequest(AgentAction::activate); }

// The optionals are passed on as given: an unset one stays unset, and a set but empty filter list
// stays a set, empty list. The score is not checked for range here. The single sourceFilter field
// is left unset; only the plural one is used.
AgentRequest search(std::string query, std::optional<Modality> modality, std::optional<double> minimumSemanticScore,
                    std::optional<std::vector<std::string>> sourceFilters) {
    AgentRequest r(AgentAction::search);
    r.query = std::move(query);
    r.modality = modality;
    r.minimumSemanticScore = minimumSemanticScore;
    r.sourceFilters = std::move(sourceFilters);
    return r;
}

AgentRequest addRoot(RootRecord root) { return with(AgentAction::addRoot, &AgentRequest::root, std::move(root)); }

AgentRequest removeRoot(std::string rootID) { return withID(AgentAction::removeRoot, std::move(rootID)); }
AgentRequest prioritize(std::string rootID) { return withID(AgentAction::prioritize, std::move(rootID)); }
AgentRequest pause() { return AgentRequest(AgentAction::pause); }
AgentRequest resume() { return AgentRequest(AgentAction::resume); }
// The argument is the present state, not the wanted one: true means paused now and builds resume,
// false builds pause.
AgentRequest pauseOrResume(bool paused) { return paused ? resume() : pause(); }
AgentRequest rescan() { return AgentRequest(AgentAction::rescan); }

// Both fields are always set, even from empty arguments, so clearing the choice sends an empty
// list and an empty map and not missing fields. The two are not compared here, so an ID without a
// path goes through as it is.
AgentRequest setEnhancedSources(std::vector<std::string> sourceIDs, std::map<std::string, std::string> sourcePaths) {
    AgentRequest r(AgentAction::setEnhancedSources);
    r.enhancedSourceIDs = std::move(sourceIDs);
    r.enhancedSourcePaths = std::move(sourcePaths);
    return r;
}

AgentRequest loadModel(std::string folder) { return withPath(AgentAction::loadModel, std::move(folder)); }
AgentRequest unloadModel() { return AgentRequest(AgentAction::unloadModel); }
AgentRequest purge() { return AgentRequest(AgentAction::purge); }
// Carries its key in bootstrapKey, the same field as initialize, so the hiding in debugDescription
// covers it too.
AgentRequest reopenEmpty(Bytes key) {
    return with(AgentAction::reopenEmpty, &AgentRequest::bootstrapKey, std::move(key));
}
AgentRequest localPreview(std::string path) { return withPath(AgentAction::localPreview, std::move(path)); }
AgentRequest releaseWorkPreview(std::string path) { return withPath(AgentAction::releaseWorkPreview, std::move(path)); }

AgentRequest workSources() { return AgentRequest(AgentAction::workSources); }
AgentRequest addWorkSource(CloudWorkSource source) { return withSource(AgentAction::addWorkSource, std::move(source)); }
AgentRequest removeWorkSource(std::string sourceID) {
    return withID(AgentAction::removeWorkSource, std::move(sourceID));
}
AgentRequest setWorkSourceState(CloudWorkSource source) {
    return withSource(AgentAction::setWorkSourceState, std::move(source));
}
AgentRequest enableWorkAssetSearch(std::string sourceID) {
    return withID(AgentAction::enableWorkAssetSearch, std::move(sourceID));
}

AgentRequest applyWorkPage(CloudWorkPage page) {
    return with(AgentAction::applyWorkPage, &AgentRequest::workPage, std::move(page));
}
// Puts every item inside the request itself, so the whole must fit in one request. A sync too
// large for that goes through applyWorkSnapshotFile.
AgentRequest applyWorkSnapshot(CloudWorkSnapshot snapshot) {
    return with(AgentAction::applyWorkSnapshot, &AgentRequest::workSnapshot, std::move(snapshot));
}

// Sends only the path; the items stay in the file, which the agent reads. The file must therefore
// be finished before the request is sent, because one without its closing line is refused whole.
AgentRequest applyWorkSnapshotFile(std::string path) {
    return withPath(AgentAction::applyWorkSnapshotFile, std::move(path));
}
AgentRequest applyWorkPageFile(std::string path) { return withPath(AgentAction::applyWorkPageFile, std::move(path)); }
AgentRequest workInventory(std::string sourceID) { return withID(AgentAction::workInventory, std::move(sourceID)); }
AgentRequest workAssets(std::string sourceID) { return withID(AgentAction::workAssets, std::move(sourceID)); }

// The item is named by remoteItemID and id stays unset, unlike cacheWorkVideo, which names its
// item by id.
AgentRequest cacheWorkAsset(CloudWorkSource source, std::string remoteItemID, std::string path) {
    AgentRequest r = withSource(AgentAction::cacheWorkAsset, std::move(source));
    r.remoteItemID = std::move(remoteItemID);
    r.path = std::move(path);
    return r;
}

// Starts from the id and adds the other three fields. The version goes with the path, so the
// request says which version of the video the file holds.
AgentRequest cacheWorkVideo(std::string itemID, CloudWorkSource source, std::string path, std::string videoVersion) {
    AgentRequest r = withID(AgentAction::cacheWorkVideo, std::move(itemID));
    r.workSource = std::move(source);
    r.path = std::move(path);
    r.videoVersion = std::move(videoVersion);
    return r;
}

// Without a source ID the request goes out with id unset. The same holds for workVideoCacheUsage
// and clearWorkVideoCache, so an empty optional passed by mistake there does not name any one
// source.
AgentRequest workCacheUsage(std::optional<std::string> sourceID) {
    return withID(AgentAction::workCacheUsage, std::move(sourceID));
}
AgentRequest workVideoCacheUsage(std::optional<std::string> sourceID) {
    return withID(AgentAction::workVideoCacheUsage, std::move(sourceID));
}
AgentRequest clearWorkVideoCache(std::optional<std::string> sourceID) {
    return withID(AgentAction::clearWorkVideoCache, std::move(sourceID));
}

// An unset videoVersion is passed on as unset, where cacheWorkVideo and setWorkOfflineVideo always
// fill it.
AgentRequest workPreview(std::string itemID, std::optional<std::string> videoVersion) {
    AgentRequest r = withID(AgentAction::workPreview, std::move(itemID));
    r.videoVersion = std::move(videoVersion);
    return r;
}

// The result ID travels in query, not in a field of its own. Code that reads query must look at
// the action first, since for search it is the typed text. In debugDescription it shows as a byte
// count only.
AgentRequest workVideoPreview(std::string itemID, std::optional<std::string> resultID) {
    AgentRequest r = withID(AgentAction::workVideoPreview, std::move(itemID));
    r.query = std::move(resultID);
    return r;
}

AgentRequest setWorkOfflineVideo(std::string itemID, std::string videoVersion, OfflineVideoReference video) {
    AgentRequest r = withID(AgentAction::setWorkOfflineVideo, std::move(itemID));
    r.videoVersion = std::move(videoVersion);
    r.offlineVideo = std::move(video);
    return r;
}

AgentRequest forgetWorkOfflineVideo(std::string itemID) {
    return withID(AgentAction::forgetWorkOfflineVideo, std::move(itemID));
}

}  // namespace murnvale::requests
