// evidence_bench: the evidence pane of a 100-page PDF, offscreen, over the
// real store and a scripted agent: from the pane's creation (the selection)
// until its page is painted (the page's blue fill shows in the page view,
// which QtPdf renders on a thread of its own), for a hit on page 1 and one
// on page 100, median of 9 each; target at most 300 ms each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <QApplication>
#include <QPdfView>

#include "App/PageParts.h"
#include "Views/EvidenceView.h"
#include "Views/PDFPreview.h"
#include "murnvale/fileparsers/testing/PdfFile.h"
#include "support/StoreFixture.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string hundredPages() {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int i = 0; i < 100; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count 100 >>");
    for (int i = 0; i < 100; ++i) {
        const std::string content = "0 0 1 rg 0 0 595 842 re f";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                          std::to_string(4 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    return murnvale::testing::pdfFile(objects);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ConnectedStore connected;
    TemporaryFolder folder;
    const auto file = folder.path() / "hundred.pdf";
    std::ofstream(file) << hundredPages();
    bool met = true;
    for (int page : {1, 100}) {
        std::vector<double> times;
        for (int i = 0; i < 9; ++i) {
            SearchResult hit = fileResult("p" + std::to_string(i), "hundred.pdf");
            hit.path = file.string();
            hit.modality = Modality::document;
            hit.locator.page = page;
            const auto started = SteadyClock::now();
            EvidenceView view(evidenceParts(*connected.store), hit);
            view.resize(340, 760);
            view.show();
            // The page's blue fill in the middle of the page view, as painted now.
            const auto painted = [&] {
                auto* viewport = view.pdfPreview()->view()->viewport();
                const QColor middle = viewport->grab().toImage().pixelColor(viewport->rect().center());
                return middle.blue() > 200 && middle.red() < 60;
            };
            if (!pumpUntil([&] { return view.loading().state().documentPages != nullptr && painted(); }))
                std::printf("page %d never painted\n", page);
            times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
            if (view.pdfPreview()->currentPage() != page - 1) std::printf("page %d not reached\n", page);
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        std::printf("evidence_bench page %d: median %.1f ms (target <= 300)\n", page, median);
        met = met && median <= 300;
    }
    return met ? 0 : 1;
}
