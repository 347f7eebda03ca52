// Small helpers shared by the tests of the shared records.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::testing {

// The keys of a JSON object.
inline std::set<std::string> keysOf(const json::Value& object) {
    std::set<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.insert(k);
    return keys;
}

// The JSON object of a record, as written.
template <class T>
json::Value written(const T& record) {
    return json::parse(json::encode(record));
}

// True when decoding the text as T fails with a json::Error.
template <class T>
bool failsToDecode(std::string_view text) {
    try {
        (void)json::decode<T>(text);
        return false;
    } catch (const json::Error&) {
        return true;
    }
}

inline CloudWorkSource sampleSource() {
    return CloudWorkSource("S1", "gmail", "Work mail", *Url::parse("https://gmail.googleapis.com"), "C1",
                           {WorkCollection("INBOX", "Inbox")});
}

inline CloudWorkItem sampleItem(std::string id = "m1", std::string title = "Quarterly plan") {
    ParsedChunk chunk{"Budget for the next quarter", Locator("Body"), std::nullopt};
    return CloudWorkItem(std::move(id), "INBOX", std::move(title), WorkContentKind::email, "v1", std::nullopt,
                         "ana@example.com", "t1", Date{10}, WorkContentAvailability::content, {chunk});
}

}  // namespace murnvale::testing
