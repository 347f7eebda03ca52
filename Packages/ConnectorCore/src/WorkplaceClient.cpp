// The connection-service client: one shared request step under every call,
// then each operation's own checks of the answer.
#include "murnvale/connectorcore/WorkplaceClient.h"

#include <unistd.h>

#include <cctype>
#include <cmath>

namespace murnvale {

namespace {

[[noreturn]] void invalidResponse() { throw WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse); }

// Runs f and turns both kinds of JSON failure into invalidResponse, so callers meet a single error
// type. Anything else f throws passes through. The handlers need no return value because
// invalidResponse never returns.
template <class F>
auto decodeOrInvalid(F&& f) {
    try {
        return f();
    } catch (const json::Error&) {
        invalidResponse();
    } catch (const nlohmann::json::exception&) {
        invalidResponse();
    }
}

// Callers pass the string returned by request directly. That temporary lives only until the end of
// the full expression, so T must own its texts and not point into body.
template <class T>
T decodeAnswer(std::string_view body) {
    return decodeOrInvalid([&] { return json::decode<T>(body); });
}

// Folds the expected digest so that upper-case hex also matches. Only that side is folded in
// downloadAsset, so the transport has to deliver its digest in lower case. The cast is needed
// because tolower is undefined for negative char values.
std::string lowerHex(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Request bodies, keys in the documented order.
class Body {
public:
    // The object is opened here and closed by take, with chained calls adding the keys in between.
    // The chain may start from a temporary, as long as take ends the same expression.
    Body() { out_.beginObject(); }
    Body& text(std::string_view key, std::string_view value) {
        out_.key(key, path_);
        out_.string(value, path_);
        return *this;
    }
    // An absent value leaves the key out of the body; it is not written as null.
    Body& optionalText(std::string_view key, const std::optional<std::string>& value) {
        if (value) text(key, *value);
        return *this;
    }
    Body& texts(std::string_view key, const std::vector<std::string>& values) {
        out_.key(key, path_);
        out_.beginArray();
        for (const auto& v : values) out_.string(v, path_);
        out_.endArray();
        return *this;
    }
    // Closes the object and hands over the text, so it has to be the last call on a Body.
    std::string take() {
        out_.endObject();
        return out_.take();
    }

private:
    json::Output out_;
    json::Path path_;
};

}  // namespace

// ---------------------------------------------------------------- records

WireDate json::Codec<WireDate>::decode(const Value& v, const Path& p) {
    // A value that is not text and a text that does not parse fail with different messages, both
    // carrying the path of the offending value.
    if (!v.is_string()) fail(p, "expected a date text");
    auto d = connectortime::parseInternetDate(v.get_ref<const std::string&>());
    if (!d) fail(p, "expected an ISO 8601 date without fractions");
    return WireDate{*d};
}

void json::Codec<WireDate>::encode(const WireDate& d, Output& out, const Path& p) {
    out.string(connectortime::formatInternetDate(d.date), p);
}

// Values are matched to fields by position. Three flags follow one another here, so swapping two
// of them would still compile and silently exchange their meaning. The braces also fix the reading
// order from left to right.
CloudProviderCapability CloudProviderCapability::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("providerID"), in.required<bool>("canAuthorize"),
            in.required<bool>("canListCollections"), in.required<bool>("canSync"), in.optional<std::string>("note")};
}

void CloudProviderCapability::toJson(json::ObjectWriter& out) const {
    out.required("providerID", providerID);
    out.required("canAuthorize", canAuthorize);
    out.required("canListCollections", canListCollections);
    out.required("canSync", canSync);
    out.optional("note", note);
}

WorkplaceCapabilities WorkplaceCapabilities::fromJson(const json::ObjectReader& in) {
    return {in.required<std::int64_t>("protocolVersion"), in.required<std::vector<CloudProviderCapability>>("providers")};
}

void WorkplaceCapabilities::toJson(json::ObjectWriter& out) const {
    out.required("protocolVersion", protocolVersion);
    out.required("providers", providers);
}

// Reads expiresAt with the codec of Date, whereas fromWire expects a date text. Apart from that,
// the two forms have the same keys and must be changed together.
CloudCredential CloudCredential::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("connectionID"), in.required<std::string>("providerID"),
            in.required<std::string>("accountName"),  in.required<std::string>("accessToken"),
            in.required<std::string>("refreshToken"), in.required<Date>("expiresAt")};
}

