// Reading and writing single elements of any type as doubles: the slow, exact
// path for set-up, tests and the rare integer kernels.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "murnvale/modelruntime/Tensor.h"

namespace murnvale::rt::detail {

// Stores a double into an element of type t (rounding once).
inline void storeValue(DType t, std::byte* p, double v) {
    // Bytes go through memcpy, so p needs no alignment. The integer casts drop the fraction (2.9
    // is stored as 2), and the truncated value must fit the type.
    switch (t) {
        case DType::BF16: { auto b = floatToBf16(static_cast<float>(v)); std::memcpy(p, &b, 2); break; }
        case DType::F32: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
        case DType::F64: std::memcpy(p, &v, 8); break;
        // Anything but zero is stored as 1, so 0.5 is true rather than truncated to 0.
        case DType::Bool: { std::uint8_t b = v != 0; std::memcpy(p, &b, 1); break; }
        case DType::U8: { auto x = static_cast<std::uint8_t>(v); std::memcpy(p, &x, 1); break; }
        case DType::I8: { auto x = static_cast<std::int8_t>(v); std::memcpy(p, &x, 1); break; }
        case DType::U16: { auto x = static_cast<std::uint16_t>(v); std::memcpy(p, &x, 2); break; }
        case DType::I16: { auto x = static_cast<std::int16_t>(v); std::memcpy(p, &x, 2); break; }
        // The step through int64 makes a negative value wrap: -1 is stored as 4294967295, where a
        // direct cast from double would be undefined.
        case DType::U32: { auto x = static_cast<std::uint32_t>(static_cast<std::int64_t>(v)); std::memcpy(p, &x, 4); break; }
        case DType::I32: { auto x = static_cast<std::int32_t>(v); std::memcpy(p, &x, 4); break; }
        case DType::U64: { auto x = static_cast<std::uint64_t>(v); std::memcpy(p, &x, 8); break; }
        case DType::I64: { auto x = static_cast<std::int64_t>(v); std::memcpy(p, &x, 8); break; }
        case DType::F16: throw std::invalid_argument("F16 tensors are read-only");
    }
}

// The types of up to 32 bits and F64 come back exactly. A 64-bit integer is exact only up to 2^53
// in magnitude; beyond that, neighbours can merge, as 2^53 + 1 does with 2^53. F16 can be read
// here although storeValue() refuses it.
inline double loadValue(DType t, const std::byte* p) {
    switch (t) {
        case DType::BF16: { std::uint16_t b; std::memcpy(&b, p, 2); return bf16ToFloat(b); }
        case DType::F16: { std::uint16_t b; std::memcpy(&b, p, 2); return f16ToFloat(b); }
        case DType::F32: { float f; std::memcpy(&f, p, 4); return f; }
        case DType::F64: { double d; std::memcpy(&d, p, 8); return d; }
        case DType::Bool: case DType::U8: { std::uint8_t x; std::memcpy(&x, p, 1); return x; }
        case DType::I8: { std::int8_t x; std::memcpy(&x, p, 1); return x; }
        case DType::U16: { std::uint16_t x; std::memcpy(&x, p, 2); return x; }
        case DType::I16: { std::int16_t x; std::memcpy(&x, p, 2); return x; }
        case DType::U32: { std::uint32_t x; std::memcpy(&x, p, 4); return x; }
        case DType::I32: { std::int32_t x; std::memcpy(&x, p, 4); return x; }
        case DType::U64: { std::uint64_t x; std::memcpy(&x, p, 8); return static_cast<double>(x); }
        case DType::I64: { std::int64_t x; std::memcpy(&x, p, 8); return static_cast<double>(x); }
    }
    // Each case above returns, so only a value outside them gets here.
    return 0;
}

}  // namespace murnvale::rt::detail
