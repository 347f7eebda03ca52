// The library header's pop-up button "添加来源", in its local form: a folder
// ("本地目录…") and the local sources manager ("本机应用与常用文件夹…").
// The cloud services and the connection settings join its menu with the
// cloud sources. Enabled only as the page says (isEnabled).
#pragma once

#include <QToolButton>

class QAction;
class QMenu;

namespace murnvale::app {

class AppStore;

class AddSourceMenu final : public QToolButton {
    Q_OBJECT
public:
    AddSourceMenu(AppStore& store, QWidget* parent = nullptr);

    QAction* folderAction() const { return folder_; }
    QAction* localSourcesAction() const { return localSources_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void reread();

    AppStore& store_;
    QMenu* menu_ = nullptr;
    QAction* folder_ = nullptr;
    QAction* localSources_ = nullptr;
};

}  // namespace murnvale::app
