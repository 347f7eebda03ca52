// Version-4 and version-7 UUIDs from OpenSSL's generator.
#include "murnvale/sharedprotocol/Uuid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace murnvale::uuid {

namespace {

// Makes upper-case, hyphenated UUID strings of 36 characters from 16 random bytes. random() uses
// them as they are, while timeOrdered() first overwrites the leading eight with the clock; text()
// then stamps the version and variant bits and writes the hex.
std::array<std::uint8_t, 16> randomBytes() {
    std::array<std::uint8_t, 16> b{};
    // Ends the process rather than return the zero-filled array, which would give repeated ids.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::fputs("murnvale: the secure random generator failed\n", stderr);
        std::abort();
    }
    return b;
}

std::string text(std::array<std::uint8_t, 16> b, unsigned version) {
    // The version takes the high nibble: 0x0A with version 7 becomes 0x7A.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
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

}  // namespace

std::string random() { return text(randomBytes(), 4); }

std::string timeOrdered() {
    std::array<std::uint8_t, 16> b = randomBytes();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    const std::uint64_t ms = ns / 1'000'000;
    // The fraction of the millisecond keeps ids made within one millisecond in order too.
    const std::uint64_t fraction = (ns % 1'000'000) * 4096 / 1'000'000;
    // The low 48 bits of ms, highest byte first, so text order follows time.
    for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    // At most 4095, so it fits the 12 bits beside the version: 500,000 ns gives 2048, stored as 08
    // 00, then 78 00.
    b[6] = static_cast<std::uint8_t>(fraction >> 8);
    b[7] = static_cast<std::uint8_t>(fraction & 0xFF);
    return text(b, 7);
}

}  // namespace murnvale::uuid
