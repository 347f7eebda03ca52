// The evidence pane offscreen over a real store and real files: the page it
// opens, the upright thumbnail and the image guard, the failure texts, the
// metadata note, the media row's button and slider, and the real player
// standing paused at the hit.
#include <cmath>
#include <fstream>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPdfView>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>

#include <gtest/gtest.h>

#include "App/PageParts.h"
#include "Views/EvidenceView.h"
#include "Views/MediaControls.h"
#include "Views/NativePlayerPreview.h"
#include "Views/PDFPreview.h"
#include "murnvale/fileparsers/testing/Ffmpeg.h"
#include "murnvale/fileparsers/testing/PdfFile.h"
#include "support/StoreFixture.h"
#include "views/RecordingPlayer.h"

// The media stack keeps its sound-server connection, GLib and GStreamer
// state for the process's life, QPdfView its kinetic scroller, Qt 6.4's
// page renderer never deletes its render thread, and fontconfig keeps the
// patterns of the fallback fonts Qt asked it for. (One list for the whole
// view test program.)
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its name, hence the C linkage. Each line is matched
    // as a part of a function, source or module name in the leak's stack, so a short entry hides
    // more than a long one.
    return "leak:libglib-2.0.so\nleak:libpulse.so\nleak:libgst\nleak:libQt6Multimedia.so\nleak:libfontconfig.so\n"
           "leak:QScroller::grabGesture\nleak:__vasprintf_internal\nleak:QPdfPageRenderer\n"
           "leak:QThread::QThread\nleak:QWaitCondition::QWaitCondition\n";
}

namespace murnvale::app {
namespace {

using namespace murnvale::app::testing;

// Object 1 is the catalog, 2 the page tree, and the pages follow from 3. For three pages `kids`
// becomes "3 0 R 4 0 R 5 0 R ", which has to agree with the order in which the objects are added.
std::string pagesPdf(int count) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < count; ++i) kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
    for (int i = 0; i < count; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>");
    return murnvale::testing::pdfFile(objects);
}

// The CRC-32 that PNG chunks carry, worked out bit by bit; without a table it is slow, but the
// input here is 17 bytes.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // Read as unsigned because a signed char from 0x80 up would be sign-extended and disturb the
    // upper bits.
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0 minus the lowest bit is either all zeros or all ones, so the polynomial is applied
        // exactly when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A JPEG of `width` × `height`, red on the left half and blue on the right,
// whose EXIF block says it must be turned 90° clockwise to stand upright.
std::string rotatedJpeg(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x) picture.setPixel(x, y, qRgb(255, 0, 0));
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPG", 95);
    // Big-endian TIFF, one IFD entry: Orientation (0x0112), SHORT, 6.
    const std::string tiff("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
    // The lengths are given explicitly because both strings contain zero bytes, at which a plain C
    // string would end. The 26 bytes of TIFF are a header of 8, a count of 2, one entry of 12 and
    // a next offset of 4.
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // The segment's length field counts its own two bytes but not the marker: 6 + 26 + 2 = 34,
    // written high byte first as 00 22.
    const auto length = payload.size() + 2;
    const std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    std::string bytes = encoded.toStdString();
    // Offset 2 is just behind the start-of-image marker, where readers expect the EXIF segment.
    bytes.insert(2, app1);
    return bytes;
}

// Builds panes over a connected store and files in a temporary folder. The panes are locals of the
// tests, so they are gone before the store they use and the folder are torn down.
class EvidenceViewTest : public ::testing::Test {
protected:
    std::unique_ptr<EvidenceView> pane(const SearchResult& r) {
        // The pane is shown because isVisible is false for any child of a window that is not,
        // which would make the visibility checks meaningless.
        auto view = std::make_unique<EvidenceView>(evidenceParts(*c.store), r);
        view->resize(340, 760);
        view->show();
        return view;
    }
    // Takes the name from the file itself, so name, path and extension agree.
    SearchResult fileHit(const std::string& id, const std::filesystem::path& file, Modality modality) {
        SearchResult r = fileResult(id, file.filename().string());
        r.path = file.string();
        r.modality = modality;
        return r;
    }
    ConnectedStore c;
    TemporaryFolder folder;
};

// Opens the same three-page file with different page numbers, each in a new pane. Page 2 is index
// 1, while 0, -1 and no page at all stand at the first.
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
        // The 99 is just a label in the failure message for the row without a page number.
        EXPECT_EQ(view->pdfPreview()->currentPage(), k.index) << k.page.value_or(99);
        EXPECT_FALSE(view->face().pageNote) << "a PDF has no page note";
        // One scroll bar: the pane's. The pages scroll under the wheel inside the page box.
        auto* pages = view->pdfPreview()->findChild<QPdfView*>();
        ASSERT_TRUE(pages);
        EXPECT_FALSE(pages->verticalScrollBar()->isVisible());
        EXPECT_FALSE(pages->horizontalScrollBar()->isVisible());
        // The same hit again (a poll): the same document, no reload, the page unchanged.
        view->setResult(r);
        // The pane is new for each row, so one load in total means that setting the same hit again
        // did not open the file a second time.
        EXPECT_EQ(view->pdfPreview()->loads(), 1);
    }
    SearchResult beyond = fileHit("p9", file, Modality::document);
    beyond.locator.page = 9;
    auto view = pane(beyond);
    ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }));
    EXPECT_EQ(view->pdfPreview()->currentPage(), 0) << "past the end stays where it is";
}

