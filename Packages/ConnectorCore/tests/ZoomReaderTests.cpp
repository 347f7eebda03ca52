// The Zoom reader over a fake recordings list: the month window, meeting
// and file items, transcripts indexed with downloads on and off and by
// size, file names, the token rule for download addresses, versions that
// ignore key order, reuse of cached files, and one run over curl.
#include <gtest/gtest.h>

#include "ServiceFake.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

// The content hosts list the bare domain and, with a leading dot, its subdomains. Replacing every
// platform's API origin gives names such as "zoom.api.fake", which the route below compares with.
ConnectorEndpoints zoomEndpoints() {
    auto e = ConnectorEndpoints::withOverrides(
        R"({"oauthOrigins":{"zoom":"https://zoom.example"},"contentHosts":{"zoom":["zoom.example",".zoom.example"]}})");
    for (auto p : native::allPlatforms)
        e.apiOrigins[p] = *Url::parse("https://" + std::string(native::rawValue(p)) + ".api.fake");
    return e;
}

// Builds a completed file with a download address. Extra fields are merged last, so they can
// replace the defaults, such as the status or the address, and a type of nullopt leaves the field
// out altogether.
json::Value recording(const std::string& id, std::optional<std::string> type, const json::Value& extra = {}) {
    json::Value f{{"id", id}, {"status", "completed"},
                  {"download_url", "https://us02web.zoom.example/rec/download/" + id}};
    if (type) f["recording_type"] = *type;
    if (extra.is_object())
        for (const auto& [k, v] : extra.items()) f[k] = v;
    return f;
}

// The files are taken as any JSON value, so the refusal cases can pass a string or a list of wrong
// elements.
json::Value meeting(const std::string& uuid, const std::string& topic, json::Value files) {
    return {{"uuid", uuid},
            {"topic", topic},
            {"start_time", "2024-02-05T10:00:00Z"},
            {"share_url", "https://zoom.example/share/" + uuid},
            {"recording_files", std::move(files)}};
}

// A scripted service: the tests fill in meetings, file bytes and the expected month window, and
// route() answers from these fields.
struct FakeZoom {
    std::vector<json::Value> meetings;
    std::map<std::string, std::string> bytes;  // by file id
    std::string from = "2024-02-01", to = "2024-02-29";

    Route route() const {
        // The handler refers to this object and copies nothing, so the FakeZoom must outlive the
        // fixture using it. Returning nullopt marks a request as unexpected, which tests can read
        // back from the transport.
        return [this](const Asked& a) -> std::optional<Scripted> {
            // The token is demanded for downloads as well as for the list, so a file fetched
            // without it would go unanswered.
            if (a.method != "GET" || a.authorization != "Bearer access-token") return std::nullopt;
            if (a.host == "zoom.api.fake" && a.path == "/v2/users/me/recordings") {
                // A wrong window or page size gets no answer, which is how the month tests check
                // the dates.
                if (a.query.at("from") != from || a.query.at("to") != to || a.query.at("page_size") != "100")
                    return std::nullopt;
                // Two meetings to a page, paged by token.
                std::size_t at = a.query.count("next_page_token") ? std::stoul(a.query.at("next_page_token")) : 0;
                json::Value page{{"meetings", json::Value::array()}};
                for (std::size_t i = at; i < std::min(at + 2, meetings.size()); ++i) page["meetings"].push_back(meetings[i]);
                if (at + 2 < meetings.size()) page["next_page_token"] = std::to_string(at + 2);
                return ok(json::dump(page));
            }
            const std::string prefix = "/rec/download/";
            if (a.host == "us02web.zoom.example" && a.path.starts_with(prefix))
                if (auto it = bytes.find(a.path.substr(prefix.size())); it != bytes.end()) return ok(it->second);
            return std::nullopt;
        };
    }
};

// A standup with a video, a transcript and an untyped file; a meeting with
// no files; one whose transcript is still being made.
FakeZoom standup() {
    FakeZoom z;
    z.meetings = {
        meeting("u/1==", "Standup",
                {recording("f1", "shared_screen_with_speaker_view",
                           {{"file_extension", "MP4"}, {"play_url", "https://zoom.example/play/f1"}, {"file_size", 5}}),
                 recording("t1", "audio_transcript", {{"file_type", "VTT"}}), recording("c1", std::nullopt)}),
        meeting("u2", "Empty", json::Value::array()),
        meeting("u3", "Processing", {recording("t3", "audio_transcript", {{"status", "processing"}})}),
    };
    // Bytes exist for t3 although its status is "processing", so a reader that fetched it by
    // mistake would succeed and be caught by the download count.
    z.bytes = {{"f1", "video"}, {"t1", "WEBVTT\n\nhello there"}, {"c1", "chat"}, {"t3", "never"}};
    return z;
}

// The month is chosen as a collection, with the same text given for both arguments.
std::vector<WorkCollection> month(const std::string& id) { return {WorkCollection(id, id)}; }
bool isDownload(const Asked& a) { return a.path.starts_with("/rec/download/"); }

}  // namespace

