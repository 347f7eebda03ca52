// The evidence pane offscreen over a real store and real files: the page it
// opens, the image guard, the failure texts, the metadata note and the real
// player standing paused at the hit.
#include <cmath>
#include <fstream>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "Views/EvidenceView.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/MediaControls.h"
#include "Views/NativePlayerPreview.h"
#include "Views/PDFPreview.h"
#include "murnvale/fileparsers/testing/Ffmpeg.h"
#include "murnvale/fileparsers/testing/PdfFile.h"
#include "support/StoreFixture.h"

// The media stack keeps its sound-server connection, GLib and GStreamer
// state for the process's life, QPdfView its kinetic scroller, and Qt 6.4's
// page renderer never deletes its render thread.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libpulse.so\nleak:libgst\nleak:libQt6Multimedia.so\n"
           "leak:QScroller::grabGesture\nleak:__vasprintf_internal\nleak:QPdfPageRenderer\n"
           "leak:QThread::QThread\nleak:QWaitCondition::QWaitCondition\n";
}

namespace murnvale::app {
namespace {

using namespace murnvale::app::testing;

std::string pagesPdf(int count) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < count; ++i) kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
    for (int i = 0; i < count; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
    return murnvale::testing::pdfFile(objects);
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class EvidenceViewTest : public ::testing::Test {
protected:
    std::unique_ptr<EvidenceView> pane(const SearchResult& r) {
        auto view = std::make_unique<EvidenceView>(*c.store, r);
        view->resize(340, 760);
        view->show();
        return view;
    }
    SearchResult fileHit(const std::string& id, const std::filesystem::path& file, Modality modality) {
        SearchResult r = fileResult(id, file.filename().string());
        r.path = file.string();
        r.modality = modality;
        return r;
    }
    ConnectedStore c;
    TemporaryFolder folder;
};

TEST_F(EvidenceViewTest, APdfOpensAtTheHitsPageOnceAndIsNeverReloaded) {
    const auto file = folder.path() / "three.pdf";
    std::ofstream(file) << pagesPdf(3);
    struct Case {
        std::optional<std::int64_t> page;
        int index;
    } cases[] = {{2, 1}, {0, 0}, {-1, 0}, {std::nullopt, 0}};
    for (const auto& k : cases) {
        SearchResult r = fileHit("p", file, Modality::document);
        r.locator.page = k.page;
        auto view = pane(r);
        ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }));
        ASSERT_TRUE(view->pdfPreview()->isVisible()) << view->loading().state().documentError.value_or("");
        EXPECT_EQ(view->pdfPreview()->currentPage(), k.index) << k.page.value_or(99);
        EXPECT_FALSE(view->face().pageNote) << "a PDF has no page note";
        // The same hit again (a poll): the same document, no reload, the page unchanged.
        view->setResult(r);
        EXPECT_EQ(view->pdfPreview()->loads(), 1);
    }
    SearchResult beyond = fileHit("p9", file, Modality::document);
    beyond.locator.page = 9;
    auto view = pane(beyond);
    ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }));
    EXPECT_EQ(view->pdfPreview()->currentPage(), 0) << "past the end stays where it is";
}

TEST_F(EvidenceViewTest, FailuresAndNotesShowAsTexts) {
    const auto truncated = folder.path() / "cut.pdf";
    const std::string whole = pagesPdf(2);
    std::ofstream(truncated) << whole.substr(0, whole.size() / 3);
    auto broken = pane(fileHit("t", truncated, Modality::document));
    ASSERT_TRUE(pumpUntil([&] { return broken->loading().finished(); }));
    ASSERT_TRUE(broken->face().pageError);
    EXPECT_EQ(*broken->face().pageError, "文档不可读取或需要密码");

    // A PNG whose header claims 50,000 × 50,000 pixels is refused before decoding.
    const auto huge = folder.path() / "huge.png";
    {
        QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString(huge.string()));
        std::ifstream in(huge, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
        };
        put(16, 50000);
        put(20, 50000);
        put(29, crc32(bytes.substr(12, 17)));
        std::ofstream(huge, std::ios::binary) << bytes;
    }
    auto image = pane(fileHit("i", huge, Modality::image));
    ASSERT_TRUE(pumpUntil([&] { return image->loading().finished(); }));
    EXPECT_EQ(image->face().image, EvidenceFace::Image::unavailable);

    SearchResult metadata = fileHit("m", folder.path() / "cloud.docx", Modality::document);
    metadata.source = WorkResultSource("s", "feishu", true);
    metadata.source->availability = WorkContentAvailability::metadataOnly;
    auto cloud = pane(metadata);
    ASSERT_TRUE(pumpUntil([&] { return cloud->loading().finished(); }));
    EXPECT_FALSE(cloud->pdfPreview()->isVisible());
    EXPECT_TRUE(cloud->face().metadataNote);
    EXPECT_FALSE(cloud->revealButton()->isVisible());
    EXPECT_FALSE(cloud->openButton()->isEnabled()) << "a cloud hit without link";
}