// Four ways of having no preview: a damaged PDF, an oversized picture, a cloud hit known by its
// metadata, and with it the buttons that go away or are disabled.
TEST_F(EvidenceViewTest, FailuresAndNotesShowAsTexts) {
    const auto truncated = folder.path() / "cut.pdf";
    const std::string whole = pagesPdf(2);
    // The first third of the file lacks its end, where a PDF keeps the cross-reference table and
    // the trailer.
    std::ofstream(truncated) << whole.substr(0, whole.size() / 3);
    auto broken = pane(fileHit("t", truncated, Modality::document));
    ASSERT_TRUE(pumpUntil([&] { return broken->loading().finished(); }));
    ASSERT_TRUE(broken->face().pageError);
    EXPECT_EQ(*broken->face().pageError, "文档不可读取或需要密码");

    // A PNG whose header claims 50,000 × 50,000 pixels is refused before decoding.
    const auto huge = folder.path() / "huge.png";
    {
        // Starts from a real 4 × 4 picture, so that apart from the patched header the file remains
        // a well-formed PNG.
        QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString(huge.string()));
        std::ifstream in(huge, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Writes four bytes with the highest first, the order PNG uses for its numbers.
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
        };
        // Behind the 8-byte signature come the chunk's length and type, 4 bytes each, so the width
        // is at 16 and the height at 20.
        put(16, 50000);
        put(20, 50000);
        // The checksum covers the type and the 13 data bytes, 17 bytes from offset 12, and is
        // stored right after them at 29. It must be computed after both sizes are set; with the
        // old value the file could be refused as corrupt, and the size guard would not be tested.
        put(29, crc32(bytes.substr(12, 17)));
        std::ofstream(huge, std::ios::binary) << bytes;
    }
    auto image = pane(fileHit("i", huge, Modality::image));
    ASSERT_TRUE(pumpUntil([&] { return image->loading().finished(); }));
    EXPECT_EQ(image->face().image, EvidenceFace::Image::unavailable);

    // The file is not created: with metadata alone the pane has to finish without opening
    // anything.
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
    // A converter that is already configured is kept; otherwise the usual place of LibreOffice is
    // tried.
    if (!std::getenv("MV_OFFICE_EXECUTABLE")) setenv("MV_OFFICE_EXECUTABLE", "/usr/bin/soffice", 1);
    // The .docx ending is what sends the file through the converter and brings the page note.
    const auto rtf = folder.path() / "memo.docx";
    // LibreOffice reads the file by its content; a Word-compatible RTF body converts as a document.
    std::ofstream(rtf) << "{\\rtf1\\ansi Hello evidence.\\par}";
    auto view = pane(fileHit("d", rtf, Modality::document));
    // The long limit is for the converter, a separate program that has to start first.
    ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(view->loading().state().documentPages) << view->loading().state().documentError.value_or("");
    EXPECT_TRUE(view->face().pageNote);
}