TEST(ZoomReader, MonthWindows) {
    // The cases cover a leap February, the end of a year, a century that is not a leap year
    // (2100), one that is (2000), and a month of 30 days.
    const std::vector<std::tuple<std::string, std::string, std::string>> months{
        {"2024-02", "2024-02-01", "2024-02-29"}, {"2023-12", "2023-12-01", "2023-12-31"},
        {"2100-02", "2100-02-01", "2100-02-28"}, {"2000-02", "2000-02-01", "2000-02-29"},
        {"2025-04", "2025-04-01", "2025-04-30"}};
    for (const auto& [id, from, to] : months) {
        // The fake answers for exactly this window, so a wrongly computed first or last day would
        // turn up among the unexpected requests.
        FakeZoom z;
        z.from = from;
        z.to = to;
        ReaderFixture f(NativePlatform::zoom, z.route(), zoomEndpoints());
        auto result = f->snapshot(month(id), false, {}, {});
        EXPECT_TRUE(result.items.empty());
        EXPECT_TRUE(f.transport->unexpected().empty()) << id;
        result.cleanUp();
    }
    // Month 13 and month 00, missing digits, a letter, a full date, and a year in full-width
    // digits, which are digits in Unicode but not in ASCII.
    for (const char* bad : {"2024-13", "2024-5", "24-05", "2024-00", "2024-1a", "2024-02-01", "２０２４-02"}) {
        FakeZoom z;
        ReaderFixture f(NativePlatform::zoom, z.route(), zoomEndpoints());
        auto e = errorOf<NativeConnectorError>([&] { f->snapshot(month(bad), false, {}, {}); });
        EXPECT_EQ(e ? std::optional(e->kind()) : std::nullopt, NK::invalidResponse) << bad;
        // The month is checked before anything is sent, and the next check shows that no folder is
        // left behind.
        EXPECT_TRUE(f.transport->asked().empty()) << bad;
        EXPECT_TRUE(f.folders().empty());
    }
}

