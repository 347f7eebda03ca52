// The shared requests of the service readers (one object, paged lists,
// items), downloads and attachments, and Linear's GraphQL call.
#include "NativeFields.h"
#include "murnvale/connectorcore/NativeContentClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include "murnvale/connectorcore/NativeAssetTransport.h"
#include "murnvale/connectorcore/readers/DropboxReader.h"
#include "murnvale/connectorcore/readers/GitHubReader.h"
#include "murnvale/connectorcore/readers/GmailReader.h"
#include "murnvale/connectorcore/readers/LinearReader.h"
#include "murnvale/connectorcore/readers/MicrosoftDriveReader.h"
#include "murnvale/connectorcore/readers/NotionReader.h"
#include "murnvale/connectorcore/readers/TeamsReader.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/sharedprotocol/Text.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

using nativefields::member;
using nativefields::lowerASCII;

using Kind = NativeConnectorError::Kind;

// Does not return, so code after a failed check can use what the check tested: linearQuery
// dereferences data right after such a line.
[[noreturn]] void fail(Kind kind) { throw NativeConnectorError(kind); }

// 1,048,576 bytes; attach takes a buffer of this size from the heap, since it is large for a
// thread's stack.
constexpr std::size_t kAttachBlock = 1 << 20;

// The first of the page-token keys that holds text.
std::optional<std::string> pageToken(const json::Value& page) {
    // The first key with a string value wins, even when the string is empty. A null value is
    // passed over, so {"next_cursor": null} gives no token, while {"nextPageToken": ""} gives an
    // empty one; list() treats both as the end of the pages.
    for (const char* key : {"nextPageToken", "next_cursor", "next_page_token"})
        if (const auto* v = member(page, key); v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Returns a fresh map on each call, because sendText adds Content-Type to its copy when there is a
// body.
std::map<std::string, std::string> fixedHeaders(NativePlatform p) {
    switch (p) {
    case NativePlatform::outlook: return {{"Prefer", R"(outlook.body-content-type="text", IdType="ImmutableId")"}};
    case NativePlatform::github:
        return {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2026-03-10"}, {"User-Agent", "Orlivo"}};
    case NativePlatform::notion: return {{"Notion-Version", "2025-09-03"}};
    default: return {};
    }
}

}  // namespace

std::map<std::string, std::string> nativeServiceHeaders(NativePlatform platform) { return fixedHeaders(platform); }

// Each service's reader lives in its own file under readers/.
NativeReader googleDriveReader();
// Declared by hand here instead of through a reader header, so a definition whose name or
// namespace differs shows up only when linking.
NativeReader outlookReader();
NativeReader zoomReader();

// A platform without an entry in this map makes reader() fail with invalidResponse, so a new
// service needs its line here before it can list or read collections.
NativeReaders NativeContentOptions::standardReaders() {
    // The service readers add themselves here as they land.
    NativeReaders readers;
    readers[NativePlatform::googleDrive] = googleDriveReader();
    readers[NativePlatform::notion] = notionReader();
    readers[NativePlatform::linear] = linearReader();
    readers[NativePlatform::teams] = teamsReader();
    // OneDrive and SharePoint share one reader function; each entry still holds its own
    // NativeReader object.
    readers[NativePlatform::oneDrive] = microsoftDriveReader();
    readers[NativePlatform::sharePoint] = microsoftDriveReader();
    readers[NativePlatform::outlook] = outlookReader();
    readers[NativePlatform::zoom] = zoomReader();
    readers[NativePlatform::dropbox] = dropboxReader();
    readers[NativePlatform::github] = githubReader();
    readers[NativePlatform::gmail] = gmailReader();
    return readers;
}

// http_ is built from the members, not from the parameters, which have been moved from by then.
// Members are initialised in the order the class declares them, so transport_ and options_ must
// stay declared before http_.
NativeContentClient::NativeContentClient(NativeCredential credential, std::shared_ptr<WorkplaceTransport> transport,
                                         NativeContentOptions options)
    : credential_(std::move(credential)), transport_(std::move(transport)), options_(std::move(options)),
      http_(transport_, options_.sleeper, options_.endpoints) {}

// The presence of a body, not its content, picks the method: no body sends a GET, and even an
// empty object sends a POST. The token is handed to http_ together with apiOrigin(), and the
// answer comes back as raw text.
std::string NativeContentClient::sendText(const Url& url, const std::optional<Object>& body,
                                          std::stop_token stop) const {
    auto headers = fixedHeaders(credential_.platform);
    std::optional<std::string> bytes;
    std::string method = "GET";
    if (body) {
        headers["Content-Type"] = "application/json";
        bytes = json::dump(*body);
        method = "POST";
    }
    return http_.data(url, apiOrigin(), credential_.accessToken, method, bytes, headers, stop);
}

NativeContentClient::Object NativeContentClient::send(const Url& url, const std::optional<Object>& body,
                                                      std::stop_token stop) const {
    json::Value top = json::parse(sendText(url, body, stop));
    // A valid JSON array or string at the top level is refused too, so callers can look up members
    // at once.
    if (!top.is_object()) fail(Kind::invalidResponse);
    return top;
}

// The path is relative to apiOrigin(). An id from a service must go through nativePathSegment
// before it becomes part of the path, or a slash in it would change the address.
NativeContentClient::Object NativeContentClient::get(const std::string& path, const Query& query,
                                                     const std::optional<Object>& body, std::stop_token stop) const {
    return send(nativeURL(apiOrigin(), path, query), body, stop);
}

// For answers that are not one JSON object: nothing is parsed or checked here beyond what http_
// does.
std::string NativeContentClient::getText(const std::string& path, const Query& query,
                                         const std::optional<Object>& body, std::stop_token stop) const {
    return sendText(nativeURL(apiOrigin(), path, query), body, stop);
}

// Returns the rows of all pages or throws; a list known to be cut short is not returned as if it
// were whole. Each turn sends one request, checks the answer, moves its rows over and then looks
// for the marker of the next page, either a full link or a token.
std::vector<NativeContentClient::Object> NativeContentClient::list(const std::string& path, const Query& query,
                                                                   const std::string& key,
                                                                   const std::optional<Object>& body,
                                                                   std::stop_token stop) const {
    const NativePlatform platform = credential_.platform;
    Url url = nativeURL(apiOrigin(), path, query);
    std::optional<Object> currentBody = body;
    // Links and tokens already followed. A service that repeats one would send the loop round the
    // same pages and collect their rows again.
    std::set<std::string> markers;
    std::vector<Object> rows;
    for (int page = 1; page <= kMaxListRequests; ++page) {
        if (stop.stop_requested()) throw OperationCancelled();
        Object top = send(url, currentBody, stop);
        // The service says itself that it did not search everything, so the rows are partial and
        // the whole list fails.
        if (const auto* v = member(top, "incompleteSearch"); v && v->is_boolean() && v->get<bool>()) fail(Kind::limit);
        // An answer without request_status passes, but once the object is there its type must be
        // "complete"; a missing or non-text type counts as incomplete.
        if (const auto* status = member(top, "request_status"); status && status->is_object()) {
            const auto* type = member(*status, "type");
            if (!type || !type->is_string() || type->get_ref<const std::string&>() != "complete") fail(Kind::limit);
        }
        // An empty array is a valid page with no rows, but a missing key is an error, as it would
        // otherwise look like an empty account.
        auto found = top.find(key);
        if (found == top.end() || !found->is_array()) fail(Kind::invalidResponse);
        for (const auto& row : *found) {
            if (!row.is_object()) fail(Kind::invalidResponse);
        }
        // Moving empties only the row array inside top; the paging fields read below are
        // untouched.
        for (auto& row : *found) rows.push_back(std::move(row));
        // Tested after the page is added, so exactly kMaxListRows rows still pass and one more
        // fails.
        if (rows.size() > kMaxListRows) fail(Kind::limit);

        bool next = false;
        if (const auto* link = member(top, "@odata.nextLink"); link && link->is_string()) {
            const std::string& text = link->get_ref<const std::string&>();
            if (!markers.insert(text).second) fail(Kind::invalidResponse);
            // The next request carries the token to whatever address this link names. It must
            // therefore pass safeURL against the API origin and stay under /v1.0/ before it is
            // followed.
            auto parsed = Url::parse(text);
            if (!parsed || !NativeHTTP::safeURL(*parsed, apiOrigin()) || !parsed->path().starts_with("/v1.0/"))
                fail(Kind::invalidResponse);
            // The link is used whole, with its own query; the caller's query is not added again.
            url = *parsed;
            next = true;
        } else if (auto token = pageToken(top); token && !token->empty()) {
            if (!markers.insert(*token).second) fail(Kind::invalidResponse);
            // Starts from the caller's query each time, so the filters stay and the new token
            // takes the place of the previous one.
            Query q = query;
            // A Notion search is a POST, and its cursor belongs in the body; the URL then stays
            // the same from page to page. A Notion list without a body takes the cursor in the
            // query instead.
            if (platform == NativePlatform::notion && currentBody) {
                (*currentBody)["start_cursor"] = *token;
            } else {
                const char* name = platform == NativePlatform::notion ? "start_cursor"
                                   : platform == NativePlatform::zoom ? "next_page_token"
                                                                      : "pageToken";
                q[name] = *token;
                url = nativeURL(apiOrigin(), path, q);
            }
            next = true;
        } else {
            // No usable link or token, yet the service says there is more: the rest cannot be
            // reached, so this is an error. Without has_more, or with false, the list is complete.
            if (const auto* more = member(top, "has_more"); more && more->is_boolean() && more->get<bool>())
                fail(Kind::invalidResponse);
            return rows;
        }
        // The last allowed request still pointed to another page. A list of exactly
        // kMaxListRequests pages does not get here, since its last page has no marker and returns
        // above.
        if (page == kMaxListRequests && next) fail(Kind::limit);
    }
    return rows;
}

// Builds an item in the common form from a service's fields. The stored version is the given
// version, a colon and the collection's hash, so the same item read from another collection gets a
// different version even if the service's own version is unchanged. Empty text marks the item as
// metadataOnly.
CloudWorkItem NativeContentClient::item(const std::string& id, const std::string& collection, const std::string& title,
                                        WorkContentKind kind, const std::string& version, const std::string& text,
                                        const std::optional<Url>& url, const std::optional<std::string>& author,
                                        const std::optional<std::string>& thread) const {
    // An address that is not https or carries user info is left out rather than failing the item,
    // which then simply has no original link.
    std::optional<Url> original;
    if (url && url->absoluteString().starts_with("https:") && url->scheme() == "https" && !url->userInfo())
        original = url;
    auto chunks = nativeChunks(text);
    // A title of at most 2,000 bytes cannot hold more characters.
    std::string cut = title.size() <= kTitleCharacters ? title : text::graphemePrefix(title, kTitleCharacters);
    // A read makes its items one collection after another: the last hash serves again.
    thread_local std::string hashed, hash;
    // The test for an empty hash covers the first call on a thread: hashed is empty then too and
    // would match an empty collection id. Being thread_local, the pair needs no lock.
    if (hash.empty() || hashed != collection) {
        hash = nativeHash(collection);
        hashed = collection;
    }
    std::string fullVersion;
    fullVersion.reserve(version.size() + 1 + hash.size());
    fullVersion.append(version).append(1, ':').append(hash);
    return CloudWorkItem(id, collection, std::move(cut), kind,
                         std::move(fullVersion), std::move(original), author, thread, std::nullopt,
                         text.empty() ? WorkContentAvailability::metadataOnly : WorkContentAvailability::content,
                         std::move(chunks));
}

// Checks the address first, then the host if the token is to be sent, and only then makes the
// request. The fallback path checks the answer after the transport was given the destination, so
// after an exception the caller must not take a file found there as a finished download.
void NativeContentClient::download(const Url& url, const fs::path& destination, bool token, std::stop_token stop) const {
    const NativePlatform platform = credential_.platform;
    const auto& endpoints = options_.endpoints;
    // The scheme as written: "HTTPS:" is not taken for "https:".
    if (!url.absoluteString().starts_with("https:") || url.userInfo() || url.fragment() || !url.host() ||
        url.host()->empty() || (url.port() && *url.port() != 443))
        fail(Kind::invalidResponse);
    // Applies with or without the token; the test under token narrows the hosts further.
    if (!NativeAssetTransport::allowed(url, platform, endpoints)) fail(Kind::invalidResponse);
    if (token) {
        // The token goes to the service's own host only (for Zoom also its web
        // domain and that domain's hosts), and never a request without it.
        const std::string host = lowerASCII(*url.host());
        bool own = apiOrigin().host() && host == lowerASCII(*apiOrigin().host());
        if (platform == NativePlatform::zoom && endpoints.zoomOAuthOrigin.host()) {
            const std::string zoom = lowerASCII(*endpoints.zoomOAuthOrigin.host());
            // The leading dot matters: with "example.com" as the domain, "a.example.com" matches
            // but "badexample.com" does not.
            own = own || host == zoom || host.ends_with("." + zoom);
        }
        if (!own) fail(Kind::invalidResponse);
    }
    WorkplaceRequest request(url);
    request.timeout = std::chrono::seconds(60);
    if (token) request.setHeader("Authorization", "Bearer " + credential_.accessToken);
    // A transport that offers session options hands the whole download to NativeAssetTransport,
    // and nothing below runs. Otherwise the transport downloads by itself and its answer is
    // checked here.
    if (const WorkplaceTransportOptions* session = transport_->urlSessionOptions()) {
        NativeAssetTransport(platform, *session, endpoints).download(request, destination, stop);
        return;
    }
    WorkplaceResponse response;
    try {
        response = transport_->download(request, destination, NativeAssetTransport::kLimit, stop).response;
    } catch (const WorkplaceClientError& e) {
        // Turned into the limit error that the other size checks here use; other transport errors
        // pass on unchanged.
        if (e.kind() == WorkplaceClientError::Kind::tooLarge) fail(Kind::limit);
        throw;
    }
    NativeHTTP::check(response, nullptr, endpoints);
    // The answer must come from the very address that was checked above. A redirect to another
    // one, or an answer without an address, fails.
    if (!response.url || !(*response.url == url)) fail(Kind::invalidResponse);
}

namespace {

// The last path component of a name a service gave, safe as a file name.
std::string assetFilename(std::string_view given) {
    // "a/b/report.pdf" becomes "report.pdf". A name that ends in a slash leaves nothing and
    // becomes "attachment" below.
    if (auto slash = given.rfind('/'); slash != std::string_view::npos) given.remove_prefix(slash + 1);
    std::string name;
    name.reserve(given.size());
    // Drops control characters. The cast keeps UTF-8 names whole: where char is signed, their
    // bytes above 0x7F are negative and would fail the comparison. The test for ".." must follow
    // this loop, because removing a control byte between two dots produces it.
    for (char c : given)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
    // The agent builds paths from the name: "." and ".." would leave the folder.
    if (name.empty() || name == "." || name == "..") return "attachment";
    return name;
}

}  // namespace

// Call it once the file is complete and item.id is set, as the id is the key for both the asset
// and the builder's record. It sets item.asset but does not add the item to the builder.
void NativeContentClient::attach(const fs::path& file, CloudWorkItem& item, const std::string& filename,
                                 NativeSnapshotBuilder& builder) const {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the bytes
    // hashed are not those of a file elsewhere.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "attachment");
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One pass in large blocks: the hash, not the copy, sets the pace.
    Sha256 hash;
    // Counted from the bytes read, so that size and hash describe the same content.
    std::int64_t size = 0;
    auto block = std::make_unique<char[]>(kAttachBlock);
    for (;;) {
        ssize_t n = ::read(fd, block.get(), kAttachBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "attachment");
        }
        if (n == 0) break;
        hash.update(block.get(), static_cast<std::size_t>(n));
        size += n;
    }
    ::close(fd);
    // Counted before the test below, so assetBytes() already includes this file. With an item sink
    // only the limit for a single file applies; without one, the total of the snapshot is limited
    // as well.
    builder.countAssetBytes(size);
    if (size > NativeSnapshotBuilder::kMaxAssetBytes ||
        (!builder.hasItemSink() && builder.assetBytes() > NativeSnapshotBuilder::kMaxTotalAssetBytes))
        fail(Kind::limit);
    item.asset = CloudWorkAsset(item.id, assetFilename(filename), size, hash.hexDigest());
    builder.recordAsset(item.id, file);
}

// Percent-encodes each byte that is not an ASCII letter or digit: "a/b" becomes "a%2Fb" and ".."
// becomes "%2E%2E". Give it raw ids and only once, since a second pass would turn "%2F" into
// "%252F". An empty id fails, because the path would then name something other than one object.
std::string nativePathSegment(std::string_view id) {
    if (id.empty()) fail(Kind::invalidResponse);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        // Written out as ranges because isalnum depends on the locale.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += ch;
        } else {
            out += '%';
            // For a slash, 0x2F, the high half is 2 and the low half 15, which gives "2F". The
            // unsigned c keeps both indexes within 0 to 15.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// GraphQL can report errors inside an otherwise normal answer, so the errors array is read before
// data. Any entry in it fails the call, even if partial data came along.
NativeContentClient::Object NativeContentClient::linearQuery(const std::string& query, const Object& variables,
                                                             std::stop_token stop) const {
    Object body = {{"query", query}, {"variables", variables}};
    Object answer = get("graphql", {}, body, stop);
    if (const auto* errors = member(answer, "errors"); errors && errors->is_array() && !errors->empty()) {
        // All codes are gathered before one is chosen, so the order of the tests below decides and
        // not the order of the errors: refused access comes before missing permission, and that
        // before throttling.
        std::set<std::string> codes;
        for (const auto& e : *errors)
            if (e.is_object())
                if (const auto* ext = member(e, "extensions"); ext && ext->is_object())
                    if (const auto* c = member(*ext, "code"); c && c->is_string()) codes.insert(c->get<std::string>());
        if (codes.contains("UNAUTHENTICATED") || codes.contains("AUTHENTICATION_ERROR")) fail(Kind::accessDenied);
        if (codes.contains("FORBIDDEN") || codes.contains("PERMISSION_DENIED")) fail(Kind::permissionDenied);
        if (codes.contains("RATELIMITED") || codes.contains("RATE_LIMITED")) throw NativeConnectorError::throttled(60);
        fail(Kind::invalidResponse);
    }
    const auto* data = member(answer, "data");
    if (!data || !data->is_object()) fail(Kind::invalidResponse);
    return *data;
}

}  // namespace murnvale
