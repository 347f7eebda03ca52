// Decoding and validation of the model service's download session.
#include "murnvale/modeldelivery/DownloadSession.h"

#include <cmath>
#include <set>

#include "murnvale/modeldelivery/ModelHTTP.h"
#include "UrlPath.h"

namespace murnvale {

// The values fill File by position, so their order here must follow the order of its members; four
// are strings, and a swap among them would still compile.
DownloadSession::File DownloadSession::File::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("filename"), in.required<std::string>("objectKey"),
            in.required<std::int64_t>("size"), in.required<std::string>("sha256"),
            in.required<std::string>("contentType")};
}

void DownloadSession::File::toJson(json::ObjectWriter& out) const {
    out.required("filename", filename);
    out.required("objectKey", objectKey);
    out.required("size", size);
    out.required("sha256", sha256);
    out.required("contentType", contentType);
}

DownloadSession DownloadSession::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("model"),   in.required<std::string>("version"),
            in.required<std::string>("scheme"),  in.required<Url>("url"),
            in.required<std::string>("token"),   in.required<double>("expiresAt"),
            in.required<std::int64_t>("size"),   in.required<std::vector<File>>("files")};
}

void DownloadSession::toJson(json::ObjectWriter& out) const {
    out.required("model", model);
    out.required("version", version);
    out.required("scheme", scheme);
    out.required("url", url);
    out.required("token", token);
    out.required("expiresAt", expiresAt);
    out.required("size", size);
    out.required("files", files);
}

// Accepts the session only if it describes exactly the given release and artifacts. The first
// failed check throws invalidResponse, without saying which one failed. Nothing is modified.
void DownloadSession::validate(const EmbeddingModelRelease& release, const std::vector<EmbeddingArtifact>& artifacts,
                               Date now, const AddressPolicy& policy) const {
    auto check = [](bool ok) {
        if (!ok) throw ModelDownloadError(ModelDownloadError::Kind::invalidResponse);
    };
    check(model == release.model);
    check(version == release.revision);
    check(scheme == release.scheme);
    check(url == release.filesURL());
    check(!url.query());
    check(!url.fragment());
    check(ModelCurlHTTP::isAllowedDownloadURL(url, release.allowedHosts(), policy));
    check(ModelCurlHTTP::validToken(token));
    // expiresAt is in milliseconds and now in seconds: with now at 5, 5000 is already expired and
    // 5001 passes. The finite test is needed because infinity would pass the comparison.
    check(std::isfinite(expiresAt) && expiresAt / 1000.0 > now.unixSeconds());
    std::int64_t total = 0;
    for (const auto& a : artifacts) total += a.size;
    check(size == total);
    // Equal counts, distinct names and a match for each file together force a one-to-one pairing.
    // For artifacts a and b, the files a, a fail on distinct names and a, c fail on the match, so
    // no artifact can be left out.
    check(files.size() == artifacts.size());
    std::set<std::string> names;
    for (const auto& f : files) names.insert(f.filename);
    check(names.size() == files.size());
    for (const auto& f : files) {
        const EmbeddingArtifact* match = nullptr;
        for (const auto& a : artifacts)
            if (a.filename == f.filename) match = &a;
        // Must come before the size and digest checks, which dereference match.
        check(match != nullptr);
        // The key is rebuilt from the release path, so for path "p" and file "a.bin" only
        // "p/a.bin" is accepted.
        check(f.objectKey == release.path + "/" + f.filename);
        check(f.size == match->size);
        check(f.sha256 == match->sha256);
        check(!f.contentType.empty());
    }
}

}  // namespace murnvale
