// The collection picker: the collections of a newly authorised account, of
// which the user ticks up to 100 to make one new cloud work source, with the
// attachment switch and "添加并同步". It serves the direct path (a pending
// direct credential) and the connection-service path (a pending service
// credential) alike; the work sources block hosts it in a sheet.
//
// Every choice lives in the cloud work store; the picker keeps only its
// filter text, emptied each time it comes on screen. The rows are one list
// model behind a filter proxy (no widget per row): Outlook mail folders in
// mail-program order, every other service in the store's order. GUI thread only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QSortFilterProxyModel>
#include <QWidget>

#include "Views/CollectionPickerFace.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;

namespace murnvale {
class SerialExecutor;
}

namespace murnvale::app {

class CloudWorkStore;
class PendingConnection;

// The offered collections in display order, ticked from the pending connection's selection.
class CollectionListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { OwnerRole = Qt::UserRole + 1, IDRole };

    explicit CollectionListModel(PendingConnection& pending, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The folded name the filter compares.
    const std::string& filterKeyAt(int row) const { return rows_[static_cast<std::size_t>(row)].key; }
    // Re-reads the store: a new list is laid out again, a changed selection or saving flag only repainted.
    void follow();
    // Lays the rows out again, as after a change of language.
    void relabel();

private:
    struct Row {
        WorkCollection collection;
        std::string key;
        QString name;
        QString owner;  // "所属：…", empty for a top-level collection
    };
    void rebuild();

    PendingConnection& pending_;
    std::vector<Row> rows_;
    std::vector<WorkCollection> shownFrom_;
    std::optional<std::string> orderedFor_;
    std::set<std::string> selection_;
    bool saving_ = false;
};

// Keeps the rows whose name contains the query, case ignored.
class CollectionFilterModel final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit CollectionFilterModel(CollectionListModel& source, QObject* parent = nullptr);
    void setQuery(const std::string& query);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    CollectionListModel& source_;
    std::string queryKey_;
};

class CollectionPicker final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 550;

    // Tasks it starts run on `executor`, the cloud work store's.
    CollectionPicker(CloudWorkStore& cloud, SerialExecutor& executor, QWidget* parent = nullptr);

    QString collectionQuery() const;
    void setCollectionQuery(const QString& query);
    // The rows shown now, as the list draws them.
    QAbstractItemModel* rows() const { return filter_; }
    CollectionListModel* collectionModel() const { return model_; }

    QLabel* titleLabel() const { return title_; }
    QLabel* accountLabel() const { return account_; }
    QLabel* scopeLabel() const { return scope_; }
    QLabel* warningLabel() const { return warning_; }
    QLineEdit* filterField() const { return query_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* clearButton() const { return clear_; }
    QListView* list() const { return list_; }
    QLabel* listMessage() const { return message_; }
    QWidget* loadingRow() const { return loading_; }
    QPushButton* reloadButton() const { return reload_; }
    QLabel* errorLabel() const { return error_; }
    QCheckBox* downloadSwitch() const { return download_; }
    const std::vector<QLabel*>& noteLabels() const { return notes_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* primaryButton() const { return primary_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    CloudWorkStore& cloud_;
    SerialExecutor& executor_;
    CollectionListModel* model_ = nullptr;
    CollectionFilterModel* filter_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* account_ = nullptr;
    QWidget* directNotes_ = nullptr;
    QLabel* scope_ = nullptr;
    QLabel* limit_ = nullptr;
    QLabel* warning_ = nullptr;
    QLineEdit* query_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* clear_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* loading_ = nullptr;
    QLabel* loadingText_ = nullptr;
    QPushButton* reload_ = nullptr;
    QLabel* error_ = nullptr;
    QCheckBox* download_ = nullptr;
    std::vector<QLabel*> notes_;
    QPushButton* cancel_ = nullptr;
    QPushButton* primary_ = nullptr;
};

}  // namespace murnvale::app
