// One hit painted as a row of the results list: the icon (the cloud symbol or
// the file type's icon), then the name, a two-line excerpt and the meta line
// of reason, place and kind. The row keeps no state: its texts come from
// rowFace() at paint time, in the current language, so a language or
// appearance change only repaints.
//
// The emphasised look (the selected row while the list has the focus in the
// active window) draws every text in the palette's highlighted-text colour.
// File icons are looked up once per file type and kept, for all the types of
// an answer when the list takes it, so scrolling never looks one up; a type
// without a theme icon draws the bundled "doc" symbol.
#pragma once

#include <functional>
#include <vector>

#include <QStyledItemDelegate>

#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::app {

class ResultRow final : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Gives the hit of a row; null draws nothing.
    using Lookup = std::function<const SearchResult*(const QModelIndex&)>;

    static constexpr int kIconSize = 36;
    static constexpr int kInset = 8;

    explicit ResultRow(Lookup lookup, QObject* parent = nullptr);

    // The one height of every row (the excerpt keeps room for two lines).
    static int rowHeight();
    // Icon lookups so far, over every row; a type looked up once is not counted again.
    static int iconLookups();
    // Looks up the icons of the file types among `hits` that are not kept yet.
    static void prepareIcons(const std::vector<SearchResult>& hits);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    Lookup lookup_;
};

}  // namespace murnvale::app
