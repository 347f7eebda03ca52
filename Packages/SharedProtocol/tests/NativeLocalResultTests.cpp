// How hits from other applications' local data are opened.
#include <gtest/gtest.h>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/NativeLocalResult.h"

namespace murnvale {
namespace {

// Builds a hit of which only the source, kind, address and path vary. Without a provider there is
// no source, and an address passed along would be dropped because it has nowhere to go.
SearchResult hit(std::optional<std::string> provider, std::optional<WorkContentKind> kind,
                 std::optional<std::string> url = std::nullopt, std::string path = "/data/History.db") {
    SearchResult r("r", "f", path, "x", Modality::document, "", Locator("l"), 1, "");
    r.locator.kind = kind;
    if (provider) {
        r.source = WorkResultSource("s", *provider, false);
        // An address that cannot be parsed leaves originalURL empty, the same as when none is
        // given.
        if (url) r.source->originalURL = Url::parse(*url);
    }
    return r;
}

TEST(NativeLocalResult, BrowserRecordsAndTheirAddresses) {
    struct Case {
        const char* what;
        SearchResult result;
        bool browserRecord;
        std::optional<std::string> url;
    };
    const std::string https = "https://example.com/a?b=1";
    // A browser record needs a browser as provider, spelled in exact case, and the kind page or
    // bookmark. Whether it can be opened is a separate question: the address has to be http or
    // https, with a host and without a user name or password. Hits that fail only on the address,
    // such as the file and javascript ones, therefore remain records but give no URL.
    std::vector<Case> cases = {
        {"safari page over https", hit("safari", WorkContentKind::page, https), true, https},
        {"firefox bookmark over http", hit("firefox", WorkContentKind::bookmark, "http://example.com"), true,
         "http://example.com"},
        {"scheme in capitals", hit("chrome", WorkContentKind::page, "HTTPS://example.com/"), true,
         "HTTPS://example.com/"},
        {"browser file hit", hit("edge", WorkContentKind::file, https), false, std::nullopt},
        {"no kind", hit("edge", std::nullopt, https), false, std::nullopt},
        {"notes page", hit("apple-notes", WorkContentKind::page, https), false, std::nullopt},
        {"provider case differs", hit("Safari", WorkContentKind::page, https), false, std::nullopt},
        {"no source", hit(std::nullopt, WorkContentKind::page), false, std::nullopt},
        {"no address", hit("safari", WorkContentKind::page), true, std::nullopt},
        {"file scheme", hit("safari", WorkContentKind::page, "file:///etc/passwd"), true, std::nullopt},
        {"javascript", hit("safari", WorkContentKind::page, "javascript:alert(1)"), true, std::nullopt},
        {"user and password", hit("safari", WorkContentKind::page, "https://u:p@example.com/"), true, std::nullopt},
        {"user only", hit("safari", WorkContentKind::page, "https://u@example.com/"), true, std::nullopt},
        {"empty host", hit("safari", WorkContentKind::page, "http:///path"), true, std::nullopt},
        {"no host", hit("safari", WorkContentKind::page, "https:relative"), true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeLocalResult::isBrowserRecord(c.result), c.browserRecord) << c.what;
        auto url = NativeLocalResult::browserURL(c.result);
        // Compared as text, which also shows that the address is handed on as written: the scheme
        // in capitals is accepted and keeps its capitals.
        EXPECT_EQ(url ? std::optional<std::string>(url->absoluteString()) : std::nullopt, c.url) << c.what;
    }
}

TEST(NativeLocalResult, OwningApplications) {
    struct Case {
        const char* what;
        SearchResult result;
        std::optional<std::string> bundleID;
        std::optional<std::string> nameKey;
    };
    // Provider and file name must both fit: chat.db belongs to Messages only under apple-messages,
    // and notestore.sqlite fails because case counts. Only the last part of the path is looked at,
    // so a bare chat.db works as well. The kind plays no part, as the Messages hits have none.
    std::vector<Case> cases = {
        {"notes", hit("apple-notes", WorkContentKind::page, std::nullopt, "/g/NoteStore.sqlite"), "com.apple.Notes",
         "备忘录"},
        {"messages", hit("apple-messages", std::nullopt, std::nullopt, "/m/chat.db"), "com.apple.MobileSMS", "信息"},
        {"notes, other case", hit("apple-notes", std::nullopt, std::nullopt, "/g/notestore.sqlite"), std::nullopt,
         std::nullopt},
        {"messages file of notes", hit("apple-notes", std::nullopt, std::nullopt, "/m/chat.db"), std::nullopt,
         std::nullopt},
        {"no source", hit(std::nullopt, std::nullopt, std::nullopt, "/m/chat.db"), std::nullopt, std::nullopt},
        {"browser", hit("safari", WorkContentKind::page, "https://a.b", "/s/History.db"), std::nullopt, std::nullopt},
        {"bare file name", hit("apple-messages", std::nullopt, std::nullopt, "chat.db"), "com.apple.MobileSMS",
         "信息"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeLocalResult::applicationBundleID(c.result), c.bundleID) << c.what;
        auto name = NativeLocalResult::applicationName(c.result);
        // The table above holds the key of the name, not the name itself. Looking it up here
        // through L10n makes the check hold in whatever language the test runs.
        EXPECT_EQ(name, c.nameKey ? std::optional<std::string>(L10n::string(*c.nameKey)) : std::nullopt) << c.what;
    }
}

}  // namespace
}  // namespace murnvale
