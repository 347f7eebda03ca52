// Random identifiers: sources, roots, sync epochs and local item ids are all
// the text of a fresh version-4 UUID, so that two of them never collide.
#pragma once

#include <string>

namespace murnvale::uuid {

// A new random UUID (version 4, RFC 4122 variant) in upper-case hexadecimal,
// 8-4-4-4-12 digits joined by hyphens. Its randomness comes from the system's
// secure generator; the process stops if that generator fails, since a
// predictable identifier would let stale syncs pass as fresh ones.
// Safe from any thread.
std::string random();

}  // namespace murnvale::uuid
