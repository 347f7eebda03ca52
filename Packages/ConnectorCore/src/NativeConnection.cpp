// The direct services' fixed facts, their credential's JSON and the
// direct road's error texts.
#include "murnvale/connectorcore/NativeConnection.h"

#include <cctype>

#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale {

namespace {

// Keeps the fixed facts of each service, reads and writes the app settings and credentials as
// JSON, and words the connector errors. The default endpoints are built once; withOverrides works
// on a copy, replaces what a JSON text names and passes each new origin through isOrigin.
// NativeAppConfiguration::validate reports bad settings as a configuration error. The error
// factories store a kind with its detail, from which errorDescription builds the text on demand
// and what hands it out. The url helper is for the literals here only, since it dereferences the
// parse result unchecked.
Url url(std::string_view text) { return *Url::parse(text); }

ConnectorEndpoints makeDefaults() {
    ConnectorEndpoints e;
    // Outlook, Teams, OneDrive and SharePoint are reached through this one origin.
    const Url graph = url("https://graph.microsoft.com");
    e.apiOrigins = {
        {NativePlatform::googleDrive, url("https://www.googleapis.com")},
        {NativePlatform::outlook, graph},
        {NativePlatform::zoom, url("https://api.zoom.us")},
        {NativePlatform::teams, graph},
        {NativePlatform::notion, url("https://api.notion.com")},
        {NativePlatform::oneDrive, graph},
        {NativePlatform::sharePoint, graph},
        {NativePlatform::dropbox, url("https://api.dropboxapi.com")},
        {NativePlatform::github, url("https://api.github.com")},
        {NativePlatform::linear, url("https://api.linear.app")},
        {NativePlatform::gmail, url("https://gmail.googleapis.com")},
    };
    // Host entries as NativeAssetTransport::allowed reads them: with a leading dot any subdomain,
    // without one exactly that host.
    const std::vector<std::string> microsoft{".sharepoint.com", ".1drv.ms", "onedrive.live.com", ".1drv.com"};
    // Notion, GitHub, Linear and Gmail have no entry, which leaves only their API host for
    // downloads. Zoom lists its domain both bare and dotted, because the dotted form does not
    // cover the bare one.
    e.contentHosts = {
        {NativePlatform::googleDrive, {".googleusercontent.com"}},
        {NativePlatform::outlook, microsoft},
        {NativePlatform::teams, microsoft},
        {NativePlatform::oneDrive, microsoft},
        {NativePlatform::sharePoint, microsoft},
        {NativePlatform::zoom, {"zoom.us", ".zoom.us", ".zoomgov.com"}},
        {NativePlatform::dropbox, {".dropboxusercontent.com"}},
    };
    e.googleAuthorizationOrigin = url("https://accounts.google.com");
    e.googleTokenOrigin = url("https://oauth2.googleapis.com");
    e.microsoftLoginOrigin = url("https://login.microsoftonline.com");
    e.zoomOAuthOrigin = url("https://zoom.us");
    e.githubWebOrigin = url("https://github.com");
    e.gmailWebOrigin = url("https://mail.google.com");
    e.errorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";
    e.errorDomain = "googleapis.com";
    e.driveService = "drive.googleapis.com";
    e.sharePointDomain = "sharepoint.com";
    e.oneDriveWebHost = "onedrive.live.com";
    return e;
}

// Takes the path along so that the error names the member that holds the bad value.
Url originAt(const json::Value& v, const json::Path& p) {
    Url u = json::fromValue<Url>(v, p);
    if (!ConnectorEndpoints::isOrigin(u)) json::fail(p, "expected an https origin");
    return u;
}

}  // namespace

const ConnectorEndpoints& ConnectorEndpoints::defaults() {
    // A local static is initialised once, even when several threads ask first at the same time,
    // and the reference stays valid until the program ends.
    static const ConnectorEndpoints d = makeDefaults();
    return d;
}

bool ConnectorEndpoints::isOrigin(const Url& u) {
    return u.scheme() == "https" && u.absoluteString().starts_with("https://") && u.host() && !u.host()->empty() &&
           !u.userInfo() && (u.path().empty() || u.path() == "/") && !u.query() && !u.fragment();
}

