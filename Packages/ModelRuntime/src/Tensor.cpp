// Tensor views, element types and the copies between them.
#include "murnvale/modelruntime/Tensor.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "Elements.h"
#include "Storage.h"
#include "murnvale/modelruntime/ThreadPool.h"

namespace murnvale::rt {

using detail::loadValue;
using detail::storeValue;

// Offsets and strides count elements, so raw(), clone() and at() multiply by this size to reach a
// byte address.
std::size_t itemSize(DType t) {
    switch (t) {
        case DType::Bool: case DType::U8: case DType::I8: return 1;
        case DType::BF16: case DType::F16: case DType::U16: case DType::I16: return 2;
        case DType::F32: case DType::U32: case DType::I32: return 4;
        case DType::F64: case DType::U64: case DType::I64: return 8;
    }
    return 1;
}

namespace {
// Both lookups below scan this one table, so a type missing here has no name and can't be parsed
// either. Matching is exact, including case.
constexpr std::pair<DType, std::string_view> kNames[] = {
    {DType::BF16, "BF16"}, {DType::F16, "F16"}, {DType::F32, "F32"}, {DType::F64, "F64"},
    {DType::Bool, "BOOL"}, {DType::U8, "U8"},   {DType::I8, "I8"},   {DType::U16, "U16"},
    {DType::I16, "I16"},   {DType::U32, "U32"}, {DType::I32, "I32"}, {DType::U64, "U64"},
    {DType::I64, "I64"},
};
}  // namespace

std::string_view dtypeName(DType t) {
    for (auto& [d, n] : kNames)
        if (d == t) return n;
    // Not in the table, so the result does not parse back: dtypeFromName("?") gives nullopt.
    return "?";
}
std::optional<DType> dtypeFromName(std::string_view name) {
    for (auto& [d, n] : kNames)
        if (n == name) return d;
    return std::nullopt;
}
bool isFloating(DType t) { return t == DType::BF16 || t == DType::F16 || t == DType::F32 || t == DType::F64; }
// Narrower than the set that can be stored: F16, F64 and the 8-, 16- and 64-bit integers are left
// out, while BF16 is in.
bool isComputeType(DType t) {
    return t == DType::BF16 || t == DType::F32 || t == DType::U32 || t == DType::I32 || t == DType::Bool;
}

// Splits the half into 1 sign, 5 exponent and 10 mantissa bits. A normal number gets its implicit
// leading bit back as 0x400 and is scaled by 2^(exp - 25): 0x3C00 has exp 15 and mant 0, so 1024 *
// 2^-10 = 1.
float f16ToFloat(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    float v;
    // Zero and the subnormals have no implicit bit: the value is mant * 2^-24, so 0x0001 gives
    // 2^-24.
    if (exp == 0) v = std::ldexp(static_cast<float>(mant), -24);
    else if (exp == 31) v = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
    // The sign goes on last, so 0x8000 becomes -0.0 and infinity gets its sign the same way.
    return sign ? -v : v;
}

// An empty shape gives 1, because a rank-0 tensor holds one element; an axis of 0 gives 0. The
// product is not checked for overflow here, which is why empty() and reshape() call checkShape
// first.
std::int64_t elementCount(const Shape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

std::string shapeString(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// Row-major strides in elements, built from the last axis outwards: {2, 3, 4} gives {12, 4, 1}.
Shape contiguousStrides(const Shape& shape) {
    Shape s(shape.size());
    std::int64_t acc = 1;
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
        s[i] = acc;
        acc *= shape[i];
    }
    return s;
}

// Aligns the shapes at their last axis and lets an axis of 1 stretch to the other's length: {4, 1,
// 3} with {2, 3} gives {4, 2, 3}.
Shape broadcastShapes(const Shape& a, const Shape& b) {
    const std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter shape counts as having leading axes of 1. With ranks 3 and 2, i = 0 takes 1
        // for the shorter one and i = 1 reads its axis 0.
        std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1)
            throw std::invalid_argument("shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
        // Taking the other length whenever one is 1 also covers 0: 1 against 0 gives an empty
        // axis, not one of length 1.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// The size is kept because the allocator wants it again on release; it must be the same number
// that was allocated.
Storage::Storage(std::size_t bytes) : bytes_(bytes), data_(static_cast<std::byte*>(Allocator::shared().allocate(bytes))) {}
Storage::~Storage() { Allocator::shared().release(data_, bytes_); }

namespace {
// Guards what the rest of the file assumes: forEachRun keeps its counters in an array of kMaxRank
// entries, and the element count must not overflow.
void checkShape(const Shape& shape) {
    if (shape.size() > static_cast<std::size_t>(kMaxRank))
        throw std::invalid_argument("tensors have at most 6 axes, got " + shapeString(shape));
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0) throw std::invalid_argument("negative axis in shape " + shapeString(shape));
        // Dividing the limit avoids overflowing in the test itself, and d != 0 keeps the division
        // valid. The factor 16 leaves room for the byte count, since an element takes at most 8
        // bytes.
        if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / 16 / d)
            throw std::invalid_argument("shape too large: " + shapeString(shape));
        n *= d;
    }
}

// Every default tensor shares one empty block: kernels declare holders in each
// task, and a block of their own would take the allocator's lock twice a task.
const std::shared_ptr<Storage>& emptyStorage() {
    // Initialising a function-local static is thread-safe, so tasks may make their first default
    // tensors at the same time.
    static const auto* storage = new std::shared_ptr<Storage>(std::make_shared<Storage>(0));  // never destroyed
    return *storage;
}
}  // namespace

