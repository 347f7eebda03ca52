// The account records: JSON forms, their acceptance rules and the proof key.
#include "murnvale/accountcore/AccountModels.h"

#include <openssl/rand.h>

#include <cmath>

#include "murnvale/accountcore/AccountSettings.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

namespace {

// Turns JSON from the account service and from storage into account records and back, and decides
// which are acceptable. Reading and checking are separate steps: fromJson just needs fields of the
// right type, so a caller must run validate() before relying on the values, and a broken rule
// there throws invalidResponse. The login page and the returning callback must both name the same
// session id, which one shared query parser checks. The proof key and the error texts come from
// here too.
struct CaseText {
    std::string_view name;
    std::string_view message;
};
// Indexed directly by the AccountError::Case value, so the rows must stand in the enumerators'
// order; a case added there without a row at the same position would show another case's text or
// read past the end.
constexpr CaseText kCases[] = {
    {"pending", "请在浏览器中完成 Valdrune 登录。"},
    {"expired", "登录会话已过期，请重新登录。"},
    {"invalidVerifier", "登录会话校验失败，请重新发起登录。"},
    {"alreadyUsed", "此登录会话已被使用，请重新登录。"},
    {"invalidSession", "登录会话校验失败，请重新发起登录。"},
    {"unauthorized", "登录状态已失效，请重新登录 Valdrune。"},
    {"rateLimited", "登录服务请求过于频繁，请稍后重试。"},
    {"network", "暂时无法连接登录服务，请检查网络后重试。"},
    {"invalidResponse", "登录服务返回了无效响应，请稍后重试。"},
    {"browserUnavailable", "无法打开默认浏览器，请重试。"},
    {"storage", "无法访问账户钥匙串。请重试恢复登录状态，或检查应用的钥匙串权限。"},
    {"superseded", "此次登录操作已取消。"},
    {"uncertain", "登录请求的结果未能确认，请重新登录。"},
    {"sessionChanged", "登录会话已更新，请重新登录。"},
    {"migrationRequired", "账户登录方式已升级，请重新登录 Valdrune。"},
};

[[noreturn]] void refuse() { throw AccountError(AccountError::invalidResponse); }

// Limits count graphemes, not bytes, so a letter with a combining accent uses one of the 128
// places of an id.
bool charactersWithin(const std::string& s, std::size_t limit) { return text::graphemeCount(s) <= limit; }

// The path percent-decoded, one trailing slash dropped; none when an escape is broken.
std::optional<std::string> plainPath(const Url& url) {
    auto path = percentDecode(url.path());
    if (!path) return std::nullopt;
    // "/desktop/" becomes "/desktop", a lone "/" is kept, and "/desktop//" loses just one slash,
    // so it still fails the comparison.
    if (path->size() > 1 && path->back() == '/') path->pop_back();
    return path;
}

// Exactly one "session_id" item, with a value equal to `sessionID`.
bool namesSession(const Url& url, const std::string& sessionID) {
    if (!url.query()) return false;
    auto items = queryItems(*url.query());
    if (!items) return false;
    int found = 0;
    bool matches = false;
    for (const auto& item : *items) {
        // Repeats are counted, not skipped: "session_id=a&session_id=a" gives found 2 and is
        // refused, as it would be unclear which item holds. An item without "=" has no value and
        // cannot match.
        if (item.name != "session_id") continue;
        ++found;
        matches = item.value && *item.value == sessionID;
    }
    return found == 1 && matches;
}

// The scheme exactly as written (Url lower-cases its own copy).
std::string_view writtenScheme(const Url& url) {
    const std::string& text = url.absoluteString();
    return std::string_view(text).substr(0, text.find(':'));
}

}  // namespace

std::string_view AccountError::message(Case c) { return kCases[c].message; }
std::string_view AccountError::name(Case c) { return kCases[c].name; }
std::string AccountError::errorDescription() const { return L10n::string(message(case_)); }

// The text is kept in the exception because the returned pointer must outlive this call. Building
// it may throw, which would end the program in a noexcept function; the fallback name is a string
// literal, so its data() is null-terminated.
const char* AccountError::what() const noexcept {
    try {
        shown_ = errorDescription();
    } catch (...) {
        return kCases[case_].name.data();
    }
    return shown_.c_str();
}

void AccountUser::validate() const {
    if (id.empty() || !charactersWithin(id, 128)) refuse();
    if (!charactersWithin(email, 320)) refuse();
    if (name && !charactersWithin(*name, 256)) refuse();
}

std::string AccountUser::displayName() const {
    if (name && !name->empty()) return *name;
    if (!email.empty()) return email;
    return L10n::string("Valdrune 用户");
}

AccountUser AccountUser::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("id"), in.required<std::string>("email"), in.optional<std::string>("name")};
}

void AccountUser::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("email", email);
    out.optional("name", name);
}

void AuthTokens::validate() const {
    if (sessionMode != "managed") refuse();
    if (text::lowercased(tokenType) != "bearer") refuse();
    if (expiresIn < 1 || expiresIn > 86400) refuse();
    if (sessionID.empty() || !charactersWithin(sessionID, 256)) refuse();
    // NaN compares false with everything, so "<= 0" alone would let it pass; the isfinite test
    // stops it, and infinity too.
    if (!std::isfinite(sessionExpiresAt) || sessionExpiresAt <= 0) refuse();
    // Tokens are limited in bytes (131072 is 128 KiB), unlike the grapheme limits above.
    for (const auto* token : {&accessToken, &refreshToken})
        if (token->empty() || token->size() > 131072) refuse();
    user.validate();
}