TEST(ZoomReader, MeetingsFilesAndTranscripts) {
    FakeZoom z = standup();
    ReaderFixture on(NativePlatform::zoom, z.route(), zoomEndpoints());
    auto result = on->snapshot(month("2024-02"), true, {}, {});
    EXPECT_TRUE(on.transport->unexpected().empty());
    const auto& items = result.items;
    // Three meetings and four files. A meeting comes right before its own files, so the meetings
    // sit at 0, 4 and 5 and the files at 1 to 3 and at 6.
    ASSERT_EQ(items.size(), 7u);
    // The version joins the hash of the whole meeting's JSON to the hash of the month. The files
    // of a meeting carry the same version, so a change in any of them moves all.
    const std::string version = nativeHash(json::dump(z.meetings[0])) + ":" + nativeHash("2024-02");
    const CloudWorkItem& m = items[0];
    EXPECT_EQ(m.id, "u/1==");
    EXPECT_EQ(m.kind, WorkContentKind::meeting);
    EXPECT_EQ(m.version, version);
    // The text is the topic, the start time and a line saying whether a cloud transcript exists.
    EXPECT_EQ(textOf(m), "Standup\n2024-02-05T10:00:00Z\n有云端转录");
    EXPECT_EQ(m.originalURL, Url::parse("https://zoom.example/share/u/1=="));

    const CloudWorkItem& video = items[1];
    // A file's id is the meeting's uuid, a slash and the file's own id. The uuid may hold slashes
    // itself, so the id cannot be split at the first one.
    EXPECT_EQ(video.id, "u/1==/f1");
    EXPECT_EQ(video.title, "Standup · shared_screen_with_speaker_view");
    EXPECT_EQ(video.threadID, "u/1==");
    EXPECT_EQ(video.version, version);
    EXPECT_EQ(video.originalURL, Url::parse("https://zoom.example/play/f1"));
    // The file name is the file's id with the extension in lower case. Without file_extension the
    // file_type is used, as in t1.vtt, and with neither it is "bin".
    EXPECT_EQ(video.asset->filename, "f1.mp4");
    // A downloaded video is attached as an asset, but its content is not indexed as text.
    EXPECT_EQ(video.availability, WorkContentAvailability::metadataOnly);

    const CloudWorkItem& transcript = items[2];
    EXPECT_EQ(textOf(transcript), "WEBVTT\n\nhello there");
    EXPECT_EQ(transcript.availability, WorkContentAvailability::content);
    EXPECT_EQ(transcript.asset->filename, "t1.vtt");
    EXPECT_EQ(transcript.originalURL, m.originalURL);  // no play_url: the meeting's link

    EXPECT_EQ(items[3].title, "Standup · recording");
    EXPECT_EQ(items[3].asset->filename, "c1.bin");
    EXPECT_EQ(textOf(items[4]), "Empty\n2024-02-05T10:00:00Z\n平台尚未提供转录");
    // The transcript line depends on a transcript being listed, not on its being finished: this
    // one is still processing.
    EXPECT_EQ(textOf(items[5]), "Processing\n2024-02-05T10:00:00Z\n有云端转录");
    EXPECT_FALSE(items[6].asset);  // not completed: not fetched
    EXPECT_TRUE(items[6].chunks.empty());
    // The video, the transcript and the untyped file. The unfinished transcript is not among them.
    EXPECT_EQ(on.transport->count(isDownload), 3u);
    result.cleanUp();

    // Downloads off: only the transcript is fetched, indexed and not attached.
    ReaderFixture off(NativePlatform::zoom, z.route(), zoomEndpoints());
    auto plain = off->snapshot(month("2024-02"), false, {}, {});
    EXPECT_EQ(off.transport->count(isDownload), 1u);
    EXPECT_EQ(textOf(plain.items[2]), "WEBVTT\n\nhello there");
    for (const auto& item : plain.items) EXPECT_FALSE(item.asset) << item.id;
    EXPECT_TRUE(plain.assets.empty());
    plain.cleanUp();

    // Unchanged and cached: nothing is fetched; one file missing from the cache is fetched alone.
    std::set<std::string> cached;
    // The keys of the asset map are item ids such as "u/1==/f1", the form in which the cache is
    // described to snapshot().
    for (const auto& [id, path] : result.assets) cached.insert(id);
    ReaderFixture again(NativePlatform::zoom, z.route(), zoomEndpoints());
    // Passing the earlier items lets the reader compare versions. With equal versions and every
    // file cached, even the transcript's text needs no new download.
    again->snapshot(month("2024-02"), true, items, cached).cleanUp();
    EXPECT_EQ(again.transport->count(isDownload), 0u);
    cached.erase("u/1==/c1");
    ReaderFixture one(NativePlatform::zoom, z.route(), zoomEndpoints());
    one->snapshot(month("2024-02"), true, items, cached).cleanUp();
    // The list is always asked for first, so the missing file is the last request, and the count
    // below shows it was the single download.
    EXPECT_EQ(one.transport->asked().back().path, "/rec/download/c1");
    EXPECT_EQ(one.transport->count(isDownload), 1u);
}