// The shape is {0} and not {}: an empty shape would mean one element, and the shared block has no
// bytes for it.
Tensor::Tensor() : Tensor(DType::F32, {0}, {1}, 0, emptyStorage()) {}

// Takes its parts unchecked; callers must pass a shape, strides and offset that stay inside the
// storage. Views made this way share the storage, so a write through one shows in the others.
Tensor::Tensor(DType t, Shape shape, Shape strides, std::int64_t offset, std::shared_ptr<Storage> storage)
    : dtype_(t), shape_(std::move(shape)), strides_(std::move(strides)), offset_(offset), storage_(std::move(storage)) {}

// Allocates a row-major tensor with offset 0 and leaves its contents for the caller to fill.
// checkShape has to come before the byte count: {2, 3} of F32 then asks for 6 * 4 = 24 bytes.
Tensor Tensor::empty(DType t, Shape shape) {
    checkShape(shape);
    auto storage = std::make_shared<Storage>(static_cast<std::size_t>(elementCount(shape)) * itemSize(t));
    // Computed before the shape is moved into the result.
    Shape strides = contiguousStrides(shape);
    return Tensor(t, std::move(shape), std::move(strides), 0, std::move(storage));
}

Tensor Tensor::zeros(DType t, Shape shape) {
    Tensor out = empty(t, std::move(shape));
    // Zero bytes mean zero in every element type here. The test skips empty tensors, as memset
    // requires a valid pointer even for a length of 0.
    if (out.nbytes()) std::memset(out.raw(), 0, out.nbytes());
    return out;
}


// Converts the value once and then copies its bytes to each element. It arrives as a double, so
// not every 64-bit integer beyond 2^53 can be given exactly.
Tensor Tensor::full(DType t, Shape shape, double value) {
    Tensor out = empty(t, std::move(shape));
    const std::size_t item = itemSize(t);
    // Large enough for the widest element, 8 bytes.
    std::byte one[8];
    storeValue(t, one, value);
    std::byte* p = out.raw();
    for (std::int64_t i = 0; i < out.numel(); ++i) std::memcpy(p + i * item, one, item);
    return out;
}

// Needs exactly one value per element, in row-major order, and throws otherwise. F32 is a plain
// byte copy, BF16 has its own loop, and the other types are converted one by one through
// storeValue.
Tensor Tensor::fromFloats(Shape shape, std::span<const float> values, DType t) {
    Tensor out = empty(t, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != out.numel())
        throw std::invalid_argument("fromFloats: " + std::to_string(values.size()) + " values for shape " + shapeString(out.shape()));
    if (t == DType::F32) {
        if (out.nbytes()) std::memcpy(out.raw(), values.data(), out.nbytes());
    } else if (t == DType::BF16) {
        auto* d = out.data<std::uint16_t>();
        for (std::size_t i = 0; i < values.size(); ++i) d[i] = floatToBf16(values[i]);
    } else {
        const std::size_t item = itemSize(t);
        for (std::size_t i = 0; i < values.size(); ++i) storeValue(t, out.raw() + i * item, values[i]);
    }
    return out;
}

// The same contract as fromFloats, but each value goes through storeValue whatever the type, I32
// included.
Tensor Tensor::fromInts(Shape shape, std::span<const std::int32_t> values, DType t) {
    Tensor out = empty(t, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != out.numel())
        throw std::invalid_argument("fromInts: " + std::to_string(values.size()) + " values for shape " + shapeString(out.shape()));
    const std::size_t item = itemSize(t);
    for (std::size_t i = 0; i < values.size(); ++i) storeValue(t, out.raw() + i * item, values[i]);
    return out;
}

