// Byte order of the agent frame header.
#include "murnvale/platformmac/AgentFrame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace murnvale::agentframe {

// Translates the frame header to and from its 16-byte wire form and moves whole buffers over a
// stream socket. Encoder and decoder mirror each other: magic first, id in bytes 4 to 11, length
// in bytes 12 to 15, both big-endian, so offsets and shifts must change together. The socket
// helpers report true only once the full span has been transferred.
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

bool sendAll(int socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        auto n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool receiveAll(int socket, std::span<std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = ::recv(socket, bytes.data(), bytes.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed the stream early; bytes that already arrived stay in the
        // caller's buffer.
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace murnvale::agentframe
