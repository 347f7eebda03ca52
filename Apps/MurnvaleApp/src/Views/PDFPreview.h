// One page document in the evidence pane: a continuous page view fitted to
// its width over the document's PDF, loaded once per document and moved to
// the hit's page only when the document or the page changes, so the status
// poll never undoes the user's scrolling. When QtPdf reads another page
// count than the indexer did, the page is shown as the indexer renders it.
#pragma once

#include <memory>

#include <QWidget>

class QLabel;
class QPdfDocument;
class QPdfView;
class QStackedLayout;

namespace murnvale {
class DocumentPages;
}

namespace murnvale::app {

class PDFPreview final : public QWidget {
    Q_OBJECT
public:
    explicit PDFPreview(QWidget* parent = nullptr);
    ~PDFPreview() override;

    // The 1-based page; 0 or less shows the first, past the end stays where it is.
    void show(const std::shared_ptr<DocumentPages>& pages, int page);

    QPdfView* view() const { return view_; }
    QPdfDocument* document() const { return document_; }
    // How many times a document was loaded.
    int loads() const { return loads_; }
    // The page the view stands at (from 0).
    int currentPage() const;
    bool showsRenderedPage() const;

private:
    void goTo(int page);

    QStackedLayout* stack_ = nullptr;
    QPdfView* view_ = nullptr;
    QPdfDocument* document_ = nullptr;
    QLabel* rendered_ = nullptr;
    std::shared_ptr<DocumentPages> pages_;
    int page_ = 0;
    int loads_ = 0;
    int renderedIndex_ = 0;
};

}  // namespace murnvale::app
