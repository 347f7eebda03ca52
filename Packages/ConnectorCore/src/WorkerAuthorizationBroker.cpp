// Brokered authorization: the wire format of the authorization service and
// the checks every answer passes, and the browser's return URL.
#include "NativeFields.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"

#include <cctype>
#include <cmath>

#include "murnvale/connectorcore/NativeText.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

namespace {

using nativefields::member;
using nativefields::textAt;

using Kind = NativeConnectorError::Kind;

// Being noreturn, it can close a function such as result, which then needs no return value after
// its last case.
[[noreturn]] void invalid() { throw NativeConnectorError(Kind::invalidResponse); }

// A missing member (null pointer), a string or a float such as 1.0 gives false instead of an
// exception, so callers can answer all of these with invalid().
bool isInteger(const json::Value* v, std::int64_t want) {
    return v && v->is_number_integer() && v->get<std::int64_t>() == want;
}

// ISO 8601 internet date-time, with or without fractional seconds.
std::optional<Date> parseWireDate(std::string_view text) {
    if (auto d = connectortime::parseInternetDate(text)) return d;
    // The date and time up to the seconds take 19 characters, so a fraction's dot can only stand
    // at index 19. A length of 21 ensures that something follows the dot.
    if (text.size() < 21 || text[19] != '.') return std::nullopt;
    std::size_t end = 20;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == 20) return std::nullopt;
    // Cuts the fraction out, parses the rest and adds the fraction back. For
    // "2030-01-02T03:04:05.250Z", end is 23, whole becomes "2030-01-02T03:04:05Z" and fraction is
    // 0.25.
    std::string whole(text.substr(0, 19));
    whole += text.substr(end);
    auto d = connectortime::parseInternetDate(whole);
    if (!d) return std::nullopt;
    double fraction = std::stod("0." + std::string(text.substr(20, end - 20)));
    return d->addingSeconds(fraction);
}

}  // namespace

