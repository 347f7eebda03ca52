// The readers' download and attach steps: which URLs may be fetched and
// which may carry the token (before any request), the other-transport
// checks, redirects end to end over curl, the size caps, the asset name and
// a second attach for the same item.
#include <gtest/gtest.h>
#include <unistd.h>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

// Each platform gets its own API host, such as google-drive.api.fake, kept apart from the content
// hosts. An entry with a leading dot covers subdomains and one without covers just that host, so
// zoom.example needs both forms.
ConnectorEndpoints zoomEndpoints() {
    // evilzoom.example ends in the text zoom.example without being a subdomain of it. Listing it
    // as a content host lets it be fetched without the token, so a refusal with the token can come
    // only from the token rule.
    auto e = ConnectorEndpoints::withOverrides(R"({"oauthOrigins":{"zoom":"https://zoom.example"},
        "contentHosts":{"zoom":["zoom.example",".zoom.example","evilzoom.example"],
                        "google-drive":[".content.fake"]}})");
    for (auto p : native::allPlatforms)
        e.apiOrigins[p] = *Url::parse("https://" + std::string(native::rawValue(p)) + ".api.fake");
    return e;
}

// A new one is made for each case, so the list of sent requests starts empty. The transport is
// shared with the client, which lets a test read what was sent after the download has returned.
struct Downloader {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    ScratchDir scratch;
    std::optional<NativeContentClient> client;
    explicit Downloader(NativePlatform p) {
        transport->repeatLast = true;
        transport->push(ok("bytes"));
        NativeContentOptions options;
        options.endpoints = zoomEndpoints();
        client.emplace(credentialFor(p), transport, options);
    }
};

// A file of `size` zero bytes that takes no disk space.
fs::path sparse(const ScratchDir& dir, const std::string& name, std::int64_t size) {
    fs::path p = dir / name;
    // resize_file fails on a missing path, so an empty file has to exist first. The bytes it adds
    // read back as zeros, which is what zeroDigest hashes.
    std::ofstream(p).close();
    fs::resize_file(p, static_cast<std::uintmax_t>(size));
    return p;
}

// Feeds the same 1 MiB block again and again, so the digest of a file at the cap needs no buffer
// of that size.
std::string zeroDigest(std::int64_t size) {
    Sha256 hash;
    const std::string block(1 << 20, '\0');
    for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size()))
        hash.update(block.data(), static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size())));
    return hash.hexDigest();
}

}  // namespace