void CloudCredential::toJson(json::ObjectWriter& out) const {
    out.required("connectionID", connectionID);
    out.required("providerID", providerID);
    out.required("accountName", accountName);
    out.required("accessToken", accessToken);
    out.required("refreshToken", refreshToken);
    out.required("expiresAt", expiresAt);
}

// The counterpart for the service's answers: WireDate parses the text, and only the plain Date
// inside it is kept. toWire wraps it again.
CloudCredential CloudCredential::fromWire(const json::ObjectReader& in) {
    return {in.required<std::string>("connectionID"), in.required<std::string>("providerID"),
            in.required<std::string>("accountName"),  in.required<std::string>("accessToken"),
            in.required<std::string>("refreshToken"), in.required<WireDate>("expiresAt").date};
}

void CloudCredential::toWire(json::ObjectWriter& out) const {
    out.required("connectionID", connectionID);
    out.required("providerID", providerID);
    out.required("accountName", accountName);
    out.required("accessToken", accessToken);
    out.required("refreshToken", refreshToken);
    out.required("expiresAt", WireDate{expiresAt});
}

namespace {
// The wire form as a record of its own, for answers that are a credential.
struct WireCredential {
    CloudCredential value;
    static WireCredential fromJson(const json::ObjectReader& in) { return {CloudCredential::fromWire(in)}; }
    void toJson(json::ObjectWriter& out) const { value.toWire(out); }
};
}  // namespace

// Checks only presence and type. The ranges of expiry and interval and the origin of browserURL
// are tested in authorize, so a value decoded elsewhere has not passed those tests.
CloudAuthorization CloudAuthorization::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("id"), in.required<Url>("browserURL"), in.required<WireDate>("expiresAt"),
            in.required<double>("pollInterval")};
}

void CloudAuthorization::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("browserURL", browserURL);
    out.required("expiresAt", expiresAt);
    out.required("pollInterval", pollInterval);
}

// State and credential are read independently, and nothing here ties one to the other, so users
// must test credential before using it. It goes through WireCredential because its date arrives as
// text.
CloudAuthorizationResult CloudAuthorizationResult::fromJson(const json::ObjectReader& in) {
    CloudAuthorizationResult r;
    r.state = in.required<State>("state");
    if (auto c = in.optional<WireCredential>("credential")) r.credential = c->value;
    return r;
}

void CloudAuthorizationResult::toJson(json::ObjectWriter& out) const {
    out.required("state", state);
    if (credential) out.required("credential", WireCredential{*credential});
}

CloudCollectionPage CloudCollectionPage::fromJson(const json::ObjectReader& in) {
    return {in.required<std::vector<WorkCollection>>("collections"), in.optional<std::string>("nextCursor")};
}

void CloudCollectionPage::toJson(json::ObjectWriter& out) const {
    out.required("collections", collections);
    out.optional("nextCursor", nextCursor);
}

