// A byte stream as it arrives on the agent's socket: frames read header by
// header, a bad magic ending the stream, a request at or over the limit
// skipped unread, every other payload decoded as a request.
#include <algorithm>

#include "FuzzSupport.h"
#include "murnvale/platformmac/AgentFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    std::size_t at = 0;
    while (size - at >= agentframe::kHeaderBytes) {
        const auto header = agentframe::decodeHeader(
            std::span<const std::uint8_t, agentframe::kHeaderBytes>(data + at, agentframe::kHeaderBytes));
        if (!header) break;
        // What is decoded must encode back to the same bytes.
        const auto again = agentframe::encodeHeader(*header);
        if (!std::equal(again.begin(), again.end(), data + at)) std::abort();
        at += agentframe::kHeaderBytes;
        const std::size_t length = header->length;
        const std::size_t available = std::min(length, size - at);
        if (length < agentframe::kRequestLimitBytes && available == length)
            agent::decodeRequest(fuzz::bytes(data + at, length));
        at += available;
    }
    return 0;
}
