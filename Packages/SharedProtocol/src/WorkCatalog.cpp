// The provider table, the three connector groups and the catalogue derived from them.
#include "murnvale/sharedprotocol/WorkCatalog.h"

#include <algorithm>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

// Keeps a fixed table of work providers and builds connectors from it, folding the members of a
// group into one connector. ConnectorCatalog::all() rebuilds the list on each call in table order;
// supported() narrows it to the connectors on offer, and the category list and search work on that
// narrower list. Ids are plain strings that tie the table, the groups, the account sets and the
// summaries together, so a changed id must change in each of them. Shown text passes through L10n.
std::string title(WorkCategory c) {
    switch (c) {
    case WorkCategory::meetings: return L10n::string("会议");
    case WorkCategory::chat: return L10n::string("聊天");
    case WorkCategory::mail: return L10n::string("邮件");
    case WorkCategory::drive: return L10n::string("云盘与文档");
    case WorkCategory::knowledge: return L10n::string("知识库");
    case WorkCategory::projects: return L10n::string("项目与研发");
    case WorkCategory::calendar: return L10n::string("日历");
    case WorkCategory::customers: return L10n::string("客户与支持");
    case WorkCategory::bookmarks: return L10n::string("网页与书签");
    }
    return {};
}

// The table is built once and lives until the process ends, so references and pointers into it
// stay valid. Its order shows: ConnectorCatalog::all() lists connectors by where their first
// provider stands here.
const std::vector<WorkProvider>& WorkProvider::all() {
    using C = WorkCategory;
    static const std::vector<WorkProvider> providers{
        {"zoom", "Zoom", C::meetings},
        {"tencent", "腾讯会议", C::meetings},
        {"voov", "VooV Meeting", C::meetings},
        {"teams-meetings", "Teams 会议", C::meetings},
        {"meet", "Google Meet", C::meetings},
        {"feishu-meetings", "飞书妙记", C::meetings},
        {"lark-meetings", "Lark 会议", C::meetings},
        {"dingtalk", "钉钉会议", C::meetings},
        {"webex", "Webex", C::meetings},
        {"huawei", "华为云会议", C::meetings},
        {"gotomeeting", "GoTo Meeting", C::meetings},
        {"ringcentral", "RingCentral", C::meetings},
        {"slack", "Slack", C::chat},
        {"teams-chat", "Teams 聊天", C::chat},
        {"feishu-chat", "飞书聊天", C::chat},
        {"gmail", "Gmail", C::mail},
        {"outlook-mail", "Outlook 邮件", C::mail},
        {"feishu-mail", "飞书邮箱", C::mail},
        {"imap", "IMAP 邮箱", C::mail},
        {"google-drive", "Google Drive", C::drive},
        {"onedrive", "OneDrive", C::drive},
        {"sharepoint", "SharePoint", C::drive},
        {"dropbox", "Dropbox", C::drive},
        {"box", "Box", C::drive},
        {"notion", "Notion", C::knowledge},
        {"confluence", "Confluence", C::knowledge},
        {"feishu-wiki", "飞书文档 / Wiki", C::knowledge},
        {"jira", "Jira", C::projects},
        {"linear", "Linear", C::projects},
        {"asana", "Asana", C::projects},
        {"github", "GitHub", C::projects},
        {"gitlab", "GitLab", C::projects},
        {"google-calendar", "Google Calendar", C::calendar},
        {"outlook-calendar", "Outlook 日历", C::calendar},
        {"feishu-calendar", "飞书日历", C::calendar},
        {"salesforce", "Salesforce", C::customers},
        {"hubspot", "HubSpot", C::customers},
        {"zendesk", "Zendesk", C::customers},
        {"intercom", "Intercom", C::customers},
        {"browser", "浏览器导出资料", C::bookmarks},
        {"reading-list", "云端书签 / 稍后读", C::bookmarks},
    };
    return providers;
}

std::string WorkProvider::name() const { return L10n::display(sourceName); }