AuthTokens AuthTokens::fromJson(const json::ObjectReader& in) {
    AuthTokens t;
    t.accessToken = in.required<std::string>("access_token");
    t.refreshToken = in.required<std::string>("refresh_token");
    t.expiresIn = in.required<std::int64_t>("expires_in");
    t.tokenType = in.required<std::string>("token_type");
    t.sessionMode = in.required<std::string>("session_mode");
    t.sessionID = in.required<std::string>("session_id");
    t.sessionExpiresAt = in.required<double>("session_expires_at");
    t.user = in.required<AccountUser>("user");
    return t;
}

void AuthTokens::toJson(json::ObjectWriter& out) const {
    out.required("access_token", accessToken);
    out.required("refresh_token", refreshToken);
    out.required("expires_in", expiresIn);
    out.required("token_type", tokenType);
    out.required("session_mode", sessionMode);
    out.required("session_id", sessionID);
    out.required("session_expires_at", sessionExpiresAt);
    out.required("user", user);
}

SavedAccount SavedAccount::fromJson(const json::ObjectReader& in) {
    return {in.required<AuthTokens>("tokens"), in.required<AccountUser>("user"), in.required<Date>("expiresAt"),
            in.optional<bool>("refreshPending").value_or(false)};
}

void SavedAccount::toJson(json::ObjectWriter& out) const {
    out.required("tokens", tokens);
    out.required("user", user);
    out.required("expiresAt", expiresAt);
    out.required("refreshPending", refreshPending);
}

DesktopSession DesktopSession::fromJson(const json::ObjectReader& in) {
    DesktopSession s;
    s.sessionID = in.required<std::string>("session_id");
    auto text = in.required<std::string>("login_url");
    auto url = Url::parse(text);
    if (!url) json::fail(in.path().key("login_url"), "not a URL");
    s.loginURL = *url;
    s.expiresIn = in.required<std::int64_t>("expires_in");
    return s;
}

void DesktopSession::validate() const { validate(AccountSettings::current().allowedLoginHosts); }

// The host must equal a list entry exactly, the port may be absent or 443, and the query must
// carry this session's own id, so a page belonging to another session is refused. An empty host
// list refuses every session.
void DesktopSession::validate(const std::vector<std::string>& allowedLoginHosts) const {
    if (sessionID.empty() || !charactersWithin(sessionID, 256)) refuse();
    if (expiresIn < 1 || expiresIn > 3600) refuse();
    if (writtenScheme(loginURL) != "https") refuse();
    const auto& host = loginURL.host();
    if (!host || std::find(allowedLoginHosts.begin(), allowedLoginHosts.end(), *host) == allowedLoginHosts.end())
        refuse();
    if (loginURL.userInfo()) refuse();
    if (loginURL.port() && *loginURL.port() != 443) refuse();
    if (plainPath(loginURL) != "/desktop") refuse();
    if (!namesSession(loginURL, sessionID)) refuse();
}

// Answers false where validate() would throw. An absent host is unequal to "auth" and an
// undecodable path unequal to "/callback", so neither needs a test of its own.
bool DesktopSession::matchesCallback(std::string_view text) const {
    auto url = Url::parse(text);
    if (!url) return false;
    if (writtenScheme(*url) != "valdrune-orlivo") return false;
    if (url->host() != "auth") return false;
    if (plainPath(*url) != "/callback") return false;
    if (url->userInfo()) return false;
    // Any port at all, even an empty one, is not the callback.
    if (url->port() || url->absoluteString().starts_with("valdrune-orlivo://auth:")) return false;
    return namesSession(*url, sessionID);
}

std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
    // "a=1&b&c=" gives a with "1", b with no value and c with an empty one. Just the first "="
    // splits, so "a=b=c" has the value "b=c". One broken escape rejects the whole query.
    std::vector<QueryItem> items;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(start, end - start);
        auto eq = item.find('=');
        auto name = percentDecode(item.substr(0, eq));
        if (!name) return std::nullopt;
        QueryItem q{*name, std::nullopt};
        if (eq != std::string_view::npos) {
            auto value = percentDecode(item.substr(eq + 1));
            if (!value) return std::nullopt;
            q.value = *value;
        }
        items.push_back(std::move(q));
        // At the last item end equals the size, so start becomes size + 1 and the loop stops. An
        // empty query or a trailing "&" still yields an item with an empty name.
        start = end + 1;
    }
    return items;
}

// URL-safe base64 without padding: 32 bytes encode to 44 characters, one of them "=", so 43
// remain.
std::string base64URL(const unsigned char* data, std::size_t size) {
    std::string out;
    for (char c : base64Encode(data, size)) {
        if (c == '=') continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

namespace PKCE {

RandomSource systemRandom() {
    // RAND_bytes reports success with 1 alone; 0 and -1 both mean failure.
    return [](unsigned char* out, std::size_t size) { return RAND_bytes(out, static_cast<int>(size)) == 1; };
}

std::string verifier(const RandomSource& random) {
    unsigned char bytes[32];
    // An empty or failing source must stop here, or uninitialised stack bytes would become the
    // verifier.
    if (!random || !random(bytes, sizeof bytes)) throw AccountError(AccountError::invalidResponse);
    return base64URL(bytes, sizeof bytes);
}

std::string challenge(std::string_view verifier) {
    Sha256 sha;
    // Hashes the verifier's text, not the 32 bytes behind it, because the text is what the
    // exchange sends and the service must reach the same digest from it.
    sha.update(verifier);
    auto digest = sha.digest();
    return base64URL(digest.data(), digest.size());
}

}  // namespace PKCE

}  // namespace murnvale
