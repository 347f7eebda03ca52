// The safetensors reader and writer: every header rule is checked before any
// data byte is touched.
#include "murnvale/modelruntime/Safetensors.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "murnvale/sharedprotocol/Defaults.h"

namespace murnvale::rt {

namespace {

// One tensor's checked header record. The offsets count from the start of the data area, not of
// the file, and `end` is one past the last byte.
struct Entry {
    std::string name;
    DType dtype;
    Shape shape;
    std::uint64_t begin, end;
};

struct Header {
    std::vector<Entry> entries;
    std::map<std::string, std::string> metadata;
};

// An empty `tensor` leaves the tensor part out of the message, which is how faults of the header
// as a whole are reported.
[[noreturn]] void refuse(std::string_view label, std::string_view tensor, const std::string& problem) {
    std::string m(label);
    if (!tensor.empty()) m += ": tensor \"" + std::string(tensor) + "\"";
    throw safetensorsError(m + ": " + problem);
}

// The length is little-endian, so the loop starts at the highest byte, p[7]. Bytes 10 01 followed
// by six zeros give 0x0110, that is 272. The caller must have eight bytes ready.
std::uint64_t readLength(const unsigned char* p) {
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | p[i];
    return n;
}

// Takes integers of zero or more, whether the JSON value holds them as signed or unsigned. A float
// such as 2.0 is refused even though it is whole, and `out` is left alone on refusal.
bool asCount(const nlohmann::json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return true;
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return true;
    }
    return false;
}

// Turns the header text into entries whose offsets lie inside `dataSize`, match their shapes and
// do not overlap. Both readers rely on this: they do pointer and seek arithmetic with the offsets
// without checking them again.
Header parseHeader(std::string_view text, std::uint64_t dataSize, std::string_view label) {
    // nlohmann keeps the last of duplicate keys silently, so watch the keys of the top object.
    std::set<std::string> seen;
    std::string duplicate;
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(
            text.begin(), text.end(),
            [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                // Depth 1 means the keys of the top object, the tensor names. Deeper keys such as
                // "dtype" recur in every entry and must not count as duplicates.
                if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
                    auto key = parsed.get<std::string>();
                    if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
                }
                return true;
            });
    } catch (const nlohmann::json::exception& e) {
        refuse(label, "", std::string("header is not UTF-8 JSON: ") + e.what());
    }
    if (!root.is_object()) refuse(label, "", "header is not a JSON object");
    if (!duplicate.empty()) refuse(label, duplicate, "name appears twice");

    Header h;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& name = it.key();
        const nlohmann::json& v = it.value();
        if (name == "__metadata__") {
            if (!v.is_object()) refuse(label, "", "\"__metadata__\" is not an object");
            for (auto m = v.begin(); m != v.end(); ++m) {
                if (!m.value().is_string()) refuse(label, "", "\"__metadata__\" value of \"" + m.key() + "\" is not a string");
                h.metadata[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        if (!v.is_object()) refuse(label, name, "entry is not an object");
        auto dt = v.find("dtype");
        if (dt == v.end() || !dt->is_string()) refuse(label, name, "missing dtype");
        auto dtype = dtypeFromName(dt->get<std::string>());
        if (!dtype) refuse(label, name, "unknown dtype \"" + dt->get<std::string>() + "\"");
        auto sh = v.find("shape");
        if (sh == v.end() || !sh->is_array()) refuse(label, name, "shape is not a list");
        if (sh->size() > static_cast<std::size_t>(kMaxRank)) refuse(label, name, "more than 6 axes");
        Shape shape;
        // Starts at 1 so that an empty shape, a scalar, needs exactly one item.
        std::uint64_t count = 1;
        bool overflow = false, empty = false;
        for (const auto& d : *sh) {
            std::uint64_t n;
            if (!asCount(d, n)) refuse(label, name, "shape entry is not a non-negative integer");
            // Zero is handled first because `n` is a divisor in the next test. That test keeps the
            // count within a sixteenth of the 64-bit range, so multiplying by an item size of up
            // to 16 bytes cannot wrap. An axis of 2^60 is therefore already too large, even beside
            // a zero axis.
            if (n == 0) empty = true;
            else if (count > std::numeric_limits<std::uint64_t>::max() / 16 / n) overflow = true;
            else count *= n;
            // The clamp stops a huge axis from turning negative in the signed shape. Such an axis
            // has also set `overflow`, so the clamped value never reaches an entry.
            shape.push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
        }
        if (empty) count = 0;
        if (overflow) refuse(label, name, "element count overflows");
        auto off = v.find("data_offsets");
        std::uint64_t begin = 0, end = 0;
        if (off == v.end() || !off->is_array() || off->size() != 2 || !asCount((*off)[0], begin) || !asCount((*off)[1], end))
            refuse(label, name, "data_offsets are not two non-negative integers");
        // Testing begin > end first keeps the subtraction below from wrapping.
        if (begin > end || end > dataSize) refuse(label, name, "data_offsets outside the data area");
        // The range must fit exactly: F32 with shape [2, 3] needs 24 bytes, so offsets [8, 32]
        // pass and [8, 40] do not.
        if (end - begin != count * itemSize(*dtype))
            refuse(label, name, "data_offsets hold " + std::to_string(end - begin) + " bytes, the shape needs " +
                                    std::to_string(count * itemSize(*dtype)));
        h.entries.push_back({name, *dtype, std::move(shape), begin, end});
    }
    // The pointers stay valid because `entries` no longer grows from here on.
    std::vector<const Entry*> order;
    for (const Entry& e : h.entries) order.push_back(&e);
    // Equal starts are ordered by end so that an empty tensor comes before a filled one. With [8,
    // 8] then [8, 16] the overlap test passes; the other way round it would refuse a valid file.
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->begin < b->begin || (a->begin == b->begin && a->end < b->end); });
    // Comparing neighbours is enough: once each start is at or after the previous end, the ends
    // rise too, so no earlier tensor can reach further. Gaps between tensors are accepted.
    for (std::size_t i = 1; i < order.size(); ++i)
        if (order[i]->begin < order[i - 1]->end) refuse(label, order[i]->name, "data overlaps tensor \"" + order[i - 1]->name + "\"");
    return h;
}

}  // namespace