// An empty list means there is no query, while nullopt means a name or value could not be
// percent-decoded. Order and duplicates are kept. In "a=1&b", b gets no value because it has no
// '=', which callers can tell apart from "b=".
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems(const Url& url) {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    if (!url.query()) return items;
    std::string_view q = *url.query();
    if (q.empty()) return items;
    for (std::size_t start = 0;;) {
        std::size_t amp = q.find('&', start);
        std::string_view part = q.substr(start, amp == std::string_view::npos ? q.size() - start : amp - start);
        // Only the first '=' splits, so "a=b=c" gives the value "b=c". Without any '=', eq is npos
        // and substr(0, eq) takes the whole part as the name.
        std::size_t eq = part.find('=');
        auto name = percentDecode(part.substr(0, eq));
        if (!name) return std::nullopt;
        std::optional<std::string> value;
        if (eq != std::string_view::npos) {
            value = percentDecode(part.substr(eq + 1));
            if (!value) return std::nullopt;
        }
        items.emplace_back(std::move(*name), std::move(value));
        // Tested after the item is stored, so the last part is not lost. A trailing '&' yields one
        // more, empty part, which callbackSessionID relies on to refuse "session=...&".
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return items;
}

std::string WorkerAuthorizationError::errorDescription() const {
    switch (kind_) {
    case Kind::denied: return L10n::string("未完成平台授权。可以重新登录；如仍无法连接，请检查平台权限或联系组织管理员。");
    case Kind::cancelled: return L10n::string("本次连接已取消，可以重新登录。");
    case Kind::expired: return L10n::string("登录已超时，请重新打开登录页面。");
    case Kind::unavailable: return L10n::string("此平台暂时无法连接，请稍后重试。");
    case Kind::exchangeFailed:
        return L10n::string("平台登录已返回，但连接服务未能完成授权。请重试；如持续失败，请联系软件提供方。");
    case Kind::providerConfiguration:
        return L10n::string("平台拒绝了软件的应用凭据，请联系软件提供方更新配置。无需你填写 Client ID 或密钥。");
    }
    // Reached only if kind_ holds a value outside the cases above; a new kind needs its own case,
    // or its message will be empty.
    return {};
}

// The text is kept in shown_ because the returned pointer must outlive this call; it holds until
// the next call or the end of the exception object. Building the text can throw, and an exception
// leaving a noexcept function would end the program, hence the fixed fallback.
const char* WorkerAuthorizationError::what() const noexcept {
    try {
        shown_ = errorDescription();
    } catch (...) {
        return "authorization error";
    }
    return shown_.c_str();
}

// IDs are placed into request paths by result and cancel, so characters with a meaning there, such
// as '/', '?', '%' and '.', must stay out. The c < 0x80 test keeps a locale from letting isalnum
// accept non-ASCII bytes.
bool WorkerAuthorizationBroker::validID(std::string_view id) {
    if (id.size() != 43) return false;
    for (unsigned char c : id)
        if (!((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_')) return false;
    return true;
}

// http_ is built from the members because the parameters have already been moved from. Members are
// initialised in the order of their declaration, so transport_ and options_ must stay declared
// before http_.
WorkerAuthorizationBroker::WorkerAuthorizationBroker(Url baseURL, std::shared_ptr<WorkplaceTransport> transport,
                                                     WorkerAuthorizationOptions options)
    : baseURL_(std::move(baseURL)), transport_(std::move(transport)), options_(std::move(options)),
      http_(transport_, options_.sleeper) {
    const Url& u = baseURL_;
    // The base must be a bare https origin: a path such as "/api", a query, a fragment or user
    // information is refused. start later compares the browser URL's path with one that begins at
    // the root.
    bool ok = u.scheme() == "https" && u.absoluteString().starts_with("https:") && u.host() && !u.host()->empty() &&
              !u.userInfo() && !u.query() && !u.fragment() && (u.path().empty() || u.path() == "/");
    if (!ok) throw NativeConnectorError::configuration(L10n::string("账号连接服务配置无效，请联系软件提供方"));
}

// Shared by every POST call. Only errors of kind http are translated, since the mapping rests on
// the status; other errors pass unchanged, and so do stop requests. A successful answer must be a
// JSON object.
json::Value WorkerAuthorizationBroker::post(const std::string& path, const json::Value& body, std::stop_token stop) const {
    Url url = nativeURL(baseURL_, path, {});
    std::string answer;
    try {
        answer = http_.data(url, baseURL_, std::nullopt, "POST", json::dump(body),
                            {{"Content-Type", "application/json"}}, stop);
    } catch (const NativeConnectorError& e) {
        if (e.kind() != Kind::http) throw;
        // For refresh alone, a conflict is reported as throttling with a delay of 2, so the caller
        // sees a reason to try again later and not a failed request.
        if (e.status() == 409 && path == "v1/refresh") throw NativeConnectorError::throttled(2);
        if (e.status() == 410) throw WorkerAuthorizationError(WorkerAuthorizationError::Kind::expired);
        // The path must match exactly. A 503 on ".../result" therefore stays an http error, which
        // waitForResult retries instead of giving up.
        if (e.status() == 503 && path == "v1/authorizations")
            throw WorkerAuthorizationError(WorkerAuthorizationError::Kind::unavailable);
        throw;
    }
    json::Value top = json::parse(answer);
    if (!top.is_object()) invalid();
    return top;
}

std::vector<WorkerProviderAvailability> WorkerAuthorizationBroker::providers(std::stop_token stop) const {
    json::Value top = json::parse(http_.data(nativeURL(baseURL_, "v1/providers", {}), baseURL_, std::nullopt, "GET",
                                             std::nullopt, {}, stop));
    if (!top.is_object() || !isInteger(member(top, "protocolVersion"), 1)) invalid();
    const auto* list = member(top, "providers");
    if (!list || !list->is_array() || list->size() > kMaxProviders) invalid();
    std::vector<WorkerProviderAvailability> out;
    std::set<std::string> seen;
    for (const auto& entry : *list) {
        if (!entry.is_object()) invalid();
        std::string id = nativeString(entry, "providerID");
        // A repeated ID makes the whole answer invalid, even when native::platform does not know
        // that ID.
        if (!seen.insert(id).second) invalid();
        const auto* available = member(entry, "available");
        if (!available || !available->is_boolean()) invalid();
        // Entries for unknown platforms are left out, but only after passing the same checks, so
        // the service may list more platforms than this program supports.
        if (auto platform = native::platform(id)) out.push_back({*platform, available->get<bool>()});
    }
    return out;
}

// Opens an attempt by sending only the proof's challenge. The matching verifier goes out later, in
// result and cancel, so the same proof must be kept for the whole attempt.
WorkerAuthorizationSession WorkerAuthorizationBroker::start(NativePlatform platform, const ProofKey& proof,
                                                            std::stop_token stop) const {
    const std::string raw(native::rawValue(platform));
    json::Value a = post("v1/authorizations", {{"providerID", raw}, {"codeChallenge", proof.challenge()}}, stop);
    std::string id = nativeString(a, "id");
    if (!isInteger(member(a, "protocolVersion"), 1) || !validID(id)) invalid();
    if (textAt(a, "providerID") != std::optional(raw)) invalid();
    std::string browser = nativeString(a, "browserURL");
    auto url = Url::parse(browser);
    // The page to open must be exactly the start path of this very ID, without a query, so an
    // answer cannot pair one attempt's ID with another page.
    if (!url || !NativeHTTP::safeURL(*url, baseURL_) || url->path() != "/v1/authorizations/" + id + "/start" ||
        url->query())
        invalid();
    auto expiresText = textAt(a, "expiresAt");
    auto expires = expiresText ? parseWireDate(*expiresText) : std::nullopt;
    const Date now = options_.now();
    // The expiry must lie strictly ahead and at most kMaxAttemptSeconds away. Both tests use one
    // reading of the clock, so they cannot disagree.
    if (!expires || !(*expires > now) || expires->secondsSince(now) > kMaxAttemptSeconds) invalid();
    const auto* poll = member(a, "pollInterval");
    if (!poll || !poll->is_number()) invalid();
    double interval = poll->get<double>();
    // waitForResult sleeps for this interval between requests; the lower bound of 1 keeps it from
    // asking without a pause.
    if (!std::isfinite(interval) || interval < 1 || interval > 30) invalid();
    return {id, platform, *url, *expires, interval};
}

// Asks once, without waiting. Only "pending" gives nullopt; "authorized" gives the credential, and
// every other outcome is an exception.
std::optional<NativeCredential> WorkerAuthorizationBroker::result(const WorkerAuthorizationSession& session,
                                                                  const ProofKey& proof, std::stop_token stop) const {
    if (!validID(session.id)) invalid();
    if (!(session.expiresAt > options_.now())) throw WorkerAuthorizationError(WorkerAuthorizationError::Kind::expired);
    json::Value a = post("v1/authorizations/" + session.id + "/result", {{"codeVerifier", proof.verifier()}}, stop);
    auto state = textAt(a, "state");
    if (!state) invalid();
    using W = WorkerAuthorizationError::Kind;
    if (*state == "pending") return std::nullopt;
    if (*state == "authorized") return credential(a, session.platform, nullptr);
    if (*state == "cancelled") throw WorkerAuthorizationError(W::cancelled);
    if (*state == "denied") {
        // Order matters: the one known reason is tested first, then any other reason counts as a
        // failed exchange, and only a denial without a reason is reported as denied.
        if (textAt(a, "reason") == std::optional<std::string>("provider_client_rejected"))
            throw WorkerAuthorizationError(W::providerConfiguration);
        if (member(a, "reason")) throw WorkerAuthorizationError(W::exchangeFailed);
        throw WorkerAuthorizationError(W::denied);
    }
    // An unknown state is an error; treating it as pending would keep waitForResult polling until
    // the deadline.
    invalid();
}

// Unlike result, this does not test the deadline first. The answer's content is dropped, but post
// still requires an object and its errors reach the caller.
void WorkerAuthorizationBroker::cancel(const WorkerAuthorizationSession& session, const ProofKey& proof,
                                       std::stop_token stop) const {
    if (!validID(session.id)) invalid();
    post("v1/authorizations/" + session.id + "/cancel", {{"codeVerifier", proof.verifier()}}, stop);
}

// Needs both the refresh token and its ticket; if either is missing or empty, it fails before
// sending anything. Passing &c to credential makes it insist on the same connection and keep the
// account name.
NativeCredential WorkerAuthorizationBroker::refresh(const NativeCredential& c, std::stop_token stop) const {
    if (!c.refreshToken || c.refreshToken->empty() || !c.refreshTicket || c.refreshTicket->empty())
        throw NativeConnectorError(Kind::accessDenied);
    json::Value a = post("v1/refresh",
                         {{"providerID", std::string(native::rawValue(c.platform))},
                          {"refreshToken", *c.refreshToken},
                          {"refreshTicket", *c.refreshTicket}},
                         stop);
    return credential(a, c.platform, &c);
}

// Turns an answer into a credential for both result, where previous is null, and refresh. Refresh
// token and ticket come from this answer alone; those of previous are not carried over.
NativeCredential WorkerAuthorizationBroker::credential(const json::Value& a, NativePlatform platform,
                                                       const NativeCredential* previous) const {
    std::string connection = nativeString(a, "connectionID");
    if (textAt(a, "providerID") != std::optional(std::string(native::rawValue(platform)))) invalid();
    if (!validID(connection)) invalid();
    if (previous && previous->connectionID != connection) invalid();
    const auto* token = member(a, "token");
    if (!token || !token->is_object()) invalid();
    if (textAt(*token, "token_type") != std::optional<std::string>("bearer")) invalid();
    std::string access = nativeString(*token, "access_token");
    std::optional<std::string> refreshToken = textAt(*token, "refresh_token");
    std::optional<std::string> ticket = textAt(a, "refreshTicket");
    if (access.size() > kMaxAccessToken) invalid();
    // A refresh token that is present must be usable and come with a ticket, because refresh
    // demands both. Leaving it out altogether is allowed.
    if (member(*token, "refresh_token")) {
        if (!refreshToken || refreshToken->empty() || refreshToken->size() > kMaxRefreshToken) invalid();
        if (!ticket || ticket->empty() || ticket->size() > kMaxRefreshTicket) invalid();
    }
    const Date now = options_.now();
    Date expires;
    // at stays in scope for the branches below, which lets them tell a missing expiry from an
    // unusable one. Only a missing one is excused, and only for Notion.
    if (const auto* at = member(*token, "expires_at"); at && at->is_number() && std::isfinite(at->get<double>())) {
        expires = Date::fromUnixSeconds(at->get<double>());
        if (!(expires > now) || expires.secondsSince(now) > kMaxTokenLifetime) invalid();
    } else if (platform == NativePlatform::notion && !at) {
        // With a refresh token, one hour is assumed, so an answer at 12:00 expires at 13:00.
        // Without one there is nothing to renew with, and the expiry is put in the distant future.
        expires = refreshToken ? now.addingSeconds(3600) : kDistantFuture;
    } else {
        invalid();
    }
    NativeCredential c(platform, connection, previous ? previous->accountName : native::name(platform), access,
                       refreshToken, expires, NativeAppConfiguration{"", "common", baseURL_});
    c.brokerVersion = 1;
    c.refreshTicket = ticket;
    return c;
}

std::optional<std::string> WorkerAuthorizationBroker::callbackSessionID(const Url& url) {
    if (!url.absoluteString().starts_with("murnvale:") || url.host() != std::optional<std::string>("oauth") ||
        url.path() != "/callback" || url.port() || url.userInfo() || url.fragment())
        return std::nullopt;
    auto items = queryItems(url);
    // Exactly one item is accepted, so a second session or any additional parameter makes the
    // whole URL invalid.
    if (!items || items->size() != 1 || (*items)[0].first != "session" || !(*items)[0].second) return std::nullopt;
    if (!validID(*(*items)[0].second)) return std::nullopt;
    return (*items)[0].second;
}

}  // namespace murnvale