TEST(NativeDownload, URLAndTokenRulesBeforeAnyRequest) {
    using P = NativePlatform;
    struct Case {
        P platform;
        std::string url;
        // What the caller asks for. Asking for the token on a host that may not carry it is an
        // error; the client does not fall back to a request without it.
        bool token;
        bool fetched;  // else invalidResponse with no request
    };
    // An explicit 443 equals no port and host case is ignored, but 8443 is another origin. The
    // scheme must be lower-case https, and a fragment or user info is refused even without the
    // token. Content hosts belong to one platform: zoom.example serves zoom and is refused for
    // outlook.
    const std::vector<Case> cases{
        {P::googleDrive, "https://google-drive.api.fake/f", true, true},
        {P::googleDrive, "https://google-drive.api.fake:443/f", true, true},
        {P::googleDrive, "https://GOOGLE-DRIVE.api.fake/f", true, true},
        {P::googleDrive, "https://google-drive.api.fake:8443/f", true, false},
        {P::googleDrive, "https://google-drive.api.fake/f#part", false, false},
        {P::googleDrive, "https://user@google-drive.api.fake/f", false, false},
        {P::googleDrive, "https://u:p@google-drive.api.fake/f", false, false},
        {P::googleDrive, "http://google-drive.api.fake/f", false, false},
        {P::googleDrive, "HTTPS://google-drive.api.fake/f", false, false},
        {P::googleDrive, "https://dl.content.fake/f", true, false},  // a content host never gets the token
        {P::googleDrive, "https://dl.content.fake/f", false, true},
        {P::googleDrive, "https://elsewhere.fake/f", false, false},
        {P::zoom, "https://zoom.example/rec", true, true},
        {P::zoom, "https://us02web.Zoom.example/rec", true, true},
        {P::zoom, "https://zoom.api.fake/rec", true, true},
        {P::zoom, "https://evilzoom.example/rec", true, false},
        {P::zoom, "https://evilzoom.example/rec", false, true},
        {P::outlook, "https://zoom.example/rec", false, false},
    };
    for (const auto& c : cases) {
        Downloader d(c.platform);
        auto error = kindOf([&] { d.client->download(*Url::parse(c.url), d.scratch / "f", c.token); });
        auto sent = d.transport->requests();
        if (c.fetched) {
            EXPECT_FALSE(error) << c.url;
            // This must be an ASSERT, because the next checks index sent[0].
            ASSERT_EQ(sent.size(), 1u) << c.url;
            // Without the token the header has to be absent altogether; an empty value would not
            // equal nullopt.
            EXPECT_EQ(sent[0].header("Authorization"),
                      c.token ? std::optional<std::string>("Bearer access-token") : std::nullopt)
                << c.url;
            EXPECT_EQ(sent[0].timeout, std::chrono::seconds(60));
            EXPECT_EQ(readFile(d.scratch / "f"), "bytes");
        } else {
            EXPECT_EQ(error, NK::invalidResponse) << c.url;
            EXPECT_TRUE(sent.empty()) << c.url;
        }
    }
}

// The scripted transport gives its answer in one step, so the client judges status and final URL
// afterwards and maps failures to its own error kinds.
TEST(NativeDownload, OtherTransportChecksStatusAndFinalURL) {
    const auto url = *Url::parse("https://google-drive.api.fake/f");
    struct Case {
        Scripted answer;
        std::optional<NK> error;
    };
    // The fourth row ends on the same host at another path and still fails, so a changed final URL
    // is refused even where the host is allowed. In the fifth the transport's own tooLarge error
    // comes out as limit.
    const std::vector<Case> cases{
        {ok("x"), std::nullopt},
        {answer(404), NK::notFound},
        {answer(401), NK::accessDenied},
        {Scripted{200, "x", {}, {}, std::string("https://google-drive.api.fake/elsewhere")}, NK::invalidResponse},
        {Scripted{200, "x", {}, [] { throw WorkplaceClientError(WorkplaceClientError::Kind::tooLarge); }, {}},
         NK::limit},
    };
    for (const auto& c : cases) {
        Downloader d(NativePlatform::googleDrive);
        // The new transport has to be in place before emplace, which destroys the client bound to
        // the default one and builds another around this script.
        d.transport = std::make_shared<ScriptedTransport>(std::vector<Scripted>{c.answer});
        d.client.emplace(credentialFor(NativePlatform::googleDrive), d.transport,
                         NativeContentOptions{.endpoints = zoomEndpoints()});
        EXPECT_EQ(kindOf([&] { d.client->download(url, d.scratch / "f", true); }), c.error) << c.answer.status;
    }
}

