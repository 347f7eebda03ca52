// The logo of a cloud service, drawn from a provider id ("outlook",
// "teams-meetings" and the catalogue's ids map onto their service): the
// service's own picture at ":/logos/<raw id>.png" in its own colours, or,
// without one, the cloud symbol tinted with the palette's highlight. Always
// 28 x 28; the picture is looked up on every paint, nothing is cached.
#pragma once

#include <optional>
#include <string>

#include <QImage>
#include <QWidget>

namespace murnvale::app {

class CloudServiceLogo final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 28;

    explicit CloudServiceLogo(std::string providerID, QWidget* parent = nullptr);

    const std::string& providerID() const { return providerID_; }
    void setProviderID(std::string providerID);

    // The resource name for an id ("teams-chat" for "teams-meetings"); none: the fallback.
    static std::optional<std::string> artworkName(const std::string& providerID);
    // The loaded picture; none when there is no name or the file does not load.
    static std::optional<QImage> artwork(const std::string& providerID);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string providerID_;
};

}  // namespace murnvale::app
