// The records that cross the socket or sit in the index, decoded from
// outside JSON. Every input is tried as each record; whatever decodes must
// survive an encode-decode round trip unchanged.
#include <cstdlib>

#include "FuzzSupport.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace {

template <typename T>
void roundTrip(std::string_view input) {
    using namespace murnvale;
    try {
        const T value = json::decode<T>(input);
        const std::string once = json::encode(value);
        if (json::encode(json::decode<T>(once)) != once) std::abort();
    } catch (const json::Error&) {
    } catch (const murnvale::MurnvaleError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto input = fuzz::bytes(data, size);
    roundTrip<AgentResponse>(input);
    roundTrip<IndexStatus>(input);
    roundTrip<RootRecord>(input);
    roundTrip<SearchResult>(input);
    roundTrip<std::vector<SearchResult>>(input);
    roundTrip<CloudWorkItem>(input);
    roundTrip<CloudWorkPage>(input);
    roundTrip<CloudWorkSnapshot>(input);
    roundTrip<CloudWorkSource>(input);
    roundTrip<OfflineVideoReference>(input);
    roundTrip<CloudVideoPreview>(input);
    roundTrip<VideoCacheUsage>(input);
    roundTrip<WorkCacheUsage>(input);
    return 0;
}
