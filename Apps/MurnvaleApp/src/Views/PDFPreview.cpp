// The page view and its fallback; see PDFPreview.h.
#include "Views/PDFPreview.h"

#include <QLabel>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QStackedLayout>

#include "Views/EvidenceFace.h"
#include "murnvale/fileparsers/DocumentPages.h"

namespace murnvale::app {

// Shows a paged document in a stack of two widgets: the PDF view, and a label holding one rendered
// page. show() loads a new document, picks the widget by comparing page counts, and hands the page
// to goTo(), which scrolls the view or draws the label. The stack's current widget is the only
// record of which mode is active.
PDFPreview::PDFPreview(QWidget* parent) : QWidget(parent) {
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    view_ = new QPdfView(this);
    view_->setPageMode(QPdfView::PageMode::MultiPage);
    view_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    // The evidence pane scrolls; a second bar inside it would nest. The
    // pages still move under the wheel within their box.
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document_ = new QPdfDocument(this);
    rendered_ = new QLabel(this);
    rendered_->setAlignment(Qt::AlignCenter);
    stack_->addWidget(view_);
    stack_->addWidget(rendered_);
}

// Detaches the document while both objects still exist, before the base destructor deletes the
// children.
PDFPreview::~PDFPreview() { view_->setDocument(nullptr); }

int PDFPreview::currentPage() const {
    if (showsRenderedPage()) return renderedIndex_;
    return view_->pageNavigator()->currentPage();
}

bool PDFPreview::showsRenderedPage() const { return stack_->currentWidget() == rendered_; }

void PDFPreview::show(const std::shared_ptr<DocumentPages>& pages, int page) {
    if (!pages) return;
    // Compares pointers, so another object for the same file is loaded again.
    const bool newDocument = pages != pages_;
    if (newDocument) {
        pages_ = pages;
        view_->setDocument(nullptr);
        document_->load(QString::fromStdString(pages->pdf().string()));
        ++loads_;
        // A failed load is not Ready and ends at the rendered page, just as a differing count
        // does.
        if (document_->status() == QPdfDocument::Status::Ready && document_->pageCount() == pages->count()) {
            view_->setDocument(document_);
            stack_->setCurrentWidget(view_);
        } else {
            stack_->setCurrentWidget(rendered_);
        }
    }
    // A new document moves even when the number is unchanged, as from page 3 of one to page 3 of
    // another.
    if (newDocument || page != page_) {
        page_ = page;
        goTo(page);
    }
}

void PDFPreview::goTo(int page) {
    const auto index = pageIndex(page, pages_->count());
    if (!index) return;
    if (showsRenderedPage()) {
        try {
            const DecodedImage image = pages_->image(*index, 1600);
            // QImage borrows the pixel buffer without copying, so the decoded image must live
            // until the pixmap is made.
            rendered_->setPixmap(QPixmap::fromImage(
                QImage(image.pixels.data(), int(image.width), int(image.height), qsizetype(image.rowStride),
                       QImage::Format_RGB888)
                    .scaledToWidth(std::max(width(), 200), Qt::SmoothTransformation)));
            renderedIndex_ = *index;
        } catch (...) {
            // A page that cannot be rendered leaves the label empty, and the exception does not
            // reach the caller of show().
            rendered_->clear();
        }
        return;
    }
    view_->pageNavigator()->jump(*index, QPointF(), view_->pageNavigator()->currentZoom());
}

}  // namespace murnvale::app
