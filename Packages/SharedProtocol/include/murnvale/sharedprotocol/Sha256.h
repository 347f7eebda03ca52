// Incremental SHA-256, for digests computed while bytes stream past (the work
// snapshot file, attachments, model weights).
//
// One object belongs to one thread at a time. Reading the digest finalises a
// copy of the running state, so feeding may go on afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace murnvale {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // The digest of everything fed so far.
    Digest digest() const;
    // The same as 64 lower-case hexadecimal digits.
    std::string hexDigest() const;

    static std::string hex(const Digest& digest);
    static std::string hexDigestOf(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace murnvale
