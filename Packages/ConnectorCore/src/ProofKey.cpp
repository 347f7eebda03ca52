// Proof keys: 32 random bytes as unpadded base64url, challenged with SHA-256.
#include "murnvale/connectorcore/ProofKey.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {

// Draws a random verifier on construction, or takes a given one, and derives the challenge from it
// on demand. Both pass through this encoder, which turns 32 bytes into 43 characters: 44 in
// base64, less one '='.
std::string base64URLUnpadded(const unsigned char* data, std::size_t size) {
    std::string s = base64Encode(data, size);
    for (auto& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

ProofKey::ProofKey() {
    unsigned char bytes[32];
    // Aborts rather than go on with a guessable key.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::fputs("No secure random bytes for a proof key\n", stderr);
        std::abort();
    }
    verifier_ = base64URLUnpadded(bytes, sizeof bytes);
}

ProofKey ProofKey::withVerifier(std::string verifier) { return ProofKey(Known{}, std::move(verifier)); }

std::string ProofKey::challenge() const {
    Sha256 h;
    // Hashes the verifier's text, not the bytes it encodes.
    h.update(verifier_);
    auto d = h.digest();
    return base64URLUnpadded(d.data(), d.size());
}

}  // namespace murnvale
