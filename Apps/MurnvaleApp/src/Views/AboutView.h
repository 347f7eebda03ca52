// The About window "about": the logo and wordmark, the slogan, the installed
// version, the update check with the reason it cannot run, a short note on
// what the application does and the link to the product web site.
//
// It keeps no state of its own: the reason line and the check follow the
// update status, and every text is read again when the language changes.
// The version and the site come from the installed Info.json
// ("CFBundleShortVersionString", "MVProductWebsiteURL").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QUrl>
#include <QWidget>

#include "murnvale/sharedprotocol/Json.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace murnvale::app {

class UpdateStatus;
class UrlOpener;

class AboutView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;
    static constexpr int kPadding = 32;

    AboutView(UpdateStatus& updates, json::Value bundleInfo, std::shared_ptr<UrlOpener> opener,
              QWidget* parent = nullptr);

    // The value of "CFBundleShortVersionString" when it is a string, else "—".
    static std::string version(const json::Value& bundleInfo);
    // "MVProductWebsiteURL" when it is an absolute https address with a host and no user.
    static std::optional<QUrl> websiteURL(const json::Value& bundleInfo);

    QLabel* versionLine() const { return version_; }
    QLabel* reasonLine() const { return reason_; }
    QPushButton* checkButton() const { return check_; }
    // None when the build has no usable site address.
    QAbstractButton* siteLink() const { return link_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void reread();
    void followUpdates();
    void applyColours();
    void fitHeight();

    UpdateStatus& updates_;
    json::Value info_;
    std::shared_ptr<UrlOpener> opener_;
    std::optional<QUrl> site_;
    QLabel* slogan_ = nullptr;
    QLabel* version_ = nullptr;
    QPushButton* check_ = nullptr;
    QLabel* reason_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* note_ = nullptr;
    QAbstractButton* link_ = nullptr;
};

}  // namespace murnvale::app