// Consumes body. The tree is changed in two ways before decoding: chunk texts are taken out and
// item dates become numbers. The record is then decoded from the tree, and the texts are put back
// by their indexes.
CloudWorkPage decodeWirePage(std::string&& body) {
    json::Value v = json::parse(body);
    // Swapping with an empty temporary releases the buffer; clear() would keep its capacity.
    std::string().swap(body);  // a page's text is as large as the page: free it before the records are made
    // Chunk texts are nearly all of a page: they move into the records instead
    // of being copied, leaving "" in the tree (still a string to the decoder).
    struct Text {
        // Position of the text in the tree: the item's index in "items" and the chunk's index
        // within that item.
        std::size_t item, chunk;
        std::string text;
    };
    std::vector<Text> texts;
    // Item dates arrive as text; the shared record reads numbers.
    if (v.is_object()) {
        // Members of an unexpected shape are passed over here and left in the tree, so that the
        // decoding below judges them.
        if (auto items = v.find("items"); items != v.end() && items->is_array()) {
            texts.reserve(items->size());
            std::size_t i = 0;
            for (auto& item : *items) {
                // i is raised while the path is built and therefore already points past this item.
                // For the third item the path says index 2 and i is 3, hence i - 1 where the text
                // is stored.
                json::Path p = json::Path().key("items").index(i++);
                if (!item.is_object()) continue;
                if (auto chunks = item.find("chunks"); chunks != item.end() && chunks->is_array()) {
                    std::size_t j = 0;
                    for (auto& chunk : *chunks) {
                        // On a chunk that is not an object, find returns end(), so nothing is
                        // taken from it. j still advances, which keeps the later chunks' indexes
                        // right.
                        if (auto t = chunk.find("text"); t != chunk.end() && t->is_string())
                            texts.push_back({i - 1, j, std::move(t->get_ref<std::string&>())});
                        ++j;
                    }
                }
                // Comes after the chunks because the continue below skips the rest of the item; an
                // item without a date would otherwise keep its texts in the tree and have them
                // copied. The number written is in seconds since the reference date.
                auto m = item.find("modifiedAt");
                if (m == item.end() || m->is_null()) continue;
                *m = json::fromValue<WireDate>(*m, p.key("modifiedAt")).date.secondsSinceReferenceDate;
            }
        }
    }
    auto page = json::fromValue<CloudWorkPage>(v);
    // Decoded in order, so each item and chunk sits at its index in the tree.
    for (auto& t : texts) page.items[t.item].chunks[t.chunk].text = std::move(t.text);
    return page;
}

// ---------------------------------------------------------------- client

WorkplaceClient::WorkplaceClient(Url baseURL, std::shared_ptr<WorkplaceTransport> transport, Clock now)
    : baseURL_(std::move(baseURL)), transport_(std::move(transport)), now_(std::move(now)) {
    // A path is allowed, since endpoint appends to it. A query or fragment is not, because the
    // appended text would then land inside it and not in the path.
    const auto& u = baseURL_;
    if (!u.absoluteString().starts_with("https:") || !u.host() || u.host()->empty() || u.userInfo() || u.query() ||
        u.fragment())
        throw WorkplaceClientError(WorkplaceClientError::Kind::invalidService);
}

Url WorkplaceClient::endpoint(std::string_view path) const {
    // Trailing slashes are removed so that none is doubled: a base path "/team/" with
    // "capabilities" becomes "/team/v1/workplace/capabilities". path is added as it stands,
    // without escaping, so it must already be valid in a URL.
    std::string text = baseURL_.absoluteString();
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += "/v1/workplace/";
    text += path;
    return *Url::parse(text);
}

// Accepts Retry-After as a number of seconds or as an HTTP date; a missing or unreadable header
// counts as 60. The result lies between 1 second and one day: "0" gives 1, a date 90 seconds ahead
// gives 90, a past date gives 1 and "200000" gives 86400.
double WorkplaceClient::throttleDelay(const WorkplaceResponse& response, Date now) {
    std::string text = response.header("Retry-After").value_or("60");
    double delay = 60;
    if (auto n = connectortime::parseNumber(text)) delay = *n;
    else if (auto d = connectortime::parseHTTPDate(text)) delay = d->secondsSince(now);
    // Must come before the limits: std::max and std::min would let a NaN through, because every
    // comparison with it is false.
    if (!std::isfinite(delay)) delay = 60;
    return std::min(std::max(delay, 1.0), 86400.0);
}

// Having a body decides the method: POST with one, GET without. Any status from 200 to 299 counts
// as success, and the raw text is returned for the caller to decode.
std::string WorkplaceClient::request(std::string_view path, const std::optional<std::string>& body,
                                     const std::optional<std::string>& token, std::stop_token stop) const {
    WorkplaceRequest req(endpoint(path));
    req.method = body ? "POST" : "GET";
    req.body = body;
    req.timeout = std::chrono::seconds(60);
    req.setHeader("Accept", "application/json");
    req.setHeader("Content-Type", "application/json");
    // The calls that obtain or renew a credential pass no token, so they go out without this
    // header.
    if (token) req.setHeader("Authorization", "Bearer " + *token);
    auto [answer, response] = transport_->data(req, stop);
    int status = response.status;
    if (status >= 200 && status <= 299) {
        // Measured once the transport has delivered the whole answer, so this bounds what gets
        // decoded, not what is received.
        if (answer.size() > kAnswerLimit) throw WorkplaceClientError(WorkplaceClientError::Kind::tooLarge);
        // answer is a structured binding, which a plain return would copy; the explicit move
        // avoids copying a large text.
        return std::move(answer);
    }
    // Both statuses are reported alike, so callers cannot tell a rejected token from a forbidden
    // action.
    if (status == 401 || status == 403) throw WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired);
    if (status == 429) throw WorkplaceClientError::throttled(throttleDelay(response, now_()));
    throw WorkplaceClientError::http(status);
}

