// Selecting enhanced sources into roots: order, overlaps, validation and identity.
#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/EnhancedSourceSelection.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {
using testing::FakeHome;
using Paths = std::map<std::string, std::string>;

// Runs one selection and turns the outcome into text, so a table row can hold either result as a
// plain string. "ok" means roots() returned. Only MurnvaleError is caught, so an exception of
// another type leaves the helper and fails the calling test instead of being compared.
std::string failure(const FakeHome& h, const std::vector<std::string>& ids, const std::vector<RootRecord>& existing,
                    const Paths& paths) {
    try {
        EnhancedSourceSelection::roots(ids, existing, h.home, paths, *h.env);
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "ok";
}

// Checks the textual form only: 36 characters, dashes at 8, 13, 18 and 23, upper-case hex
// elsewhere. Lower-case digits are refused, and the version and variant digits are not looked at.
bool isUpperUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison catches both faults: a missing dash at index 8 and a stray dash at index
        // 9 each make the two sides differ.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
    }
    return true;
}

TEST(EnhancedSourceSelection, PicturesBeforePhotosInEitherOrder) {
    FakeHome h(SourceLayout::macOS);
    const std::string library = h.mkdir("Pictures/Photos Library.photoslibrary");
    // Both request orders go through the same checks, so the order of the result must come from
    // the sources and not from the ids passed in.
    for (const auto& ids : {std::vector<std::string>{"apple-photos", "pictures"}, {"pictures", "apple-photos"}}) {
        auto roots = EnhancedSourceSelection::roots(ids, {}, h.home, {{"apple-photos", library}}, *h.env);
        ASSERT_EQ(roots.size(), 2u);
        EXPECT_EQ(roots[0].enhancedSourceID, "pictures");
        EXPECT_EQ(roots[0].path, h.path("Pictures"));
        // The pictures root is told apart by its enhancedSourceID alone; only the photo library
        // root also carries a provider.
        EXPECT_FALSE(roots[0].providerID);
        EXPECT_EQ(roots[1].enhancedSourceID, "apple-photos");
        EXPECT_EQ(roots[1].providerID, "apple-photos");
        EXPECT_EQ(roots[1].path, library);
        EXPECT_FALSE(roots[1].bookmark);
        EXPECT_TRUE(isUpperUUID(roots[0].id) && isUpperUUID(roots[1].id)) << roots[0].id;
        EXPECT_NE(roots[0].id, roots[1].id);
    }
}

TEST(EnhancedSourceSelection, RerunKeepsIdentity) {
    FakeHome h(SourceLayout::macOS);
    h.mkdir("Documents");
    h.mkdir("Library/Safari");
    const std::string a = h.mkdir("Library/Application Support/A");
    const std::string b = h.mkdir("Library/Application Support/B");
    // The request order is not the result order. Documents comes back at index 0, safari at 1 and
    // the hand-picked folder at 2, which the index checks below depend on.
    std::vector<std::string> ids{"safari", "documents", "other-local-app"};
    auto first = EnhancedSourceSelection::roots(ids, {}, h.home, {{"other-local-app", a}}, *h.env);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1].providerID, "safari");
    // Handing the first result back as the existing roots is what lets ids be reused; a selection
    // without them has no earlier id to match.
    auto again = EnhancedSourceSelection::roots(ids, first, h.home, {{"other-local-app", a}}, *h.env);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i].id, first[i].id);
    // A new location makes a new root.
    auto moved = EnhancedSourceSelection::roots(ids, first, h.home, {{"other-local-app", b}}, *h.env);
    // Only the folder of other-local-app moved from A to B, so index 0 must keep its id while
    // index 2 gets a new one.
    EXPECT_EQ(moved[0].id, first[0].id);
    EXPECT_NE(moved[2].id, first[2].id);
    // An empty selection gives no roots even though existing ones are passed in: the result holds
    // what is selected now and does not carry old records over.
    EXPECT_TRUE(EnhancedSourceSelection::roots({}, first, h.home, {}, *h.env).empty());
}