TEST_F(EvidenceViewTest, ADocxIsConvertedByTheRealConverterAndCarriesThePageNote) {
    if (!std::getenv("MV_OFFICE_EXECUTABLE")) setenv("MV_OFFICE_EXECUTABLE", "/usr/bin/soffice", 1);
    const auto rtf = folder.path() / "memo.docx";
    // LibreOffice reads the file by its content; a Word-compatible RTF body converts as a document.
    std::ofstream(rtf) << "{\\rtf1\\ansi Hello evidence.\\par}";
    auto view = pane(fileHit("d", rtf, Modality::document));
    ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(view->loading().state().documentPages) << view->loading().state().documentError.value_or("");
    EXPECT_TRUE(view->face().pageNote);
}

TEST_F(EvidenceViewTest, TheRealPlayerStandsPausedAtTheHitAndSeeksBack) {
    const auto movie = folder.path() / "clip.mp4";
    ASSERT_TRUE(murnvale::testing::runFfmpeg({"-f", "lavfi", "-i", "testsrc=duration=20:size=320x240:rate=25",
                                              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"},
                                             movie));
    SearchResult r = fileHit("v", movie, Modality::video);
    r.locator.start = 12.5;
    auto view = pane(r);
    ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }, std::chrono::seconds(30)));
    MediaPlayer* player = view->loading().state().player.get();
    ASSERT_TRUE(player) << view->loading().state().documentError.value_or("");
    EXPECT_FALSE(player->playing());
    EXPECT_NEAR(player->position(), 12.5, 0.2);
    EXPECT_EQ(view->playerPreview()->player(), player);
    ASSERT_TRUE(view->seekButton()->isEnabled());

    player->seek(3, true);
    ASSERT_TRUE(pumpUntil([&] { return std::abs(player->position() - 3) < 0.2; }));
    view->seekButton()->click();
    EXPECT_TRUE(pumpUntil([&] { return std::abs(player->position() - 12.5) < 0.2; }));

    // A player taken from the picture is paused.
    player->play();
    ASSERT_TRUE(pumpUntil([&] { return player->playing(); }, std::chrono::seconds(5)));
    view->playerPreview()->setPlayer(nullptr);
    EXPECT_FALSE(player->playing());
}

}  // namespace
}  // namespace murnvale::app

namespace murnvale::app {
namespace {

// For a person to look at: the pane of a PDF hit and of a semantic image
// hit in Chinese, English and Arabic. Runs only on a real X server with
// MURNVALE_SCREENSHOT_DIR set.
TEST_F(EvidenceViewTest, ScreenshotsForAPerson) {
    const char* dir = std::getenv("MURNVALE_SCREENSHOT_DIR");
    if (QGuiApplication::platformName() != "xcb" || !dir) GTEST_SKIP() << "needs xcb and MURNVALE_SCREENSHOT_DIR";
    const auto file = folder.path() / "three.pdf";
    std::ofstream(file) << pagesPdf(3);
    SearchResult r = fileHit("p", file, Modality::document);
    r.locator = Locator("第 2 页", 2);
    r.excerpt = "季度报告的摘要，提到了预算和交付时间。";
    r.reason = "语义相似";
    r.semanticScore = 0.612;
    const auto before = LocalizationSettings::shared().language();
    LocalizationEnvironment environment;
    for (auto [language, name] : {std::pair{AppLanguage::simplifiedChinese, "zh"}, std::pair{AppLanguage::english, "en"},
                                  std::pair{AppLanguage::arabic, "ar"}}) {
        LocalizationSettings::shared().setLanguage(language);
        pumpFor(std::chrono::milliseconds(50));
        auto view = pane(r);
        ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }));
        pumpFor(std::chrono::milliseconds(300));
        view->grab().save(QString::fromStdString(std::string(dir) + "/evidence-pane-" + name + ".png"));
    }
    LocalizationSettings::shared().setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app
