// Small helpers shared by the SharedProtocol tests.
#pragma once

#include <map>
#include <string>

#include "murnvale/sharedprotocol/Defaults.h"

namespace murnvale::testing {

// Defaults in memory that count their writes.
class MemoryDefaults final : public Defaults {
public:
    std::optional<json::Value> value(std::string_view key) const override {
        // The map compares plain std::string keys, so the view has to be copied into a string
        // before the lookup.
        auto it = values.find(std::string(key));
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void setValue(std::string_view key, json::Value v) override {
        ++writes;
        values[std::string(key)] = std::move(v);
    }
    // Counts as a write even when the key is absent and erase does nothing, so `writes` tells how
    // many calls were made, not how many changed something.
    void removeValue(std::string_view key) override {
        ++writes;
        values.erase(std::string(key));
    }
    std::map<std::string, json::Value> values;
    int writes = 0;
};

inline std::string fixture(const std::string& name) { return std::string(MURNVALE_TEST_DATA) + "/" + name; }

}  // namespace murnvale::testing
