// The Dropbox reader against the loopback TLS fake: the account, folders as
// collections, cursor paging and its caps, the download decision, checked
// downloads from the content host, reuse, and a root read beside a folder.
#include <gtest/gtest.h>

#include "ServiceFake.h"
#include "murnvale/connectorcore/readers/DropboxReader.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;
using json::Value;

namespace {

struct File {
    std::string id, name, rev, content;
    std::string folder;  // "" for the root
};

// A Dropbox account: files in the root and in one folder "id:sub", listed in
// pages of `pageSize`; each answer can be changed to show a fault.
struct Dropbox {
    ServiceFake fake{NativePlatform::dropbox};
    std::vector<File> files;
    std::size_t pageSize = 1000;
    std::function<void(Value&)> changeLink, changeMetadata, changePage;
    std::function<void(Value&)> changeEntry;

    Dropbox() {
        fake.handle([this](const testsupport::ServedRequest& r) { return serve(r); });
    }

    Value entry(const File& f) const {
        Value e{{".tag", "file"}, {"id", f.id}, {"name", f.name}, {"rev", f.rev},
                {"path_lower", lower(f.folder.empty() ? "/" + f.name : "/sub/" + f.name)},
                {"size", f.content.size()}, {"is_downloadable", true}};
        if (changeEntry) changeEntry(e);
        return e;
    }
    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    const File* file(const std::string& id) const {
        for (const auto& f : files)
            if (f.id == id) return &f;
        return nullptr;
    }
    // Rows of a listing, the root's folder first; only a page's rows are made.
    Value page(const std::string& path, std::size_t from) const {
        std::vector<const File*> listed;
        if (path.empty()) listed.push_back(nullptr);
        for (const auto& f : files)
            if (path.empty() || f.folder == path) listed.push_back(&f);
        Value entries = Value::array();
        for (std::size_t i = from; i < listed.size() && i < from + pageSize; ++i)
            entries.push_back(listed[i] ? entry(*listed[i])
                                        : Value{{".tag", "folder"}, {"id", "id:sub"}, {"name", "Sub"}, {"path_lower", "/sub"}});
        const bool more = from + pageSize < listed.size();
        Value p{{"entries", entries}, {"has_more", more}};
        if (more) p["cursor"] = path + "@" + std::to_string(from + pageSize);
        if (changePage) changePage(p);
        return p;
    }
    std::optional<testsupport::Reply> serve(const testsupport::ServedRequest& r) const {
        const std::string host = testsupport::requestHost(r);
        if (host != "api.fake") {
            const File* f = file("id:" + r.target.substr(1));
            if (!f) return std::nullopt;
            testsupport::Reply reply;
            reply.body = f->content;
            return reply;
        }
        Value body = r.body.empty() || r.body == "null" ? Value() : json::parse(r.body);
        auto reply = [](const Value& v) { return jsonReply(json::dump(v)); };
        if (r.target == "/2/users/get_current_account") return reply({{"email", "ann@x.fake"}});
        if (r.target == "/2/files/list_folder") return reply(page(body["path"], 0));
        if (r.target == "/2/files/list_folder/continue") {
            const std::string cursor = body["cursor"];
            auto at = cursor.rfind('@');
            return reply(page(cursor.substr(0, at), std::stoul(cursor.substr(at + 1))));
        }
        const File* f = body.is_object() && body.contains("path") ? file(body["path"]) : nullptr;
        if (!f) return std::nullopt;
        Value e = entry(*f);
        if (r.target == "/2/files/get_temporary_link") {
            Value v{{"metadata", {{"rev", e["rev"]}, {"path_lower", e["path_lower"]}}},
                    {"link", "https://dl.content.fake/" + f->id.substr(3)}};
            if (changeLink) changeLink(v);
            return reply(v);
        }
        if (r.target == "/2/files/get_metadata") {
            Value v{{"id", f->id}, {"rev", e["rev"]}, {"path_lower", e["path_lower"]}};
            if (changeMetadata) changeMetadata(v);
            return reply(v);
        }
        return std::nullopt;
    }