SafetensorsContent readSafetensors(std::span<const std::byte> bytes, std::string_view label) {
    if (bytes.size() < 8) refuse(label, "", "shorter than the 8-byte header length");
    const std::uint64_t n = readLength(reinterpret_cast<const unsigned char*>(bytes.data()));
    if (n > kMaxSafetensorsHeaderBytes) refuse(label, "", "header length " + std::to_string(n) + " is over 100 MiB");
    // Subtracting from the size, known to be at least 8, avoids the wrap that 8 + n could have.
    if (n > bytes.size() - 8) refuse(label, "", "header length " + std::to_string(n) + " passes the end of the file");
    const std::byte* data = bytes.data() + 8 + n;
    const std::uint64_t dataSize = bytes.size() - 8 - n;
    Header h = parseHeader(std::string_view(reinterpret_cast<const char*>(bytes.data()) + 8, n), dataSize, label);
    SafetensorsContent out;
    out.metadata = std::move(h.metadata);
    for (const Entry& e : h.entries)
        out.tensors.emplace(e.name, Tensor::fromBytes(e.dtype, e.shape, data + e.begin, e.end - e.begin));
    return out;
}

// Reads the length and header first and then each tensor on its own, so the whole file is never
// held as one buffer. The checks are those of the in-memory reader.
SafetensorsContent readSafetensors(const std::filesystem::path& file) {
    const std::string label = file.string();
    std::ifstream in(file, std::ios::binary);
    if (!in) refuse(label, "", "cannot be opened");
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    if (size < 8) refuse(label, "", "shorter than the 8-byte header length");
    unsigned char len[8];
    in.read(reinterpret_cast<char*>(len), 8);
    const std::uint64_t n = readLength(len);
    if (n > kMaxSafetensorsHeaderBytes) refuse(label, "", "header length " + std::to_string(n) + " is over 100 MiB");
    if (n > size - 8) refuse(label, "", "header length " + std::to_string(n) + " passes the end of the file");
    std::string header(n, '\0');
    in.read(header.data(), static_cast<std::streamsize>(n));
    if (!in) refuse(label, "", "header could not be read");
    const std::uint64_t dataStart = 8 + n;
    Header h = parseHeader(header, size - dataStart, label);
    SafetensorsContent out;
    out.metadata = std::move(h.metadata);
    for (const Entry& e : h.entries) {
        // Read straight into the tensor's storage: no second copy of a large file.
        Tensor t = Tensor::empty(e.dtype, e.shape);
        // Entries come in the order of their names, which need not be the order of their data, so
        // each read seeks from the start of the data area.
        in.seekg(static_cast<std::streamoff>(dataStart + e.begin));
        in.read(reinterpret_cast<char*>(t.raw()), static_cast<std::streamsize>(e.end - e.begin));
        if (!in) refuse(label, e.name, "data could not be read");
        out.tensors.emplace(e.name, std::move(t));
    }
    return out;
}

// Goes over the map twice, first to assign offsets and then to append the data. Both passes must
// visit the tensors in the same order, or the offsets would point at the wrong bytes.
std::string encodeSafetensors(const std::map<std::string, Tensor>& tensors, const std::map<std::string, std::string>& metadata) {
    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    for (const auto& [name, t] : tensors) {
        // That key holds the metadata in the header, so a tensor of the same name would collide
        // with it.
        if (name == "__metadata__") throw safetensorsError("a tensor cannot be named \"__metadata__\"");
        if (t.dtype() == DType::F16) throw safetensorsError("tensor \"" + name + "\": F16 is not written");
        nlohmann::json shape = nlohmann::json::array();
        for (auto d : t.shape()) shape.push_back(d);
        header[name] = {{"dtype", std::string(dtypeName(t.dtype()))}, {"shape", shape}, {"data_offsets", {offset, offset + t.nbytes()}}};
        offset += t.nbytes();
    }
    if (!metadata.empty()) header["__metadata__"] = metadata;
    std::string text = header.dump();
    // Spaces after the JSON are legal and make the header a multiple of 8, so the data area starts
    // on an 8-byte boundary of the file. A 61-byte header gets 3 spaces; for 64 bytes the outer
    // remainder turns 8 into 0.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string out(8, '\0');
    std::uint64_t n = text.size();
    // Lowest byte first, the inverse of readLength.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    out += text;
    out.reserve(out.size() + offset);
    for (const auto& [name, t] : tensors) {
        // A view's items need not lie side by side in memory, so they are packed before the raw
        // bytes are copied.
        Tensor c = t.contiguous();
        out.append(reinterpret_cast<const char*>(c.raw()), c.nbytes());
    }
    return out;
}

// The bytes are encoded in full first, so a refused tensor throws before the target file is
// touched.
void writeSafetensors(const std::filesystem::path& file, const std::map<std::string, Tensor>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    writeFileAtomically(file, encodeSafetensors(tensors, metadata));
}

}  // namespace murnvale::rt
