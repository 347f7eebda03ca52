// Cloud video files: where a playable file comes from, when an offline copy
// still counts, the Drive credential's refresh and its save, cancelled
// downloads, and saving an offline copy. Temporary folders, the scripted
// agent and a scripted Drive download.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "murnvale/connectorcore/SyncConnector.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "support/CloudWorkFixture.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;

// The scripted download writes these 36 bytes, offlineCopy() writes them too, and item() takes its
// size and digest from them, so the three agree unless a test changes one on purpose.
constexpr const char* kVideo = "video bytes of the meeting recording";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// lstat looks at the entry itself, not at what a link points to. The zeroed struct makes a failed
// call give 0, and the mask drops the file type bits: a folder with mode 040700 gives 0700.
int modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Turns a caught exception into text the tests can compare. An exception not derived from
// std::exception passes through this function to the caller.
std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Holds a worker until the test opens it.
struct Gate {
    // A promise can be fulfilled once, so a second open() throws. Opening before the worker
    // arrives is fine, because wait() then returns at once.
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    void wait() const { future.wait(); }
};

// Stands between a test and the store on two sides: the agent's replies come from the plain fields
// below, and the Drive callbacks record what they were given. A test sets the fields first, then
// calls resolve() or save() and reads the outcome and the records. The constructor leaves a state
// in which a Drive download can start: no offline copy, a matching source and a credential with an
// hour left.
struct VideoFixture {
    TemporaryFolder files;
    // Built from files, so it has to be declared after it. The folder is not created here, which
    // is why downloadFoldersLeft() checks that it exists.
    fs::path handOver = files.path() / "cache" / "murnvale";
    std::unique_ptr<CloudWorkFixture> f;

    // What the agent answers.
    std::optional<CloudVideoPreview> preview;
    std::optional<std::string> lentPath;  // "workPreview"'s message before a hand-over
    // Looked at while nothing has been handed over. One test can therefore have the first
    // "workPreview" fail and the one after the download succeed.
    bool cacheFails = false;
    std::optional<std::string> afterHandOver;  // "workPreview"'s message after "cacheWorkVideo"
    bool handedOver = false;
    std::vector<int> handOverModes;  // modes of the folders the handed-over file lies in

    // The scripted Drive.
    std::vector<std::string> downloadTokens;
    std::vector<std::string> refreshes;
    // An empty gate means the callback does not stop. A test that wants to hold it must emplace
    // the gate before it starts the request.
    std::optional<Gate> downloadGate;
    std::optional<Gate> refreshGate;
    // Atomic because the callback counts while the test polls. The count goes up before the gate
    // is waited on, so seeing 1 means the callback has been entered and cannot finish until the
    // gate opens.
    std::atomic<int> downloadsStarted{0};
    std::atomic<int> refreshesStarted{0};
    // Read by saveCredential() at the moment of the call. Changing it alone leaves the vault as it
    // was, so a test must save the credential again afterwards.
    Date expiresAt;