TEST(ZoomReader, TranscriptSizeVersionsAndLinks) {
    // 2 MiB is the most text nativeChunks accepts. One byte more does not fail the snapshot: the
    // file stays listed with its metadata and no text.
    for (std::size_t size : {std::size_t{2'097'152}, std::size_t{2'097'153}}) {
        FakeZoom z;
        z.meetings = {meeting("m", "Big", {recording("t", "audio_transcript")})};
        z.bytes["t"] = std::string(size, 'w');
        ReaderFixture f(NativePlatform::zoom, z.route(), zoomEndpoints());
        auto result = f->snapshot(month("2024-02"), false, {}, {});
        EXPECT_EQ(result.items[1].availability, size == 2'097'152 ? WorkContentAvailability::content
                                                                  : WorkContentAvailability::metadataOnly);
        EXPECT_EQ(textOf(result.items[1]).size(), size == 2'097'152 ? size : 0u);
        result.cleanUp();
    }
    FakeZoom binary;
    binary.meetings = {meeting("m", "Bin", {recording("t", "audio_transcript")})};
    // These two bytes are not valid UTF-8, so the transcript cannot be indexed and is listed by
    // its metadata alone.
    binary.bytes["t"] = "\xFF\xFE";
    ReaderFixture b(NativePlatform::zoom, binary.route(), zoomEndpoints());
    EXPECT_EQ(b->snapshot(month("2024-02"), false, {}, {}).items[1].availability,
              WorkContentAvailability::metadataOnly);

    // Key order leaves the version; any change moves it.
    auto versionOf = [](const std::string& meetingJSON) {
        // Takes one meeting through a full snapshot and gives the version of its item, so the
        // comparison covers the reader and not just the hash.
        FakeZoom z;
        z.meetings = {json::parse(meetingJSON)};
        ReaderFixture f(NativePlatform::zoom, z.route(), zoomEndpoints());
        auto result = f->snapshot(month("2024-02"), false, {}, {});
        result.cleanUp();
        return result.items.at(0).version;
    };
    // The reordered copy differs at the top level and inside the nested object. The reader has no
    // use for x, yet changing a value in it moves the version, because the whole meeting is
    // hashed.
    const std::string a = versionOf(R"({"uuid":"m","topic":"T","recording_files":[],"x":{"b":1,"a":2}})");
    EXPECT_EQ(a, versionOf(R"({"x":{"a":2,"b":1},"recording_files":[],"topic":"T","uuid":"m"})"));
    EXPECT_NE(a, versionOf(R"({"uuid":"m","topic":"T","recording_files":[],"x":{"b":1,"a":3}})"));

    // A play_url that is not https leaves the file without a link.
    FakeZoom links;
    // The second address is https but carries a user name, and is dropped as well. Neither file
    // falls back to the meeting's link, which happens only when play_url is absent.
    links.meetings = {meeting("m", "L", {recording("f", "x", {{"play_url", "http://zoom.example/p"}}),
                                         recording("g", "x", {{"play_url", "https://u@zoom.example/p"}})})};
    ReaderFixture l(NativePlatform::zoom, links.route(), zoomEndpoints());
    auto linked = l->snapshot(month("2024-02"), false, {}, {});
    EXPECT_FALSE(linked.items[1].originalURL);
    EXPECT_FALSE(linked.items[2].originalURL);
    linked.cleanUp();
}

