// The application's resource bundle "Murnvale_MurnvaleApp.bundle" and the
// brand images in it: the mark (one colour on transparency, drawn as a
// template), its 18 x 18 copy for the tray, and the application icon.
//
// The bundle is found as the other bundles are: the folder named by
// $MURNVALE_APP_BUNDLE, else beside the executable, else in the build tree.
// Each value is made once, at its first use, on the GUI thread. A missing
// bundle or image gives empty values; nothing is reported to the user.
#pragma once

#include <filesystem>

#include <QIcon>
#include <QImage>

namespace murnvale::app::OrlivoAssets {

inline constexpr const char* kBundleName = "Murnvale_MurnvaleApp.bundle";
inline constexpr int kMenuBarMarkSize = 18;

// Empty when no bundle exists.
const std::filesystem::path& bundle();
// The folder the three places give; empty when none exists.
std::filesystem::path findBundle();

// "orlivo-mark.png" of the bundle; a null image when missing or unreadable.
const QImage& mark();
// An independent 18 x 18 copy of the mark as a mask icon.
const QIcon& menuBarMark();
// "OrlivoAppIcon.png"; a null icon when missing.
const QIcon& appIcon();

// The mark of `bundle`, read afresh.
QImage loadMark(const std::filesystem::path& bundle);
// The tray copy made from `mark`.
QIcon makeMenuBarMark(const QImage& mark);

}  // namespace murnvale::app::OrlivoAssets
