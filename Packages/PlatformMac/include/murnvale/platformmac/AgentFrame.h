// The frame that carries one request or one reply over the agent's socket.
// Both programs build from these constants, so the two sides cannot drift.
//
//   offset  size  field
//   0       4     magic, ASCII "MVA1"
//   4       8     request id, unsigned, big-endian
//   12      4     payload length, unsigned, big-endian
//   16      n     payload: the JSON of one AgentRequest or AgentResponse
//
// A reply carries the id of its request; replies go out in the order they
// complete, not in the order of the requests. A length of 0 is the empty
// reply. A request of kRequestLimitBytes or more is read past in pieces of
// kDrainPieceBytes (never held whole) and answered empty. A frame with
// another magic ends the connection: nothing after it can be trusted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::agentframe {

inline constexpr std::array<std::uint8_t, 4> kMagic{'M', 'V', 'A', '1'};
inline constexpr std::size_t kHeaderBytes = 16;
// The agent reads no request this large: it is drained and answered empty.
inline constexpr std::size_t kRequestLimitBytes = agent::kRequestLimitBytes;
// The client refuses a larger reply and drops the connection; the biggest
// real replies (search results, work items) stay far below it.
inline constexpr std::size_t kReplyLimitBytes = 256u * 1024 * 1024;  // 256 MiB
// The fixed buffer a refused request is drained through.
inline constexpr std::size_t kDrainPieceBytes = 64 * 1024;

struct Header {
    std::uint64_t id = 0;
    std::uint32_t length = 0;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;

HeaderBytes encodeHeader(const Header& header);
// None when the magic is not ours.
std::optional<Header> decodeHeader(std::span<const std::uint8_t, kHeaderBytes> bytes);

// Whole buffers over a blocking stream socket, retried across signals; false
// when the peer is gone or the socket fails. Writing never raises SIGPIPE.
bool sendAll(int socket, std::span<const std::uint8_t> bytes);
bool receiveAll(int socket, std::span<std::uint8_t> bytes);

}  // namespace murnvale::agentframe
