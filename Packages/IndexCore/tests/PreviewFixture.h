// The coordinator of CoordinatorFixture.h with what the preview and video
// cache tests add: a private cache folder (where snapshots and hand-over
// files live), an enhanced source whose files may be previewed, a searchable
// cloud source seeded through the database layer, and a gate that holds the
// snapshot thread of "localPreview".
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "CoordinatorFixture.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"

namespace murnvale::indexcore::test {

// Blocks one thread until the test releases it (or, with a token, until the
// work is stopped).
class ThreadGate {
public:
    void wait(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return released_; });
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    bool waitUntilReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool reached_ = false;
    bool released_ = false;
};

class PreviewTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        if (const char* old = std::getenv("XDG_CACHE_HOME")) savedCache = old;
        cache = root / "cache";
        fs::create_directories(cache);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    }
    void TearDown() override {
        CoordinatorTest::TearDown();
        if (savedCache) ::setenv("XDG_CACHE_HOME", savedCache->c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
    }

    // Where snapshots are made and the application hands files over.
    fs::path handOver() const { return cache / "murnvale"; }
    // Whether the file policy counts that folder as ours. The platform reads
    // XDG_CACHE_HOME once per process, so this holds when each test runs in a
    // process of its own (as ctest runs them), not after an earlier test.
    bool handOverIsOurs() const {
        return PlatformEnvironment::standard().isOwnFolderItem(paths::standardized(handOver().string()));
    }
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A file in a 0700 folder of ours inside the hand-over folder, as the application writes it.
    std::string handOverFile(const std::string& folder, const std::string& name, const std::string& text) {
        fs::path dir = handOver() / folder;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        write(dir / name, text);
        return (dir / name).string();
    }

    // --- local previews ---

    // The folder of an "other-local-app" source: files of other applications the agent may copy out.
    fs::path appFolder() const { return home / ".local" / "share" / "TestApp"; }
    void addEnhancedSources(const std::vector<std::string>& ids) {
        fs::create_directories(appFolder());
        AgentRequest r("setEnhancedSources");
        r.enhancedSourceIDs = ids;
        r.enhancedSourcePaths = std::map<std::string, std::string>{{"other-local-app", appFolder().string()}};
        auto reply = send(std::move(r));
        ASSERT_FALSE(reply.error) << *reply.error;
    }
    std::string rootIDOf(const std::string& sourceID) const {
        for (const auto& r : coordinator->state().roots)
            if (r.enhancedSourceID == sourceID) return r.id;
        return {};
    }
    AgentResponse localPreview(const std::string& path) {
        AgentRequest r("localPreview");
        r.path = path;
        return send(std::move(r));
    }
    AgentResponse release(const std::string& path) {
        AgentRequest r("releaseWorkPreview");
        r.path = path;
        return send(std::move(r));
    }

    // --- cloud items ---

    // An item of collection "c"; its attachment holds `content` under `filename` (none when empty).
    static CloudWorkItem item(const std::string& id, const std::string& title, const std::string& filename = "",
                              const std::string& content = "", const std::string& version = "v1") {
        CloudWorkItem i(id, "c", title, WorkContentKind::file, version, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, WorkContentAvailability::content, {});
        if (!filename.empty())
            i.asset = CloudWorkAsset("asset-" + id, filename, static_cast<std::int64_t>(content.size()),
                                     Sha256::hexDigestOf(content));
        return i;
    }
    // A source synced just now, so that its items are searchable and previewable.
    CloudWorkSource addSource(const std::string& id, std::vector<CloudWorkItem> items) {
        CloudWorkSource s(id, "dropbox", id, *Url::parse("https://example.com"), "connection",  // not-localized
                          {WorkCollection("c", "Folder")});
        coordinator->database().workItems().saveWorkSource(s);
        commit(s, std::move(items));
        return source(id);
    }
    void commit(const CloudWorkSource& s, std::vector<CloudWorkItem> items) {
        auto& db = coordinator->database();
        db.workItems().commitWorkPage(CloudWorkPage(s.id, s.syncEpoch, source(s.id).cursor, std::nullopt, false, std::move(items), {}));
        CloudWorkSource synced = source(s.id);
        synced.lastSync = now;
        db.workItems().saveWorkSource(synced);
    }
    CloudWorkSource source(const std::string& id) {
        for (auto& s : coordinator->database().workItems().workSources())
            if (s.id == id) return s;
        ADD_FAILURE() << "no source " << id;
        return {};
    }
    // The agent's id of an item, as search results carry it.
    std::string localID(const std::string& sourceID, const std::string& remoteID) {
        auto id = storage::testing::IndexProbe(coordinator->database()).workItemID(sourceID, remoteID);
        if (!id) ADD_FAILURE() << "no item " << remoteID;
        return id.value_or("");
    }
    void cacheBytes(const std::string& sourceID, const std::string& remoteID, const std::string& content,
                    bool playback = false) {
        coordinator->database().workMedia().cacheWorkAsset(sourceID, remoteID, Bytes(content), playback, 1 << 30);
    }

    fs::path cache;
    std::optional<std::string> savedCache;
};

}  // namespace murnvale::indexcore::test