// The stored picture is 1600 × 800 and lies on its side. Turned upright and scaled to the limit it
// should be about 500 × 1000.
TEST_F(EvidenceViewTest, AnExifRotatedJpegStandsUprightWithinAThousandPixels) {
    const auto photo = folder.path() / "turned.jpg";
    std::ofstream(photo, std::ios::binary) << rotatedJpeg(1600, 800);
    auto view = pane(fileHit("j", photo, Modality::image));
    ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }));
    ASSERT_EQ(view->face().image, EvidenceFace::Image::thumbnail);
    const QImage& thumbnail = *view->loading().state().thumbnail;
    EXPECT_LE(std::max(thumbnail.width(), thumbnail.height()), 1000);
    // Together with the limit above, this shows that the long side was scaled down close to 1000
    // and that it is now the height.
    EXPECT_GE(thumbnail.height(), 990);
    EXPECT_NEAR(double(thumbnail.width()) / thumbnail.height(), 0.5, 0.01) << "upright: portrait";
    // Turned clockwise, the left half of the stored picture is on top.
    const QRgb top = thumbnail.pixel(thumbnail.width() / 2, thumbnail.height() / 10);
    // Both samples are a tenth of the height from an edge, far from the border between the colours
    // in the middle.
    const QRgb bottom = thumbnail.pixel(thumbnail.width() / 2, thumbnail.height() * 9 / 10);
    // Wide limits, because JPEG compression and scaling shift the pure colours a little.
    EXPECT_TRUE(qRed(top) > 200 && qBlue(top) < 60) << std::hex << top;
    EXPECT_TRUE(qBlue(bottom) > 200 && qRed(bottom) < 60) << std::hex << bottom;
}