WorkplaceCapabilities WorkplaceClient::capabilities(std::stop_token stop) const {
    auto caps = decodeAnswer<WorkplaceCapabilities>(request("capabilities", std::nullopt, std::nullopt, stop));
    // Any version but 1 is refused, even though the record itself decoded without error.
    if (caps.protocolVersion != 1) invalidResponse();
    std::set<std::string> seen;
    for (const auto& p : caps.providers)
        if (!seen.insert(p.providerID).second) invalidResponse();
    return caps;
}

// Opens an attempt with the challenge only; authorizationResult sends the verifier of the same
// proof later.
CloudAuthorization WorkplaceClient::authorize(const std::string& providerID, const ProofKey& proof,
                                              std::stop_token stop) const {
    std::string body =
        Body().text("providerID", providerID).text("codeChallenge", proof.challenge()).text("codeChallengeMethod", "S256").take();
    auto a = decodeAnswer<CloudAuthorization>(request("authorizations", body, std::nullopt, stop));
    const Url& b = a.browserURL;
    // Compares the text before the first ':'. As the constructor insists on "https:" for the base,
    // the browser URL must begin with exactly that too.
    auto schemeText = [](const Url& u) { return u.absoluteString().substr(0, u.absoluteString().find(':')); };
    Date now = now_();
    double left = a.expiresAt.date.secondsSince(now);
    // The page must share scheme, host and port with the service, while its path is free. The
    // expiry must lie ahead, within kMaxAuthorizationSeconds, and the interval between 1 and 60:
    // 60 passes, 0.5 does not.
    bool ok = schemeText(b) == schemeText(baseURL_) && b.host() == baseURL_.host() && b.port() == baseURL_.port() &&
              !b.userInfo() && left > 0 && left <= kMaxAuthorizationSeconds && std::isfinite(a.pollInterval) &&
              a.pollInterval >= 1 && a.pollInterval <= 60 && !a.id.empty();
    if (!ok) invalidResponse();
    return a;
}

// Asks once and returns whatever state the service reports; repeating the call at pollInterval is
// up to the caller. An attempt past its expiry is refused without a request.
CloudAuthorizationResult WorkplaceClient::authorizationResult(const CloudAuthorization& authorization,
                                                              const ProofKey& proof, std::stop_token stop) const {
    if (!(authorization.expiresAt.date > now_()))
        throw WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired);
    std::string body = Body().text("authorizationID", authorization.id).text("codeVerifier", proof.verifier()).take();
    return decodeAnswer<CloudAuthorizationResult>(request("authorizations/result", body, std::nullopt, stop));
}

// Sends the refresh token in the body and no access token. The new credential must belong to the
// same connection and provider, carry both tokens and expire in the future; otherwise the caller's
// credential is left as it was and an exception is thrown.
CloudCredential WorkplaceClient::refresh(const CloudCredential& credential, std::stop_token stop) const {
    std::string body =
        Body().text("connectionID", credential.connectionID).text("refreshToken", credential.refreshToken).take();
    auto fresh = decodeAnswer<WireCredential>(request("credentials/refresh", body, std::nullopt, stop)).value;
    if (fresh.connectionID != credential.connectionID || fresh.providerID != credential.providerID ||
        fresh.accessToken.empty() || fresh.refreshToken.empty() || !(fresh.expiresAt > now_()))
        invalidResponse();
    return fresh;
}

// Fetches one page; the caller passes nextCursor back in to get the following one. One entry with
// an empty ID or name makes the whole page invalid.
CloudCollectionPage WorkplaceClient::collections(const CloudCredential& credential,
                                                 const std::optional<std::string>& cursor, std::stop_token stop) const {
    std::string body = Body().text("connectionID", credential.connectionID).optionalText("cursor", cursor).take();
    auto page = decodeAnswer<CloudCollectionPage>(request("collections", body, credential.accessToken, stop));
    if (page.collections.size() > kMaxCollections) invalidResponse();
    for (const auto& c : page.collections)
        if (c.id.empty() || c.name.empty()) invalidResponse();
    // A page that names its own cursor as the next would keep a caller that follows the cursors in
    // an endless loop.
    if (cursor && page.nextCursor && *cursor == *page.nextCursor) invalidResponse();
    return page;
}

