// The downloader's logic with a scripted transport: ranges, progress order,
// retries, statuses, session renewal, space, digests, the resume record, the
// partial folder and the release without digests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "murnvale/modeldelivery/EmbeddingDownloader.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/TestSupport.h"

using namespace murnvale;
using testsupport::present;
using testsupport::ScratchDir;
using testsupport::ScriptedHTTP;
using testsupport::ServedFile;

namespace {

// Fixed clock handed to the downloaders and used to compute session expiries, so a lifetime in a
// test is the exact time the session has left.
const Date kNow = Date::fromUnixSeconds(1'800'000'000);
using P = ModelDownloadProgress;

// Serves one range of a file as a 206. Both ends of the range are inclusive, hence the + 1:
// bytes=10-99 yields 90 bytes. A request whose Range header is absent or does not parse gets a
// 400, so a downloader that forgot to ask by range would fail its test. A start past the end of
// the file makes substr throw.
ModelHTTPResponse rangeOf(const ServedFile& file, const ModelHTTPRequest& request) {
    long long from = 0, to = 0;
    auto range = request.header("Range");
    if (!range || std::sscanf(range->c_str(), "bytes=%lld-%lld", &from, &to) != 2) return ModelHTTPResponse(400, {}, "");
    return ModelHTTPResponse(206, {{"Content-Range", fmt::format("bytes {}-{}/{}", from, to, file.size)}},
                             file.bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1)));
}

// The model service as a script: sessions and ranged files, with a hook for faults.
struct Service {
    // Must stay declared before release: members are initialised in declaration order, and the
    // release is built from this list after the constructor argument has been moved into it.
    std::vector<ServedFile> files;
    EmbeddingModelRelease release;
    std::vector<double> lifetimesMs{3'600'000};  // of successive sessions; the last repeats
    int sessionsIssued = 0;
    // Returns an answer (or throws) in place of the normal one; nullopt to serve normally.
    std::function<std::optional<ModelHTTPResponse>(const ModelHTTPRequest&, int fileRequest)> fault;
    // Belongs to the service rather than to a transport, so the numbering given to the fault hook
    // carries on when a run is rebuilt with a second transport.
    int fileRequests = 0;

    explicit Service(std::vector<ServedFile> f)
        : files(std::move(f)), release(testsupport::makeRelease("https://models.example", files)) {}

    // Makes a new transport with its own request log over the shared counters and hook. The
    // handler holds a pointer to this service, so the service must outlive every transport made
    // here.
    std::shared_ptr<ScriptedHTTP> http() {
        return std::make_shared<ScriptedHTTP>([this](const ModelHTTPRequest& r, const ModelHTTPRequestPurpose& p) {
            if (p.kind == ModelHTTPRequestPurpose::Kind::accountSession) {
                // The index is clamped to the last entry: with {20'000, 3'600'000} the first
                // session lives 20 s and all later ones an hour. The list must not be empty, or
                // size() - 1 would wrap round.
                double life = lifetimesMs[std::min<std::size_t>(sessionsIssued, lifetimesMs.size() - 1)];
                // Counted before the token is named, so the first session is s1, which is the
                // token the tests look for.
                ++sessionsIssued;
                auto s = testsupport::sessionFor(release, "s" + std::to_string(sessionsIssued), kNow.unixSeconds() * 1000 + life);
                return ModelHTTPResponse(200, {}, json::encode(s));
            }
            // Zero-based, and taken before the hook runs, so requests that the hook fails are
            // counted too. Session requests returned above and do not count.
            int n = fileRequests++;
            if (fault)
                if (auto answer = fault(r, n)) return *answer;
            // Files are matched by the last path component, so the script does not depend on how a
            // release lays out its folders.
            auto slash = r.url.path().rfind('/');
            std::string name = r.url.path().substr(slash + 1);
            for (const auto& f : files)
                if (f.name == name) return rangeOf(f, r);
            return ModelHTTPResponse(404, {}, "");
        });
    }
};