// Members that are absent or null keep their default. A wrong type, an unknown service or an
// unknown OAuth key is an error rather than being passed over, so a misspelt key inside these
// objects is noticed.
ConnectorEndpoints ConnectorEndpoints::withOverrides(std::string_view text) {
    ConnectorEndpoints e = defaults();
    json::Value v = json::parse(text);
    json::Path root;
    json::ObjectReader in(v, root);
    if (const auto* origins = in.find("apiOrigins"); origins && !origins->is_null()) {
        json::Path p = root.key("apiOrigins");
        if (!origins->is_object()) json::fail(p, "expected an object");
        for (const auto& [id, value] : origins->items()) {
            auto platform = native::platform(id);
            json::Path kp = p.key(id);
            if (!platform) json::fail(kp, "unknown service");
            // Changes this one service only; a new Graph origin has to be given for each of the
            // four Microsoft services, unlike their content hosts below.
            e.apiOrigins.insert_or_assign(*platform, originAt(value, kp));
        }
    }
    if (const auto* hosts = in.find("contentHosts"); hosts && !hosts->is_null()) {
        json::Path p = root.key("contentHosts");
        if (!hosts->is_object()) json::fail(p, "expected an object");
        for (const auto& [id, value] : hosts->items()) {
            auto platform = native::platform(id);
            json::Path kp = p.key(id);
            if (!platform) json::fail(kp, "unknown service");
            // The list given replaces the default hosts and is not added to them. An empty list
            // leaves only the API host.
            auto list = json::fromValue<std::vector<std::string>>(value, kp);
            for (auto& h : list) {
                // An empty entry names no host, and "." would count as a suffix that matches any
                // longer host name ending in a dot.
                if (h.empty() || h == ".") json::fail(kp, "expected host names");
                // The host rule compares these entries with a lower-cased host, so an entry with
                // capitals would never match.
                for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            bool microsoftHost = *platform == NativePlatform::outlook || *platform == NativePlatform::teams ||
                                 *platform == NativePlatform::oneDrive || *platform == NativePlatform::sharePoint;
            if (microsoftHost) {
                // The four Microsoft services share one list, so naming any of them sets it for
                // all. If the text names several, the one visited last wins.
                for (auto m : {NativePlatform::outlook, NativePlatform::teams, NativePlatform::oneDrive,
                               NativePlatform::sharePoint})
                    e.contentHosts[m] = list;
            } else {
                e.contentHosts[*platform] = std::move(list);
            }
        }
    }
    if (const auto* o = in.find("oauthOrigins"); o && !o->is_null()) {
        json::Path p = root.key("oauthOrigins");
        if (!o->is_object()) json::fail(p, "expected an object");
        // Maps each JSON key to the member it sets, so a further origin needs only a line here.
        // The keys are shorter than the member names: "zoom" sets zoomOAuthOrigin.
        const std::map<std::string, Url ConnectorEndpoints::*> fields{
            {"googleAuthorization", &ConnectorEndpoints::googleAuthorizationOrigin},
            {"googleToken", &ConnectorEndpoints::googleTokenOrigin},
            {"microsoftLogin", &ConnectorEndpoints::microsoftLoginOrigin},
            {"zoom", &ConnectorEndpoints::zoomOAuthOrigin},
        };
        for (const auto& [key, value] : o->items()) {
            auto field = fields.find(key);
            if (field == fields.end()) json::fail(p.key(key), "unknown origin");
            e.*(field->second) = originAt(value, p.key(key));
        }
    }
    if (const auto* g = in.find("githubWebOrigin"); g && !g->is_null())
        e.githubWebOrigin = originAt(*g, root.key("githubWebOrigin"));
    if (const auto* g = in.find("gmailWebOrigin"); g && !g->is_null())
        e.gmailWebOrigin = originAt(*g, root.key("gmailWebOrigin"));
    return e;
}

std::optional<Url> ConnectorEndpoints::connectorAuthURL() { return connectorAuthURL(EmbeddingRelease::mainBundleInfo()); }

// A missing entry, one that is not a string and one that does not parse all give nullopt, so the
// caller sees a single "not set" case.
std::optional<Url> ConnectorEndpoints::connectorAuthURL(const json::Value& info) {
    if (!info.is_object()) return std::nullopt;
    auto it = info.find("MVConnectorAuthURL");
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return Url::parse(it->get_ref<const std::string&>());
}

// ---------------------------------------------------------------- platforms

namespace native {

// Ids of the work catalog, where "teams" and "teams-meetings" both lead to the Teams connection.
// Ids not handled here go to platform.
std::optional<NativePlatform> catalog(std::string_view id) {
    if (id == "outlook") return NativePlatform::outlook;
    if (id == "teams" || id == "teams-meetings") return NativePlatform::teams;
    return platform(id);
}

std::string name(NativePlatform p) {
    if (p == NativePlatform::teams) return "Microsoft Teams";
    return WorkProvider::name(rawValue(p));
}

// Gives the built-in origin; values from withOverrides are not seen here.
const Url& apiOrigin(NativePlatform p) { return ConnectorEndpoints::defaults().apiOrigin(p); }

// Several scopes are separated by spaces, as OAuth expects. In the Microsoft lists offline_access
// asks for a refresh token. Notion has no scope to ask for and gives an empty text.
std::string_view scope(NativePlatform p) {
    switch (p) {
    case NativePlatform::googleDrive: return "https://www.googleapis.com/auth/drive.readonly";
    case NativePlatform::outlook: return "offline_access User.Read Mail.Read";
    case NativePlatform::zoom:
        return "cloud_recording:read:list_user_recordings cloud_recording:read:recording user:read:user";
    case NativePlatform::teams:
        return "offline_access User.Read Chat.Read Team.ReadBasic.All Channel.ReadBasic.All "
               "ChannelMessage.Read.All Files.Read.All";
    case NativePlatform::notion: return "";
    case NativePlatform::oneDrive: return "offline_access User.Read Files.Read";
    case NativePlatform::sharePoint: return "offline_access User.Read Files.Read.All Sites.Read.All";
    case NativePlatform::dropbox: return "account_info.read files.metadata.read files.content.read";
    case NativePlatform::github: return "offline_access";
    case NativePlatform::linear: return "read";
    case NativePlatform::gmail: return "https://www.googleapis.com/auth/gmail.readonly";
    }
    return "";
}

// The Chinese sentence is itself the key passed to L10n::string, so rewording it here also changes
// the key that is looked up.
std::string scopeDescription(NativePlatform p) {
    std::string_view key;
    switch (p) {
    case NativePlatform::googleDrive: key = "授权只读 Drive 权限，随后选择要索引的文件夹。平台授权范围大于本机同步范围。"; break;
    case NativePlatform::outlook: key = "只读自己的邮箱；选择文件夹后同步正文，可选下载附件。不读取日历或共享邮箱。"; break;
    case NativePlatform::zoom: key = "读取所选月份的云端录制与已有转录。音视频下载可选；不启动录制。"; break;
    case NativePlatform::teams:
        key = "使用工作或学校账号；选择聊天或频道。频道和文件权限可能需要组织管理员批准。会议文件从消息中的附件读取。";
        break;
    case NativePlatform::notion: key = "只读取已分享给连接的页面与数据库。授权服务仅交换令牌，正文由此电脑直接读取。"; break;
    case NativePlatform::oneDrive: key = "只读 OneDrive；选择根目录或顶层文件夹，包含子目录。文件内容下载可选。"; break;
    case NativePlatform::sharePoint:
        key = "使用工作或学校账号；选择可访问的文档库或顶层文件夹。站点和文件只读权限可能需要管理员批准。";
        break;
    case NativePlatform::dropbox:
        key = "只读 Dropbox 文件；选择同步范围，文件下载可选。平台授权可覆盖整个账号，本机只索引所选目录。";
        break;
    case NativePlatform::github: key = "使用 GitHub App 选择允许访问的仓库，只读文档、Issue、PR 和讨论评论；不修改仓库。"; break;
    case NativePlatform::linear: key = "只读 Linear；选择团队，索引任务、项目名称与评论。不创建或修改任务。"; break;
    case NativePlatform::gmail: key = "只读 Gmail；选择标签，同步邮件正文，可选下载不超过 8 MB 的附件。不发送或删除邮件。"; break;
    }
    return L10n::string(key);
}

// Names the services without downloads, so a newly added platform counts as supporting them until
// it is listed here.
bool supportsAssetDownloads(NativePlatform p) {
    return p != NativePlatform::notion && p != NativePlatform::github && p != NativePlatform::linear;
}

}  // namespace native

// ---------------------------------------------------------------- configuration

namespace {

// A fixed ASCII set, independent of the process locale.
bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Notion needs only the address of its authorization service, so its client ID and tenant are not
// looked at. The other platforms need both a client ID and a well-formed tenant, including those
// that are not Microsoft services.
void NativeAppConfiguration::validate(NativePlatform platform) const {
    if (platform == NativePlatform::notion) {
        const auto& u = brokerURL;
        // Looser than isOrigin, as the address may have a path; user info, a query and a fragment
        // are refused.
        bool ok = u && u->absoluteString().starts_with("https:") && u->host() && !u->host()->empty() &&
                  !u->userInfo() && !u->query() && !u->fragment();
        if (!ok) throw NativeConnectorError::configuration(L10n::string("请设置 Notion 授权服务的 HTTPS 地址"));
        return;
    }
    // Trimmed only to find out whether anything is left; the stored clientID keeps its blanks.
    std::string_view id = clientID;
    while (!id.empty() && blank(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
    while (!id.empty() && blank(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
    if (id.empty()) throw NativeConnectorError::configuration(L10n::string("请先填写平台应用的 Client ID"));
    // Bytes of 0x80 and above belong to non-ASCII characters, which all fail.
    bool tenantOK = !tenant.empty();
    // Only ASCII letters, digits, "-" and "." pass: "common" and "example.org" are accepted, "a/b"
    // and "a b" are not.
    for (unsigned char c : tenant)
        if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.') tenantOK = false;
    if (!tenantOK) throw NativeConnectorError::configuration(L10n::string("Microsoft 租户标识无效"));
}

NativeAppConfiguration NativeAppConfiguration::fromJson(const json::ObjectReader& in) {
    // Filled by position, so the order must follow the order of the members in the struct.
    // clientID and tenant must be present even where validate ignores them, as for Notion.
    return {in.required<std::string>("clientID"), in.required<std::string>("tenant"), in.optional<Url>("brokerURL")};
}

void NativeAppConfiguration::toJson(json::ObjectWriter& out) const {
    out.required("clientID", clientID);
    out.required("tenant", tenant);
    out.optional("brokerURL", brokerURL);
}

NativeCredential NativeCredential::fromJson(const json::ObjectReader& in) {
    NativeCredential c(in.required<NativePlatform>("platform"), in.required<std::string>("connectionID"),
                       in.required<std::string>("accountName"), in.required<std::string>("accessToken"),
                       in.optional<std::string>("refreshToken"), in.required<Date>("expiresAt"),
                       in.required<NativeAppConfiguration>("configuration"));
    // Set after construction because the constructor does not take them. Both are optional, so a
    // credential stored without them still reads.
    c.brokerVersion = in.optional<std::int64_t>("brokerVersion");
    c.refreshTicket = in.optional<std::string>("refreshTicket");
    return c;
}

// The keys must stay the same as in fromJson, or a stored credential can no longer be read back.
void NativeCredential::toJson(json::ObjectWriter& out) const {
    out.required("platform", platform);
    out.required("connectionID", connectionID);
    out.required("accountName", accountName);
    out.required("accessToken", accessToken);
    out.optional("refreshToken", refreshToken);
    out.required("expiresAt", expiresAt);
    out.required("configuration", configuration);
    out.optional("brokerVersion", brokerVersion);
    out.optional("refreshTicket", refreshTicket);
}

// ---------------------------------------------------------------- errors

NativeConnectorError NativeConnectorError::configuration(std::string message) {
    NativeConnectorError e(Kind::configuration);
    e.message_ = std::move(message);
    return e;
}

NativeConnectorError NativeConnectorError::http(int status) {
    // The status is kept as a number and enters the text only when errorDescription runs.
    NativeConnectorError e(Kind::http);
    e.status_ = status;
    return e;
}

NativeConnectorError NativeConnectorError::throttled(double seconds) {
    NativeConnectorError e(Kind::throttled);
    e.seconds_ = seconds;
    return e;
}

NativeConnectorError NativeConnectorError::limit(std::string message) {
    // With a text of its own; an error made from the bare kind has an empty message_ and gets the
    // general sentence in errorDescription.
    NativeConnectorError e(Kind::limit);
    e.message_ = std::move(message);
    return e;
}

// Looks the text up on each call. Only configuration and limit errors can carry a finished
// message, which is returned as it is.
std::string NativeConnectorError::errorDescription() const {
    switch (kind_) {
    case Kind::configuration: return message_;
    case Kind::http: return L10n::tr(LocalizedText::make("平台请求失败（HTTP ", status_, "），可稍后重试"));
    case Kind::throttled:
        // The cast drops the fraction for display, so 12.7 seconds read as 12; seconds_ keeps the
        // full value.
        return L10n::tr(LocalizedText::make("平台请求限流，请在 ", static_cast<std::int64_t>(seconds_), " 秒后重试"));
    case Kind::invalidResponse: return L10n::string("平台返回的数据不完整，本次同步未提交");
    case Kind::accessDenied: return L10n::string("授权或所选内容的访问权限已失效，请重新授权并选择范围");
    case Kind::permissionDenied: return L10n::string("平台拒绝了此次访问，请检查已授予的权限、内容共享范围或组织策略");
    case Kind::notFound: return L10n::string("所选内容不存在或当前账号不可见，请检查内容是否已移动、删除或停止共享");
    case Kind::googleDriveDisabled:
        return L10n::string(
            "软件的 Google Drive 连接尚未配置完成，请联系软件提供方启用 Google Drive API。已保留授权，启用后可重新读取目录。");
    case Kind::limit:
        if (!message_.empty()) return message_;
        return L10n::string("内容超过本次处理上限，请选择更小的同步范围");
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return {};
}

// The returned pointer must outlive the call, so the text is kept in shown_. A later call on the
// same object assigns shown_ again, and an earlier pointer must not be used after that. Building
// the text can throw, for example when memory runs out, and what is noexcept, so a fixed literal
// takes its place then.
const char* NativeConnectorError::what() const noexcept {
    try {
        shown_ = errorDescription();
    } catch (...) {
        return "connector error";
    }
    return shown_.c_str();
}

}  // namespace murnvale