TEST(NativeDownload, RedirectsOverCurl) {
    // The client picks the redirect-checked loop for the real transport:
    // the token stays on the API host and a foreign host is never reached.
    std::mutex m;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    auto handler = [&](const testsupport::ServedRequest& r) {
        {
            std::lock_guard lock(m);
            seen.emplace_back(testsupport::requestHost(r) + r.target, r.header("authorization"));
        }
        testsupport::Reply reply;
        if (r.target == "/to-content") reply = {302, {{"Location", "https://dl.content.fake/file"}}};
        else if (r.target == "/to-foreign") reply = {302, {{"Location", "https://foreign.fake/file"}}};
        else reply.body = "served " + r.target;
        return reply;
    };
    // foreign.fake is served as well, so a client that followed the second redirect would get an
    // answer and leave an entry in `seen` instead of just failing to connect.
    TLSFake fake({"google-drive.api.fake", "dl.content.fake", "foreign.fake"}, handler);
    ScratchDir dir;
    NativeContentClient client(credentialFor(NativePlatform::googleDrive), fake.transport(),
                               NativeContentOptions{.endpoints = zoomEndpoints()});
    // The caller asks for the token, yet the hop to dl.content.fake goes out without it. Asking
    // for that host directly with the token is refused, but a redirect from the API host to it is
    // followed with the token dropped.
    client.download(*Url::parse("https://google-drive.api.fake/to-content"), dir / "a", true);
    EXPECT_EQ(readFile(dir / "a"), "served /file");
    EXPECT_TRUE(errorOf<NativeConnectorError>(
        [&] { client.download(*Url::parse("https://google-drive.api.fake/to-foreign"), dir / "b", true); }));
    // A refused redirect must leave no file at the destination that could pass for a finished
    // download.
    EXPECT_FALSE(fs::exists(dir / "b"));
    std::lock_guard lock(m);
    const std::optional<std::string> bearer("Bearer access-token");
    // Comparing the full sequence also proves the absence of a fourth request, the one to
    // foreign.fake.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                        {"google-drive.api.fake/to-content", bearer},
                        {"dl.content.fake/file", std::nullopt},
                        {"google-drive.api.fake/to-foreign", bearer}}));
}

// Two limits are tested at their edges: kMaxAssetBytes for a single file, and twice that for a run
// that does not stream.
TEST(NativeAttach, SizeCapsAndRunTotal) {
    ScratchDir dir;
    // Nothing is scripted because attach works on local files and needs no answer from the
    // transport.
    NativeContentClient client(credentialFor(NativePlatform::googleDrive), std::make_shared<ScriptedTransport>());
    const std::int64_t cap = NativeSnapshotBuilder::kMaxAssetBytes;
    auto item = [](std::string id) { return CloudWorkItem(id, "c", "t", WorkContentKind::file, "v", {}, {}, {}, {},
                                                          WorkContentAvailability::metadataOnly, {}); };
    {
        // The empty third argument means no streaming callback, and that is what puts the run
        // total in force.
        NativeSnapshotBuilder run({}, {}, {}, dir / "handover");
        auto a = item("a"), b = item("b"), c = item("c");
        client.attach(sparse(dir, "a", cap), a, "a.bin", run);
        EXPECT_EQ(a.asset->byteCount, cap);
        EXPECT_EQ(a.asset->sha256, zeroDigest(cap));
        client.attach(sparse(dir, "b", cap), b, "b.bin", run);  // exactly 512 MiB in all
        EXPECT_EQ(run.assetBytes(), 2 * cap);
        // One byte is far below the file cap, so just the total can refuse it. The failed attach
        // leaves the item without an asset and the run with its two earlier ones.
        EXPECT_EQ(kindOf([&] { client.attach(sparse(dir, "c", 1), c, "c.bin", run); }), NK::limit);
        EXPECT_FALSE(c.asset);
        EXPECT_EQ(run.assets().size(), 2u);
    }
    {
        // A new run starts from zero. One byte over the cap is still well under the run total, so
        // this refusal comes from the file cap.
        NativeSnapshotBuilder run({}, {}, {}, dir / "handover");
        auto big = item("big");
        EXPECT_EQ(kindOf([&] { client.attach(sparse(dir, "big", cap + 1), big, "big.bin", run); }), NK::limit);
        EXPECT_TRUE(run.assets().empty());
    }
    {
        // A streaming run has no run total, but each file keeps its cap.
        NativeSnapshotBuilder stream({}, {}, [](const CloudWorkItem&) {}, dir / "handover");
        // These are the same sizes that failed at the third file above; here the last byte is
        // accepted.
        for (std::int64_t size : {cap, cap, std::int64_t{1}}) {
            auto it = item(std::to_string(stream.assets().size()));
            client.attach(sparse(dir, it.id, size), it, "s.bin", stream);
        }
        EXPECT_EQ(stream.assetBytes(), 2 * cap + 1);
    }
    // A missing source file surfaces as a system error, not as one of the connector's own kinds.
    // fs::filesystem_error derives from std::system_error and would also match.
    EXPECT_THROW(
        {
            NativeSnapshotBuilder run({}, {}, {}, dir / "handover");
            auto missing = item("m");
            client.attach(dir / "nothing-here", missing, "m", run);
        },
        std::system_error);
}

