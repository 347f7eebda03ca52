// Finding the application's resource bundle and loading its images.
#include "Views/OrlivoAssets.h"

#include <cstdlib>

#include <QPixmap>

#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::app::OrlivoAssets {

namespace {

// Locates the resource bundle's folder and loads the brand images from it. The cached accessors
// build on each other: menuBarMark() draws on mark(), which reads from bundle(), which keeps the
// result of findBundle(). A failure travels along that chain as an empty path or a null image, not
// as an exception.
QString inBundle(const std::filesystem::path& bundle, const char* name) {
    return QString::fromStdString((bundle / name).string());
}

}  // namespace

std::filesystem::path findBundle() {
    std::error_code ec;
    // An empty variable counts as unset, and one that names no folder falls through to the next
    // place.
    if (const char* named = std::getenv("MURNVALE_APP_BUNDLE"); named && *named)
        if (std::filesystem::is_directory(named, ec)) return named;
    // The error code form does not throw; if the link cannot be read, the search goes on with the
    // build path.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = executable.parent_path() / kBundleName;
        if (std::filesystem::is_directory(beside, ec)) return beside;
    }
    std::filesystem::path built = MURNVALE_APP_BUNDLE_BUILD_PATH;
    if (std::filesystem::is_directory(built, ec)) return built;
    return {};
}

const std::filesystem::path& bundle() {
    // The static runs the search and its warning once, so a later change of the environment has no
    // effect.
    static const std::filesystem::path found = [] {
        auto path = findBundle();
        // A packaging fault: the brand images and fonts are missing, the rest works.
        if (path.empty()) logging::category("AppActions")->warn("the application's resource bundle is missing");
        return path;
    }();
    return found;
}

QImage loadMark(const std::filesystem::path& bundle) {
    if (bundle.empty()) return {};
    QImage image(inBundle(bundle, "orlivo-mark.png"));
    if (image.isNull()) return {};
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QIcon makeMenuBarMark(const QImage& mark) {
    QPixmap copy(kMenuBarMarkSize, kMenuBarMarkSize);
    copy.fill(Qt::transparent);
    // Without a mark the icon is a transparent 18 x 18 square, not a null icon.
    if (!mark.isNull())
        copy = QPixmap::fromImage(
            mark.scaled(kMenuBarMarkSize, kMenuBarMarkSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    QIcon icon(copy);
    icon.setIsMask(true);
    return icon;
}

const QImage& mark() {
    static const QImage loaded = loadMark(bundle());
    return loaded;
}

const QIcon& menuBarMark() {
    static const QIcon icon = makeMenuBarMark(mark());
    return icon;
}

const QIcon& appIcon() {
    static const QIcon icon = [] {
        if (bundle().empty()) return QIcon();
        QPixmap pixmap(inBundle(bundle(), "OrlivoAppIcon.png"));
        return pixmap.isNull() ? QIcon() : QIcon(pixmap);
    }();
    return icon;
}

}  // namespace murnvale::app::OrlivoAssets