Tensor Tensor::fromU32(Shape shape, std::span<const std::uint32_t> values) {
    Tensor out = empty(DType::U32, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != out.numel())
        throw std::invalid_argument("fromU32: " + std::to_string(values.size()) + " values for shape " + shapeString(out.shape()));
    if (out.nbytes()) std::memcpy(out.raw(), values.data(), out.nbytes());
    return out;
}

// The shape {} makes a rank-0 tensor, which item() and at({}) can read.
Tensor Tensor::scalar(double value, DType t) { return full(t, {}, value); }

// Copies the elements as they lie in memory, without conversion or byte swapping, so the input
// must already be row-major and in the host's byte order.
Tensor Tensor::fromBytes(DType t, Shape shape, const void* bytes, std::size_t size) {
    Tensor out = empty(t, std::move(shape));
    if (size != out.nbytes()) throw std::invalid_argument("fromBytes: byte count does not match the shape");
    if (size) std::memcpy(out.raw(), bytes, size);
    return out;
}

// Gives 0 to n - 1. An n of 0 makes an empty tensor and a negative n is refused by checkShape
// inside empty().
Tensor Tensor::arange(std::int64_t n, DType t) {
    Tensor out = empty(t, {n});
    const std::size_t item = itemSize(t);
    for (std::int64_t i = 0; i < n; ++i) storeValue(t, out.raw() + i * item, static_cast<double>(i));
    return out;
}

// Negative axes count from the end, so -1 is the last one. A rank-0 tensor has no valid axis and
// throws for any argument.
std::int64_t Tensor::dim(int axis) const {
    int a = axis < 0 ? axis + rank() : axis;
    if (a < 0 || a >= rank()) throw std::out_of_range("axis " + std::to_string(axis) + " of a tensor of rank " + std::to_string(rank()));
    return shape_[a];
}

// True when the elements lie in row-major order without gaps. The offset plays no part: rows 1 and
// 2 of a {4, 5} tensor are contiguous although they start at element 5.
bool Tensor::isContiguous() const {
    std::int64_t acc = 1;
    for (int i = rank() - 1; i >= 0; --i) {
        // An axis of length 1 is only ever indexed with 0, so its stride does not matter;
        // expandDims relies on this when it inserts a stride of 0.
        if (shape_[i] != 1 && strides_[i] != acc) return false;
        acc *= shape_[i];
    }
    return true;
}

// Points at the view's first element, not at the start of the storage.
std::byte* Tensor::raw() { return storage_->data() + offset_ * static_cast<std::int64_t>(itemSize(dtype_)); }
const std::byte* Tensor::raw() const { return storage_->data() + offset_ * static_cast<std::int64_t>(itemSize(dtype_)); }

// Returns a view of the same storage when this tensor is contiguous and a reshaped copy when it is
// not, so callers can't count on writes reaching the original.
Tensor Tensor::reshape(Shape shape) const {
    int unknown = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (unknown >= 0) throw std::invalid_argument("reshape: more than one -1");
            unknown = static_cast<int>(i);
        } else {
            known *= shape[i];
        }
    }
    if (unknown >= 0) {
        // With known at 0 any length would fit the open axis, and the modulo would divide by zero.
        // Otherwise 12 elements into {3, -1} give 12 / 3 = 4.
        if (known == 0 || numel() % known != 0)
            throw std::invalid_argument("reshape: cannot infer the axis of " + shapeString(shape) + " from " + shapeString(shape_));
        shape[unknown] = numel() / known;
    }
    // Runs after the -1 is filled in, because it refuses negative axes. It also catches what the
    // inference lets through: 12 elements into {-2, -1} would infer -6.
    checkShape(shape);
    if (elementCount(shape) != numel())
        throw std::invalid_argument("reshape " + shapeString(shape_) + " to " + shapeString(shape));
    // The copy is contiguous, so this recursion goes only one level deep.
    if (!isContiguous()) return contiguous().reshape(std::move(shape));
    Shape strides = contiguousStrides(shape);
    return Tensor(dtype_, std::move(shape), std::move(strides), offset_, storage_);
}

