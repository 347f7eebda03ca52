// What the window shows beside the index and its results: the page, the
// alert, the passing notice, the search field's focus request and the
// confirmation before clearing the data and whether a clear runs. Every part of the application that
// reports to the person writes the alert or the notice here.
//
// Threading: GUI thread only. Signals: each field has a <field>Changed
// signal, emitted only when an assignment changes the value.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Services/TaskHandle.h"
#include "Stores/WorkspacePage.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AppClock;
struct AppServices;

class WorkspaceStore final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kNoticeDuration{3};

    explicit WorkspaceStore(const AppServices& services);
    ~WorkspaceStore() override;

    const std::optional<WorkspacePage>& page() const { return page_; }
    void setPage(std::optional<WorkspacePage> page);
    // The library page with its add-source menu open, for the buttons
    // elsewhere that add a source (the library has no cloud section before
    // the first one).
    void requestAddSource();
    int focusRequest() const { return focusRequest_; }
    void setFocusRequest(int request);

    // The alert; its button clears it.
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> text);
    void clearError() { setError(std::nullopt); }

    // A short confirmation that goes away by itself after kNoticeDuration.
    const std::optional<std::string>& notice() const { return notice_; }
    void showNotice(const std::string& text);

    bool showPurge() const { return showPurge_; }
    void setShowPurge(bool show);
    // True while AppStore::purge() runs; it alone writes it.
    bool purging() const { return purging_; }
    void setPurging(bool value);

Q_SIGNALS:
    void pageChanged();
    void addSourceRequested();
    void focusRequestChanged();
    void errorChanged();
    void noticeChanged();
    void showPurgeChanged();
    void purgingChanged();

private:
    void setNotice(std::optional<std::string> text);

    std::shared_ptr<SerialExecutor> executor_;
    std::shared_ptr<AppClock> clock_;
    std::optional<WorkspacePage> page_ = WorkspacePage::search;
    int focusRequest_ = 0;
    std::optional<std::string> error_;
    std::optional<std::string> notice_;
    std::optional<TaskHandle> noticeTask_;
    bool showPurge_ = false;
    bool purging_ = false;
};

}  // namespace murnvale::app
