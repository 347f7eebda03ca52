// Painting a result row: fixed metrics, mirrored right to left.
#include "Views/ResultRow.h"

#include <QAbstractItemView>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>

#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/ResultRowFace.h"

namespace murnvale::app {

namespace {

// Compact: a list at the minimum window size still shows several rows.
constexpr int kPadding = 8;
constexpr int kLead = 10;
constexpr int kIconGap = 14;
constexpr int kLineGap = 4;
constexpr int kMetaGap = 6;
constexpr qreal kMetaSymbol = 12;
// Longer excerpts are cut before eliding: one line never needs more.
constexpr int kExcerptLimit = 600;

int iconLookupCount = 0;

QString qtext(const std::string& text) { return QString::fromStdString(text); }
// Names and places are user data: isolated, so a right-to-left name keeps the
// row's own direction.
QString isolated(const QString& text) { return QChar(0x2068) + text + QChar(0x2069); }

QFont nameFont() { return OrlivoTheme::font(14, QFont::DemiBold); }
QFont smallFont() { return OrlivoTheme::font(12, QFont::Normal); }

// The theme icon of a file type, by extension; null when the theme has none.
const QIcon& fileIcon(const std::string& path) {
    static QHash<QString, QIcon> icons;
    // Outside a desktop session Qt's theme is bare "hicolor", which has no file
    // type icons; GNOME's set, where installed, fills in before the bundled symbol.
    static const bool fallback = [] {
        const QString current = QIcon::fallbackThemeName();
        if ((current.isEmpty() || current == "hicolor") && QFileInfo::exists("/usr/share/icons/Adwaita/index.theme")) {
            QIcon::setFallbackThemeName("Adwaita");
            // Themes read before this keep their old parents until the paths are set again.
            QIcon::setThemeSearchPaths(QIcon::themeSearchPaths());
        }
        return true;
    }();
    (void)fallback;
    const QString suffix = QFileInfo(qtext(path)).suffix().toLower();
    if (auto found = icons.constFind(suffix); found != icons.constEnd()) return *found;
    ++iconLookupCount;
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForFile(qtext(path), QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    return *icons.insert(suffix, icon);
}

void drawSymbol(QPainter& painter, std::string_view name, const QColor& tint, const QRectF& box, qreal size) {
    auto symbol = OrlivoSymbols::pixmap(name, tint, size, painter.device()->devicePixelRatioF());
    if (symbol.isNull()) return;
    const QRectF shown(box.center() - QPointF(size / 2, size / 2), QSizeF(size, size));
    painter.drawPixmap(shown, symbol, QRectF(symbol.rect()));
}

}  // namespace

ResultRow::ResultRow(Lookup lookup, QObject* parent) : QStyledItemDelegate(parent), lookup_(std::move(lookup)) {}

int ResultRow::rowHeight() {
    const QFontMetrics name(nameFont());
    const QFontMetrics small(smallFont());
    return kPadding + name.height() + kLineGap + small.lineSpacing() + kLineGap + small.height() + kPadding;
}

int ResultRow::iconLookups() { return iconLookupCount; }

void ResultRow::prepareIcons(const std::vector<SearchResult>& hits) {
    for (const auto& hit : hits)
        if (rowIcon(hit) == RowIcon::file) fileIcon(hit.path);
}

QSize ResultRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight()};
}

void ResultRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const SearchResult* result = lookup_ ? lookup_(index) : nullptr;
    if (!result) return;
    const RowFace face = rowFace(*result);
    const Qt::LayoutDirection direction = option.direction;
    const bool selected = option.state & QStyle::State_Selected;
    const bool focused = option.widget && option.widget->hasFocus();
    const bool emphasis = emphasized(selected, focused, option.state & QStyle::State_Active);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setLayoutDirection(direction);
    const QRect row = option.rect.adjusted(kInset, 1, -kInset, -1);
    if (selected) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(row), 8, 8);
        painter->fillPath(shape, emphasis ? option.palette.color(QPalette::Active, QPalette::Highlight)
                                          : OrlivoTheme::selection());
    }
    const QColor ink = emphasis ? option.palette.color(QPalette::Active, QPalette::HighlightedText) : OrlivoTheme::ink();
    QColor secondary = emphasis ? ink : OrlivoTheme::muted();
    if (emphasis) secondary.setAlphaF(0.85);

    // Laid out left to right, each piece mirrored into place.
    auto place = [&](const QRect& r) { return QStyle::visualRect(direction, row, r); };
    const QRect iconBox(row.left() + kLead, row.top() + kPadding, kIconSize, kIconSize);
    if (face.icon == RowIcon::cloud) {
        drawSymbol(*painter, "cloud", emphasis ? ink : OrlivoTheme::forest(), place(iconBox), 22);
    } else {
        const QRect box = place(iconBox.adjusted(0, 2, 0, 2));
        const QIcon& icon = fileIcon(result->path);
        if (!icon.isNull()) icon.paint(painter, box);
        else drawSymbol(*painter, "doc", OrlivoTheme::muted(), box, kIconSize - 4);
    }

    const int left = iconBox.right() + 1 + kIconGap;
    const int width = std::max(0, row.right() - kLead - left);
    const QFont name = nameFont();
    const QFont small = smallFont();
    const QFontMetrics nameMetrics(name);
    const QFontMetrics smallMetrics(small);
    const QFlags<Qt::AlignmentFlag> lead = Qt::AlignLeading | Qt::AlignVCenter;
    int y = row.top() + kPadding;

    painter->setFont(name);
    painter->setPen(ink);
    const QRect nameRect(left, y, width, nameMetrics.height());
    painter->drawText(place(nameRect), lead, nameMetrics.elidedText(isolated(qtext(face.name)), Qt::ElideMiddle, width));
    y += nameMetrics.height() + kLineGap;

    // One line of excerpt, cut at its end; the preview shows the whole passage.
    // It keeps its own direction: an English line in an Arabic row ends on its right.
    painter->setFont(small);
    painter->setPen(secondary);
    const QString excerpt = qtext(face.excerpt).left(kExcerptLimit);
    const int lineHeight = smallMetrics.lineSpacing();
    if (!excerpt.isEmpty())
        painter->drawText(place(QRect(left, y, width, lineHeight)), lead,
                          smallMetrics.elidedText(isolated(excerpt), Qt::ElideRight, width));
    y += lineHeight + kLineGap;

    // Meta line: symbol and reason, "·", the place, then the kind at the far edge.
    const int metaHeight = smallMetrics.height();
    const QString kind = qtext(face.kind);
    const int kindWidth = smallMetrics.horizontalAdvance(kind);
    const QString dot = QStringLiteral("·");
    const int dotWidth = smallMetrics.horizontalAdvance(dot);
    int x = left;
    drawSymbol(*painter, face.reasonSymbol, secondary, place(QRect(x, y, int(kMetaSymbol), metaHeight)), kMetaSymbol);
    x += int(kMetaSymbol) + 4;
    const int room = std::max(0, width - int(kMetaSymbol) - 4 - 2 * kMetaGap - dotWidth - kMetaGap - kindWidth);
    const QString reason = smallMetrics.elidedText(qtext(face.reason), Qt::ElideRight, room / 2);
    const int reasonWidth = smallMetrics.horizontalAdvance(reason);
    painter->drawText(place(QRect(x, y, reasonWidth, metaHeight)), lead, reason);
    x += reasonWidth + kMetaGap;
    painter->drawText(place(QRect(x, y, dotWidth, metaHeight)), lead, dot);
    x += dotWidth + kMetaGap;
    const int locationRoom = std::max(0, left + width - kindWidth - kMetaGap - x);
    painter->drawText(place(QRect(x, y, locationRoom, metaHeight)), lead,
                      smallMetrics.elidedText(isolated(qtext(face.location)), Qt::ElideRight, locationRoom));
    painter->drawText(place(QRect(left + width - kindWidth, y, kindWidth, metaHeight)), lead, kind);
    painter->restore();
}

}  // namespace murnvale::app
