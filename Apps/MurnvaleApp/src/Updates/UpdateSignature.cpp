/*
 * Turns Base64 text into an Ed25519 public key and checks detached signatures with libsodium. Text
 * that does not decode to the exact size is refused before libsodium sees it, and a bad signature
 * is a plain false, not an exception. The library is initialised once, on the first check.
 */
#include "Updates/UpdateSignature.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale::updates {

namespace {

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Without a working libsodium no signature could ever be trusted.
        if (sodium_init() < 0) std::abort();
    });
}

std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<UpdatePublicKey> UpdatePublicKey::fromBase64(std::string_view base64) {
    auto decoded = base64Decode(base64);
    // The copy below fills a fixed 32-byte array, so no other length may get through.
    if (!decoded || decoded->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    UpdatePublicKey key;
    std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
    return key;
}

bool verifySignature(std::string_view message, std::string_view signatureBase64, const UpdatePublicKey& key) {
    initialise();
    auto signature = base64Decode(trimmed(signatureBase64));
    // The verify call takes no signature length and reads 64 bytes, so a shorter one must stop
    // here.
    if (!signature || signature->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.bytes.data()) == 0;
}

}  // namespace murnvale::updates
