// murnvale-connector: the direct road's pieces from the command line, for
// developers checking a service or a fake of one.
//
//   murnvale-connector [--endpoints FILE] [--ca-file FILE] [--connect-to HOST=PORT]...
//                      [--credential FILE] COMMAND ...
//
//   fetch --platform RAWID --url URL --to FILE
//       one attachment download; with a credential the Bearer token goes
//       along (only to the service's own host, as the readers send it).
//       The last stdout line is the byte count and the lower-case SHA-256.
//   account
//       the connected account's name.
//   collections
//       the collections the user may choose, as a JSON array.
//   snapshot --collection ID... [--download] [--keep]
//       the chosen collections read and checked as a device source would
//       be: {"items": [...], "assets": {"<item id>": "<file>"}, "folder": "..."}.
//       The per-sync folder is removed afterwards unless --keep.
//
// The last three need --credential and read the credential's service. The
// credential is a stored NativeCredential's JSON, read from a file so that
// no token appears on the command line (nor in any output). Exit status 0
// on success, 1 with the error's text on stderr otherwise, 2 for a usage
// error.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;

namespace {

int usage() {
    std::cerr << "usage: murnvale-connector [--endpoints FILE] [--ca-file FILE] [--connect-to HOST=PORT]... "
                 "[--credential FILE] COMMAND\n"
                 "  fetch --platform RAWID --url URL --to FILE\n"
                 "  account\n"
                 "  collections\n"
                 "  snapshot --collection ID... [--download] [--keep]\n";
    return 2;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::pair<std::int64_t, std::string> digestOf(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "read download");
    Sha256 hash;
    std::int64_t size = 0;
    std::string block(1 << 16, '\0');
    for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) {
        hash.update(block.data(), static_cast<std::size_t>(n));
        size += n;
    }
    ::close(fd);
    return {size, hash.hexDigest()};
}

int printCollections(const NativeContentClient& client) {
    std::cout << json::encode(client.collections(Date::now())) << std::endl;
    return 0;
}

// Read and checked as the application does for a device source over these
// collections; the folder goes unless asked to stay.
int printSnapshot(const NativeContentClient& client, const std::vector<std::string>& ids, bool download, bool keep) {
    std::vector<WorkCollection> collections;
    for (const auto& id : ids) collections.emplace_back(id, id);
    const NativeCredential& credential = client.credential();
    NativeSnapshotResult result = client.snapshot(collections, download, {}, {});
    try {
        CloudWorkSource source("murnvale-connector", std::string(native::rawValue(credential.platform)),
                               native::name(credential.platform), client.apiOrigin(), credential.connectionID,
                               collections);
        source.execution = ConnectorExecution::device;
        CloudWorkSnapshot snapshot = result.takeValidatedSnapshot(source);
        json::Value assets = json::Value::object();
        for (const auto& [id, file] : result.assets) assets[id] = file.string();
        json::Value out = {{"items", json::toValue(snapshot.items)},
                           {"assets", assets},
                           {"folder", result.temporaryDirectory.string()}};
        std::cout << json::dump(out) << std::endl;
    } catch (...) {
        if (!keep) result.cleanUp();
        throw;
    }
    if (!keep) result.cleanUp();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setProgramName("murnvale-connector");
    std::optional<std::string> endpointsFile, credentialFile;
    WorkplaceTransportOptions transport;
    int i = 1;
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (!a.starts_with("--")) break;
        const char* v = value();
        if (!v) return usage();
        if (a == "--endpoints") {
            endpointsFile = v;
        } else if (a == "--ca-file") {
            transport.caFile = v;
        } else if (a == "--connect-to") {
            std::string pair = v;
            auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return usage();
            transport.connectTo.push_back(pair.substr(0, eq) + ":443:127.0.0.1:" + pair.substr(eq + 1));
        } else if (a == "--credential") {
            credentialFile = v;
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    const std::string command = argv[i];
    if (command == "account" || command == "collections" || command == "snapshot") {
        std::vector<std::string> chosen;
        bool download = false, keep = false;
        for (++i; i < argc; ++i) {
            std::string_view a = argv[i];
            if (command != "snapshot") return usage();
            if (a == "--download") {
                download = true;
            } else if (a == "--keep") {
                keep = true;
            } else if (a == "--collection") {
                const char* v = value();
                if (!v) return usage();
                chosen.emplace_back(v);
            } else {
                return usage();
            }
        }
        if (!credentialFile || (command == "snapshot" && chosen.empty())) return usage();
        try {
            NativeContentOptions options;
            if (endpointsFile) options.endpoints = ConnectorEndpoints::withOverrides(readAll(*endpointsFile));
            const auto credential = json::decode<NativeCredential>(readAll(*credentialFile));
            NativeContentClient client(credential, std::make_shared<WorkplaceURLTransport>(transport), options);
            if (command == "account") {
                std::cout << client.accountName() << std::endl;
                return 0;
            }
            if (command == "collections") return printCollections(client);
            return printSnapshot(client, chosen, download, keep);
        } catch (...) {
            std::cerr << errorText(std::current_exception(), ErrorTextForm::display) << std::endl;
            return 1;
        }
    }
    if (command != "fetch") return usage();
    std::optional<std::string> platformID, url, to;
    for (++i; i < argc; ++i) {
        std::string_view a = argv[i];
        const char* v = value();
        if (!v) return usage();
        if (a == "--platform") platformID = v;
        else if (a == "--url") url = v;
        else if (a == "--to") to = v;
        else return usage();
    }
    if (!platformID || !url || !to) return usage();
    try {
        auto platform = native::platform(*platformID);
        if (!platform) throw std::runtime_error("unknown platform " + *platformID);
        auto parsed = Url::parse(*url);
        if (!parsed) throw NativeConnectorError(NativeConnectorError::Kind::invalidResponse);
        NativeContentOptions options;
        if (endpointsFile) options.endpoints = ConnectorEndpoints::withOverrides(readAll(*endpointsFile));
        NativeCredential credential;
        credential.platform = *platform;
        if (credentialFile) {
            credential = json::decode<NativeCredential>(readAll(*credentialFile));
            if (credential.platform != *platform) throw std::runtime_error("the credential is for another platform");
        }
        NativeContentClient client(credential, std::make_shared<WorkplaceURLTransport>(transport), options);
        client.download(*parsed, *to, credentialFile.has_value());
        auto [size, digest] = digestOf(*to);
        std::cout << size << " " << digest << std::endl;
        return 0;
    } catch (...) {
        std::cerr << errorText(std::current_exception(), ErrorTextForm::display) << std::endl;
        return 1;
    }
}