TEST(ZoomReader, RefusalsAndFileSizes) {
    struct Case {
        std::string name;
        json::Value meeting;
        NK kind;
    };
    // "evilzoom.example" ends in "zoom.example" but not in ".zoom.example", so a plain suffix
    // comparison without the dot would let it through.
    const std::vector<Case> cases{
        {"foreign download", meeting("m", "T", {recording("f", "x", {{"download_url", "https://files.evil.fake/f"}})}),
         NK::invalidResponse},
        {"look-alike host", meeting("m", "T", {recording("f", "x", {{"download_url", "https://evilzoom.example/f"}})}),
         NK::invalidResponse},
        {"no uuid", json::Value{{"topic", "T"}, {"recording_files", json::Value::array()}}, NK::invalidResponse},
        {"empty topic", meeting("m", "", json::Value::array()), NK::invalidResponse},
        {"files not a list", meeting("m", "T", "none"), NK::invalidResponse},
        {"file not an object", meeting("m", "T", {1}), NK::invalidResponse},
        {"file without id", meeting("m", "T", {json::Value{{"status", "completed"}}}), NK::invalidResponse},
    };
    for (const auto& c : cases) {
        FakeZoom z;
        z.meetings = {c.meeting};
        ReaderFixture f(NativePlatform::zoom, z.route(), zoomEndpoints());
        auto e = errorOf<NativeConnectorError>([&] { f->snapshot(month("2024-02"), true, {}, {}); });
        EXPECT_EQ(e ? std::optional(e->kind()) : std::nullopt, c.kind) << c.name;
        // Downloads are switched on, yet a bad address or a malformed meeting is refused before
        // any file is asked for.
        EXPECT_EQ(f.transport->count(isDownload), 0u) << c.name;
        // A snapshot that throws returns no result to clean up, so it has to remove its own
        // folder.
        EXPECT_TRUE(f.folders().empty()) << c.name;
    }
    // Too large by its size, or without an address: listed, not fetched.
    FakeZoom z;
    // The declared size decides: exactly the maximum is fetched, though the real body is four
    // bytes, and one more is not. A download_url that is a number counts as no address, while a
    // foreign one is refused.
    z.meetings = {meeting("m", "T", {recording("big", "x", {{"file_size", NativeSnapshotBuilder::kMaxAssetBytes + 1}}),
                                     recording("ok", "x", {{"file_size", NativeSnapshotBuilder::kMaxAssetBytes}}),
                                     recording("nourl", "x", {{"download_url", 5}})})};
    z.bytes = {{"ok", "fits"}};
    ReaderFixture f(NativePlatform::zoom, z.route(), zoomEndpoints());
    auto result = f->snapshot(month("2024-02"), true, {}, {});
    EXPECT_EQ(f.transport->count(isDownload), 1u);
    EXPECT_FALSE(result.items[1].asset);
    EXPECT_EQ(result.items[2].asset->filename, "ok.bin");
    EXPECT_FALSE(result.items[3].asset);
    result.cleanUp();
    // The asset name is one safe component whatever the extension says.
    FakeZoom odd;
    odd.meetings = {meeting("m", "T", {recording("x", "x", {{"file_extension", "mp4/../../x"}})})};
    odd.bytes = {{"x", "bytes"}};
    ReaderFixture o(NativePlatform::zoom, odd.route(), zoomEndpoints());
    auto named = o->snapshot(month("2024-02"), true, {}, {});
    // The extension holds slashes and dots, so it is dropped whole and the bare id remains,
    // without the "bin" used when no extension is given.
    EXPECT_EQ(named.items[1].asset->filename, "x");
    // The parent being the snapshot's own folder shows that no part of the extension led the path
    // elsewhere.
    EXPECT_EQ(named.assets.at("m/x").parent_path(), named.temporaryDirectory);
    named.cleanUp();
}

TEST(ZoomReader, OverCurl) {
    FakeZoom z = standup();
    // Three more meetings make six, which the fake spreads over three pages, so the reader must
    // follow two page tokens over real connections.
    for (int i = 0; i < 3; ++i) z.meetings.push_back(meeting("p" + std::to_string(i), "Paged", json::Value::array()));
    ServiceFake fake(NativePlatform::zoom, {"zoom.api.fake", "us02web.zoom.example"}, zoomEndpoints(), z.route());
    auto result = fake.client().snapshot(month("2024-02"), true, {}, {});
    // Seven items from the standup data and one for each of the three added meetings, which have
    // no files.
    EXPECT_EQ(result.items.size(), 10u);
    EXPECT_EQ(readFile(result.assets.at("u/1==/f1")), "video");
    EXPECT_EQ(textOf(result.items[2]), "WEBVTT\n\nhello there");
    result.cleanUp();
}