// Names a provider from its id alone. The first ids belong to local sources that have no row in
// the table, so they must be handled before the search; an id found nowhere is returned as its own
// name.
std::string WorkProvider::name(std::string_view id) {
    if (id == "apple-mail") return "Apple Mail";
    if (id == "safari") return "Safari";
    if (id == "apple-messages") return L10n::string("信息");
    if (id == "apple-notes") return L10n::string("备忘录");
    if (id == "apple-photos") return L10n::string("照片图库");
    if (id == "chrome") return "Chrome";
    if (id == "edge") return "Microsoft Edge";
    if (id == "firefox") return "Firefox";
    if (id == "other-local-app") return L10n::string("应用资料文件夹");
    if (id == "time-machine") return "Time Machine";
    for (const auto& p : all())
        if (p.id == id) return L10n::display(p.sourceName);
    return std::string(id);
}

// Meeting providers map to a recording id, and others give nullopt. Three ids lose their
// "-meetings" suffix, so "teams-meetings" becomes "teams"; the rest, such as "zoom", are used
// unchanged.
std::optional<std::string> WorkProvider::meetingRecordingID() const {
    if (category != WorkCategory::meetings) return std::nullopt;
    if (id == "teams-meetings") return "teams";
    if (id == "feishu-meetings") return "feishu";
    if (id == "lark-meetings") return "lark";
    return id;
}

std::string ConnectorDescriptor::name() const { return L10n::display(sourceName); }
std::string ConnectorDescriptor::summary() const { return L10n::display(sourceSummary); }

// Walks the categories rather than the providers, so the result follows the order of allCases and
// holds a category once even if several providers share it.
std::vector<WorkCategory> ConnectorDescriptor::categories() const {
    std::vector<WorkCategory> out;
    for (WorkCategory c : json::allCases<WorkCategory>())
        if (std::any_of(providers.begin(), providers.end(), [c](const WorkProvider& p) { return p.category == c; }))
            out.push_back(c);
    return out;
}

bool ConnectorDescriptor::contains(std::string_view providerID) const {
    return std::any_of(providers.begin(), providers.end(), [&](const WorkProvider& p) { return p.id == providerID; });
}

// Tests the connector id, so grouped ones go by their group id ("outlook", "teams"), not by a
// provider's. An id with no text of its own gets the closing line, which says that account access
// is not planned yet but local import works.
std::string ConnectorDescriptor::connectionPlan() const {
    if (id == "google-drive") return L10n::string("测试版：同步 Docs 与 Slides 文字；启用文件下载后索引 Sheets 的全部工作表。");
    if (id == "outlook") return L10n::string("测试版：邮箱文件夹、邮件正文与附件；日历后续扩展。");
    if (id == "zoom") return L10n::string("测试版：云端会议信息、已有转录文本与录制文件。");
    if (id == "teams") return L10n::string("测试版：获准范围内的聊天、频道消息，以及可访问的会议资料。");
    if (id == "notion") return L10n::string("测试版：在浏览器选择授权页面，同步页面、子页面与数据库内容。");
    // For these the summary already describes what account access covers, so it doubles as the
    // plan.
    for (const char* s : {"onedrive", "sharepoint", "dropbox", "github", "linear", "gmail"})
        if (id == s) return summary();
    if (id == "feishu" || id == "lark-meetings") return L10n::string("飞书与 Lark 暂不纳入一期账号接入。");
    return L10n::string("该平台的账号接入尚未列入一期，现有本地导入仍可使用。");
}

