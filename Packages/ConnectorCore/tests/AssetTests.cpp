// Attachment downloads: the host rule, and real downloads over the loopback
// TLS fake with redirects, the token rule, the size limit and the file rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeAssetTransport.h"
#include "murnvale/connectorcore/NativeContentClient.h"

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;
namespace fs = std::filesystem;

// Checks which URLs an asset may be fetched from, first by asking the rule directly and then by
// downloading from a local TLS server. The server's handlers log the host, target and
// authorization of each request and pick a reply by target, so a test can compare the file on
// disk, the error raised and the exact requests made. The last test goes through the content
// client, which supplies the token itself, and then repeats over a scripted transport. Each test
// that downloads builds its own server and scratch folder, so logs and files do not carry over.
TEST(NativeAssetTransport, AllowedHosts) {
    using P = NativePlatform;
    // Near misses sit beside the hits: a subdomain of dropboxusercontent.com passes but the bare
    // domain does not, host case is ignored, and an explicit port 443 equals none while 8443 is
    // refused. Plain http, user info or a fragment refuses a host that would otherwise pass.
    const std::vector<std::tuple<P, std::string, bool>> cases{
        {P::dropbox, "https://dl.dropboxusercontent.com/f", true},
        {P::dropbox, "https://dropboxusercontent.com/f", false},
        {P::dropbox, "https://API.DropboxAPI.com/x", true},
        {P::dropbox, "https://api.dropboxapi.com:443/x", true},
        {P::dropbox, "https://api.dropboxapi.com:8443/x", false},
        {P::dropbox, "http://dl.dropboxusercontent.com/f", false},
        {P::dropbox, "https://u@dl.dropboxusercontent.com/f", false},
        {P::dropbox, "https://u:p@dl.dropboxusercontent.com/f", false},
        {P::dropbox, "https://dl.dropboxusercontent.com/f#x", false},
        {P::zoom, "https://zoom.us/rec/1", true},
        {P::zoom, "https://us02web.Zoom.us/rec/1", true},
        {P::zoom, "https://ssrweb.zoomgov.com/x", true},
        {P::zoom, "https://zoomgov.com/x", false},
        {P::googleDrive, "https://doc-0.googleusercontent.com/x", true},
        {P::googleDrive, "https://googleusercontent.com/x", false},
        {P::outlook, "https://contoso.sharepoint.com/x", true},
        {P::teams, "https://contoso-my.sharepoint.com/x", true},
        {P::oneDrive, "https://onedrive.live.com/x", true},
        {P::oneDrive, "https://x.onedrive.live.com/x", false},
        {P::sharePoint, "https://public.bn.files.1drv.com/x", true},
        {P::github, "https://api.github.com/repos", true},
        {P::github, "https://dl.dropboxusercontent.com/f", false},
        {P::gmail, "https://gmail.googleapis.com/x", true},
        {P::notion, "https://files.notion.so/x", false},
        {P::linear, "https://uploads.linear.app/x", false},
    };
    // The URL is printed on failure, since the rows share one assertion.
    for (const auto& [platform, url, want] : cases)
        EXPECT_EQ(NativeAssetTransport::allowed(*Url::parse(url), platform), want) << url;

    // The Microsoft services share one list, also when one of them is set.
    auto e = ConnectorEndpoints::withOverrides(R"({"contentHosts":{"teams-chat":[".Files.fake","exact.fake"]}})");
    // An override replaces the built-in list instead of extending it, hence the refusal of
    // sharepoint.com. A leading dot admits subdomains, a name without one matches exactly, and
    // ".Files.fake" matches in any case.
    for (auto p : {P::outlook, P::teams, P::oneDrive, P::sharePoint}) {
        EXPECT_TRUE(NativeAssetTransport::allowed(*Url::parse("https://a.files.fake/x"), p, e));
        EXPECT_TRUE(NativeAssetTransport::allowed(*Url::parse("https://exact.fake/x"), p, e));
        EXPECT_FALSE(NativeAssetTransport::allowed(*Url::parse("https://contoso.sharepoint.com/x"), p, e));
    }
    // A platform the override does not name keeps its built-in hosts.
    EXPECT_TRUE(NativeAssetTransport::allowed(*Url::parse("https://dl.dropboxusercontent.com/f"), P::dropbox, e));
    // In turn: an unknown platform, an empty host, an unknown origin name and an origin that is
    // not https. Each rejects the override with an exception.
    for (const char* bad : {R"({"contentHosts":{"nope":[]}})", R"({"contentHosts":{"dropbox":[""]}})",
                            R"({"oauthOrigins":{"other":"https://x.fake"}})",
                            R"({"oauthOrigins":{"zoom":"http://x.fake"}})"})
        EXPECT_THROW(ConnectorEndpoints::withOverrides(bad), json::Error) << bad;
    EXPECT_EQ(ConnectorEndpoints::connectorAuthURL(json::Value{{"MVConnectorAuthURL", "https://auth.fake/"}}),
              Url::parse("https://auth.fake/"));
    EXPECT_FALSE(ConnectorEndpoints::connectorAuthURL(json::Value::object()));
}

namespace {

// The handlers run on the server's side and capture this, so the log is reached only under the
// mutex. The server is declared last and is therefore destroyed first, while the log and mutex its
// handlers use still exist.
struct AssetFake {
    std::mutex m;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;  // host+target, authorization
    ConnectorEndpoints endpoints;
    std::unique_ptr<TLSFake> fake;

    AssetFake() {
        // Only these two Dropbox entries are overridden; evil.fake is deliberately in neither,
        // although the server below answers for it.
        endpoints = ConnectorEndpoints::withOverrides(
            R"({"apiOrigins":{"dropbox":"https://api.box.fake"},"contentHosts":{"dropbox":[".content.fake"]}})");
        auto record = [this](const testsupport::ServedRequest& r) {
            std::lock_guard lock(m);
            seen.emplace_back(testsupport::requestHost(r) + r.target, r.header("authorization"));
        };
        auto api = [record](const testsupport::ServedRequest& r) {
            record(r);
            testsupport::Reply reply;
            auto to = [&](std::string location) {
                reply.status = 302;
                reply.headers = {{"Location", std::move(location)}};
            };
            if (r.target == "/to-content") to("https://dl.content.fake/file");
            else if (r.target == "/to-self") to("https://API.BOX.fake/plain");
            else if (r.target == "/to-evil") to("https://evil.fake/steal");
            else if (r.target.starts_with("/hop/")) {
                // The number counts the redirects left: "/hop/10" leads to "/hop/9" and on to
                // "/hop/0", which answers "end" after ten.
                int n = std::stoi(r.target.substr(5));
                if (n > 0) to("/hop/" + std::to_string(n - 1));
                else reply.body = "end";
            } else if (r.target == "/missing") reply.status = 404;
            else if (r.target == "/announced-too-much") {
                // One real byte under a declared length over the limit, so the refusal can only
                // come from the header.
                reply.body = "x";
                reply.declaredLength = NativeAssetTransport::kLimit + 1;
                reply.omitContentLength = false;
            } else if (r.target == "/exact" || r.target == "/one-more") {
                // The body is generated as it is sent, so a reply of the full limit is never held
                // in memory.
                reply.source = [](std::int64_t, std::size_t n, char* out) { std::memset(out, 'z', n); };
                reply.sourceLength = NativeAssetTransport::kLimit + (r.target == "/one-more" ? 1 : 0);
                // Without a length header the extra byte is found only by counting what arrives.
                reply.omitContentLength = r.target == "/one-more";
            } else reply.body = "plain body";
            return reply;
        };
        auto content = [record](const testsupport::ServedRequest& r) {
            record(r);
            testsupport::Reply reply;
            reply.body = "content bytes";
            return reply;
        };
        // evil.fake gets a working handler so that a wrongly followed redirect would show up in
        // the log.
        fake = std::make_unique<TLSFake>(std::vector<std::string>{"api.box.fake", "dl.content.fake", "evil.fake"},
                                         testsupport::routeByHost({{"api.box.fake", api},
                                                                   {"dl.content.fake", content},
                                                                   {"evil.fake", content}}));
    }
    // Drives the transport directly, past the content client's own checks; without the token the
    // request has no authorization header.
    void download(const std::string& url, const fs::path& to, bool token = true) {
        WorkplaceRequest request(*Url::parse(url));
        if (token) request.setHeader("Authorization", "Bearer secret");
        NativeAssetTransport(NativePlatform::dropbox, fake->transport()->options(), endpoints).download(request, to);
    }
    // Returns a copy made under the lock, so comparing it cannot race with a handler.
    std::vector<std::pair<std::string, std::optional<std::string>>> log() {
        std::lock_guard lock(m);
        return seen;
    }
};

}  // namespace

TEST(NativeAssetTransport, RedirectsAndTheToken) {
    AssetFake f;
    ScratchDir dir;
    const std::optional<std::string> bearer("Bearer secret");
    f.download("https://api.box.fake/to-content", dir / "a");
    EXPECT_EQ(readFile(dir / "a"), "content bytes");
    f.download("https://api.box.fake/to-self", dir / "b");
    EXPECT_EQ(readFile(dir / "b"), "plain body");
    // A redirect to a host that is not allowed is not followed; the 302 itself becomes the error
    // and no file appears.
    auto e = errorOf<NativeConnectorError>([&] { f.download("https://api.box.fake/to-evil", dir / "c"); });
    EXPECT_EQ(e, NativeConnectorError::http(302));
    EXPECT_FALSE(fs::exists(dir / "c"));
    using Seen = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // The token stays on the API host, also after a redirect to itself, and is dropped for the
    // content host. No evil.fake entry means that host was never asked.
    EXPECT_EQ(f.log(), (Seen{{"api.box.fake/to-content", bearer},
                             {"dl.content.fake/file", std::nullopt},
                             {"api.box.fake/to-self", bearer},
                             {"api.box.fake/plain", bearer},
                             {"api.box.fake/to-evil", bearer}}));

    f.download("https://api.box.fake/hop/10", dir / "d");  // ten redirects are followed
    EXPECT_EQ(readFile(dir / "d"), "end");
    // The eleventh redirect is one too many and surfaces as its own 302.
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { f.download("https://api.box.fake/hop/11", dir / "e"); }),
              NativeConnectorError::http(302));
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { f.download("https://api.box.fake/missing", dir / "e"); })->kind(),
              NK::notFound);
    // A disallowed first URL is an invalid response, not a 302, because no redirect was involved.
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { f.download("https://evil.fake/x", dir / "e"); })->kind(),
              NK::invalidResponse);
    // The three failures above share this path, so one check covers them all.
    EXPECT_FALSE(fs::exists(dir / "e"));
}

