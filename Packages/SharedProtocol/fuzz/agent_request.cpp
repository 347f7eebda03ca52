// Request bytes as the agent's socket hands them over: decoded with the size
// limit, and anything decoded must encode again and decode to the same bytes.
#include <cstdlib>

#include "FuzzSupport.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto request = agent::decodeRequest(fuzz::bytes(data, size));
    if (!request) return 0;
    const std::string once = json::encode(*request);
    const auto again = agent::decodeRequest(once);
    if (!again || json::encode(*again) != once) std::abort();
    return 0;
}
