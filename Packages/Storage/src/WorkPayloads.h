// The parts of the stored cloud work records that embedding-space cleanup
// reads. Decoding is as strict as the full records: a payload that the full
// record would refuse is refused here too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::storage {

struct StoredWorkItem {
    std::string title;
    std::optional<std::string> assetFilename;
};

struct StoredWorkSource {
    std::string providerID;
    std::optional<ConnectorExecution> execution;
};

// Both throw json::Error on a payload that does not decode.
StoredWorkItem decodeStoredWorkItem(std::string_view bytes);
StoredWorkSource decodeStoredWorkSource(std::string_view bytes);

}  // namespace murnvale::storage
