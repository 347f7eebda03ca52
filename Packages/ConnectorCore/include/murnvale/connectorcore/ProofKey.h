// The one-time proof key of a browser authorization (S256 proof key for code
// exchange): a random verifier kept in memory, its challenge derived on read.
#pragma once

#include <string>

namespace murnvale {

class ProofKey {
public:
    // A fresh verifier from the system's secure generator; the process stops
    // when that fails rather than make a guessable key.
    ProofKey();
    // A key over a known verifier, for checking the derivation.
    static ProofKey withVerifier(std::string verifier);

    const std::string& verifier() const { return verifier_; }
    // Unpadded base64url of the SHA-256 of the verifier.
    std::string challenge() const;

private:
    struct Known {};
    ProofKey(Known, std::string verifier) : verifier_(std::move(verifier)) {}
    std::string verifier_;
};

// Unpadded base64url of some bytes.
std::string base64URLUnpadded(const unsigned char* data, std::size_t size);

}  // namespace murnvale
