// Random identifiers: sources, roots, scans, sync epochs, local item ids and
// the names of temporary files in both programs are all the text of a fresh
// version-4 UUID, so that two of them never collide. This is their one maker.
// Identifiers that lead the keys of a large index take the time-ordered form,
// so that new keys land at the index's end instead of on pages all over it.
#pragma once

#include <string>

namespace murnvale::uuid {

// A new random UUID (version 4, RFC 4122 variant) in upper-case hexadecimal,
// 8-4-4-4-12 digits joined by hyphens. Its randomness comes from the system's
// secure generator; the process stops if that generator fails, since no
// caller can go on safely without one and a predictable identifier would let
// stale syncs pass as fresh ones.
// Safe from any thread.
std::string random();

// A new UUID of version 7 (RFC 9562) in the same text form: the Unix time in
// milliseconds and a twelve-bit fraction of the millisecond, then 62 random
// bits from the same generator, so that two do not collide. Ones made more
// than a quarter of a microsecond apart sort in the order they were made, as
// text and as bytes, unless the system clock is set back meanwhile.
// Safe from any thread.
std::string timeOrdered();

}  // namespace murnvale::uuid
