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
// milliseconds and a twelfth-bit fraction of the millisecond, then 62 random
// bits from the same generator. Later ones sort after earlier ones, as text
// and as bytes, unless the system clock is set back; two never collide.
// Safe from any thread.
std::string timeOrdered();

}  // namespace murnvale::uuid
