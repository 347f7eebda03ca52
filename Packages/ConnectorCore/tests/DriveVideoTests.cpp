// Fetching a synced Drive video again: the preconditions (no request when
// they fail), the metadata and ancestor checks before and after the
// transfer, the digest check, and that nothing is left behind on failure.
#include <gtest/gtest.h>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;
namespace fs = std::filesystem;

namespace {

// The tests compare the full wording, so a change to the client's text must be made here too.
const std::string kChanged = "The cloud video has been updated or can no longer be downloaded. Please sync this source and try again.";
const std::string kMoved = "The video has been moved out of the chosen folder. Please sync this source and try again.";

// File metadata as Drive gives it, with the size as a JSON string. parents is raw JSON such as
// ["F1"]. The defaults v9 and 5 agree with the item from video(), so a test overrides just the
// value it wants to differ.
std::string meta(const std::string& parents, const std::string& version = "v9", const std::string& size = "5") {
    return R"({"id":"vid-1","version":")" + version + R"(","trashed":false,"size":")" + size + R"(","parents":)" +
           parents + R"(,"capabilities":{"canDownload":true}})";
}
// An ancestor's answer. parents is raw JSON here as well, and "[]" ends the chain.
std::string folder(const std::string& id, const std::string& parents, bool trashed = false) {
    return R"({"id":")" + id + R"(","parents":)" + parents + (trashed ? R"(,"trashed":true})" : "}");
}
const Scripted kRoot = ok(R"({"id":"ROOT0"})");

// An item as the reader would have stored it: its version begins with Drive's v9 and ends with the
// hash of its collection, and the asset records the 5 bytes and the digest of "video". The
// upper-case ending of the default name also checks that the type test ignores case.
CloudWorkItem video(const std::string& collection = "root", const std::string& name = "clip.MP4",
                    std::string digest = Sha256::hexDigestOf("video")) {
    CloudWorkItem item("vid-1", collection, "clip", WorkContentKind::file, "v9:true:true:" + nativeHash(collection),
                       {}, {}, {}, {}, WorkContentAvailability::metadataOnly, {});
    item.asset = CloudWorkAsset("vid-1", name, 5, std::move(digest));
    return item;
}

// Matches the credential on every point the client checks before sending: provider, connection
// conn-1 and API origin. It offers root and F1, so a video from F2 belongs to no chosen
// collection.
CloudWorkSource driveSource() {
    CloudWorkSource s("S", "google-drive", "Drive", fakeEndpoints().apiOrigin(NativePlatform::googleDrive), "conn-1",
                      {WorkCollection("root", "My Drive"), WorkCollection("F1", "Folder")});
    s.execution = ConnectorExecution::device;
    return s;
}

// One finished attempt, with the requests it sent, the directory it wrote to and the exception it
// ended with, if any.
struct Fetched {
    std::shared_ptr<ScriptedTransport> transport;
    ScratchDir dir;
    std::exception_ptr error;
    fs::path out() const { return dir / "out.mp4"; }
    std::size_t requests() const { return transport->requests().size(); }
    // Turns the outcome into a string that a test can compare: empty for success, the text for a
    // configuration error, "kind N" for other connector errors. Matching kChanged or kMoved
    // therefore also proves that the error is of the configuration kind.
    std::string message() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const NativeConnectorError& e) {
            return e.kind() == NK::configuration ? e.message() : "kind " + std::to_string(int(e.kind()));
        } catch (const OperationCancelled&) {
            return "cancelled";
        } catch (...) {
            return "other";
        }
        return "";
    }
};

// Runs one download against answers given in the order of the requests. Exceptions are kept rather
// than passed on, so a test can look at the requests and the output file after a failure too.
std::unique_ptr<Fetched> fetch(std::vector<Scripted> script, const CloudWorkItem& item = video(),
                           const CloudWorkSource& source = driveSource(),
                           NativePlatform platform = NativePlatform::googleDrive, std::stop_token stop = {}) {
    auto run = std::make_unique<Fetched>();
    run->transport = std::make_shared<ScriptedTransport>(std::move(script));
    NativeContentOptions options;
    options.endpoints = fakeEndpoints();
    options.sleeper = std::make_shared<RecordingSleeper>();
    NativeContentClient client(credentialFor(platform), run->transport, options);
    try {
        client.downloadDriveVideo(item, source, run->out(), stop);
    } catch (...) {
        run->error = std::current_exception();
    }
    return run;
}

}  // namespace

