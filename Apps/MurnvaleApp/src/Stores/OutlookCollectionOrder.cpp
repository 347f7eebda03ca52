/*
 * Puts mail folders into a fixed order: first by a rank for well-known top-level names, then by
 * name in the user's locale, then by id. A name is normalised to a key and looked up in a table to
 * get its rank. Pairwise comparison and whole-list sorting both settle their result in one shared
 * function; the list version computes ranks and name sort keys up front, so the sort does not
 * repeat that work for each comparison.
 */
#include "Stores/OutlookCollectionOrder.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

namespace {

struct Group {
    // Lower comes first. The table leaves out 5, so unlisted folders fall between the archive (4)
    // and deleted mail (6).
    int priority;
    // Matched by plain equality against keyOf's result, so an entry must be trimmed, lower-case
    // and composed, or it never matches.
    std::vector<std::string_view> names;
};

// The standard folder names in Simplified Chinese, Traditional Chinese and
// English, lower-cased; every other top-level folder is 5. Stored data, not texts.
const std::array<Group, 11>& groups() {
    static const std::array<Group, 11> table{{
        {0, {"收件箱", "收件匣", "inbox"}},                                                   // not-localized
        {1, {"草稿", "草稿箱", "drafts"}},                                                    // not-localized
        {2, {"已发送邮件", "已发送", "寄件備份", "sent items", "sent mail", "sent"}},         // not-localized
        {3, {"发件箱", "寄件匣", "outbox"}},                                                  // not-localized
        {4, {"存档", "归档", "封存", "archive", "archives"}},                                 // not-localized
        {6, {"已删除邮件", "已删除", "刪除的郵件", "deleted items", "deleted", "trash"}},     // not-localized
        {7, {"垃圾邮件", "垃圾郵件", "junk email", "junk e-mail", "junk", "spam"}},          // not-localized
        {8, {"对话历史记录", "交談記錄", "conversation history"}},                            // not-localized
        {9, {"rss 源", "rss 訂閱", "rss feeds", "rss subscriptions"}},                        // not-localized
        {10, {"同步问题", "同步處理問題", "sync issues"}},                                     // not-localized
        {11, {"冲突", "衝突", "conflicts", "本地失败", "本機失敗", "local failures", "服务器失败",  // not-localized
              "伺服器失敗", "server failures", "infected items"}},                             // not-localized
    }};
    return table;
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The name trimmed of white space and line breaks, lower-cased and composed.
// Plain ASCII, the usual case, needs none of ICU's conversions.
std::string keyOf(const std::string& name) {
    // The cast matters where char is signed: a UTF-8 byte above 0x7F would be negative there and
    // pass for ASCII. An empty name takes this branch too and gives an empty key.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::size_t begin = 0, end = name.size();
        while (begin < end && asciiSpace(name[begin])) ++begin;
        while (end > begin && asciiSpace(name[end - 1])) --end;
        // "  Sent Items\n" has begin 2 and end 12, which gives "sent items" and rank 2. For a name
        // of white space alone both indices meet and the key is empty.
        std::string key = name.substr(begin, end - begin);
        for (auto& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return key;
    }
    // Composing comes last, because lower-casing can itself yield a letter followed by a combining
    // mark.
    return text::nfc(text::lowercased(text::trimmed(name)));
}

int priorityOfKey(std::string_view key) {
    for (const auto& group : groups())
        for (auto name : group.names)
            if (name == key) return group.priority;
    return 5;
}

// Negative when a goes first, positive when b does, 0 only when the ids match as well. The names
// argument counts only between equal ranks.
int ordered(const WorkCollection& a, int pa, const WorkCollection& b, int pb, int names) {
    if (pa != pb) return pa < pb ? -1 : 1;
    if (names != 0) return names;
    // std::string compares UTF-8 bytes, which is code-point order.
    return a.id < b.id ? -1 : b.id < a.id ? 1 : 0;
}

}  // namespace

int OutlookCollectionOrder::priority(const WorkCollection& collection) {
    // A nested folder gets the middle rank whatever its name, so an "Inbox" inside another folder
    // is not lifted to the top.
    if (collection.parentID) return 5;
    return priorityOfKey(keyOf(collection.name));
}

bool OutlookCollectionOrder::before(const WorkCollection& a, const WorkCollection& b) {
    const int pa = priority(a), pb = priority(b);
    // The locale comparison is skipped when the ranks differ, as ordered() then ignores the 0.
    const int names = pa == pb ? text::localizedStandardCompare(a.name, b.name, L10n::localeID()) : 0;
    return ordered(a, pa, b, pb, names) < 0;
}

std::vector<WorkCollection> OutlookCollectionOrder::sorted(std::vector<WorkCollection> collections) {
    if (collections.size() < 2) return collections;
    // Each member's priority and name key once, then the same order as before().
    const std::string locale = L10n::localeID();
    std::vector<int> priorities(collections.size());
    std::vector<std::string> keys(collections.size());
    for (std::size_t i = 0; i < collections.size(); ++i) {
        priorities[i] = priority(collections[i]);
        keys[i] = text::localizedStandardSortKey(collections[i].name, locale);
    }
    // Sorts indices instead of the collections, which keeps priorities and keys aligned with them.
    // Zeta, Inbox, Trash rank 5, 0, 6, so the positions become 1, 0, 2.
    std::vector<std::size_t> positions(collections.size());
    std::iota(positions.begin(), positions.end(), 0);
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        const int names = keys[a] < keys[b] ? -1 : keys[b] < keys[a] ? 1 : 0;
        return ordered(collections[a], priorities[a], collections[b], priorities[b], names) < 0;
    });
    std::vector<WorkCollection> out;
    out.reserve(collections.size());
    // Each index occurs once in positions, so no collection is moved from twice.
    for (auto p : positions) out.push_back(std::move(collections[p]));
    return out;
}

}  // namespace murnvale::app