// One downloader on its own scratch folder, with what it reported and asked for. The callbacks
// given to the downloader point back into this object, so it has to stay where it was constructed.
struct DownloadRun {
    ScratchDir dir;
    std::shared_ptr<ScriptedHTTP> http;
    std::vector<P> progress;
    std::vector<int> delays;
    // Free space reported to the downloader, by default far above what any test needs. It is read
    // at the time of the call, so a test can change it after construction.
    std::int64_t capacity = 1LL << 50;
    std::unique_ptr<EmbeddingDownloader> downloader;

    DownloadRun(Service& service, std::optional<EmbeddingModelRelease> release = std::nullopt) { make(service, release); }
    // Builds a new transport and downloader over the same folder, as after a restart: what lies on
    // disk stays, the request log starts empty. The progress and delays vectors are not cleared,
    // so a test that indexes them afterwards has to clear them itself.
    void make(Service& service, std::optional<EmbeddingModelRelease> release = std::nullopt) {
        http = service.http();
        // Space, clock and waiting are all injected. The wait function notes the attempt number
        // and returns at once, so retry tests take no real time.
        downloader = std::make_unique<EmbeddingDownloader>(
            dir.path() / "Models", http, std::nullopt, release.value_or(service.release),
            [this](const std::filesystem::path&) { return capacity; }, [] { return kNow; },
            [this](int attempt, std::stop_token) { delays.push_back(attempt); });
    }
    std::filesystem::path models() const { return dir.path() / "Models"; }
    std::filesystem::path download() {
        return downloader->download([](std::stop_token) { return std::string("account"); },
                                    [this](const P& p) { progress.push_back(p); });
    }
    // Returns nullopt on success. Only ModelDownloadError is turned into a value; a TransportError
    // or a cancellation passes through and fails a test that did not expect it.
    std::optional<ModelDownloadError> downloadError() {
        try {
            download();
        } catch (const ModelDownloadError& e) {
            return e;
        }
        return std::nullopt;
    }
    // The Range headers of the file requests in the order sent. Session requests are left out by
    // their method, and a GET without a range would show up as an empty string rather than vanish.
    std::vector<std::string> fileRanges() const {
        std::vector<std::string> out;
        for (const auto& r : http->requests())
            if (r.method == "GET") out.push_back(r.header("Range").value_or(""));
        return out;
    }
};

// Plants the record that a broken-off download leaves beside its partial folder. The artifacts are
// passed apart from the release so that a test can write a record that disagrees with it.
void writeRecord(const std::filesystem::path& models, const EmbeddingModelRelease& r,
                 std::vector<EmbeddingArtifact> artifacts) {
    testsupport::writeFile(models / ("download-" + r.revision + ".json"),
                           json::encode(InstalledReceipt{r.model, r.revision, std::move(artifacts)}));
}

}  // namespace

// Files are fetched in blocks of 8,388,608 bytes, and a block does not run over into the next
// file. For 20,000,000 bytes that gives two full blocks and a last one of 3,222,784, then the 100
// bytes of the second file in a range of their own.
TEST(Downloader, RangesAndProgressOrder) {
    Service service({testsupport::memoryFile("model.safetensors", testsupport::randomBytes(20'000'000, 1)),
                     testsupport::memoryFile("config.json", std::string(100, 'c'))});
    DownloadRun run(service);
    auto folder = run.download();
    EXPECT_EQ(folder, run.models() / "2-r2" / "embeddinggemma-2");
    EXPECT_EQ(run.downloader->installedModel(), folder);
    EXPECT_EQ(run.fileRanges(), (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215",
                                                          "bytes=16777216-19999999", "bytes=0-99"}));
    const std::int64_t t = 20'000'100;
    // Byte counts run across the whole release, not per file. Each file is verified as soon as it
    // is complete, and the next one begins by repeating the count reached so far, which is why
    // 20'000'000 appears on both sides of the first verifying step.
    EXPECT_EQ(run.progress, (std::vector<P>{P::authorizing(), P::downloading(0, t), P::downloading(8388608, t),
                                            P::downloading(16777216, t), P::downloading(20'000'000, t), P::verifying(),
                                            P::downloading(20'000'000, t), P::downloading(t, t), P::verifying(),
                                            P::installing()}));
    for (const auto& r : run.http->requests()) {
        if (r.method != "GET") continue;
        EXPECT_EQ(r.header("Authorization"), "Bearer s1");
        // A compressed body would not have the byte positions that the range and the size checks
        // rely on.
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    }
    EXPECT_EQ(run.http->sessionRequests(), 1u);
    // The record and the partial folder go once the model is installed, while the lock file stays
    // in place for later calls.
    EXPECT_FALSE(present(run.models() / "download-r2.json"));
    EXPECT_FALSE(present(run.models() / "partial-r2"));
    EXPECT_TRUE(present(run.models() / "download.lock"));
    // Installed: the next call asks nobody.
    auto before = run.http->requests().size();
    EXPECT_EQ(run.download(), folder);
    EXPECT_EQ(run.http->requests().size(), before);
}