// A view of the half-open range [begin, end): only the offset and one length change. On a {4, 5}
// tensor, slice(0, 1, 3) has shape {2, 5}, the same strides and an offset larger by 1 * 5. Unlike
// the axis, the bounds may not be negative; begin == end gives an empty view.
Tensor Tensor::slice(int axis, std::int64_t begin, std::int64_t end) const {
    int a = axis < 0 ? axis + rank() : axis;
    if (a < 0 || a >= rank()) throw std::out_of_range("slice axis");
    if (begin < 0 || end < begin || end > shape_[a])
        throw std::out_of_range("slice [" + std::to_string(begin) + ", " + std::to_string(end) + ") of axis " +
                                std::to_string(a) + " of " + shapeString(shape_));
    Shape shape = shape_;
    shape[a] = end - begin;
    return Tensor(dtype_, std::move(shape), strides_, offset_ + begin * strides_[a], storage_);
}

// Axis i of the result is axis perm[i] of this tensor, with no data moved: {2, 3, 4} with strides
// {12, 4, 1} and perm {2, 0, 1} becomes {4, 2, 3} with strides {1, 12, 4}.
Tensor Tensor::transpose(std::vector<int> perm) const {
    if (static_cast<int>(perm.size()) != rank()) throw std::invalid_argument("transpose: permutation of the wrong length");
    std::vector<bool> seen(rank(), false);
    Shape shape(rank()), strides(rank());
    for (int i = 0; i < rank(); ++i) {
        int p = perm[i];
        // With the length already checked, rejecting repeats is enough to ensure every axis is
        // used once.
        if (p < 0 || p >= rank() || seen[p]) throw std::invalid_argument("transpose: not a permutation");
        seen[p] = true;
        shape[i] = shape_[p];
        strides[i] = strides_[p];
    }
    return Tensor(dtype_, std::move(shape), std::move(strides), offset_, storage_);
}

// Repeats elements by giving stretched and new leading axes a stride of 0: {3} to {2, 3} gets
// strides {0, 1}. Several indices then name one element, so writing through the result changes all
// of them.
Tensor Tensor::broadcastTo(const Shape& shape) const {
    if (shape.size() < shape_.size()) throw std::invalid_argument("broadcastTo: fewer axes");
    const std::size_t lead = shape.size() - shape_.size();
    Shape strides(shape.size(), 0);
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (shape_[i] == shape[lead + i]) strides[lead + i] = strides_[i];
        else if (shape_[i] == 1) strides[lead + i] = 0;
        else throw std::invalid_argument("cannot broadcast " + shapeString(shape_) + " to " + shapeString(shape));
    }
    return Tensor(dtype_, shape, std::move(strides), offset_, storage_);
}

// Negative axes count in the result, which has one axis more, so -1 appends at the end.
Tensor Tensor::expandDims(int axis) const {
    int a = axis < 0 ? axis + rank() + 1 : axis;
    if (a < 0 || a > rank()) throw std::out_of_range("expandDims axis");
    Shape shape = shape_, strides = strides_;
    shape.insert(shape.begin() + a, 1);
    strides.insert(strides.begin() + a, 0);
    checkShape(shape);
    return Tensor(dtype_, std::move(shape), std::move(strides), offset_, storage_);
}

// Only index 0 exists on the dropped axis, so no element moves and the offset stays.
Tensor Tensor::squeeze(int axis) const {
    int a = axis < 0 ? axis + rank() : axis;
    if (a < 0 || a >= rank() || shape_[a] != 1) throw std::invalid_argument("squeeze of an axis that is not 1");
    Shape shape = shape_, strides = strides_;
    shape.erase(shape.begin() + a);
    strides.erase(strides.begin() + a);
    return Tensor(dtype_, std::move(shape), std::move(strides), offset_, storage_);
}

namespace {
// Calls fn(srcOffset, dstIndex) over every element in row-major order, with the
// innermost axis handed over as one run of `count` elements of stride `step`.
template <class Fn>
void forEachRun(const Shape& shape, const Shape& strides, std::int64_t offset, Fn&& fn) {
    const int r = static_cast<int>(shape.size());
    const std::int64_t total = elementCount(shape);
    if (total == 0) return;
    if (r == 0) {
        // Without axes there is no innermost one to read below, so the single element is a run of
        // its own.
        fn(offset, 0, 1, 1);
        return;
    }
    const std::int64_t inner = shape[r - 1], step = strides[r - 1];
    std::int64_t idx[kMaxRank] = {};
    std::int64_t src = offset;
    for (std::int64_t dst = 0; dst < total; dst += inner) {
        fn(src, dst, inner, step);
        // Steps the outer axes like an odometer, the last of them fastest. For shape {2, 3} with
        // strides {1, 2} the runs start at source 0 and 1 and step by 2, which visits 0, 2, 4, 1,
        // 3, 5.
        for (int a = r - 2; a >= 0; --a) {
            if (++idx[a] < shape[a]) {
                src += strides[a];
                break;
            }
            // This axis is used up: go back the shape[a] - 1 steps taken along it and carry into
            // the next outer axis.
            src -= strides[a] * (shape[a] - 1);
            idx[a] = 0;
        }
    }
}
}  // namespace