TEST(NativeAttach, NamesAndReplacement) {
    ScratchDir dir;
    NativeContentClient client(credentialFor(NativePlatform::zoom), std::make_shared<ScriptedTransport>());
    NativeSnapshotBuilder run({}, {}, {}, dir / "handover");
    // The temporary stream closes at the end of the statement, so all five bytes are on disk
    // before the first attach reads them.
    std::ofstream(run.folder() / "f") << "hello";
    // The name is what follows the last slash, without control characters or 0x7F; an empty
    // result, "." or ".." becomes "attachment". The dot check must follow the stripping: the four
    // bytes 0x01, slash, NUL, dot reduce to a bare dot only once the NUL is gone. Explicit lengths
    // keep the NULs, since a plain literal would end at the first. Bytes from 0x80 up stay, so
    // UTF-8 names survive.
    const std::vector<std::pair<std::string, std::string>> names{
        {"reports/q1.pdf", "q1.pdf"},
        {"../../x", "x"},
        {"..", "attachment"},
        {"a/..", "attachment"},
        {".", "attachment"},
        {"", "attachment"},
        {"reports/", "attachment"},
        {std::string("x\0y", 3), "xy"},
        {"tab\there\x7F.txt", "tabhere.txt"},
        {std::string("\x01/\0..", 4), "attachment"},
        {"id1.mp4/../../x", "x"},
        {"\xE6\x8A\xA5\xE5\x91\x8A.docx", "\xE6\x8A\xA5\xE5\x91\x8A.docx"},
    };
    for (const auto& [given, want] : names) {
        // The id contains slashes and must reach the asset unchanged; the cleaning applies to the
        // file name alone.
        CloudWorkItem item("m/attachment/1", "c", "t", WorkContentKind::file, "v", {}, {}, {}, {},
                           WorkContentAvailability::metadataOnly, {});
        client.attach(run.folder() / "f", item, given, run);
        ASSERT_TRUE(item.asset);
        EXPECT_EQ(item.asset->filename, want) << given;
        EXPECT_EQ(item.asset->id, "m/attachment/1");
        EXPECT_EQ(item.asset->byteCount, 5);
        EXPECT_EQ(item.asset->sha256, Sha256::hexDigestOf("hello"));
    }
    // Only the run folder exists; the names are never paths.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir / "handover")) entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<fs::path>{run.folder()});

    // A second attach for the same item replaces the asset and the file.
    CloudWorkItem item("i", "c", "t", WorkContentKind::file, "v", {}, {}, {}, {},
                       WorkContentAvailability::metadataOnly, {});
    // Six bytes against the five in "f", so the byte count shows which file the asset describes.
    std::ofstream(run.folder() / "g") << "second";
    client.attach(run.folder() / "f", item, "one.txt", run);
    client.attach(run.folder() / "g", item, "two.txt", run);
    EXPECT_EQ(item.asset->filename, "two.txt");
    EXPECT_EQ(item.asset->byteCount, 6);
    // The map is keyed by item id and points at the attached file where it already lies in the run
    // folder, not at a path made from "two.txt".
    EXPECT_EQ(run.assets().at("i"), run.folder() / "g");
}
