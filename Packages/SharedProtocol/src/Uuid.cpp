// Version-4 UUIDs from OpenSSL's generator.
#include "murnvale/sharedprotocol/Uuid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace murnvale::uuid {

std::string random() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::fputs("murnvale: the secure random generator failed\n", stderr);
        std::abort();
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace murnvale::uuid