// Fetches the changes that follow source.cursor. source is only read, so storing the new position
// is left to the caller.
CloudWorkPage WorkplaceClient::page(const CloudWorkSource& source, const CloudCredential& credential,
                                    std::stop_token stop) const {
    // Tested before anything is sent, so that an access token is not used for a source of another
    // connection, provider or service.
    if (credential.connectionID != source.connectionID || credential.providerID != source.providerID ||
        !(source.serviceURL == baseURL_))
        invalidResponse();
    std::vector<std::string> ids;
    ids.reserve(source.collections.size());
    for (const auto& c : source.collections) ids.push_back(c.id);
    std::string body = Body()
                           .text("sourceID", source.id)
                           .text("connectionID", credential.connectionID)
                           .text("syncEpoch", source.syncEpoch)
                           .texts("collectionIDs", ids)
                           .optionalText("cursor", source.cursor)
                           .take();
    std::string answer = request("changes", body, credential.accessToken, stop);
    auto page = decodeOrInvalid([&] { return decodeWirePage(std::move(answer)); });
    // The answer must repeat what was asked: for a source at cursor "c7", only a page whose
    // previousCursor is "c7" is accepted. Otherwise changes could be applied to the wrong state,
    // or some could be skipped.
    if (page.sourceID != source.id || page.syncEpoch != source.syncEpoch || page.previousCursor != source.cursor)
        invalidResponse();
    return page;
}

// Succeeds only if the service answers with disconnected set to true; false is reported as an
// invalid response, just like an unreadable answer.
void WorkplaceClient::disconnect(const CloudCredential& credential, std::stop_token stop) const {
    std::string body = Body().text("connectionID", credential.connectionID).take();
    std::string answer = request("connections/disconnect", body, credential.accessToken, stop);
    bool disconnected = decodeOrInvalid([&] {
        json::Value v = json::parse(answer);
        json::Path root;
        return json::ObjectReader(v, root).required<bool>("disconnected");
    });
    if (!disconnected) invalidResponse();
}

// Does not go through request because the content is written to a file and not held in memory.
// Statuses are therefore not sorted as they are there: everything but 200, including 401 and 429,
// becomes an http error with that status.
void WorkplaceClient::downloadAsset(const CloudWorkAsset& asset, const CloudCredential& credential,
                                    const std::filesystem::path& destination, std::stop_token stop) const {
    // Refused before any request, so in this case the destination is left untouched.
    if (asset.byteCount < 0 || asset.byteCount > kAssetLimit)
        throw WorkplaceClientError(WorkplaceClientError::Kind::tooLarge);
    WorkplaceRequest req(endpoint("assets/content"));
    req.method = "POST";
    req.timeout = std::chrono::seconds(60);
    req.body = Body().text("connectionID", credential.connectionID).text("assetID", asset.id).take();
    req.setHeader("Content-Type", "application/json");
    req.setHeader("Authorization", "Bearer " + credential.accessToken);
    // Used on every failure from here on, so no partial file remains; a file that was already at
    // the destination is removed as well. The result of unlink is ignored, since the download may
    // fail before a file exists.
    auto removeDestination = [&] { ::unlink(destination.c_str()); };
    WorkplaceDownload written;
    try {
        written = transport_->download(req, destination, asset.byteCount, stop);
    } catch (...) {
        removeDestination();
        throw;
    }
    if (written.response.status != 200) {
        removeDestination();
        throw WorkplaceClientError::http(written.response.status);
    }
    // The transport hashed the bytes as it wrote them: the file is not read again.
    if (written.byteCount != asset.byteCount || written.sha256 != lowerHex(asset.sha256)) {
        // Size and digest must both match the asset's record; the file is deleted first, so that a
        // caller handling the exception finds no wrong content.
        removeDestination();
        invalidResponse();
    }
}

}  // namespace murnvale