// A time-out allows three attempts in all, with a wait before the second and the third. When the
// last one fails too, the caller gets the transport's own error and not a ModelDownloadError.
TEST(Downloader, TimeOutsAreRetriedTwice) {
    Service service({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    service.fault = [](const ModelHTTPRequest&, int) -> std::optional<ModelHTTPResponse> {
        throw TransportError(TransportErrorCode::timedOut, 28);
    };
    DownloadRun run(service);
    try {
        run.download();
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_EQ(e.code(), TransportErrorCode::timedOut);
    }
    EXPECT_EQ(run.delays, (std::vector<int>{0, 1}));  // waits of 2^0 and 2^1 seconds
    EXPECT_EQ(run.fileRanges().size(), 3u);

    // A lost connection twice, then the range arrives.
    Service flaky({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    flaky.fault = [](const ModelHTTPRequest&, int n) -> std::optional<ModelHTTPResponse> {
        // Requests 0 and 1 fail and request 2 is served, which is the last attempt allowed, so
        // this run succeeds only just.
        if (n < 2) throw TransportError(TransportErrorCode::networkConnectionLost, 18);
        return std::nullopt;
    };
    DownloadRun second(flaky);
    EXPECT_NO_THROW(second.download());
    // Other transport errors are not repeated.
    Service refused({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    refused.fault = [](const ModelHTTPRequest&, int) -> std::optional<ModelHTTPResponse> {
        // A refused connection ends the download at the first attempt, as the single range below
        // shows.
        throw TransportError(TransportErrorCode::cannotConnectToHost, 7);
    };
    DownloadRun third(refused);
    EXPECT_THROW(third.download(), TransportError);
    EXPECT_EQ(third.fileRanges().size(), 1u);
}

// One answer per case to the single request bytes=0-99. A 206 must name exactly the range and
// total asked for and carry that many bytes. A 200 will do where the range was the whole file, the
// length is right and the body is not encoded.
TEST(Downloader, AnswerTable) {
    using K = ModelDownloadError::Kind;
    const std::string small(100, 's');
    struct Case {
        const char* name;
        std::function<ModelHTTPResponse(const ModelHTTPRequest&)> answer;
        // Compared as a whole, so for the http cases the status has to match as well as the kind;
        // nullopt means that the download succeeds.
        std::optional<ModelDownloadError> error;
    };
    // The header name is in lower case here and capitalised in rangeOf; the downloader has to
    // accept both.
    auto ok = [&](const ModelHTTPRequest&) {
        return ModelHTTPResponse(206, {{"content-range", "bytes 0-99/100"}}, small);
    };
    std::vector<Case> cases = {
        {"206", ok, std::nullopt},
        {"200 with the whole small file", [&](auto&) { return ModelHTTPResponse(200, {}, small); }, std::nullopt},
        {"200 identity", [&](auto&) { return ModelHTTPResponse(200, {{"Content-Encoding", "identity"}}, small); }, std::nullopt},
        {"200 gzip", [&](auto&) { return ModelHTTPResponse(200, {{"Content-Encoding", "gzip"}}, small); }, ModelDownloadError(K::invalidRange)},
        {"200 one byte short", [&](auto&) { return ModelHTTPResponse(200, {}, small.substr(1)); }, ModelDownloadError(K::invalidRange)},
        {"206 unknown total", [&](auto&) { return ModelHTTPResponse(206, {{"content-range", "bytes 0-99/*"}}, small); }, ModelDownloadError(K::invalidRange)},
        {"206 other range", [&](auto&) { return ModelHTTPResponse(206, {{"content-range", "bytes 1-100/100"}}, small); }, ModelDownloadError(K::invalidRange)},
        {"206 without range", [&](auto&) { return ModelHTTPResponse(206, {}, small); }, ModelDownloadError(K::invalidRange)},
        {"206 one byte short", [&](auto&) { return ModelHTTPResponse(206, {{"content-range", "bytes 0-99/100"}}, small.substr(1)); }, ModelDownloadError(K::invalidRange)},
        {"206 gzip", [&](auto&) { return ModelHTTPResponse(206, {{"content-range", "bytes 0-99/100"}, {"content-encoding", "gzip"}}, small); }, ModelDownloadError(K::invalidRange)},
        {"503", [&](auto&) { return ModelHTTPResponse(503, {}, ""); }, ModelDownloadError::http(503)},
        {"302", [&](auto&) { return ModelHTTPResponse(302, {{"location", "/x"}}, ""); }, ModelDownloadError::http(302)},
    };
    for (const auto& c : cases) {
        Service service({testsupport::memoryFile("a.bin", small)});
        service.fault = [&](const ModelHTTPRequest& r, int) -> std::optional<ModelHTTPResponse> { return c.answer(r); };
        DownloadRun run(service);
        EXPECT_EQ(run.downloadError(), c.error) << c.name;
        // A bad answer or an error status is final: unlike a time-out it is not asked for again.
        EXPECT_EQ(run.fileRanges().size(), 1u) << c.name;
    }
}

// 9,000,000 bytes take two ranges. Here the second is answered with a 200 and the whole file,
// which must be refused: appended after the first block it would give a file of 17,388,608 bytes.
TEST(Downloader, WholeBodyForALargeFileKeepsTheBytes) {
    auto big = testsupport::memoryFile("model.safetensors", testsupport::randomBytes(9'000'000, 2));
    Service service({big});
    service.fault = [&](const ModelHTTPRequest& r, int n) -> std::optional<ModelHTTPResponse> {
        if (n == 1) return ModelHTTPResponse(200, {}, big.bytes);
        return std::nullopt;
    };
    DownloadRun run(service);
    EXPECT_EQ(run.downloadError(), ModelDownloadError(ModelDownloadError::Kind::invalidRange));
    auto partial = run.models() / "partial-r2" / "model.safetensors";
    // The first block was complete and stays on disk, so the refused answer costs only the range
    // it belonged to.
    EXPECT_EQ(std::filesystem::file_size(partial), 8'388'608u);
    service.fault = nullptr;
    // make() keeps the old entries, and the check on progress[1] below needs the second run's own.
    run.progress.clear();
    run.make(service);
    run.download();
    EXPECT_EQ(run.fileRanges(), std::vector<std::string>{"bytes=8388608-8999999"});
    // Entry 0 is authorizing. The first count already includes the block found on disk instead of
    // starting from zero.
    EXPECT_EQ(run.progress[1], P::downloading(8'388'608, 9'000'000));
}

// A 401 or 403 on a range makes the downloader fetch a new session and ask again, at most twice:
// three sessions and three requests, after which the last status is reported.
TEST(Downloader, RefusedRangesRenewTheSessionTwice) {
    Service service({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    service.fault = [](const ModelHTTPRequest&, int) -> std::optional<ModelHTTPResponse> {
        return ModelHTTPResponse(403, {}, "");
    };
    DownloadRun run(service);
    EXPECT_EQ(run.downloadError(), ModelDownloadError::authorizationRejected(403));
    EXPECT_EQ(run.http->sessionRequests(), 3u);
    EXPECT_EQ(run.fileRanges().size(), 3u);

    // 401 once, then the new session's token is accepted.
    Service once({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    once.fault = [](const ModelHTTPRequest& r, int) -> std::optional<ModelHTTPResponse> {
        // The refusal depends on the token and not on the request number, so the download can
        // finish only if the retried range really carries the new session's token.
        if (r.header("Authorization") == "Bearer s1") return ModelHTTPResponse(401, {}, "");
        return std::nullopt;
    };
    DownloadRun second(once);
    EXPECT_NO_THROW(second.download());
    EXPECT_EQ(second.http->sessionRequests(), 2u);
}

// A session with too little time left is replaced before it is used, without waiting for the
// server to refuse it.
TEST(Downloader, ExpiringSessionIsRenewedBeforeTheNextRange) {
    Service service({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    // 20 s left is within the 30 s margin, so s1 is dropped at once; the hour of s2 is enough.
    service.lifetimesMs = {20'000, 3'600'000};
    DownloadRun run(service);
    run.download();
    EXPECT_EQ(run.http->sessionRequests(), 2u);
    auto requests = run.http->requests();
    // Two session requests and then the file: no range went out under the expiring token.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer s2");

    // A service whose sessions always expire within 30 s: 32 renewals, then refusal.
    Service dying({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    dying.lifetimesMs = {10'000};
    DownloadRun third(dying);
    // The script never answers 403 in this run. The downloader reports that status itself once its
    // renewals are used up, which keeps such a service from holding it in an endless loop.
    EXPECT_EQ(third.downloadError(), ModelDownloadError::authorizationRejected(403));
    // The first session and 32 renewals.
    EXPECT_EQ(third.http->sessionRequests(), 33u);
}

// The space needed is what is still missing plus a margin of 1,000,000,000 bytes. With 10 of 100
// bytes on disk that is 1,000,000,090; one byte less fails, and exactly that much passes.
TEST(Downloader, SpaceCheckCountsTheMargin) {
    const std::string bytes(100, 'b');
    Service service({testsupport::memoryFile("a.bin", bytes)});
    DownloadRun run(service);
    // Without a record that matches the release the 10 bytes would be thrown away, and the sum
    // would come to 1,000,000,100.
    writeRecord(run.models(), service.release, service.release.artifacts);
    testsupport::writeFile(run.models() / "partial-r2" / "a.bin", bytes.substr(0, 10));
    run.capacity = 1'000'000'089;
    EXPECT_EQ(run.downloadError(), ModelDownloadError::space(1'000'000'090));
    // Space is checked before a session is asked for, so a full disk costs no request at all.
    EXPECT_TRUE(run.http->requests().empty());
    run.capacity = 1'000'000'090;
    run.download();
    EXPECT_EQ(run.fileRanges(), std::vector<std::string>{"bytes=10-99"});
}

// The answer for b.bin has the right range and length but the wrong content, so it passes every
// check on the response and is caught only by the digest.
TEST(Downloader, WrongDigestRefetchesOnlyThatFile) {
    auto a = testsupport::memoryFile("a.bin", std::string(50, 'a'));
    auto b = testsupport::memoryFile("b.bin", std::string(60, 'b'));
    Service service({a, b});
    service.fault = [](const ModelHTTPRequest& r, int) -> std::optional<ModelHTTPResponse> {
        if (r.url.path().ends_with("b.bin"))
            return ModelHTTPResponse(206, {{"content-range", "bytes 0-59/60"}}, std::string(60, 'x'));
        return std::nullopt;
    };
    DownloadRun run(service);
    EXPECT_EQ(run.downloadError(), ModelDownloadError(ModelDownloadError::Kind::checksum));
    // The file that passed its digest is kept. The failed one is deleted, since at full length it
    // would otherwise count as complete and fail again on each later call.
    EXPECT_TRUE(present(run.models() / "partial-r2" / "a.bin"));
    EXPECT_FALSE(present(run.models() / "partial-r2" / "b.bin"));
    service.fault = nullptr;
    run.make(service);
    run.download();
    auto requests = run.http->requests();
    std::vector<std::string> paths;
    for (const auto& r : requests)
        if (r.method == "GET") paths.push_back(r.url.path());
    // In the second run a.bin is taken from disk and only b.bin is requested.
    EXPECT_EQ(paths, std::vector<std::string>{"/embeddinggemma-2/r2/b.bin"});
}

// Covers the tidying done before a download starts: what is discarded, what is left alone, and the
// permissions of what is created.
TEST(Downloader, ResumeRecordAndLeftOvers) {
    Service service({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    DownloadRun run(service);
    auto models = run.models();
    auto changed = service.release.artifacts;
    // The record now says 11 bytes where the release says 10. The partial bytes may belong to a
    // different file, so they must not be continued.
    changed[0].size = 11;
    writeRecord(models, service.release, changed);
    testsupport::writeFile(models / "partial-r2" / "a.bin", "aaaa");
    testsupport::writeFile(models / "partial-r1" / "x", "other revision");
    // An install folder left by an interrupted run is recognised by a UUID after the prefix. The
    // install-x folder below lacks one and has to survive.
    testsupport::writeFile(models / "install-6F9619FF-8B86-D011-B42D-00C04FC964FF" / "f", "");
    testsupport::writeFile(models / "install-x" / "f", "");
    // No free space makes the call stop after the tidying and before any request, so the folder
    // can be examined in exactly that state.
    run.capacity = 0;
    EXPECT_EQ(run.downloadError()->kind(), ModelDownloadError::Kind::space);
    // The partial folder exists again but is empty; that of the other revision has not been
    // touched.
    EXPECT_TRUE(present(models / "partial-r2"));
    EXPECT_FALSE(present(models / "partial-r2" / "a.bin"));
    EXPECT_TRUE(present(models / "partial-r1" / "x"));
    EXPECT_FALSE(present(models / "install-6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(present(models / "install-x"));
    auto record = json::decode<InstalledReceipt>(testsupport::readFile(models / "download-r2.json"));
    // The outdated record has been replaced by one for the current release, which the next call
    // can resume from.
    EXPECT_EQ(record.artifacts, service.release.artifacts);
    struct stat st{};
    ::stat((models / "partial-r2").c_str(), &st);
    // The mask drops the file type bits. The partial folder and the lock file are open to their
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat((models / "download.lock").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the downloader does with unexpected content in a partial folder whose record is valid.
// Stray entries are removed and the download goes on, while a link in place of a model file stops
// it before any request.
TEST(Downloader, PartialFolderChecks) {
    const std::string bytes(10, 'a');
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& partial)> prepare;
        std::optional<ModelDownloadError::Kind> error;
        // The ranges expected. An empty list means no file request: either the file was already
        // complete or the folder was refused.
        std::vector<std::string> ranges;
    };
    std::vector<Case> cases = {
        {"stray hidden file", [&](auto& p) { testsupport::writeFile(p / ".hidden", "x"); }, std::nullopt, {"bytes=0-9"}},
        {"stray folder", [&](auto& p) { testsupport::writeFile(p / "tmp" / "x", "x"); }, std::nullopt, {"bytes=0-9"}},
        {"complete file is only verified", [&](auto& p) { testsupport::writeFile(p / "a.bin", bytes); }, std::nullopt, {}},
        {"longer file is fetched again", [&](auto& p) { testsupport::writeFile(p / "a.bin", bytes + "zz"); }, std::nullopt, {"bytes=0-9"}},
        {"symlink", [&](auto& p) {
             // The target holds 3 of the 10 bytes, so a check that followed the link would see a
             // part worth resuming and append to a file outside the folder.
             testsupport::writeFile(p / "../elsewhere", "aaa");
             std::filesystem::create_symlink(p / "../elsewhere", p / "a.bin");
         }, ModelDownloadError::Kind::archive, {}},
        {"second hard link", [&](auto& p) {
             // The same danger with a hard link: the file looks regular, and only its link count
             // shows that writing to it would also change the other name.
             testsupport::writeFile(p / "a.bin", "aaa");
             ::link((p / "a.bin").c_str(), (p / "../hard").c_str());
         }, ModelDownloadError::Kind::archive, {}},
    };
    for (const auto& c : cases) {
        Service service({testsupport::memoryFile("a.bin", bytes)});
        DownloadRun run(service);
        // A matching record is needed here, or the whole folder would be emptied before its
        // entries were looked at.
        writeRecord(run.models(), service.release, service.release.artifacts);
        // The folder has to exist before prepare runs, because some cases place a link in it or
        // reach its parent through it.
        std::filesystem::create_directories(run.models() / "partial-r2");
        c.prepare(run.models() / "partial-r2");
        auto error = run.downloadError();
        EXPECT_EQ(error ? std::optional(error->kind()) : std::nullopt, c.error) << c.name;
        EXPECT_EQ(run.fileRanges(), c.ranges) << c.name;
        if (!c.error) {
            EXPECT_TRUE(run.downloader->installedModel()) << c.name;
        }
    }
}

TEST(Downloader, AdmissionFailures) {
    Service service({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    // Without digests the release never gets as far as a request or a file.
    auto noDigests = service.release;
    // One missing digest is enough to make the whole release unusable. The error can be read from
    // configurationError() before a download is tried, and download() then throws the same one.
    noDigests.artifacts[0].sha256.clear();
    DownloadRun run(service, noDigests);
    EXPECT_EQ(run.downloader->configurationError(), ModelDownloadError(ModelDownloadError::Kind::configuration));
    EXPECT_EQ(run.downloadError(), ModelDownloadError(ModelDownloadError::Kind::configuration));
    EXPECT_FALSE(run.downloader->installedModel());
    EXPECT_TRUE(run.http->requests().empty());
    // Refused before anything is written: not even the models folder has been created.
    EXPECT_FALSE(present(run.models()));

    // A model-service release needs an account.
    DownloadRun anonymous(service);
    try {
        // This overload takes no account token. It works for a public release, but one from the
        // model service cannot open a session without it.
        anonymous.downloader->download([](const P&) {});
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::authenticationRequired);
    }
    EXPECT_FALSE(present(anonymous.models()));

    // Duplicate names in a substituted artifact list.
    auto http = service.http();
    auto twice = service.release.artifacts;
    // Two artifacts with one name would share a single partial file, so the list is refused. The
    // other arguments are valid, which leaves the duplicate as the reason.
    twice.push_back(twice[0]);
    EmbeddingDownloader duplicate(run.models(), http, twice, service.release, {}, [] { return kNow; });
    EXPECT_THROW(duplicate.download([](std::stop_token) { return std::string("t"); }, {}), ModelDownloadError);
}

// Both rival calls are made from inside the progress callback, when the first download is certain
// to be running, so the test needs no threads or timing.
TEST(Downloader, OneCallAtATime) {
    Service service({testsupport::memoryFile("a.bin", std::string(10, 'a'))});
    DownloadRun run(service);
    std::optional<ModelDownloadError> nested, locked;
    run.downloader->download([](std::stop_token) { return std::string("t"); }, [&](const P& p) {
        // Authorizing is reported once in this run, and the lock is already held by then. Without
        // this filter the rivals would be started again at every later step.
        if (p.kind != P::Kind::authorizing) return;
        try {
            run.downloader->download([](std::stop_token) { return std::string("t"); }, {});
        } catch (const ModelDownloadError& e) {
            // Caught here, since an exception leaving the callback would break into the outer
            // download.
            nested = e;
        }
        // A second downloader on the same folder meets the lock.
        EmbeddingDownloader other(run.models(), service.http(), std::nullopt, service.release, {}, [] { return kNow; });
        try {
            other.download([](std::stop_token) { return std::string("t"); }, {});
        } catch (const ModelDownloadError& e) {
            locked = e;
        }
    });
    EXPECT_EQ(nested, ModelDownloadError(ModelDownloadError::Kind::busy));
    EXPECT_EQ(locked, ModelDownloadError(ModelDownloadError::Kind::busy));
    // The outer download is not disturbed by the two refusals and still installs the model.
    EXPECT_TRUE(run.downloader->installedModel());
}

// The stop is requested from the report that follows the first of two ranges. It is noticed before
// the second is fetched, and the finished block remains on disk for a later call to resume from.
TEST(Downloader, CancelledBetweenRangesKeepsTheBytes) {
    auto big = testsupport::memoryFile("model.safetensors", testsupport::randomBytes(9'000'000, 3));
    Service service({big});
    DownloadRun run(service);
    std::stop_source stop;
    EXPECT_THROW(run.downloader->download([](std::stop_token) { return std::string("t"); },
                                          [&](const P& p) {
                                              if (p == P::downloading(8'388'608, 9'000'000)) stop.request_stop();
                                          },
                                          stop.get_token()),
                 OperationCancelled);
    EXPECT_EQ(std::filesystem::file_size(run.models() / "partial-r2" / "model.safetensors"), 8'388'608u);
}

// Built with nothing but a folder, so everything else is the default. The default release carries
// no digests, and the downloader has to refuse it instead of installing files it cannot check.
TEST(Downloader, ShippedReleaseWithoutDigestsRefuses) {
    ScratchDir dir;
    EmbeddingDownloader downloader(dir / "Models");
    EXPECT_EQ(downloader.release().revision, "r2");
    EXPECT_EQ(downloader.configurationError(), ModelDownloadError(ModelDownloadError::Kind::configuration));
    EXPECT_FALSE(downloader.installedModel());
    try {
        // A logic_error is not a ModelDownloadError, so it would pass the handler below and fail
        // the test. That proves the refusal comes before the token is asked for.
        downloader.download([](std::stop_token) -> std::string { throw std::logic_error("no token wanted"); }, {});
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::configuration);
    }
    EXPECT_FALSE(present(dir / "Models"));
}

TEST(Downloader, PublicHubReleaseNeedsNoSession) {
    // The hub release with digests from a data file of this test's own, read on first use.
    ScratchDir bundle;
    std::string digests = R"({"google/embeddinggemma-2":{"914f7f89142e33e77833254d9c9b90c3cef7303b":{)";
    const char* names[] = {"config.json", "processor_config.json", "preprocessor_config.json", "tokenizer_config.json",
                           "chat_template.jinja", "config_sentence_transformers.json", "tokenizer.json",
                           "model.safetensors"};
    // Each pair ends in a comma. The last comma is then overwritten with the brace that closes the
    // revision, and two more braces close the model and the outer object. 64 characters is the
    // length of a SHA-256 in hex.
    for (const char* n : names) digests += fmt::format(R"("{}":"{}",)", n, std::string(64, 'e'));
    digests.back() = '}';
    digests += "}}";
    testsupport::writeFile(bundle / "model-digests.json", digests);
    ::setenv("MURNVALE_MODEL_DELIVERY_BUNDLE", bundle.path().c_str(), 1);
    // The variable has to be set around this call, because the catalogue is read once per process
    // and the result is kept.
    const auto& official = EmbeddingRelease::official();
    ::unsetenv("MURNVALE_MODEL_DELIVERY_BUNDLE");
    if (official.artifacts[0].sha256.empty()) GTEST_SKIP() << "the catalogue was read earlier in this process";

    // Small stand-ins for the files, so the hub's layout is fetched without its gigabytes.
    auto file = testsupport::memoryFile("config.json", "{\"hub\":true}");
    // The expectations sit in the transport itself, so they hold for each request: it must be
    // marked as a public file and carry no Authorization header.
    auto http = std::make_shared<ScriptedHTTP>([&](const ModelHTTPRequest& r, const ModelHTTPRequestPurpose& p) {
        EXPECT_EQ(p, ModelHTTPRequestPurpose::publicFile());
        EXPECT_FALSE(r.header("Authorization"));
        return rangeOf(file, r);
    });
    ScratchDir dir;
    // The substituted list replaces the release's artifacts, while the revision and the address
    // layout still come from the official release.
    EmbeddingDownloader downloader(dir / "Models", http, std::vector<EmbeddingArtifact>{{file.name, file.size, file.sha256}},
                                   official, [](const std::filesystem::path&) { return 1LL << 50; }, [] { return kNow; });
    auto folder = downloader.download([](const P&) {});
    EXPECT_EQ(folder, dir / "Models" / ("2-" + official.revision) / "embeddinggemma-2");
    auto requests = http->requests();
    // The one file and nothing before it: no session was requested.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url.absoluteString(),
              "https://huggingface.co/google/embeddinggemma-2/resolve/914f7f89142e33e77833254d9c9b90c3cef7303b/config.json");
}
