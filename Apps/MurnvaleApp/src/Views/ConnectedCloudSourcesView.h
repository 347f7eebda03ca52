// The library's list of connected cloud sources: for each source of the
// cloud work store, in the agent's order, one block under a divider (none
// above the first) of the service's logo, its name and the source's name
// (cut in the middle, full name as tooltip), the state label, one primary
// control (sync, re-authorise, or the removal spinner), the source menu, and
// a fold-out with the synced collections, the last complete sync and the
// last problem. The menu opens the cache sheet and the removal
// confirmation; every action is one call on the store.
//
// A projection of the store: it keeps only which fold-outs are open (by
// source id, so they survive reloads), the source awaiting the removal
// confirmation and the source whose cache sheet is open. Blocks are keyed by
// source id and redrawn only when their face changed, so a poll that brings
// the same list rebuilds no widget; the block of a source that went shows a
// source that came in the same update. Draws nothing without sources. GUI
// thread only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "Views/ConnectedCloudSourcesFace.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"

class QAction;
class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace murnvale::app {

class AgentSession;
class CloudCacheDetails;
class CloudServiceLogo;
class CloudWorkStore;
class SourceCollectionList;
class SymbolMenuButton;

// One source's block: divider, row and fold-out.
class CloudSourceBlock final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDetailsIndent = 44;

    explicit CloudSourceBlock(QWidget* parent = nullptr);

    // Redraws what differs from the shown face; false when nothing did.
    bool draw(const CloudWorkSource& source, const CloudSourceRowFace& face);
    void setDividerShown(bool shown);
    // Opens or closes the fold-out without announcing it.
    void setOpen(bool open);
    // Readies the block to show another source: the next draw is a first one.
    void reuse();

    const CloudWorkSource& source() const { return source_; }
    const CloudSourceRowFace& face() const { return face_; }
    QWidget* divider() const { return divider_; }
    CloudServiceLogo* logo() const { return logo_; }
    QLabel* providerName() const { return provider_; }
    QLabel* name() const { return name_; }
    QLabel* stateLabel() const { return state_; }
    QLabel* fileNamesOnly() const { return fileNames_; }
    // The spinner and its text; hidden until a removal shows.
    QWidget* removalSpinner() const { return removing_; }
    QPushButton* primaryButton() const { return primary_; }
    SymbolMenuButton* menuButton() const { return menuButton_; }
    // The menu's actions in order, separators left out (made when first asked for or shown).
    std::vector<QAction*> menuActions();
    QAction* menuAction(CloudMenuItem item);
    QToolButton* foldOut() const { return foldOut_; }
    // The fold-out's content and its parts; null until first opened.
    QWidget* details() const { return details_; }
    SourceCollectionList* collections() const { return collections_; }
    QLabel* notice() const { return notice_; }
    QLabel* lastSync() const { return lastSync_; }
    QLabel* lastError() const { return lastError_; }

Q_SIGNALS:
    void primaryClicked();
    void menuChosen(CloudMenuItem item);
    void foldOutToggled(bool open);

private:
    void ensureMenu();
    void ensureDetails();
    void drawDetails();

    CloudWorkSource source_;
    CloudSourceRowFace face_;
    bool drawn_ = false;
    bool menuDirty_ = true;
    std::vector<WorkCollection> shownCollections_;
    std::string shownProvider_;
    QWidget* divider_ = nullptr;
    CloudServiceLogo* logo_ = nullptr;
    QLabel* provider_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* state_ = nullptr;
    QLabel* fileNames_ = nullptr;
    QWidget* removing_ = nullptr;
    QLabel* removingText_ = nullptr;
    QPushButton* primary_ = nullptr;
    SymbolMenuButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    std::map<CloudMenuItem, QAction*> actions_;
    QWidget* fold_ = nullptr;
    QVBoxLayout* foldColumn_ = nullptr;
    QToolButton* foldOut_ = nullptr;
    QWidget* details_ = nullptr;
    QVBoxLayout* detailsColumn_ = nullptr;
    SourceCollectionList* collections_ = nullptr;
    QLabel* notice_ = nullptr;
    QLabel* lastSync_ = nullptr;
    QLabel* lastError_ = nullptr;
};

class ConnectedCloudSourcesView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBlockSpacing = 12;

    // Over the cloud work store; the cache sheet asks `agent`, on whose executor the actions run.
    ConnectedCloudSourcesView(CloudWorkStore& cloud, AgentSession& agent, QWidget* parent = nullptr);
    ~ConnectedCloudSourcesView() override;

    // The blocks in the sources' order.
    std::vector<CloudSourceBlock*> blocks() const;
    CloudSourceBlock* block(const std::string& id) const;
    int visibleDividers() const;
    // How many blocks were ever made.
    int blocksMade() const { return blocksMade_; }

    // The fold-out's binding: true while the id is in the open set.
    bool expanded(const std::string& id) const { return expandedSources_.count(id) > 0; }
    void setExpanded(const std::string& id, bool open);
    const std::set<std::string>& expandedSources() const { return expandedSources_; }

    const std::optional<CloudWorkSource>& removeSource() const { return removeSource_; }
    QMessageBox* removalConfirmation() const;
    const std::optional<CloudWorkSource>& cacheSource() const { return cacheSource_; }
    CloudCacheDetails* cacheSheet() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void follow();
    CloudSourceFlags flagsFor(const CloudWorkSource& source) const;
    CloudSourceBlock* makeBlock();
    void primary(const std::string& id);
    void choose(const std::string& id, CloudMenuItem item);
    void confirmRemoval(const CloudWorkSource& source);
    void openCache(const CloudWorkSource& source);
    const CloudWorkSource* listed(const std::string& id) const;

    CloudWorkStore& cloud_;
    AgentSession& agent_;
    QVBoxLayout* column_ = nullptr;
    std::vector<std::string> shownIDs_;
    std::map<std::string, CloudSourceBlock*> blocks_;
    int blocksMade_ = 0;
    std::set<std::string> expandedSources_;
    std::optional<CloudWorkSource> removeSource_;
    QPointer<QMessageBox> confirmation_;
    std::optional<CloudWorkSource> cacheSource_;
    QPointer<CloudCacheDetails> sheet_;
};

}  // namespace murnvale::app
