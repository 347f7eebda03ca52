// The whole content of the main window: the sidebar and, beside it, the
// detail column (the update banner, the page, the status line). The page is
// the connection state while the store is not connected, else the library
// or the search page. It also carries what the window's parts share: the
// count of arrow-key moves that scroll the results, and whether the
// evidence pane is shown ("showEvidence" in the settings file, read by each
// new window).
#pragma once

#include <functional>

#include <QWidget>

#include "Views/MainWindowFace.h"
#include "Views/SearchPage.h"
#include "murnvale/sharedprotocol/Defaults.h"

class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace murnvale::app {

class AgentSession;
class AppUpdateStore;
class LibraryView;
class SearchEmptyState;
class SearchPage;
class SidebarView;
class StatusBar;

// What the content shows: the search page's parts (whose session, account,
// workspace and reconnect the content uses too), the settings file and the
// library page and the status line, which the window makes.
struct ContentParts {
    SearchPageParts search;
    // Keeps "showEvidence"; none: the pane starts shown and nothing is kept.
    Defaults* defaults = nullptr;
    std::function<LibraryView*(QWidget* parent)> library;
    std::function<StatusBar*(QWidget* parent)> statusBar;
};

class ContentView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSidebarMinimum = 210;
    static constexpr int kSidebarInitial = 230;
    static constexpr int kSidebarMaximum = 280;
    static constexpr const char* kShowEvidenceKey = "showEvidence";

    // `updater` may be null (no banner); `openSettings` opens the settings window.
    ContentView(ContentParts parts, AppUpdateStore* updater, std::function<void()> openSettings,
                QWidget* parent = nullptr);

    DetailPage detailPage() const { return shownPage_; }
    bool showEvidence() const { return showEvidence_; }
    void setShowEvidence(bool show);
    int keyboardSelectionRequest() const { return keyboardSelectionRequest_; }

    QSplitter* splitter() const { return splitter_; }
    SidebarView* sidebar() const { return sidebar_; }
    SearchPage* searchPage() const { return search_; }
    LibraryView* libraryPage() const { return library_; }
    SearchEmptyState* connectionState() const { return connection_; }
    QPushButton* reconnectButton() const { return reconnectButton_; }
    QProgressBar* connectingSpinner() const { return spinner_; }
    StatusBar* statusBar() const { return statusBar_; }

Q_SIGNALS:
    void showEvidenceChanged();
    void keyboardSelectionRequestChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    AgentSession& agent_;
    WorkspaceStore& workspace_;
    Defaults* defaults_;
    std::function<void()> reconnect_;
    DetailPage shownPage_ = DetailPage::connection;
    bool showEvidence_ = true;
    int keyboardSelectionRequest_ = 0;
    QSplitter* splitter_ = nullptr;
    SidebarView* sidebar_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    SearchEmptyState* connection_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QPushButton* reconnectButton_ = nullptr;
    LibraryView* library_ = nullptr;
    SearchPage* search_ = nullptr;
    StatusBar* statusBar_ = nullptr;
};

}  // namespace murnvale::app
