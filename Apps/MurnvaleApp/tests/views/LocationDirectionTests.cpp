// Paths and web addresses on an Arabic page, offscreen over a real store: the
// library's root row, the local sources sheet's location line and its line
// for a missing common folder, and the evidence pane's location each set the
// address in a left-to-right isolate, even inside an Arabic sentence,
// so it is drawn in its own order, its leading "/" first, and an Arabic
// folder name inside it does not turn the line around.
#include <QGuiApplication>
#include <QLabel>
#include <QTextLayout>

#include <gtest/gtest.h>

#include "App/PageParts.h"
#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ResultActions.h"
#include "Views/EnhancedLocalSourceRow.h"
#include "Views/EvidenceView.h"
#include "Views/LibrarySourceRow.h"
#include "Views/SidebarView.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

constexpr QChar kLeftToRightIsolate(0x2066);
constexpr QChar kPopIsolate(0x2069);

// The text without the marks that only steer its direction.
QString withoutDirectionMarks(QString text) {
    for (char16_t mark : {u'\u200E', u'\u200F', u'\u2066', u'\u2067', u'\u2068', u'\u2069'}) text.remove(QChar(mark));
    return text;
}

// Where on the line each character of `label`'s text is drawn, from the left,
// laid out as the label paints it: its font and its paragraph direction.
struct DrawnLine {
    explicit DrawnLine(const QLabel& label) : layout(label.text(), label.font()) {
        QTextOption option;
        option.setTextDirection(label.layoutDirection());
        layout.setTextOption(option);
        layout.beginLayout();
        layout.createLine().setLineWidth(100'000);
        layout.endLayout();
    }
    qreal left(int index) const {
        const auto runs = layout.glyphRuns(index, 1);
        return runs.isEmpty() || runs.first().positions().isEmpty() ? -1 : runs.first().positions().first().x();
    }
    QTextLayout layout;
};

// An Arabic interface, laid out right to left, for the life of the object.
struct ArabicPage {
    ArabicPage() {
        LocalizationSettings::shared().setLanguage(AppLanguage::arabic);
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    }
    ~ArabicPage() {
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        LocalizationSettings::shared().setLanguage(before);
    }
    AppLanguage before = LocalizationSettings::shared().language();
};

TEST(LocationDirection, PathsAndAddressesReadLeftToRightOnAnArabicPage) {
    ArabicPage arabic;
    ConnectedStore connected;
    const std::string path = "/home/أحمد/Documents/report 2.pdf";
    const std::string address = "https://example.com/أحمد/report?x=1";
    struct Case {
        const char* site;
        std::string location;
        // Pieces of the location in their order; each must be drawn right of the one before.
        std::vector<std::string> pieces;
        std::function<std::pair<std::unique_ptr<QWidget>, QLabel*>()> show;
    };
    const auto libraryRow = [&] {
        auto row = std::make_unique<LibraryLocalSourceRow>(RootRecord("r", path, {}), connected.store->agent(),
                                                           connected.store->resultActions(),
                                                           connected.store->enhancedLocalSources());
        auto* label = row->path();
        return std::pair<std::unique_ptr<QWidget>, QLabel*>(std::move(row), label);
    };
    const auto sheetRow = [&] {
        auto row = std::make_unique<EnhancedLocalSourceRow>(
            EnhancedLocalSource("other-local-app", "其他本地应用资料", "", "folder", ""), [] {}, [](bool) {});
        row->update(std::nullopt, path, std::nullopt, false);
        auto* label = row->location();
        return std::pair<std::unique_ptr<QWidget>, QLabel*>(std::move(row), label);
    };
    // A folder whose first letters are Arabic: an isolate that took its
    // direction from them would draw the path right to left.
    const std::string missingFolder = "/بيانات/أحمد/Downloads";
    const auto missingRow = [&] {
        auto row = std::make_unique<EnhancedLocalSourceRow>(
            EnhancedLocalSource("downloads", "下载", "", "arrow.down.circle", missingFolder), [] {}, [](bool) {});
        auto* label = row->summary();
        return std::pair<std::unique_ptr<QWidget>, QLabel*>(std::move(row), label);
    };
    const auto evidence = [&](SearchResult hit) {
        auto pane = std::make_unique<EvidenceView>(evidenceParts(*connected.store), hit);
        auto* label = pane->locationLabel();
        return std::pair<std::unique_ptr<QWidget>, QLabel*>(std::move(pane), label);
    };
    SearchResult fileHit = fileResult("f", "report 2.pdf");
    fileHit.path = path;
    SearchResult cloudHit = fileResult("c", "report");
    cloudHit.path = "cloud/item-1";
    cloudHit.source = WorkResultSource("s1", "github", true, std::nullopt, Url::parse(address));
    const std::vector<std::string> pathPieces{"/home", "home/", "Documents", "report", ".pdf"};
    const Case cases[] = {
        {"library root row", path, pathPieces, libraryRow},
        {"local sources sheet location", path, pathPieces, sheetRow},
        {"missing common folder, in a sentence", missingFolder, {"/بيانات", "Downloads"}, missingRow},
        {"evidence file location", path, pathPieces, [&] { return evidence(fileHit); }},
        {"evidence original address", address, {"https", "example", "report", "x=1"}, [&] { return evidence(cloudHit); }},
    };
    for (const auto& c : cases) {
        auto [widget, label] = c.show();
        ASSERT_NE(label, nullptr) << c.site;
        widget->resize(900, 600);
        widget->show();
        pumpFor(std::chrono::milliseconds(5));
        ASSERT_EQ(label->layoutDirection(), Qt::RightToLeft) << c.site;
        const QString shown = label->text();
        const QString location = QString::fromStdString(c.location);
        EXPECT_TRUE(shown.contains(kLeftToRightIsolate + location + kPopIsolate)) << c.site << ": " << shown.toStdString();
        EXPECT_TRUE(withoutDirectionMarks(shown).contains(location)) << c.site << ": the whole location, in its own order";
        const DrawnLine line(*label);
        const int start = shown.indexOf(location);
        ASSERT_GE(start, 0) << c.site;
        qreal previous = -1;
        for (const auto& piece : c.pieces) {
            const int at = start + location.indexOf(QString::fromStdString(piece));
            ASSERT_GE(at, start) << c.site << ": " << piece;
            const qreal x = line.left(at);
            EXPECT_GT(x, previous) << c.site << ": \"" << piece << "\" is drawn left of the piece before it";
            previous = x;
        }
    }
}

}  // namespace
}  // namespace murnvale::app::testing