namespace ConnectorCatalog {

namespace {

// A connector that stands for several providers. Its id becomes the connector's id, and
// providerIDs must match ids in the provider table, because members not found there are left out.
struct Group {
    const char* id;
    const char* name;
    std::vector<const char*> providerIDs;
};

// A provider belongs to one group at most; all() lets a later match replace an earlier one, so a
// second listing would move it silently. Members appear in the connector in the order given here.
const std::vector<Group>& groups() {
    static const std::vector<Group> g{
        {"teams", "Microsoft Teams", {"teams-meetings", "teams-chat"}},
        {"feishu", "飞书", {"feishu-meetings", "feishu-chat", "feishu-mail", "feishu-wiki", "feishu-calendar"}},
        {"outlook", "Microsoft Outlook", {"outlook-mail", "outlook-calendar"}},
    };
    return g;
}

// Returns a pointer into the static table, which the caller must not free, or null for an unknown
// id.
const WorkProvider* provider(std::string_view id) {
    for (const auto& p : WorkProvider::all())
        if (p.id == id) return &p;
    return nullptr;
}

// Takes the id of the provider at which all() first met the connector, not the connector's id.
// Hence the keys "teams-meetings" and "outlook-mail", the members of those groups that come first
// in the table. Moving a later member ahead of them would drop the group to the general text at
// the end.
std::string summaryFor(std::string_view walked, bool meetingsOrDrive) {
    static const std::vector<std::pair<const char*, const char*>> fixed{
        {"slack", "导入已解压的聊天 JSON 与下载附件"},
        {"google-drive", "Docs、Sheets、Slides 与云端文件"},
        {"zoom", "云端录制与转录 · 可选下载音视频"},
        {"teams-meetings", "聊天、频道消息与附件"},
        {"outlook-mail", "连接邮箱文件夹与附件（待联调）"},
        {"notion", "已授权页面、子页面与数据库"},
        {"onedrive", "OneDrive 文件夹与文件内容"},
        {"sharepoint", "SharePoint 站点文档库与文件"},
        {"dropbox", "Dropbox 目录与可选文件下载"},
        {"github", "所选仓库的文档、Issue、PR 与评论"},
        {"linear", "所选团队的任务、项目名称与评论"},
        {"gmail", "邮件标签、正文与可选附件"},
    };
    for (const auto& [id, text] : fixed)
        if (walked == id) return text;
    return meetingsOrDrive ? "添加本地录制、同步目录或导出资料" : "导入已导出或下载的资料";
}

}  // namespace

// Connector ids, so groups appear as "teams" and "outlook". The transparent comparator lets
// callers look up a string_view without building a string.
const std::set<std::string, std::less<>>& phaseOneAccountIDs() {
    static const std::set<std::string, std::less<>> ids{"google-drive", "outlook", "zoom", "teams", "notion"};
    return ids;
}

// Starts from a copy of the phase-one set and adds six, giving eleven ids. Membership marks a
// connector as testing in all() and keeps it in supported(), so adding an id here changes both.
const std::set<std::string, std::less<>>& nativeAccountIDs() {
    static const std::set<std::string, std::less<>> ids = [] {
        auto s = phaseOneAccountIDs();
        s.insert({"onedrive", "sharepoint", "dropbox", "github", "linear", "gmail"});
        return s;
    }();
    return ids;
}

// Returns fresh descriptors that the caller may change or move from. A group takes the place of
// its first member: "teams" stands where "teams-meetings" is in the table, and reaching
// "teams-chat" later adds nothing.
std::vector<ConnectorDescriptor> all() {
    std::set<std::string> emitted;
    std::vector<ConnectorDescriptor> out;
    for (const auto& p : WorkProvider::all()) {
        ConnectorDescriptor d;
        const Group* group = nullptr;
        for (const auto& g : groups())
            for (const char* member : g.providerIDs)
                if (p.id == member) group = &g;
        if (group) {
            d.id = group->id;
            d.sourceName = group->name;
            // Takes the whole group at once, including members further down the table, so that the
            // capabilities below are judged on the full set.
            for (const char* member : group->providerIDs)
                if (const auto* gp = provider(member)) d.providers.push_back(*gp);
        } else {
            // A provider outside the groups is its own connector and shares its id with it.
            d.id = p.id;
            d.sourceName = L10n::display(p.sourceName);
            d.providers = {p};
        }
        // Drops a group met again through another member. The first meeting wins, which also
        // settles which provider id reaches summaryFor.
        if (!emitted.insert(d.id).second) continue;
        // One meeting or drive provider is enough for the whole connector to take a local
        // directory as well as imported files; "feishu" qualifies through "feishu-meetings".
        bool meetingsOrDrive = std::any_of(d.providers.begin(), d.providers.end(), [](const WorkProvider& q) {
            return q.category == WorkCategory::meetings || q.category == WorkCategory::drive;
        });
        if (meetingsOrDrive) d.localCapabilities = {ConnectorCapability::localDirectory, ConnectorCapability::importFiles};
        else d.localCapabilities = {ConnectorCapability::importFiles};
        d.accountConnection = nativeAccountIDs().count(d.id) ? ConnectorAvailability::testing
                                                             : ConnectorAvailability::requiresVerification;
        // Passes p.id, not d.id, since the fixed summaries are keyed by provider.
        d.sourceSummary = summaryFor(p.id, meetingsOrDrive);
        out.push_back(std::move(d));
    }
    return out;
}

// The connectors on offer: those with native account access, plus "slack", which is kept for its
// file import though its id is not in the account set.
std::vector<ConnectorDescriptor> supported() {
    std::vector<ConnectorDescriptor> out;
    for (auto& d : all()) {
        if (!nativeAccountIDs().count(d.id) && d.id != "slack") continue;
        // Stores the display text in the fields themselves, so readers of sourceName and
        // sourceSummary get it without calling name() or summary().
        d.sourceName = d.name();
        d.sourceSummary = d.summary();
        // Leaves "outlook" with mail only. No other supported connector has a calendar provider,
        // so this also takes the calendar out of supportedCategories().
        std::erase_if(d.providers, [](const WorkProvider& p) { return p.id == "outlook-calendar"; });
        out.push_back(std::move(d));
    }
    return out;
}

// The categories with at least one supported connector, in the order of allCases; customers and
// bookmarks have none and are left out.
std::vector<WorkCategory> supportedCategories() {
    // Fetched once, because supported() builds its whole list anew on each call.
    auto connectors = supported();
    std::vector<WorkCategory> out;
    for (WorkCategory c : json::allCases<WorkCategory>())
        for (const auto& d : connectors) {
            auto cats = d.categories();
            if (std::find(cats.begin(), cats.end(), c) != cats.end()) {
                out.push_back(c);
                // One connector is enough; going on would add the category again.
                break;
            }
        }
    return out;
}

// Looks through all(), not supported(), so it also finds connectors that are not on offer, and
// "outlook-calendar" still leads to "outlook". It expects a provider id: the group id "teams"
// gives nullopt.
std::optional<ConnectorDescriptor> descriptor(std::string_view providerID) {
    for (auto& d : all())
        if (d.contains(providerID)) return std::move(d);
    return std::nullopt;
}

// A connector must pass every filter given, and order is kept from supported(). No category, a
// blank query and no installed set each mean no filtering, but a set that is present and empty
// matches nothing.
std::vector<ConnectorDescriptor> matching(std::optional<WorkCategory> category, std::string_view query,
                                          const std::optional<std::set<std::string>>& installedProviderIDs) {
    std::string q = text::trimmed(query);
    std::vector<ConnectorDescriptor> out;
    for (auto& d : supported()) {
        if (category) {
            auto cats = d.categories();
            if (std::find(cats.begin(), cats.end(), *category) == cats.end()) continue;
        }
        if (!q.empty()) {
            // Matches the connector's own name or that of one of its providers, so a group can be
            // found through a member.
            bool hit = text::localizedCaseInsensitiveContains(L10n::display(d.sourceName), q) ||
                       std::any_of(d.providers.begin(), d.providers.end(), [&](const WorkProvider& p) {
                           return text::localizedCaseInsensitiveContains(L10n::display(p.sourceName), q);
                       });
            if (!hit) continue;
        }
        if (installedProviderIDs) {
            // The set holds provider ids, so a group counts as installed once one of its members
            // is in it.
            bool installed = std::any_of(d.providers.begin(), d.providers.end(), [&](const WorkProvider& p) {
                return installedProviderIDs->count(p.id) != 0;
            });
            if (!installed) continue;
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace ConnectorCatalog

}  // namespace murnvale
