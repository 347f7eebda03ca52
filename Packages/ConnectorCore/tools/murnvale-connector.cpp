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
//
// The credential is a stored NativeCredential's JSON, read from a file so
// that no token appears on the command line. Exit status 0 on success, 1
// with the error's text on stderr otherwise, 2 for a usage error.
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
                 "[--credential FILE] fetch --platform RAWID --url URL --to FILE\n";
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
    if (i >= argc || std::string_view(argv[i]) != "fetch") return usage();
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
