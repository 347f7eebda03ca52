// Strict reading of the stored work item and work source payloads.
#include "WorkPayloads.h"

#include <array>
#include <vector>

#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::storage {

// Decodes a stored item or source payload in full but keeps just two fields of it. The two
// functions at the end hand the bytes to json::decode, which fills the private record types below;
// these read each field for its check and drop most of the values. Nested assets, collections and
// chunks are checked in the same way. The types serve reading only, so their writers are empty.
enum class StoredSourceState { ready, syncing, paused, needsAuthorization, failed };

}  // namespace murnvale::storage

// The spellings a stored state may have. A new state needs an entry both here and in the enum, or
// sources carrying it are refused.
template <>
struct murnvale::json::EnumTraits<murnvale::storage::StoredSourceState> {
    using S = murnvale::storage::StoredSourceState;
    static constexpr std::array<std::pair<S, std::string_view>, 5> values{{
        {S::ready, "ready"},
        {S::syncing, "syncing"},
        {S::paused, "paused"},
        {S::needsAuthorization, "needsAuthorization"},
        {S::failed, "failed"},
    }};
};

namespace murnvale::storage {

namespace {

struct Asset {
    std::string filename;
    static Asset fromJson(const json::ObjectReader& in) {
        // The result is dropped on purpose: the call is there to refuse an asset without a usable
        // id, as are the two after the filename.
        in.required<std::string>("id");
        Asset a{in.required<std::string>("filename")};
        in.required<std::int64_t>("byteCount");
        in.required<std::string>("sha256");
        return a;
    }
    void toJson(json::ObjectWriter&) const {}
};

// Required fields refuse the payload when absent, optional ones may be missing. Removing a read
// whose result is unused would loosen the check.
struct Item {
    StoredWorkItem value;
    static Item fromJson(const json::ObjectReader& in) {
        Item item;
        in.required<std::string>("id");
        in.required<std::string>("collectionID");
        item.value.title = in.required<std::string>("title");
        in.required<WorkContentKind>("kind");
        in.required<std::string>("version");
        in.optional<Url>("originalURL");
        in.optional<std::string>("author");
        in.optional<std::string>("threadID");
        in.optional<Date>("modifiedAt");
        in.required<WorkContentAvailability>("availability");
        // Decodes every chunk just to validate it, so one bad chunk refuses the whole item.
        in.required<std::vector<ParsedChunk>>("chunks");
        // Left unset without an asset, which keeps that case apart from an asset whose filename is
        // empty.
        if (auto asset = in.optional<Asset>("asset")) item.value.assetFilename = asset->filename;
        return item;
    }
    void toJson(json::ObjectWriter&) const {}
};

// Holds nothing; it exists so that each element of a source's collection list is checked.
struct Collection {
    static Collection fromJson(const json::ObjectReader& in) {
        in.required<std::string>("id");
        in.required<std::string>("name");
        in.optional<std::string>("parentID");
        return {};
    }
    void toJson(json::ObjectWriter&) const {}
};

struct Source {
    StoredWorkSource value;
    static Source fromJson(const json::ObjectReader& in) {
        Source s;
        in.required<std::string>("id");
        s.value.providerID = in.required<std::string>("providerID");
        in.required<std::string>("name");
        in.required<Url>("serviceURL");
        in.required<std::string>("connectionID");
        in.required<std::vector<Collection>>("collections");
        in.required<StoredSourceState>("state");
        in.optional<std::string>("cursor");
        in.optional<Date>("lastSync");
        in.optional<std::string>("lastError");
        in.required<std::string>("syncEpoch");
        in.optional<bool>("downloadAssets");
        // Stays optional, so a source that states no execution is not mistaken for one that names
        // it.
        s.value.execution = in.optional<ConnectorExecution>("execution");
        return s;
    }
    void toJson(json::ObjectWriter&) const {}
};

}  // namespace

StoredWorkItem decodeStoredWorkItem(std::string_view bytes) { return json::decode<Item>(bytes).value; }

StoredWorkSource decodeStoredWorkSource(std::string_view bytes) { return json::decode<Source>(bytes).value; }

}  // namespace murnvale::storage
