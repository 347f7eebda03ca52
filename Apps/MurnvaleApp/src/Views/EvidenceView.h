// The evidence pane: the selected hit in detail beside the results list. A
// title bar with the kind of hit, a scrolling body (the image, player, page
// or cloud video preview; name, locator and notes; why it matched and how
// strongly; the passage; where the original lives) and an action bar that
// opens, reveals or copies the original through the store.
//
// One pane shows one hit: it starts its loading run when made and hands
// back what the run left when it goes away. The same hit with changed
// fields (setResult) redraws without a new run. Widgets are made once;
// redraw() sets texts and visibility from the face.
#pragma once

#include <functional>
#include <optional>

#include "Views/EvidenceFace.h"
#include "Views/EvidenceLoading.h"
#include "Views/EvidencePane.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace murnvale::app {

class AgentSession;
class CloudVideoEvidence;
class MediaControls;
class NativePlayerPreview;
class OrlivoSymbolView;
class PDFPreview;
class ResultActions;

// The stores a pane loads and acts through; the cloud video preview, which
// has stores of its own, comes from `cloudVideo`.
struct EvidenceParts {
    AgentSession& agent;
    ResultActions& actions;
    std::function<CloudVideoEvidence*(const SearchResult& result, QWidget* parent)> cloudVideo;
};

class EvidenceView final : public EvidencePane {
    Q_OBJECT
public:
    EvidenceView(EvidenceParts parts, const SearchResult& result, QWidget* parent = nullptr);
    // With another player (tests, benches).
    EvidenceView(EvidenceParts parts, const SearchResult& result, MediaPlayerMaker makePlayer,
                 QWidget* parent = nullptr);
    ~EvidenceView() override;

    static EvidencePaneFactory factory(EvidenceParts parts);

    void setResult(const SearchResult& result) override;
    const SearchResult& result() const { return result_; }
    const EvidenceLoading& loading() const { return *loading_; }
    const EvidenceFace& face() const { return face_; }

    // The parts tests look at.
    PDFPreview* pdfPreview() const { return pdf_; }
    NativePlayerPreview* playerPreview() const { return playerView_; }
    MediaControls* mediaControls() const { return controls_; }
    QPushButton* seekButton() const { return seek_; }
    QLabel* imageLabel() const { return image_; }
    QLabel* locationLabel() const { return location_; }
    QPushButton* openButton() const { return open_; }
    QToolButton* revealButton() const { return reveal_; }
    QToolButton* copyButton() const { return copy_; }
    CloudVideoEvidence* cloudVideo() const { return cloudVideo_; }

private:
    void build();
    void redraw();
    void placeCloudVideo();

    EvidenceParts parts_;
    SearchResult result_;
    EvidenceLoading* loading_ = nullptr;
    EvidenceFace face_;
    bool drawn_ = false;
    std::optional<std::string> cloudVideoIdentity_;

    QLabel* kind_ = nullptr;
    QLabel* title_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* image_ = nullptr;
    QProgressBar* imageSpinner_ = nullptr;
    QLabel* imageUnavailable_ = nullptr;
    QWidget* mediaSlot_ = nullptr;
    CloudVideoEvidence* cloudVideo_ = nullptr;
    NativePlayerPreview* playerView_ = nullptr;
    QWidget* waveform_ = nullptr;
    MediaControls* controls_ = nullptr;
    QLabel* mediaError_ = nullptr;
    QPushButton* seek_ = nullptr;
    PDFPreview* pdf_ = nullptr;
    QLabel* pageNote_ = nullptr;
    QLabel* pageError_ = nullptr;
    QWidget* pageSpinner_ = nullptr;
    QLabel* pageSpinnerText_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* locator_ = nullptr;
    QLabel* limitation_ = nullptr;
    QLabel* author_ = nullptr;
    QLabel* thread_ = nullptr;
    QLabel* metadata_ = nullptr;
    OrlivoSymbolView* reasonSymbol_ = nullptr;
    QLabel* reason_ = nullptr;
    QLabel* score_ = nullptr;
    QLabel* passageHeading_ = nullptr;
    QLabel* passage_ = nullptr;
    QLabel* locationHeading_ = nullptr;
    QLabel* location_ = nullptr;
    QPushButton* open_ = nullptr;
    QToolButton* reveal_ = nullptr;
    QToolButton* copy_ = nullptr;
};

}  // namespace murnvale::app
