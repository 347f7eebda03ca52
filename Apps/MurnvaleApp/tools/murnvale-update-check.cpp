// murnvale-update-check: checks an update feed the way the application does
// and fetches the offered archive, for developers and for release tooling.
//
//   --feed URL               the feed (https; its signature at URL + ".sig")
//   --public-key BASE64      the Ed25519 public key, Base64 of 32 bytes
//   --current-version V      the version to compare with, e.g. 0.1.0
//   --download-dir DIR       where the checked archive is kept
//   --allow-loopback-http    also admit http://127.0.0.1:<port> (test servers only)
//
// Exit 0: the archive's path is the last line on stdout. Exit 2: "no update".
// Exit 1: refused, with the reason on stderr and nothing left in DIR (an
// interrupted run may leave one hidden ".partial" file there).
#include <iostream>
#include <optional>
#include <string>

#include "Updates/UpdateClient.h"
#include "Updates/UpdateError.h"
#include "murnvale/sharedprotocol/Defaults.h"

using namespace murnvale;
using namespace murnvale::updates;

namespace {

int usage() {
    std::cerr << "usage: murnvale-update-check --feed URL --public-key BASE64 --current-version V "
                 "--download-dir DIR [--allow-loopback-http]\n";
    return 1;
}

int refuse(const std::string& reason) {
    std::cerr << reason << "\n";
    return 1;
}

bool isLoopbackHTTP(const Url& url) {
    return url.scheme() == "http" && url.host() == "127.0.0.1" && url.port() && !url.userInfo() && !url.fragment();
}

}  // namespace

int main(int argc, char** argv) {
    setProgramName("murnvale-update-check");
    std::optional<std::string> feed, key, version, directory;
    bool loopback = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= argc || into) return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--feed") ok = value(feed);
        else if (a == "--public-key") ok = value(key);
        else if (a == "--current-version") ok = value(version);
        else if (a == "--download-dir") ok = value(directory);
        else if (a == "--allow-loopback-http") loopback = true;
        else ok = false;
        if (!ok) return usage();
    }
    if (!feed || !key || !version || !directory || directory->empty()) return usage();

    auto publicKey = UpdatePublicKey::fromBase64(*key);
    if (!publicKey) return refuse("the public key is not Base64 of 32 bytes");
    if (!parseVersion(*version)) return refuse("the current version is not dot-separated non-negative integers");
    auto feedURL = Url::parse(*feed);
    if (!feedURL || !(isAcceptableFeedURL(*feedURL) || (loopback && isLoopbackHTTP(*feedURL))))
        return refuse("the feed address must be https with a host and no user, password or fragment");

    ModelTransportOptions transport;
    transport.addresses.allowLoopbackHTTP = loopback;
    UpdateClient client({*feedURL, *publicKey}, transport);
    try {
        auto offer = client.fetchOffer(*version, {});
        if (!offer) {
            std::cout << "no update" << std::endl;
            return 2;
        }
        if (offer->informationOnly)
            return refuse("version " + offer->version + " is information only: " + offer->url.absoluteString());
        std::cout << "Orlivo " << offer->displayVersion << " (" << offer->version << ")" << std::endl;
        auto archive = client.download(*offer, *directory, {}, {});
        std::cout << archive.path().string() << std::endl;
        return 0;
    } catch (const UpdateError& e) {
        return refuse(e.reason());
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}