TEST(EnhancedSourceSelection, Refusals) {
    FakeHome h(SourceLayout::macOS);
    h.mkdir("Documents/Projects");
    h.mkdir("Library/Safari");
    const std::string chromeProfile = h.mkdir("Library/Application Support/Google/Chrome/Default");
    // The three records cover both directions of overlap: projects lies inside Documents,
    // wholeHome contains it. The third is at Documents itself but carries the source id
    // "documents", so selecting that source again is a rerun and not a clash.
    const RootRecord projects("P", h.path("Documents/Projects"));
    const RootRecord wholeHome("H", h.home);
    const RootRecord enhancedDocuments("E", h.path("Documents"), std::nullopt, std::nullopt, "documents");
    // One selection attempt; expected is the exact message from failure(), or "ok" for a selection
    // that must be accepted.
    struct Case {
        std::vector<std::string> ids;
        std::vector<RootRecord> existing;
        Paths paths;
        std::string expected;
    };
    // Messages are compared in full, so a change of wording breaks these rows. The Chrome profile
    // is refused as a hand-picked folder whether or not chrome is selected too. A path is also
    // refused when its source is not selected, or when it is given for safari, even though it
    // names the existing Safari folder.
    const std::vector<Case> cases{
        {{"documents"}, {projects}, {}, "文档与已添加的目录重叠，请先在资料库移出该目录，再勾选此来源"},
        {{"documents"}, {wholeHome}, {}, "文档与已添加的目录重叠，请先在资料库移出该目录，再勾选此来源"},
        {{"documents"}, {enhancedDocuments}, {}, "ok"},
        {{"other-local-app"}, {}, {{"other-local-app", chromeProfile}},
         "应用资料文件夹（手动添加）的位置不可访问或范围过大，请选择具体目录并检查访问权限"},
        {{"chrome", "other-local-app"}, {}, {{"other-local-app", chromeProfile}},
         "应用资料文件夹（手动添加）的位置不可访问或范围过大，请选择具体目录并检查访问权限"},
        {{"apple-photos"}, {}, {}, "请先为照片图库选择要搜索的具体位置"},
        {{"safari"}, {}, {{"safari", h.path("Library/Safari")}}, "来源选择无效，请重新勾选"},
        {{"documents"}, {}, {{"apple-photos", h.path("Pictures/x.photoslibrary")}}, "来源选择无效，请重新勾选"},
        {{"documents", "documents"}, {}, {}, "来源选择无效，请重新勾选"},
        {{"nothing"}, {}, {}, "来源选择无效，请重新勾选"},
        // Not made yet: said to be missing, with its place.
        {{"desktop"}, {}, {}, "桌面文件夹不存在：" + h.path("Desktop") + "。请创建该文件夹，或选择其他位置后重试"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(h, c.ids, c.existing, c.paths), c.expected) << c.expected;
}

TEST(EnhancedSourceSelection, SelectedSourcesMustNotOverlap) {
    FakeHome h;
    // Puts the download folder inside Documents, which creates the overlap. The file is written
    // after the fixture built its environment, so the folder has to be looked up during the call
    // and not when the environment is made.
    h.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Documents/Downloads\"\n");
    h.mkdir("Documents/Downloads");
    EXPECT_EQ(failure(h, {"downloads", "documents"}, {}, {}), "下载与其他所选来源重叠，请缩小目录范围或取消重复来源");
    // The exemption covers a pictures root around a photo library. With the same two paths but no
    // source id on the outer root, as in the next check, it does not apply.
    EXPECT_TRUE(EnhancedSourceSelection::picturesAndPhotosMayOverlap(
        std::string("pictures"), h.path("Pictures"),
        *EnhancedLocalSources::source("apple-photos", h.path("Pictures/L.photoslibrary"), h.home, *h.env)));
    EXPECT_FALSE(EnhancedSourceSelection::picturesAndPhotosMayOverlap(
        std::nullopt, h.path("Pictures"),
        *EnhancedLocalSources::source("apple-photos", h.path("Pictures/L.photoslibrary"), h.home, *h.env)));
}

}  // namespace
}  // namespace murnvale