// Each run breaks one condition and has an empty script, so a check made too late would show as a
// request.
TEST(DriveVideo, PreconditionsSendNothing) {
    auto other = driveSource();
    std::vector<std::pair<std::string, std::unique_ptr<Fetched>>> runs;
    runs.emplace_back("platform", fetch({}, video(), driveSource(), NativePlatform::oneDrive));
    other.providerID = "onedrive";
    runs.emplace_back("provider", fetch({}, video(), other));
    other = driveSource();
    other.connectionID = "conn-2";
    runs.emplace_back("connection", fetch({}, video(), other));
    other = driveSource();
    other.serviceURL = *Url::parse("https://www.googleapis.com");
    runs.emplace_back("service URL", fetch({}, video(), other));
    runs.emplace_back("collection", fetch({}, video("F2")));
    auto bare = video();
    bare.asset.reset();
    // The name decides whether this is a video, so a wrong ending and a missing one are both
    // refused, although the digest and size are fine.
    runs.emplace_back("no asset", fetch({}, bare));
    runs.emplace_back("pdf", fetch({}, video("root", "report.pdf")));
    runs.emplace_back("no extension", fetch({}, video("root", "clip")));
    for (const auto& [name, run] : runs) {
        EXPECT_EQ(run->message(), "kind " + std::to_string(int(NK::invalidResponse))) << name;
        EXPECT_EQ(run->requests(), 0u) << name;
    }
}

TEST(DriveVideo, VerifiesBelowRootAndFolders) {
    // In root: the file's parent is the real root id, which Drive gives for "root".
    auto root = fetch({ok(meta(R"(["ROOT0"])")), kRoot, ok("video"), ok(meta(R"(["ROOT0"])")), kRoot});
    EXPECT_EQ(root->message(), "");
    EXPECT_EQ(readFile(root->out()), "video");
    auto sent = root->transport->requests();
    ASSERT_EQ(sent.size(), 5u);
    const std::string files = "https://google-drive.api.fake/drive/v3/files/";
    // The encoding is strict: the hyphen in the id becomes %2D, and the commas and parentheses of
    // the field list are escaped as well.
    EXPECT_EQ(sent[0].url.absoluteString(),
              files + "vid%2D1?fields=id%2Cversion%2Ctrashed%2Csize%2Cparents%2Ccapabilities%28canDownload%29"
                      "&supportsAllDrives=true");
    EXPECT_EQ(sent[1].url.absoluteString(), files + "root?fields=id&supportsAllDrives=true");
    EXPECT_EQ(sent[2].url.absoluteString(), files + "vid%2D1?alt=media&supportsAllDrives=true");
    for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer access-token");

    // root/A/B, with the digest stored in upper case.
    std::string upper = Sha256::hexDigestOf("video");
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The root id is looked up before the climb, then B leads to A and A to ROOT0. Four requests
    // before the bytes and four after, plus the transfer, make 9.
    const std::vector<Scripted> walk{ok(meta(R"(["B"])")), kRoot, ok(folder("B", R"(["A"])")),
                                     ok(folder("A", R"(["ROOT0"])"))};
    std::vector<Scripted> script = walk;
    script.push_back(ok("video"));
    script.insert(script.end(), walk.begin(), walk.end());
    auto deep = fetch(script, video("root", "clip.mp4", upper));
    EXPECT_EQ(deep->message(), "");
    EXPECT_EQ(deep->requests(), 9u);
    EXPECT_EQ(deep->transport->requests()[2].url.absoluteString(),
              files + "B?fields=id%2Cparents%2Ctrashed&supportsAllDrives=true");

    // A selected folder needs no root lookup.
    auto direct = fetch({ok(meta(R"(["x","F1"])")), ok("video"), ok(meta(R"(["F1"])"))}, video("F1"));
    EXPECT_EQ(direct->message(), "");
    EXPECT_EQ(direct->requests(), 3u);
}

