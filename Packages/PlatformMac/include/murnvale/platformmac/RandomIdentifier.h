// Random identifiers from the system's secure generator (OpenSSL RAND_bytes).
#pragma once

#include <string>

namespace murnvale {

// A version 4 UUID in canonical upper-case form (8-4-4-4-12).
std::string randomUUID();

}  // namespace murnvale