    VideoFixture() {
        CloudWorkServices extra;
        extra.downloadParent = handOver;
        // Ignores its stop token on purpose of the script: a cancelled download still writes the
        // complete file here, so refusing to go on is left to the store.
        extra.downloadDriveVideo = [this](const NativeCredential& c, const CloudWorkItem& item, const CloudWorkSource&,
                                          const fs::path& destination, std::stop_token) {
            ++downloadsStarted;
            if (downloadGate) downloadGate->wait();
            // Recorded after the gate, so an empty list means that no download got past it.
            downloadTokens.push_back(c.accessToken);
            write(destination, kVideo);
            (void)item;
        };
        // Changes the access token and the expiry and keeps the connection, account and refresh
        // token. A credential with 59 seconds left comes back with 3659. The list records the old
        // token, the one the refresh was asked for.
        extra.refreshCredential = [this](const NativeCredential& c, std::stop_token) {
            ++refreshesStarted;
            if (refreshGate) refreshGate->wait();
            refreshes.push_back(c.accessToken);
            NativeCredential fresh = c;
            fresh.accessToken = "fresh-token";
            fresh.expiresAt = c.expiresAt.addingSeconds(3600);
            return fresh;
        };
        f = std::make_unique<CloudWorkFixture>(std::move(extra));
        f->answer = [this](const AgentRequest& r) -> std::optional<ScriptedReply> {
            AgentResponse reply = f->s.agent.standardReply(r);
            if (r.action == "workVideoPreview") {
                reply.videoPreview = preview;
                return reply;
            }
            if (r.action == "workPreview") {
                // The hand-over is tested first, so cacheFails no longer matters after
                // "cacheWorkVideo". With afterHandOver unset the reply carries no path, which is
                // how a test plays a cache that still has nothing to lend.
                if (handedOver) reply.message = afterHandOver;
                else if (cacheFails) reply.error = "视频缓存已清理";
                else reply.message = lentPath;
                return reply;
            }
            if (r.action == "cacheWorkVideo") {
                handedOver = true;
                const fs::path file(*r.path);
                // The modes have to be read while the request is being answered, since the
                // download folder is expected to be gone once resolve() returns. The first is the
                // file's own folder, the second the one above it.
                handOverModes = {modeOf(file.parent_path()), modeOf(file.parent_path().parent_path())};
                // The whole file must be in place when the request arrives; a partly written one
                // would differ from kVideo and be refused.
                if (readAll(file) != kVideo) reply.error = "离线视频校验失败";
                return reply;
            }
            return std::nullopt;
        };
        // Must come before saveCredential(), which copies this expiry into the stored credential.
        expiresAt = f->now().addingSeconds(3600);
        preview = CloudVideoPreview(item(), driveSource());
        saveCredential("conn-drive");
        f->cloud->list().setSources({driveSource()});
    }

    static CloudWorkItem item(bool withAsset = true) {
        // Version "v7" is also the default that save() asks for, so a test has to name another
        // version to be refused as out of date.
        CloudWorkItem i("item-1", "folder", "Weekly sync", WorkContentKind::file, "v7", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, WorkContentAvailability::content, {});
        if (withAsset)
            i.asset = CloudWorkAsset("asset-1", "weekly.mp4", static_cast<std::int64_t>(std::string(kVideo).size()),
                                     Sha256::hexDigestOf(kVideo));
        return i;
    }
    static CloudWorkSource driveSource() {
        // The connection "conn-drive" has to equal the one inside the stored credential, and the
        // id "drive" is the key that credential is stored under. A test breaks the first match by
        // saving a credential for "conn-other".
        CloudWorkSource s("drive", "google-drive", "Drive", native::apiOrigin(NativePlatform::googleDrive),
                          "conn-drive", {WorkCollection("root", "My Drive")});
        s.execution = ConnectorExecution::device;
        return s;
    }
    // The vault key stays "drive" whatever connection is given, so a second call replaces the
    // credential and does not add another.
    void saveCredential(const std::string& connection, const std::string& token = "old-token") {
        NativeCredential c(NativePlatform::googleDrive, connection, "me@example.com", token, std::string("refresh"),
                           expiresAt, NativeAppConfiguration{"client", "", std::nullopt});
        WorkCredentialVault::save(Bytes(json::encode(c)), "drive", f->vault);
    }
    // Reads the vault anew on each call, so it shows what the store saved or left alone. Empty
    // means the credential is gone.
    std::optional<NativeCredential> stored() const {
        auto bytes = WorkCredentialVault::load("drive", f->vault);
        if (!bytes) return std::nullopt;
        return json::decode<NativeCredential>(std::string(bytes->begin(), bytes->end()));
    }
    // An offline copy of the right bytes, with its bookmark.
    OfflineVideoReference offlineCopy(const std::string& name = "copy.mp4") {
        // The file is written before its bookmark is made, because the bookmark has to describe a
        // file that exists. Calling again with the same name rewrites the file in place.
        const fs::path file = files.path() / name;
        write(file, kVideo);
        return OfflineVideoReference(file.string(), Bookmark::create(file.string()));
    }
    // A parent folder that was not created counts as nothing left. Comparing rfind from position 0
    // with 0 accepts the prefix at the start of the name and nowhere else.
    bool downloadFoldersLeft() const {
        if (!fs::exists(handOver)) return false;
        for (const auto& entry : fs::directory_iterator(handOver))
            if (entry.path().filename().string().rfind("OrlivoVideo-", 0) == 0) return true;
        return false;
    }