TEST(DriveVideo, RefusesChangedFiles) {
    struct Case {
        std::string name;
        std::string first;
        std::string want;
    };
    const std::string invalid = "kind " + std::to_string(int(NK::invalidResponse));
    // An answer lacking an id or a version is malformed and gives invalidResponse. A well-formed
    // one that no longer fits the item gives the message asking for a new sync. Most of these rows
    // have no parents, yet they get neither a move error nor a second request: the file's own
    // fields are judged before its place.
    const std::vector<Case> cases{
        {"new version", meta(R"(["F1"])", "v10"), kChanged},
        {"other id", R"({"id":"vid-2","version":"v9","size":"5","capabilities":{"canDownload":true}})", kChanged},
        {"no id", R"({"version":"v9","size":"5","capabilities":{"canDownload":true}})", invalid},
        {"trashed", R"({"id":"vid-1","version":"v9","size":"5","trashed":true,"capabilities":{"canDownload":true}})",
         kChanged},
        {"no download right", R"({"id":"vid-1","version":"v9","size":"5","capabilities":{}})", kChanged},
        {"no version", R"({"id":"vid-1","size":"5","capabilities":{"canDownload":true}})", invalid},
        {"other size", R"({"id":"vid-1","version":"v9","size":"6","capabilities":{"canDownload":true}})", kChanged},
        {"size as number", R"({"id":"vid-1","version":"v9","size":5,"capabilities":{"canDownload":true}})", kChanged},
        {"size +-5", R"({"id":"vid-1","version":"v9","size":"+-5","capabilities":{"canDownload":true}})", kChanged},
    };
    for (const auto& c : cases) {
        auto run = fetch({ok(c.first)}, video("F1"));
        EXPECT_EQ(run->message(), c.want) << c.name;
        EXPECT_EQ(run->requests(), 1u) << c.name;
        EXPECT_FALSE(fs::exists(run->out())) << c.name;
    }
    // A leading plus sign is accepted when the size is parsed, whereas "+-5" above is not.
    auto plus = fetch({ok(meta(R"(["F1"])", "v9", "+5")), ok("video"), ok(meta(R"(["F1"])", "v9", "+5"))}, video("F1"));
    EXPECT_EQ(plus->message(), "");  // "+5" is a size of 5

    // Changed while the bytes were on their way: the file goes.
    auto during = fetch({ok(meta(R"(["F1"])")), ok("video"), ok(meta(R"(["F1"])", "v10"))}, video("F1"));
    EXPECT_EQ(during->message(), kChanged);
    EXPECT_FALSE(fs::exists(during->out()));

    // Bytes that do not match the recorded digest or size.
    for (const char* body : {"vidxo", "video!"}) {
        // The metadata is unchanged on both sides, so the bytes alone must cause the refusal.
        auto bad = fetch({ok(meta(R"(["F1"])")), ok(body), ok(meta(R"(["F1"])"))}, video("F1"));
        EXPECT_EQ(bad->message(), invalid) << body;
        EXPECT_FALSE(fs::exists(bad->out())) << body;
    }
}

TEST(DriveVideo, AncestorWalk) {
    const std::string accessDenied = "kind " + std::to_string(int(NK::accessDenied));
    // Moved into a shared drive: the chain ends without reaching the collection.
    auto shared = fetch({ok(meta(R"(["SD"])")), kRoot, ok(folder("SD", "[]"))});
    EXPECT_EQ(shared->message(), kMoved);
    EXPECT_FALSE(fs::exists(shared->out()));
    // With no parents there is nothing to climb, and a selected folder needs no root lookup, so
    // one answer is enough.
    auto orphan = fetch({ok(meta("[]"))}, video("F1"));
    EXPECT_EQ(orphan->message(), kMoved);

    // A loop ends at the repeated folder without asking for it again.
    auto loop = fetch({ok(meta(R"(["X"])")), ok(folder("X", R"(["Y"])")), ok(folder("Y", R"(["X"])"))}, video("F1"));
    EXPECT_EQ(loop->message(), kMoved);
    EXPECT_EQ(loop->requests(), 3u);

    // X sits directly in F1, but a trashed ancestor is refused as accessDenied before its parent
    // can count.
    auto trashed = fetch({ok(meta(R"(["X"])")), ok(folder("X", R"(["F1"])", true))}, video("F1"));
    EXPECT_EQ(trashed->message(), accessDenied);

    // The collection as parent of the 99th folder passes; of the 100th it is too far.
    auto chain = [](int depth) {
        std::vector<Scripted> s{ok(meta(R"(["a0"])"))};
        for (int i = 0; i < depth; ++i)
            s.push_back(ok(folder("a" + std::to_string(i),
                                  i + 1 == depth ? R"(["F1"])" : "[\"a" + std::to_string(i + 1) + "\"]")));
        return s;
    };
    auto far = fetch(chain(100), video("F1"));
    EXPECT_EQ(far->message(), kMoved);
    // The metadata and 100 folders were asked for. The 100th does name F1, but the limit is
    // reached and the walk gives up.
    EXPECT_EQ(far->requests(), 101u);
    auto script = chain(99);
    auto again = chain(99);
    script.push_back(ok("video"));
    script.insert(script.end(), again.begin(), again.end());
    auto near = fetch(script, video("F1"));
    EXPECT_EQ(near->message(), "");
    // Metadata and 99 folders make 100 requests, twice that is 200, and the transfer is the last
    // one.
    EXPECT_EQ(near->requests(), 201u);
}

TEST(DriveVideo, CancelledAfterTheTransfer) {
    std::stop_source stopper;
    Scripted bytes = ok("video");
    // The hook refers to stopper, which lives until fetch has returned.
    bytes.fail = [&] { stopper.request_stop(); };  // the stop arrives while the body comes in
    auto run = fetch({ok(meta(R"(["F1"])")), bytes}, video("F1"), driveSource(), NativePlatform::googleDrive,
                     stopper.get_token());
    EXPECT_EQ(run->message(), "cancelled");
    // The metadata and the transfer went out, but not the second check: the stop is noticed before
    // another request, and the received file is removed.
    EXPECT_EQ(run->requests(), 2u);
    EXPECT_FALSE(fs::exists(run->out()));
}
