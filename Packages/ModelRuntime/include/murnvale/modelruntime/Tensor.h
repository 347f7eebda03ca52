// The tensor value of the model runtime: a typed, strided view of storage.
//
// Why our own: Linux has no array framework that fits the model, and the model
// code needs only a handful of element types, up to six axes and eager kernels
// (Kernels.h). Everything here is plain C++; storage comes from the process-wide
// counting allocator (Memory.h), so memory limits hold for every tensor.
//
// Rules a reader relies on:
// - Row-major; reshape of a contiguous tensor, slice, transpose and broadcastTo
//   are views that share storage; everything else makes a new tensor.
// - Compute element types are BF16, F32, U32, I32 and Bool. The other safetensors
//   types are kept as read so that callers can refuse them with their own message;
//   kernels accept them only through astype().
// - bf16 rounding is round-to-nearest-even; NaN stays NaN.
// - Tensors are values: copying one copies the view, not the data. A tensor may be
//   read from several threads; writing through one that others read is a race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murnvale::rt {

enum class DType : std::uint8_t { BF16, F16, F32, F64, Bool, U8, I8, U16, I16, U32, I32, U64, I64 };

std::size_t itemSize(DType t);
// The safetensors spelling ("BF16", "F32", "U32", "BOOL", ...).
std::string_view dtypeName(DType t);
std::optional<DType> dtypeFromName(std::string_view name);
bool isFloating(DType t);     // BF16, F16, F32, F64
bool isComputeType(DType t);  // BF16, F32, U32, I32, Bool

// bfloat16 conversions: widening is exact; narrowing rounds to nearest even.
inline float bf16ToFloat(std::uint16_t v) {
    std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline std::uint16_t floatToBf16(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);  // quiet NaN
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}
float f16ToFloat(std::uint16_t v);

inline constexpr int kMaxRank = 6;
using Shape = std::vector<std::int64_t>;
std::int64_t elementCount(const Shape& shape);
std::string shapeString(const Shape& shape);  // "[768, 12]"

class Storage;

class Tensor {
public:
    Tensor();  // an empty F32 tensor of shape [0]

    // New contiguous tensors.
    static Tensor empty(DType t, Shape shape);
    static Tensor zeros(DType t, Shape shape);
    static Tensor full(DType t, Shape shape, double value);
    // Values given as floats are rounded once to `t`.
    static Tensor fromFloats(Shape shape, std::span<const float> values, DType t = DType::F32);
    static Tensor fromInts(Shape shape, std::span<const std::int32_t> values, DType t = DType::I32);
    static Tensor fromU32(Shape shape, std::span<const std::uint32_t> values);
    static Tensor scalar(double value, DType t = DType::F32);
    // Copies raw little-endian bytes of any element type.
    static Tensor fromBytes(DType t, Shape shape, const void* bytes, std::size_t size);
    // 0, 1, ..., n-1.
    static Tensor arange(std::int64_t n, DType t = DType::I32);

    DType dtype() const { return dtype_; }
    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }  // in elements
    int rank() const { return static_cast<int>(shape_.size()); }
    std::int64_t dim(int axis) const;  // negative axes count from the end
    std::int64_t numel() const { return elementCount(shape_); }
    std::size_t nbytes() const { return static_cast<std::size_t>(numel()) * itemSize(dtype_); }
    bool isContiguous() const;

    // Element pointer of the first element; T must match the element size.
    template <class T> T* data() { return reinterpret_cast<T*>(raw()); }
    template <class T> const T* data() const { return reinterpret_cast<const T*>(raw()); }
    std::byte* raw();
    const std::byte* raw() const;

    // Views.
    Tensor reshape(Shape shape) const;  // one axis may be -1; copies when not contiguous
    Tensor slice(int axis, std::int64_t begin, std::int64_t end) const;
    Tensor transpose(std::vector<int> perm) const;
    Tensor broadcastTo(const Shape& shape) const;
    Tensor expandDims(int axis) const;
    Tensor squeeze(int axis) const;

    // Copies.
    Tensor contiguous() const;  // itself when already contiguous
    Tensor clone() const;       // always a fresh contiguous copy
    Tensor astype(DType t) const;  // itself when already of that type

    // Element access for tests, set-up and small host reads; slow by design.
    double item() const;  // the single element
    double at(std::initializer_list<std::int64_t> index) const;
    std::vector<float> toFloats() const;
    std::vector<std::int64_t> toInts() const;

    // True when both views share storage (a view of a view, for instance).
    bool sharesStorage(const Tensor& other) const { return storage_ == other.storage_; }

private:
    Tensor(DType t, Shape shape, Shape strides, std::int64_t offset, std::shared_ptr<Storage> storage);

    DType dtype_;
    Shape shape_;
    Shape strides_;
    std::int64_t offset_ = 0;  // in elements
    std::shared_ptr<Storage> storage_;
};

Shape contiguousStrides(const Shape& shape);
// The shape that a and b broadcast to; throws std::invalid_argument when they do not.
Shape broadcastShapes(const Shape& a, const Shape& b);

}  // namespace murnvale::rt