// May return a tensor that shares this one's storage; use clone() where a separate copy is needed.
Tensor Tensor::contiguous() const {
    if (isContiguous()) return *this;
    return clone();
}

// Always makes new storage in row-major order, writing out elements that a broadcast view merely
// repeats. Bytes are copied unconverted, so it works for every type, F16 included.
Tensor Tensor::clone() const {
    Tensor out = empty(dtype_, shape_);
    const std::size_t item = itemSize(dtype_);
    const std::byte* base = storage_->data();
    std::byte* dst = out.raw();
    forEachRun(shape_, strides_, offset_, [&](std::int64_t src, std::int64_t d, std::int64_t count, std::int64_t step) {
        if (step == 1) {
            std::memcpy(dst + d * item, base + src * item, count * item);
        } else {
            // Handles gaps as well as a step of 0, where one source element fills the whole run.
            for (std::int64_t i = 0; i < count; ++i) std::memcpy(dst + (d + i) * item, base + (src + i * step) * item, item);
        }
    });
    return out;
}

// Returns this tensor, sharing storage, when the type already matches. That test comes before the
// F16 refusal, so an F16 tensor can still be asked for as F16.
Tensor Tensor::astype(DType t) const {
    if (t == dtype_) return *this;
    if (t == DType::F16) throw std::invalid_argument("conversion to F16 is not supported");
    // Both sides are now row-major, so the same index i names the same element in each.
    Tensor src = contiguous();
    Tensor out = empty(t, shape_);
    const std::int64_t n = numel();
    if (dtype_ == DType::BF16 && t == DType::F32) {
        const auto* s = src.data<std::uint16_t>();
        float* d = out.data<float>();
        // Each chunk writes only its own range of the output, so the threads need no locking.
        parallelFor(n, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) d[i] = bf16ToFloat(s[i]);
        }, kElementGrain);
        return out;
    }
    if (dtype_ == DType::F32 && t == DType::BF16) {
        const float* s = src.data<float>();
        auto* d = out.data<std::uint16_t>();
        parallelFor(n, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) d[i] = floatToBf16(s[i]);
        }, kElementGrain);
        return out;
    }
    const std::size_t si = itemSize(dtype_), di = itemSize(t);
    // The remaining pairs of types are converted one element at a time on the calling thread.
    for (std::int64_t i = 0; i < n; ++i) storeValue(t, out.raw() + i * di, loadValue(dtype_, src.raw() + i * si));
    return out;
}

// Any rank will do as long as there is one element, so {1, 1} works like {}.
double Tensor::item() const {
    if (numel() != 1) throw std::invalid_argument("item() of a tensor with " + std::to_string(numel()) + " elements");
    return loadValue(dtype_, raw());
}

double Tensor::at(std::initializer_list<std::int64_t> index) const {
    if (static_cast<int>(index.size()) != rank()) throw std::invalid_argument("at(): index of the wrong rank");
    std::int64_t off = offset_;
    int a = 0;
    for (auto i : index) {
        if (i < 0 || i >= shape_[a]) throw std::out_of_range("at(): index out of range");
        off += i * strides_[a++];
    }
    // `off` already contains offset_, so this starts from the storage's data and not from raw(),
    // which would add it twice.
    return loadValue(dtype_, storage_->data() + off * static_cast<std::int64_t>(itemSize(dtype_)));
}

// Gives the elements in row-major order of the view, whatever its strides are.
std::vector<float> Tensor::toFloats() const {
    Tensor c = contiguous();
    std::vector<float> out(static_cast<std::size_t>(numel()));
    const std::size_t item = itemSize(dtype_);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(loadValue(dtype_, c.raw() + i * item));
    return out;
}

std::vector<std::int64_t> Tensor::toInts() const {
    Tensor c = contiguous();
    std::vector<std::int64_t> out(static_cast<std::size_t>(numel()));
    const std::size_t item = itemSize(dtype_);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Copied as bytes because a detour through a double would round integers beyond 2^53, such
        // as 2^53 + 1.
        if (dtype_ == DType::I64) std::memcpy(&out[i], c.raw() + i * item, 8);
        else out[i] = static_cast<std::int64_t>(loadValue(dtype_, c.raw() + i * item));
    }
    return out;
}

}  // namespace murnvale::rt
