// Binary data as the records carry it, and its strict Base64 form:
// the standard alphabet, padded, no white space, nothing after the padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murnvale {

// Opaque bytes (the platform's Data): a distinct type so that it codes as Base64.
struct Bytes : std::vector<std::uint8_t> {
    using std::vector<std::uint8_t>::vector;
    Bytes() = default;
    explicit Bytes(std::string_view s) : std::vector<std::uint8_t>(s.begin(), s.end()) {}
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
};

std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }

// None for anything but canonical padded standard Base64.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace murnvale