    NativeSnapshotResult read(const std::vector<std::string>& ids, bool download,
                              const std::vector<CloudWorkItem>& known = {}, const std::set<std::string>& cached = {}) {
        std::vector<WorkCollection> chosen;
        for (const auto& id : ids) chosen.emplace_back(id, id);
        return fake.client().snapshot(chosen, download, known, cached);
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) {
            std::string host = testsupport::requestHost(r);
            out.push_back((host == "api.fake" ? "" : host + " ") + r.target + (r.body.empty() ? "" : " " + r.body));
        }
        return out;
    }
};

// Every listing page answered with `body` as written (what a tree cannot hold, such as a repeated key).
std::function<void(Dropbox&)> rawPage(std::string body) {
    return [body](Dropbox& b) {
        b.fake.handle([&b, body](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
            if (r.target.starts_with("/2/files/list_folder")) return jsonReply(body);
            return b.serve(r);
        });
    };
}

}  // namespace

TEST(DropboxReader, AccountAndCollections) {
    Dropbox box;
    EXPECT_EQ(box.fake.client().accountName(), "ann@x.fake");
    auto account = box.fake.requests().at(0);
    EXPECT_EQ(account.method, "POST");
    EXPECT_EQ(account.body, "null");
    EXPECT_EQ(account.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(account.header("authorization"), std::optional<std::string>("Bearer access-token"));

    EXPECT_EQ(box.fake.client().collections(Date::now()),
              (std::vector<WorkCollection>{WorkCollection("root", "Dropbox"), WorkCollection("id:sub", "Sub", "root")}));
    EXPECT_EQ(json::parse(box.fake.requests().at(1).body),
              json::parse(R"({"path":"","recursive":false,"include_deleted":false,"limit":1000})"));

    box.changePage = [](Value& p) { p["entries"] = Value::array(); };
    EXPECT_EQ(box.fake.client().collections(Date::now()), (std::vector<WorkCollection>{WorkCollection("root", "Dropbox")}));
    box.changePage = [](Value& p) { p["entries"] = Value::array({Value{{".tag", "folder"}, {"id", "id:x"}}}); };
    EXPECT_EQ(kindOf([&] { box.fake.client().collections(Date::now()); }), NK::invalidResponse);
}

TEST(DropboxReader, Listing) {
    struct Case {
        std::string name;
        std::function<void(Dropbox&)> setUp;
        std::optional<NK> error;
        std::size_t requests;
    };
    auto manyFiles = [](std::size_t n) {
        return [n](Dropbox& b) {
            for (std::size_t i = 0; i < n; ++i) b.files.push_back({"id:f" + std::to_string(i), "f", "r1", "", ""});
        };
    };
    const std::vector<Case> cases{
        {"pages followed", [&](Dropbox& b) { manyFiles(5)(b); b.pageSize = 2; }, {}, 3},
        {"10,000 entries", [&](Dropbox& b) { manyFiles(9'999)(b); }, {}, 10},  // and the folder
        {"10,001 entries", [&](Dropbox& b) { manyFiles(10'000)(b); }, NK::limit, 11},
        {"repeated cursor",
         [](Dropbox& b) {
             b.changePage = [](Value& p) {
                 p["has_more"] = true;
                 p["cursor"] = "@2";
             };
         },
         NK::invalidResponse, 2},
        {"has_more missing", [](Dropbox& b) { b.changePage = [](Value& p) { p.erase("has_more"); }; }, NK::limit, 1},
        {"has_more not Boolean", [](Dropbox& b) { b.changePage = [](Value& p) { p["has_more"] = "false"; }; }, NK::limit, 1},
        {"entries not objects", [](Dropbox& b) { b.changePage = [](Value& p) { p["entries"] = Value::array({1}); }; },
         NK::invalidResponse, 1},
        {"cursor missing", [](Dropbox& b) { b.changePage = [](Value& p) { p["has_more"] = true; p.erase("cursor"); }; },
         NK::invalidResponse, 1},
        {"file without rev", [&](Dropbox& b) { manyFiles(1)(b); b.changeEntry = [](Value& e) { e.erase("rev"); }; },
         NK::invalidResponse, 1},
        // A bad entry is told once the whole listing is read, and a bad page wins over it.
        {"file without rev, then a good page",
         [&](Dropbox& b) { manyFiles(3)(b); b.pageSize = 2; b.changeEntry = [](Value& e) { e.erase("rev"); }; },
         NK::invalidResponse, 2},
        {"file without rev, then has_more missing",
         [&](Dropbox& b) {
             manyFiles(3)(b);
             b.pageSize = 2;
             b.changeEntry = [](Value& e) { e.erase("rev"); };
             b.changePage = [](Value& p) {
                 if (!p.contains("cursor")) p.erase("has_more");
             };
         },
         NK::limit, 2},
        {"answer not an object", [](Dropbox& b) { b.changePage = [](Value& p) { p = Value::array({p}); }; },
         NK::invalidResponse, 1},
        // A repeated key keeps its last value, as in a decoded tree.
        {"repeated keys, the last valid",
         rawPage(R"({"entries":[1],"has_more":"x","entries":[{".tag":"file","id":"id:a","name":"a","rev":5,"rev":"r1"}],)"
                 R"("has_more":false})"),
         {}, 1},
        {"repeated entries, the last not objects",
         rawPage(R"({"entries":[{".tag":"folder","id":"id:x","name":"x"}],"has_more":false,"entries":[{},2]})"),
         NK::invalidResponse, 1},
        {"repeated rev, the last not text",
         rawPage(R"({"entries":[{".tag":"file","id":"id:a","name":"a","rev":"r1","rev":null}],"has_more":false})"),
         NK::invalidResponse, 1},
        {"repeated has_more, the last not Boolean",
         rawPage(R"({"entries":[],"has_more":false,"has_more":"false"})"), NK::limit, 1},
    };
    for (const auto& c : cases) {
        Dropbox box;
        c.setUp(box);
        EXPECT_EQ(kindOf([&] { box.read({"root"}, false).cleanUp(); }), c.error) << c.name;
        EXPECT_EQ(box.fake.count(), c.requests) << c.name;
    }
}

TEST(DropboxReader, MetadataOnlyPagesKeepTheListingOrder) {
    Dropbox box;
    box.pageSize = 2;
    box.files = {{"id:top", "top.txt", "r1", "", ""},
                 {"id:s1", "one.txt", "r1", "", "id:sub"},
                 {"id:s2", "two.txt", "r1", "", "id:sub"},
                 {"id:end", "end.txt", "r1", "", ""}};
    // "id:sub" is read first; the root's later pages list its files again.
    auto result = box.read({"root", "id:sub"}, false);
    std::vector<std::string> ids, collections;
    for (const auto& item : result.items) {
        ids.push_back(item.id);
        collections.push_back(item.collectionID);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"id:s1", "id:s2", "id:top", "id:end"}));
    EXPECT_EQ(collections, (std::vector<std::string>{"id:sub", "id:sub", "root", "root"}));
    EXPECT_EQ(box.fake.count(), 4u);  // one page of the folder, three of the root
    result.cleanUp();
}

TEST(DropboxReader, PageCapAndCollectionID) {
    // 200 pages in all: the 200th still announcing more fails.
    Dropbox endless;
    endless.changePage = [n = std::make_shared<int>(0)](Value& p) {
        p["has_more"] = true;
        p["cursor"] = "@" + std::to_string(++*n);
    };
    EXPECT_EQ(kindOf([&] { endless.read({"root"}, false); }), NK::limit);
    EXPECT_EQ(endless.fake.count(), 200u);

    Dropbox any;
    EXPECT_EQ(kindOf([&] { any.read({"x"}, false); }), NK::invalidResponse);
    EXPECT_EQ(any.fake.count(), 0u);
    EXPECT_TRUE(any.fake.folders().empty());
}

TEST(DropboxReader, DownloadsAndReuse) {
    Dropbox box;
    box.files = {{"id:a", "a.txt", "r1", "alpha", ""}, {"id:b", "b.pdf", "r2", "bravo!", ""}};
    const std::string hash = nativeHash("root");

    auto off = box.read({"root"}, false);
    ASSERT_EQ(off.items.size(), 2u);
    EXPECT_EQ(off.items[0].version, "r1:false:" + hash);
    EXPECT_EQ(off.items[0].title, "a.txt");
    EXPECT_EQ(off.items[0].availability, WorkContentAvailability::metadataOnly);
    EXPECT_TRUE(off.items[0].chunks.empty());
    EXPECT_FALSE(off.items[0].asset);
    EXPECT_EQ(box.fake.count(), 1u);
    off.cleanUp();

    // Downloads on: every version turns to "true", so each file is fetched and checked.
    auto on = box.read({"root"}, true, off.items, {"id:a", "id:b"});
    ASSERT_EQ(on.items.size(), 2u);
    EXPECT_EQ(on.items[1].version, "r2:true:" + hash);
    ASSERT_TRUE(on.items[1].asset);
    EXPECT_EQ(on.items[1].asset->filename, "b.pdf");
    EXPECT_EQ(on.items[1].asset->sha256, Sha256::hexDigestOf("bravo!"));
    EXPECT_EQ(readFile(on.assets.at("id:b")), "bravo!");
    EXPECT_EQ(on.assets.at("id:b").parent_path(), on.temporaryDirectory);
    for (const auto& r : box.fake.requests())
        if (testsupport::requestHost(r) == "dl.content.fake") {
            EXPECT_FALSE(r.header("authorization")) << r.target;
        }
    const std::vector<std::string> expected{
        "/2/files/list_folder {\"include_deleted\":false,\"limit\":1000,\"path\":\"\",\"recursive\":true}",
        "/2/files/get_temporary_link {\"path\":\"id:a\"}", "dl.content.fake /a",
        "/2/files/get_metadata {\"path\":\"id:a\"}",
        "/2/files/get_temporary_link {\"path\":\"id:b\"}", "dl.content.fake /b",
        "/2/files/get_metadata {\"path\":\"id:b\"}"};
    auto targets = box.targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + 1, targets.end()), expected);
    auto snapshot = on.validatedSnapshot(deviceSource("dropbox", {WorkCollection("root", "Dropbox")}));
    EXPECT_EQ(snapshot.items.size(), 2u);
    on.cleanUp();

    // Unchanged and cached: taken over with only the listing; not cached: fetched again.
    const std::size_t before = box.fake.count();
    auto again = box.read({"root"}, true, on.items, {"id:a"});
    EXPECT_EQ(box.fake.count(), before + 4);
    EXPECT_EQ(again.items[0].asset->sha256, on.items[0].asset->sha256);
    EXPECT_EQ(again.assets.count("id:a"), 0u);
    again.cleanUp();
}

TEST(DropboxReader, DownloadDecisionAndChecks) {
    struct Case {
        std::string name;
        std::function<void(Dropbox&)> setUp;
        std::optional<NK> error;
        std::vector<std::string> hostsSeen;  // beyond the listing
    };
    const std::string link = "/2/files/get_temporary_link";
    const std::vector<Case> cases{
        {"over 256 MiB declared", [](Dropbox& b) { b.changeEntry = [](Value& e) { e["size"] = 268'435'457; }; }, {}, {}},
        {"not downloadable", [](Dropbox& b) { b.changeEntry = [](Value& e) { e["is_downloadable"] = false; }; }, {}, {}},
        {"no size", [](Dropbox& b) { b.changeEntry = [](Value& e) { e.erase("size"); }; }, {}, {}},
        {"downloadable not Boolean",
         [](Dropbox& b) { b.changeEntry = [](Value& e) { e["is_downloadable"] = "no"; }; }, {},
         {link, "dl.content.fake /a", "/2/files/get_metadata"}},
        {"revision changed in the link",
         [](Dropbox& b) { b.changeLink = [](Value& v) { v["metadata"]["rev"] = "r9"; }; }, NK::invalidResponse, {link}},
        {"path missing in the link",
         [](Dropbox& b) { b.changeLink = [](Value& v) { v["metadata"].erase("path_lower"); }; }, NK::invalidResponse,
         {link}},
        {"link on a foreign host",
         [](Dropbox& b) { b.changeLink = [](Value& v) { v["link"] = "https://evil.fake/a"; }; }, NK::invalidResponse,
         {link}},
        {"link not a URL", [](Dropbox& b) { b.changeLink = [](Value& v) { v["link"] = ""; }; }, NK::invalidResponse,
         {link}},
        {"size on disk differs", [](Dropbox& b) { b.files[0].content = "alphabet"; b.changeEntry = [](Value& e) { e["size"] = 5; }; },
         NK::invalidResponse, {link, "dl.content.fake /a"}},
        {"revision changed afterwards",
         [](Dropbox& b) { b.changeMetadata = [](Value& v) { v["rev"] = "r9"; }; }, NK::invalidResponse,
         {link, "dl.content.fake /a", "/2/files/get_metadata"}},
        {"another id afterwards",
         [](Dropbox& b) { b.changeMetadata = [](Value& v) { v["id"] = "id:z"; }; }, NK::invalidResponse,
         {link, "dl.content.fake /a", "/2/files/get_metadata"}},
    };
    for (const auto& c : cases) {
        Dropbox box;
        box.files = {{"id:a", "a.txt", "r1", "alpha", ""}};
        c.setUp(box);
        std::optional<NativeSnapshotResult> result;
        EXPECT_EQ(kindOf([&] { result = box.read({"root"}, true); }), c.error) << c.name;
        auto targets = box.targets();
        std::vector<std::string> seen;
        for (std::size_t k = 1; k < targets.size(); ++k) seen.push_back(targets[k].substr(0, targets[k].find(" {")));
        EXPECT_EQ(seen, c.hostsSeen) << c.name;
        if (result) {
            EXPECT_EQ(result->items.at(0).asset.has_value(), !c.hostsSeen.empty()) << c.name;
            result->cleanUp();
        }
        EXPECT_TRUE(box.fake.folders().empty()) << c.name;
    }
}

TEST(DropboxReader, RootBesideAFolderFetchesEachFileOnce) {
    Dropbox box;
    box.files = {{"id:top", "top.txt", "r1", "top", ""},
                 {"id:s1", "one.txt", "r1", "first", "id:sub"},
                 {"id:s2", "two.txt", "r1", "second", "id:sub"}};
    auto result = box.read({"root", "id:sub"}, true);  // "id:sub" sorts first
    std::map<std::string, int> fetched;
    for (const auto& t : box.targets())
        if (t.starts_with("dl.content.fake ")) ++fetched[t];
    EXPECT_EQ(fetched, (std::map<std::string, int>{{"dl.content.fake /s1", 1}, {"dl.content.fake /s2", 1},
                                                   {"dl.content.fake /top", 1}}));
    ASSERT_EQ(result.items.size(), 3u);
    EXPECT_EQ(findItem(result.items, "id:s1")->collectionID, "id:sub");
    EXPECT_EQ(findItem(result.items, "id:top")->collectionID, "root");
    for (const auto& item : result.items) {
        ASSERT_TRUE(item.asset) << item.id;
        EXPECT_EQ(Sha256::hexDigestOf(readFile(result.assets.at(item.id))), item.asset->sha256) << item.id;
    }
    EXPECT_EQ(result.assets.size(), 3u);
    auto snapshot = result.validatedSnapshot(
        deviceSource("dropbox", {WorkCollection("root", "Dropbox"), WorkCollection("id:sub", "Sub", "root")}));
    EXPECT_EQ(snapshot.items.size(), 3u);
    result.cleanUp();
}

TEST(DropboxReader, FailingThirdCollectionLeavesNoFolder) {
    Dropbox box;
    box.files = {{"id:s1", "one.txt", "r1", "first", "id:sub"}};
    // Two readable collections first, then the root whose listing fails.
    int calls = 0;
    box.fake.handle([&](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
        if (r.target == "/2/files/list_folder" && ++calls == 3) return jsonReply("not json");
        return box.serve(r);
    });
    EXPECT_THROW(box.read({"id:sub", "id:sub2", "root"}, true), json::Error);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(box.fake.folders().empty());
}