// One row of controls is given a new recording player for each case, and the player's log shows
// which calls the button caused and in which order.
TEST(MediaControlsRow, ThePlayButtonAndTheSliderDriveThePlayer) {
    MediaControls controls;
    // The hit's start, set before there is a player. It returns as "seek 2.5" in the rows that
    // begin again from the hit.
    controls.setStart(2.5);
    controls.togglePlay();
    EXPECT_EQ(controls.button()->toolTip().toStdString(), "播放") << "no player: nothing to do";
    EXPECT_EQ(controls.current()->text().toStdString(), "00:00");
    EXPECT_EQ(controls.total()->text().toStdString(), "00:00");
    EXPECT_FALSE(controls.slider()->isEnabled());

    const double nan = std::nan("");
    struct Case {
        const char* what;
        double duration, position;
        bool playing;
        std::vector<std::string> log;
        const char *current, *total;
        // The slider counts milliseconds: 75.9 seconds give 75900. For an unknown length and for
        // 0.4 seconds the minimum of one second applies, which is 1000.
        int sliderMaximum;
    } cases[] = {
        {"at the end: back to the hit, then play", 75.9, 75.9, false, {"seek 2.5", "play"}, "01:15", "01:15", 75900},
        {"unknown duration", nan, 4, false, {"seek 2.5", "play"}, "00:00", "00:00", 1000},
        {"0.4 s, finished", 0.4, 0.4, false, {"seek 2.5", "play"}, "00:00", "00:00", 1000},
        {"in the middle: play on", 3725, 75.9, false, {"play"}, "01:15", "62:05", 3725000},
        {"playing: pause", 20, 3, true, {"pause"}, "00:03", "00:20", 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingPlayer player;
        player.duration_ = c.duration;
        player.position_ = c.position;
        player.playing_ = c.playing;
        controls.setPlayer(&player);
        EXPECT_EQ(controls.current()->text().toStdString(), c.current);
        EXPECT_EQ(controls.total()->text().toStdString(), c.total);
        EXPECT_EQ(controls.slider()->maximum(), c.sliderMaximum);
        // The unknown length leaves the slider disabled although it has a range; the 0.4 seconds
        // are finite and enable it.
        EXPECT_EQ(controls.slider()->isEnabled(), std::isfinite(c.duration));
        EXPECT_EQ(controls.button()->toolTip().toStdString(), c.playing ? "暂停" : "播放");
        controls.togglePlay();
        // The log holds the button's calls alone, so attaching the player must not seek or play by
        // itself.
        EXPECT_EQ(player.log, c.log);
        // The player ends with this pass of the loop, so the controls must let go of their pointer
        // to it first.
        controls.setPlayer(nullptr);
    }

    // A step of the slider seeks exactly to where it now stands.
    RecordingPlayer player;
    player.duration_ = 20;
    player.position_ = 3;
    controls.setPlayer(&player);
    // 500 milliseconds, so one step from 3 seconds has to arrive at 3.5.
    controls.slider()->setSingleStep(500);
    // Goes through the slider's action as a key press would, and unlike setValue it emits the
    // signal for a user's action.
    controls.slider()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(player.log, std::vector<std::string>{"exact 3.5"});
    controls.setPlayer(nullptr);
}

TEST_F(EvidenceViewTest, AudioWithoutASoundDeviceSaysSo) {
    const auto talk = folder.path() / "talk.m4a";
    ASSERT_TRUE(murnvale::testing::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac"},
                                             talk));
    for (bool audible : {true, false}) {
        // Built directly and not through pane(), because this test supplies its own player factory
        // to decide whether there is a sound device.
        EvidenceView view(evidenceParts(*c.store), fileHit("a", talk, Modality::audio), [audible](const std::filesystem::path&) {
            auto player = std::make_unique<RecordingPlayer>();
            player->duration_ = 4;
            player->audible_ = audible;
            return player;
        });
        view.resize(340, 760);
        view.show();
        ASSERT_TRUE(pumpUntil([&] { return view.loading().finished(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(view.loading().state().player) << view.loading().state().documentError.value_or("");
        // Found by its object name, so renaming that label breaks this test.
        auto* message = view.findChild<QLabel*>("mediaMessage");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->isVisible(), !audible);
        if (!audible) {
            EXPECT_EQ(message->text().toStdString(), "没有可用的音频输出设备，播放时不会有声音。");
        }
        // Checked in both passes: the message is added to the controls and does not replace them.
        EXPECT_TRUE(view.mediaControls()->isVisible());
    }
}

// Uses the real media stack on a generated clip of 20 seconds, long enough for a hit at 12.5 with
// room on both sides.
TEST_F(EvidenceViewTest, TheRealPlayerStandsPausedAtTheHitAndSeeksBack) {
    const auto movie = folder.path() / "clip.mp4";
    ASSERT_TRUE(murnvale::testing::runFfmpeg({"-f", "lavfi", "-i", "testsrc=duration=20:size=320x240:rate=25",
                                              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"},
                                             movie));
    SearchResult r = fileHit("v", movie, Modality::video);
    r.locator.start = 12.5;
    auto view = pane(r);
    ASSERT_TRUE(pumpUntil([&] { return view->loading().finished(); }, std::chrono::seconds(30)));
    // The loading state keeps ownership, so this pointer is good while the pane lives and shows
    // the same hit.
    MediaPlayer* player = view->loading().state().player.get();
    ASSERT_TRUE(player) << view->loading().state().documentError.value_or("");
    EXPECT_FALSE(player->playing());
    // 0.2 seconds are five frames at 25 frames a second, which leaves room for where the decoder
    // comes to rest.
    EXPECT_NEAR(player->position(), 12.5, 0.2);
    EXPECT_EQ(view->playerPreview()->player(), player);
    ASSERT_TRUE(view->seekButton()->isEnabled());

    // Moves away from the hit first; otherwise the button's seek back to 12.5 could not be told
    // from doing nothing.
    player->seek(3, true);
    // Seeking finishes while events are handled, so the position is polled and not read once.
    ASSERT_TRUE(pumpUntil([&] { return std::abs(player->position() - 3) < 0.2; }));
    view->seekButton()->click();
    EXPECT_TRUE(pumpUntil([&] { return std::abs(player->position() - 12.5) < 0.2; }));

    // A player taken from the picture is paused.
    player->play();
    // Waits until it really plays, since the pause check below would also pass for a player that
    // had not started.
    ASSERT_TRUE(pumpUntil([&] { return player->playing(); }, std::chrono::seconds(30)));
    // Takes the player from the picture without destroying it; the loading state still owns it, so
    // its state can be read afterwards.
    view->playerPreview()->setPlayer(nullptr);
    EXPECT_FALSE(player->playing());
}

}  // namespace
}  // namespace murnvale::app