TEST(NativeAssetTransport, SizeLimitAndFiles) {
    AssetFake f;
    ScratchDir dir;
    ::umask(0);
    std::ofstream(dir / "target") << "keep";
    // The destination starts as a link to another file. The download must replace the link and not
    // write through it, which the "keep" check below confirms.
    fs::create_symlink(dir / "target", dir / "exact");
    f.download("https://api.box.fake/exact", dir / "exact", false);
    ::umask(022);
    // The limit is inclusive: a body of exactly that size is accepted.
    EXPECT_EQ(fs::file_size(dir / "exact"), static_cast<std::uintmax_t>(NativeAssetTransport::kLimit));
    EXPECT_FALSE(fs::is_symlink(dir / "exact"));
    EXPECT_EQ(readFile(dir / "target"), "keep");
    struct stat st {};
    ::stat((dir / "exact").c_str(), &st);
    // With the umask cleared beforehand, owner-only permissions can come only from the mode the
    // download sets.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(dir / "exact");

    EXPECT_EQ(errorOf<NativeConnectorError>([&] { f.download("https://api.box.fake/one-more", dir / "more", false); })->kind(),
              NK::limit);
    // The overrun is noticed midway, so a partial file remains, but it never grows past the limit.
    // file_size() would throw if the file were absent.
    EXPECT_LE(fs::file_size(dir / "more"), static_cast<std::uintmax_t>(NativeAssetTransport::kLimit));
    fs::remove(dir / "more");
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { f.download("https://api.box.fake/announced-too-much", dir / "big"); })->kind(),
              NK::limit);
    // An announced excess is refused before the file is created.
    EXPECT_FALSE(fs::exists(dir / "big"));
}

