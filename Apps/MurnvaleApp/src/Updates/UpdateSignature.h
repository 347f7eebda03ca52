// Ed25519 signatures of the feed and the archives, checked with libsodium.
// Both the key and the signatures travel as strict Base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace murnvale::updates {

struct UpdatePublicKey {
    std::array<std::uint8_t, 32> bytes{};

    // None unless `base64` decodes to exactly 32 bytes.
    static std::optional<UpdatePublicKey> fromBase64(std::string_view base64);
};

// Whether `signatureBase64` (64 bytes once decoded; ASCII white space around
// it is allowed, as a ".sig" file ends with a line break) signs `message`.
bool verifySignature(std::string_view message, std::string_view signatureBase64, const UpdatePublicKey& key);

}  // namespace murnvale::updates