    struct Outcome {
        std::optional<CloudVideoFile> file;
        std::string error;
    };
    // Drives one request to its end and returns either a file or the error text. The result sits
    // in a shared object that both the coroutine and this function hold.
    Outcome resolve(TaskHandle handle = {}) {
        auto out = std::make_shared<Outcome>();
        f->run([](CloudWorkStore& cloud, AppStore& store, TaskHandle h, std::shared_ptr<Outcome> o) -> Task<void> {
            auto asking = cloud.video().videoFile("item-1", h);
            try {
                o->file = co_await std::move(asking);
            } catch (...) {
                // The failure is kept as text, so a test can compare the message and file stays
                // empty.
                o->error = messageOf(std::current_exception());
            }
        }(*f->cloud, *f->s.store, handle, out));
        return *out;
    }
    Outcome save(const fs::path& destination, const std::string& version = "v7") {
        auto out = std::make_shared<Outcome>();
        f->run([](CloudWorkStore& cloud, AppStore& store, fs::path d, std::string v,
                  std::shared_ptr<Outcome> o) -> Task<void> {
            auto saving = cloud.video().saveOfflineVideo(d, "item-1", v);
            try {
                auto reference = co_await std::move(saving);
                // The saved path is put into a CloudVideoFile so that both helpers can share
                // Outcome. The false is filled in here and says nothing about what the store
                // returned.
                o->file = CloudVideoFile{reference.path, false};
            } catch (...) {
                o->error = messageOf(std::current_exception());
            }
        }(*f->cloud, *f->s.store, destination, version, out));
        return *out;
    }
    std::size_t sent(const std::string& action) const { return f->s.agent.count(action); }
};

TEST(CloudVideoStore, ResolutionTakesTheFirstPlaceThatHoldsTheVideo) {
    {
        SCOPED_TRACE("a valid offline copy wins over the cache");
        VideoFixture v;
        v.preview->offline = v.offlineCopy();
        // Both places could serve the video, and the count of zero "workPreview" requests below
        // shows that the cache is not even asked.
        v.preview->cached = true;
        v.lentPath = "/lent.mp4";
        auto got = v.resolve();
        ASSERT_TRUE(got.file) << got.error;
        EXPECT_FALSE(got.file->temporary);
        EXPECT_EQ(got.file->url, v.preview->offline->path);
        EXPECT_EQ(v.sent("workPreview"), 0u);
    }
    {
        SCOPED_TRACE("a stale bookmark goes to the cache");
        VideoFixture v;
        auto reference = v.offlineCopy();
        // Replaced by an intact copy: another inode, so the bookmark is stale.
        write(v.files.path() / "other.mp4", kVideo);
        // Renaming puts a different file under the old path, whereas writing to the path would
        // have kept the inode and the bookmark fresh. The bytes still match the digest, so the
        // bookmark is what turns this copy down.
        fs::rename(v.files.path() / "other.mp4", reference.path);
        v.preview->offline = reference;
        v.preview->cached = true;
        v.lentPath = "/cache/lent.mp4";
        auto got = v.resolve();
        ASSERT_TRUE(got.file) << got.error;
        EXPECT_TRUE(got.file->temporary);
        EXPECT_EQ(got.file->url, "/cache/lent.mp4");
    }
    {
        SCOPED_TRACE("a failed cache read on a device Drive source downloads and hands over");
        VideoFixture v;
        // The path taken is: "workPreview" fails, the video is downloaded, "cacheWorkVideo" hands
        // it over, and a second "workPreview" lends the path in afterHandOver.
        v.preview->cached = true;
        v.cacheFails = true;
        v.afterHandOver = "/cache/fresh.mp4";
        auto got = v.resolve();
        ASSERT_TRUE(got.file) << got.error;
        EXPECT_TRUE(got.file->temporary);
        EXPECT_EQ(got.file->url, "/cache/fresh.mp4");
        EXPECT_EQ(v.sent("cacheWorkVideo"), 1u);
        EXPECT_EQ(v.handOverModes, (std::vector<int>{0700, 0700}));
        EXPECT_FALSE(v.downloadFoldersLeft());
    }
    struct Refused {
        const char* name;
        std::string provider;
        std::optional<ConnectorExecution> execution;
        bool asset;
    };
    // Each row differs in one respect from the combination that may download: provider
    // google-drive, execution on the device, and an asset. A row that got through would point at
    // the condition that is no longer checked.
    for (const Refused& r : {Refused{"another service", "onedrive", ConnectorExecution::device, true},
                             Refused{"hybrid", "google-drive", ConnectorExecution::hybrid, true},
                             Refused{"service", "google-drive", ConnectorExecution::service, true},
                             Refused{"no execution", "google-drive", std::nullopt, true},
                             Refused{"no asset", "google-drive", ConnectorExecution::device, false}}) {
        SCOPED_TRACE(r.name);
        VideoFixture v;
        // The preview is changed and the source in the list is not, so the refusal has to come
        // from what the agent reported.
        v.preview->source.providerID = r.provider;
        v.preview->source.execution = r.execution;
        if (!r.asset) v.preview->item.asset.reset();
        auto got = v.resolve();
        EXPECT_EQ(got.error, "请先为该来源启用文件内容搜索并完成同步");
        EXPECT_TRUE(v.downloadTokens.empty());
    }
    {
        SCOPED_TRACE("no preview");
        VideoFixture v;
        v.preview.reset();
        // Drops what was sent during setup, so the list below can be compared exactly: one
        // request, and nothing after the missing preview.
        v.f->s.agent.clearRequests();
        EXPECT_EQ(v.resolve().error, "视频不可用");
        EXPECT_EQ(v.f->s.agent.actions(), std::vector<std::string>{"workVideoPreview"});
    }
    {
        SCOPED_TRACE("no copy after the hand-over");
        VideoFixture v;
        // afterHandOver is unset, so the download and hand-over run but the second "workPreview"
        // lends no path. The download folder must be removed on this failure too.
        EXPECT_EQ(v.resolve().error, "无法打开视频");
        EXPECT_FALSE(v.downloadFoldersLeft());
    }
}