TEST(NativeContentDownload, ChecksTheURLAndTheToken) {
    AssetFake f;
    ScratchDir dir;
    NativeContentOptions options;
    options.endpoints = f.endpoints;
    NativeContentClient client(credentialFor(NativePlatform::dropbox), f.fake->transport(), options);
    // The content host is acceptable only while the last argument, which asks for the token, is
    // false.
    client.download(*Url::parse("https://dl.content.fake/file"), dir / "a", false);
    EXPECT_EQ(readFile(dir / "a"), "content bytes");
    // With the token requested, even the allowed content host is refused, as are plain http, an
    // unlisted host and another port on the API host.
    for (const char* url : {"https://dl.content.fake/file", "http://api.box.fake/x", "https://evil.fake/x",
                            "https://api.box.fake:8443/x"})
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { client.download(*Url::parse(url), dir / "b", true); })->kind(),
                  NK::invalidResponse)
            << url;
    client.download(*Url::parse("https://api.box.fake/plain"), dir / "c", true);
    // The last logged request carries the credential's token, added by the client and not by the
    // test.
    EXPECT_EQ(f.log().back().second, std::optional<std::string>("Bearer access-token"));

    // Over another transport: its download, the status check and the final URL.
    auto scripted = std::make_shared<ScriptedTransport>(std::vector<Scripted>{ok("scripted"), answer(404)});
    NativeContentClient other(credentialFor(NativePlatform::dropbox), scripted, options);
    other.download(*Url::parse("https://dl.content.fake/f"), dir / "d", false);
    EXPECT_EQ(readFile(dir / "d"), "scripted");
    // The client turns the status into the same error kind as the real transport does above.
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { other.download(*Url::parse("https://dl.content.fake/f"), dir / "e", false); })->kind(),
              NK::notFound);
}
