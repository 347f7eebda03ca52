// Roots and enhanced roots: storage, bookmark renewal, replacement of the
// enhanced set, removal with everything under a root.
#include "TestSupport.h"

namespace murnvale::storage::testing {

using Roots = IndexFixture;

namespace {

// The two empty arguments are the bookmark and the provider; the source id is what makes a root an
// enhanced one.
RootRecord enhanced(std::string id, std::string path, std::string source) {
    return RootRecord(std::move(id), std::move(path), std::nullopt, std::nullopt, std::move(source));
}

// Leaves a row in each table the removal test counts: files, chunks, embedding_passes through the
// finished pass, and file_objects through the item id in the locator.
void publishOne(IndexDatabase& db, const std::string& id, const std::string& root, const std::string& path) {
    Locator l("l");
    l.itemID = "o1";
    l.title = "Title " + id;
    db.indexedFiles().publish(id, root, path, "v", "s", {chunk("text", unitVector(3), l)}, "S", std::nullopt);
    db.indexedFiles().markSemanticComplete(id, "S");
}

}  // namespace

TEST_F(Roots, StoreReadAndNormalise) {
    auto db = open();
    EXPECT_TRUE(db->rootFolders().roots().empty());
    db->rootFolders().addRoot(RootRecord("B", "/b", Bytes("mark"), "dropbox"));
    // This path is stored as /a, and the doubled slashes of the next one as /c/d.
    db->rootFolders().addRoot(RootRecord("A", "/x/../a/./", Bytes()));
    db->rootFolders().addRoot(RootRecord("C", "//c//d"));
    const auto roots = db->rootFolders().roots();
    ASSERT_EQ(roots.size(), 3u);
    // Added as B, A, C but read back as A, B, C: the list is sorted, not in order of adding.
    EXPECT_EQ(roots[0].path, "/a");
    EXPECT_EQ(roots[0].bookmark, Bytes());  // an empty bookmark stays empty data
    EXPECT_EQ(roots[1].id, "B");
    EXPECT_EQ(roots[1].providerID, "dropbox");
    EXPECT_EQ(roots[1].enhancedSourceID, std::nullopt);
    EXPECT_EQ(roots[2].path, "/c/d");
    EXPECT_EQ(roots[2].bookmark, std::nullopt);

    struct Case {
        RootRecord root;
        std::string message;
    };
    // SQLite 19 is a broken constraint. The first repeats an id; the second has a new id, but /a/
    // is normalised to the /a already taken; the relative path is turned down with a message of
    // its own.
    const std::vector<Case> refused{
        {RootRecord("A", "/other"), "索引操作失败（SQLite 19）"},
        {RootRecord("N", "/a/"), "索引操作失败（SQLite 19）"},
        {RootRecord("E", "relative/path"), "目录路径无效"},
    };
    for (const Case& c : refused) EXPECT_EQ(thrownMessage([&] { db->rootFolders().addRoot(c.root); }), c.message) << c.root.path;
    // The first root for the source mail is accepted, so the next one fails on the source alone,
    // as its id and path are new.
    db->rootFolders().addRoot(enhanced("M", "/mail", "mail"));
    EXPECT_EQ(thrownMessage([&] { db->rootFolders().addRoot(enhanced("M2", "/mail2", "mail")); }), "索引操作失败（SQLite 19）");
    // Three plain roots and M. A root row left behind by the refused M2 would make it 5.
    EXPECT_EQ(db->rootFolders().roots().size(), 4u);  // every refused add left nothing behind

    // The path is normalised here too, so /b/ matches the stored /b.
    db->rootFolders().refreshRootBookmark("B", "/b/", Bytes("new"));
    EXPECT_EQ(db->rootFolders().roots()[1].bookmark, Bytes("new"));
    // Three ways to miss: M is an enhanced root, B comes with the path of another root, and Z does
    // not exist.
    for (auto [id, path] : {std::pair{"M", "/mail"}, std::pair{"B", "/a"}, std::pair{"Z", "/z"}})
        EXPECT_EQ(thrownMessage([&] { db->rootFolders().refreshRootBookmark(id, path, Bytes("x")); }),
                  "目录授权未更新，请重新选择原目录")
            << id;
}

TEST_F(Roots, ReplaceEnhancedRoots) {
    auto db = open();
    db->rootFolders().addRoot(RootRecord("P", "/home/u/Mail/inbox"));  // plain, inside an enhanced folder
    // P lies inside M's folder and yet stays a root of its own, with its own file.
    db->rootFolders().replaceEnhancedRoots({enhanced("M", "/home/u/Mail", "mail"), enhanced("N", "/home/u/Notes", "notes")});
    publishOne(*db, "fm", "M", "/home/u/Mail/a.eml");
    publishOne(*db, "fn", "N", "/home/u/Notes/b.txt");
    publishOne(*db, "fp", "P", "/home/u/Mail/inbox/c.eml");

    // The same list again keeps everything, including files.
    db->rootFolders().replaceEnhancedRoots({enhanced("M", "/home/u/Mail", "mail"), enhanced("N", "/home/u/Notes", "notes")});
    EXPECT_EQ(db->indexedFiles().count(), 3);

    const auto before = db->rootFolders().roots();
    struct Case {
        std::vector<RootRecord> list;
        std::string message;
    };
    // The first four lists are wrong in themselves: no source, an empty one, a repeated id, a
    // repeated source. The next three clash with what is stored: M with another source, M with
    // another path, and P, which is a plain root. In the last, Q asks for the path P already
    // holds.
    const std::vector<Case> refused{
        {{RootRecord("X", "/x")}, "增强来源配置无效"},
        {{enhanced("X", "/x", "")}, "增强来源配置无效"},
        {{enhanced("X", "/x", "a"), enhanced("X", "/y", "b")}, "增强来源配置无效"},
        {{enhanced("X", "/x", "a"), enhanced("Y", "/y", "a")}, "增强来源配置无效"},
        {{enhanced("M", "/home/u/Mail", "notes-again")}, "来源配置已变化，请重新选择"},
        {{enhanced("M", "/home/u/Other", "mail")}, "来源配置已变化，请重新选择"},
        {{enhanced("P", "/home/u/Mail/inbox", "inbox")}, "来源配置已变化，请重新选择"},
        {{enhanced("M", "/home/u/Mail", "mail"), enhanced("Q", "/home/u/Mail/inbox", "photos")},
         "索引操作失败（SQLite 19）"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(thrownMessage([&] { db->rootFolders().replaceEnhancedRoots(c.list); }), c.message);
        EXPECT_EQ(db->rootFolders().roots().size(), before.size());
        // The refused lists leave out N, and most leave out M as well, so still having 3 files
        // shows that nothing was removed on the way to the error.
        EXPECT_EQ(db->indexedFiles().count(), 3);
    }

    // Dropping one source removes its files only; a new id for a source replaces its root.
    db->rootFolders().replaceEnhancedRoots({enhanced("M2", "/home/u/Mail", "mail")});
    const auto after = db->rootFolders().roots();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, "M2");
    EXPECT_EQ(after[1].id, "P");
    EXPECT_EQ(db->indexedFiles().count(), 1);
    EXPECT_EQ(db->indexedFiles().storedVersion("fp"), "v");

    // An empty list is valid: it clears every enhanced root and leaves the plain one.
    db->rootFolders().replaceEnhancedRoots({});
    ASSERT_EQ(db->rootFolders().roots().size(), 1u);
    EXPECT_EQ(db->rootFolders().roots()[0].id, "P");
}

TEST_F(Roots, RemovingARootRemovesEverythingUnderIt) {
    auto db = open();
    // Has both a provider and an enhanced source, so it fills root_details and enhanced_roots; K
    // has neither, which is why both must be empty afterwards.
    db->rootFolders().addRoot(RootRecord("R", "/r", std::nullopt, "github", "src"));
    db->rootFolders().addRoot(RootRecord("K", "/k"));
    publishOne(*db, "f1", "R", "/r/a.md");
    publishOne(*db, "f2", "K", "/k/b.md");
    db->rootFolders().removeRoot("R");
    // Removing an id that does not exist is no error and changes nothing.
    db->rootFolders().removeRoot("unknown");
    for (const char* table : {"root_details", "enhanced_roots"})
        EXPECT_EQ(scalar(*db, std::string("SELECT count(*) FROM ") + table), 0) << table;
    // The one row left in each table belongs to f2, under K.
    for (const char* table : {"files", "embedding_passes", "file_objects"})
        EXPECT_EQ(scalar(*db, std::string("SELECT count(*) FROM ") + table), 1)
            << table;
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE file_id='f1'"), 0);
    EXPECT_EQ(db->indexedFiles().storedVersion("f2"), "v");
}

}  // namespace murnvale::storage::testing