TEST(CloudVideoStore, AnOfflineCopyCountsOnlyWithTheAssetsSizeAndDigest) {
    VideoFixture v;
    // Returns whether the store gave back a path. The arguments are taken by value, so a caller
    // can change its item afterwards without affecting a check.
    auto check = [&](OfflineVideoReference reference, CloudWorkItem item) {
        auto out = std::make_shared<std::optional<fs::path>>();
        v.f->run([](CloudWorkStore& cloud, OfflineVideoReference r, CloudWorkItem i,
                    std::shared_ptr<std::optional<fs::path>> o) -> Task<void> {
            auto checking = cloud.video().validOfflineVideo(std::move(r), std::move(i));
            *o = co_await std::move(checking);
        }(*v.f->cloud, std::move(reference), std::move(item), out));
        return out->has_value();
    };
    EXPECT_TRUE(check(v.offlineCopy(), VideoFixture::item()));
    EXPECT_TRUE(check(OfflineVideoReference(v.offlineCopy("plain.mp4").path), VideoFixture::item()))
        << "without a bookmark the path is tested";
    auto upper = VideoFixture::item();
    // The digest comparison must ignore letter case. The cast to unsigned char is needed because
    // toupper is undefined for negative values other than EOF.
    for (auto& ch : upper.asset->sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(check(v.offlineCopy(), upper));
    // Without an asset there is no size or digest to compare with, so even an intact copy does not
    // count.
    EXPECT_FALSE(check(v.offlineCopy(), VideoFixture::item(false)));

    auto flipped = v.offlineCopy("flipped.mp4");
    std::string bytes = kVideo;
    // Flipping the lowest bit turns the "e" of "video" into "d". The length stays 36, so the size
    // check passes and the digest has to find the change.
    bytes[3] ^= 1;
    {
        // Same inode, same size, one byte changed.
        std::fstream out(flipped.path, std::ios::in | std::ios::out | std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_FALSE(check(flipped, VideoFixture::item()));
    auto longer = v.offlineCopy("longer.mp4");
    // One appended byte makes 37 against the asset's 36.
    std::ofstream(longer.path, std::ios::app | std::ios::binary) << "x";
    EXPECT_FALSE(check(longer, VideoFixture::item()));

    // Copies of many MiB are read and hashed a piece at a time on two
    // threads: every byte counts once and in order, to the last piece.
    constexpr std::size_t kMiB = 1 << 20;
    struct Large {
        const char* name;
        std::size_t size;
        std::optional<std::size_t> flipped;  // the byte changed after the digest was taken
        bool valid;
    };
    // The changed positions are the last byte of their files: 11 MiB + 5 bytes end at index 11 MiB
    // + 4, and 9 MiB + 17 at 9 MiB + 16. A reader that dropped the tail would be caught by these
    // rows.
    const std::vector<Large> large{
        {"ends on a piece boundary", 9 * kMiB, std::nullopt, true},
        {"a short last piece", 11 * kMiB + 5, std::nullopt, true},
        {"a byte changed in the last piece", 11 * kMiB + 5, 11 * kMiB + 4, false},
        {"a byte changed after the reader first waited for room", 9 * kMiB + 17, 9 * kMiB + 16, false},
    };
    for (const auto& c : large) {
        std::string content(c.size, '\0');
        // The value depends on the position, so the file is not one repeated byte: index 0 gives 0
        // and index 1 gives 239, the low eight bits after the shift.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 11);
        auto item = VideoFixture::item();
        item.asset->byteCount = static_cast<std::int64_t>(content.size());
        item.asset->sha256 = Sha256::hexDigestOf(content);
        // Changed after the size and digest were taken, so the item still describes the original
        // content and the size cannot give the change away.
        if (c.flipped) content[*c.flipped] ^= 1;
        const fs::path file = v.files.path() / "large.mp4";
        write(file, content);
        EXPECT_EQ(check(OfflineVideoReference(file.string()), item), c.valid) << c.name;
    }
}

TEST(CloudVideoStore, ACredentialCloseToExpiryIsRefreshedAndSavedFirst) {
    // The two values sit on either side of the limit: with 59 seconds left the token is refreshed,
    // with exactly 60 it is used as it is.
    for (double left : {59.0, 60.0}) {
        SCOPED_TRACE(left);
        VideoFixture v;
        v.expiresAt = v.f->now().addingSeconds(left);
        v.saveCredential("conn-drive");
        v.afterHandOver = "/cache/fresh.mp4";
        auto got = v.resolve();
        ASSERT_TRUE(got.file) << got.error;
        const bool refreshed = left < 60;
        EXPECT_EQ(v.refreshes.size(), refreshed ? 1u : 0u);
        EXPECT_EQ(v.downloadTokens, std::vector<std::string>{refreshed ? "fresh-token" : "old-token"});
        // The download token alone would not show that the refresh was kept; the vault has to hold
        // the new token as well.
        EXPECT_EQ(v.stored()->accessToken, refreshed ? "fresh-token" : "old-token");
    }
    VideoFixture foreign;
    // Stored under the right key but for another connection. The mismatch has to be noticed before
    // the credential is used, so neither a refresh nor a download may happen.
    foreign.saveCredential("conn-other");
    EXPECT_EQ(foreign.resolve().error, "连接器账号或来源不匹配，请重新确认连接");
    EXPECT_TRUE(foreign.refreshes.empty());
    EXPECT_TRUE(foreign.downloadTokens.empty());
    VideoFixture none;
    WorkCredentialVault::remove("drive", none.f->vault);
    EXPECT_EQ(none.resolve().error, "连接凭据已失效，请重新连接");
}

TEST(CloudVideoStore, ARefreshNeverWritesBackARemovedOrRotatedCredential) {
    {
        SCOPED_TRACE("removed while the refresh runs");
        VideoFixture v;
        v.expiresAt = v.f->now().addingSeconds(10);
        v.saveCredential("conn-drive");
        v.refreshGate.emplace();
        auto out = std::make_shared<VideoFixture::Outcome>();
        // The coroutine goes on after this statement, when the lambda object is already gone. What
        // it needs is therefore passed as parameters, which live in the coroutine; a capture would
        // dangle. The fixture goes in by reference and must outlive the task.
        auto done = start(v.f->s.store->executor(),
                          [](VideoFixture& fx, std::shared_ptr<VideoFixture::Outcome> o) -> Task<void> {
                              auto asking = fx.f->cloud->video().videoFile("item-1");
                              try {
                                  o->file = co_await std::move(asking);
                              } catch (...) {
                                  o->error = messageOf(std::current_exception());
                              }
                          }(v, out));
        // Waiting for the refresh to begin makes sure the old credential has already been read.
        // Removing it earlier would test a plain missing credential instead.
        ASSERT_TRUE(pumpUntil([&] { return v.refreshesStarted == 1; }));
        // The removal: held in removing, then the vault item goes.
        v.f->cloud->list().setRemoving({"drive"});
        WorkCredentialVault::remove("drive", v.f->vault);
        // The refresh now returns "fresh-token" successfully. The store has to look at the vault
        // again before saving, or the removed credential would come back.
        v.refreshGate->open();
        ASSERT_TRUE(pumpUntil([&] { return done.isReady(); }));
        EXPECT_EQ(out->error, "连接凭据已失效，请重新连接");
        EXPECT_FALSE(WorkCredentialVault::load("drive", v.f->vault));
        EXPECT_TRUE(v.downloadTokens.empty());
    }
    {
        SCOPED_TRACE("rotated by a sync meanwhile");
        VideoFixture v;
        v.expiresAt = v.f->now().addingSeconds(10);
        v.saveCredential("conn-drive");
        v.afterHandOver = "/cache/fresh.mp4";
        v.refreshGate.emplace();
        auto done = start(v.f->s.store->executor(), [](VideoFixture& fx) -> Task<void> {
            auto asking = fx.f->cloud->video().videoFile("item-1");
            co_await std::move(asking);
        }(v));
        ASSERT_TRUE(pumpUntil([&] { return v.refreshesStarted == 1; }));
        // Same connection, different token, and still the expiry of ten seconds. The newer stored
        // token must win over "fresh-token" and be the one used for the download, without being
        // refreshed again.
        v.saveCredential("conn-drive", "sync-token");
        v.refreshGate->open();
        ASSERT_TRUE(pumpUntil([&] { return done.isReady(); }));
        done.take();
        EXPECT_EQ(v.stored()->accessToken, "sync-token");
        EXPECT_EQ(v.downloadTokens, std::vector<std::string>{"sync-token"});
    }
}

TEST(CloudVideoStore, ACancelledDownloadHandsNothingOver) {
    VideoFixture v;
    v.downloadGate.emplace();
    // A copy goes to the request while the test keeps this one, and cancelling here has to reach
    // the request.
    TaskHandle handle;
    auto out = std::make_shared<VideoFixture::Outcome>();
    auto done = start(v.f->s.store->executor(),
                      [](VideoFixture& fx, TaskHandle h, std::shared_ptr<VideoFixture::Outcome> o) -> Task<void> {
                          auto asking = fx.f->cloud->video().videoFile("item-1", h);
                          try {
                              o->file = co_await std::move(asking);
                          } catch (...) {
                              o->error = messageOf(std::current_exception());
                          }
                      }(v, handle, out));
    ASSERT_TRUE(pumpUntil([&] { return v.downloadsStarted == 1; }));
    // Shows that the folder exists during the download, which gives the same check at the end of
    // the test its meaning.
    EXPECT_TRUE(v.downloadFoldersLeft());
    // Cancelled before the gate opens, so the order is fixed: the download finishes with a
    // complete file after the cancellation, and that file must still not be handed over.
    handle.cancel();
    v.downloadGate->open();
    ASSERT_TRUE(pumpUntil([&] { return done.isReady(); }));
    EXPECT_EQ(out->error, "cancelled");
    EXPECT_EQ(v.sent("cacheWorkVideo"), 0u);
    EXPECT_FALSE(v.downloadFoldersLeft());
}

TEST(CloudVideoStore, SavingRefusesStaleVersionsAndUnsafePlaces) {
    VideoFixture v;
    // A valid offline copy serves as the source, so the refusals below come from the version or
    // the place and not from a failed download.
    v.preview->offline = v.offlineCopy();
    const fs::path folder = v.files.path() / "Videos";
    fs::create_directories(folder);
    EXPECT_EQ(v.save(folder / "kept.mp4", "v6").error, "视频已更新，请重新保存离线文件");
    EXPECT_FALSE(fs::exists(folder / "kept.mp4"));

    fs::create_symlink(folder, v.files.path() / "linked");
    fs::create_directories(v.files.path() / "Pictures.photoslibrary");
    write(v.files.path() / "target.mp4", "other");
    fs::create_symlink(v.files.path() / "target.mp4", folder / "link.mp4");
    // Three different refusals: a folder reached through a link, a folder inside a photo library
    // package, and a destination that is itself a link. The last could otherwise overwrite
    // target.mp4, which is checked afterwards.
    for (const fs::path& place : {v.files.path() / "linked" / "kept.mp4",
                                  v.files.path() / "Pictures.photoslibrary" / "kept.mp4", folder / "link.mp4"}) {
        SCOPED_TRACE(place.string());
        EXPECT_EQ(v.save(place).error, "请选择可访问的本地保存位置");
    }
    EXPECT_EQ(readAll(v.files.path() / "target.mp4"), "other");
    EXPECT_EQ(v.sent("setWorkOfflineVideo"), 0u);

    // Over an existing file: replaced whole, registered, a bookmark of the new file.
    write(folder / "kept.mp4", "the old file");
    auto saved = v.save(folder / "kept.mp4");
    ASSERT_TRUE(saved.file) << saved.error;
    EXPECT_EQ(readAll(folder / "kept.mp4"), kVideo);
    EXPECT_EQ(v.sent("setWorkOfflineVideo"), 1u);
    EXPECT_EQ(v.sent("workPreview"), 0u) << "a valid offline copy is the source";
    // Relies on the registration being the last request that saving sends.
    const auto registered = v.f->s.agent.requests().back();
    ASSERT_TRUE(registered.offlineVideo && registered.offlineVideo->bookmark);
    // The bookmark has to be made once the new file is in its final place. One made for the
    // replaced file would be stale, as in the resolution test above.
    EXPECT_FALSE(Bookmark::resolve(*registered.offlineVideo->bookmark).stale);
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

TEST(CloudVideoStore, SavingFromALentCopyGivesItBackOnce) {
    // The lent copy has to be given back whether the agent accepts the registration or refuses it.
    for (bool registers : {true, false}) {
        SCOPED_TRACE(registers);
        VideoFixture v;
        const fs::path lent = v.files.path() / "lent.mp4";
        write(lent, kVideo);
        v.preview->cached = true;
        v.lentPath = lent.string();
        if (!registers) v.f->refusals["setWorkOfflineVideo"] = "离线视频校验失败";
        write(v.files.path() / "kept.mp4", "the old file");
        auto saved = v.save(v.files.path() / "kept.mp4");
        EXPECT_EQ(saved.file.has_value(), registers) << saved.error;
        ASSERT_TRUE(v.f->s.agent.waitFor("releaseWorkPreview"));
        // The first release may arrive after save() has returned, hence the wait above. Pumping a
        // little longer gives a second release time to show up before the count is checked.
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_EQ(v.sent("releaseWorkPreview"), 1u);
        EXPECT_EQ(v.sent("cacheWorkVideo"), 0u);
    }
    // A source that cannot be read leaves the old file whole and nothing beside it.
    VideoFixture v;
    v.preview->cached = true;
    // The agent lends a path with no file behind it, so saving fails while reading its source. The
    // old file can survive this if it is replaced after the new bytes are complete.
    v.lentPath = (v.files.path() / "missing.mp4").string();
    write(v.files.path() / "kept.mp4", "the old file");
    EXPECT_FALSE(v.save(v.files.path() / "kept.mp4").file);
    EXPECT_EQ(readAll(v.files.path() / "kept.mp4"), "the old file");
    std::size_t entries = 0;
    // Searches the folder of the destination itself, where an unfinished copy would be left.
    for (const auto& entry : fs::directory_iterator(v.files.path()))
        if (entry.path().filename().string().find(".partial") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace murnvale::app::testing
