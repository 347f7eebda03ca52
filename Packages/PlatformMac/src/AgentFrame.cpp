// Byte order of the agent frame header.
#include "murnvale/platformmac/AgentFrame.h"

#include <algorithm>

namespace murnvale::agentframe {

HeaderBytes encodeHeader(const Header& header) {
    HeaderBytes out{};
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(header.id >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(header.length >> (24 - 8 * i));
    return out;
}

std::optional<Header> decodeHeader(std::span<const std::uint8_t, kHeaderBytes> bytes) {
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return std::nullopt;
    Header h;
    for (int i = 0; i < 8; ++i) h.id = (h.id << 8) | bytes[4 + i];
    for (int i = 0; i < 4; ++i) h.length = (h.length << 8) | bytes[12 + i];
    return h;
}

}  // namespace murnvale::agentframe
