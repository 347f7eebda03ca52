// The byte-to-text decoders of the export readers. Strict where a fallback
// follows (so the next encoding gets its turn), lenient where nothing does.
#include <unicode/utf8.h>

#include "ExportInternal.h"

namespace murnvale::exports {

namespace {

bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Code units of one width and byte order; none on an unpaired surrogate.
std::optional<std::string> utf16(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) -> char32_t {
        auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::optional<std::string> utf32(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 4) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        char32_t c = 0;
        for (int k = 0; k < 4; ++k) {
            auto b = static_cast<unsigned char>(bytes[i + (bigEndian ? k : 3 - k)]);
            c = c << 8 | b;
        }
        if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, c);
    }
    return out;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string> utf8Strict(std::string_view bytes) {
    if (hasPrefix(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!validUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<std::string> utf16WithBom(std::string_view bytes) {
    if (hasPrefix(bytes, "\xFF\xFE")) return utf16(bytes.substr(2), false);
    if (hasPrefix(bytes, "\xFE\xFF")) return utf16(bytes.substr(2), true);
    return std::nullopt;
}

std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) appendUtf8(out, b);
    return out;
}

std::string windows1252(std::string_view bytes) {
    // 0x80..0x9F; zero marks the five undefined bytes, kept as C1 controls.
    static constexpr char16_t high[32] = {
        0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
        0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) {
        char32_t c = b;
        if (b >= 0x80 && b <= 0x9F && high[b - 0x80]) c = high[b - 0x80];
        appendUtf8(out, c);
    }
    return out;
}

std::string utf8Lenient(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    auto n = static_cast<int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        if (p[i] < 0x80) {
            out += static_cast<char>(p[i++]);
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);  // advances past the maximal invalid subpart
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

std::optional<std::string> decodeExportText(std::string_view bytes) {
    if (auto s = utf8Strict(bytes)) return s;
    if (auto s = utf16WithBom(bytes)) return s;
    return latin1(bytes);
}

std::optional<std::string> jsonToUtf8(std::string_view bytes) {
    auto b = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    if (hasPrefix(bytes, "\xEF\xBB\xBF")) return std::string(bytes.substr(3));
    if (hasPrefix(bytes, std::string_view("\x00\x00\xFE\xFF", 4))) return utf32(bytes.substr(4), true);
    if (hasPrefix(bytes, std::string_view("\xFF\xFE\x00\x00", 4))) return utf32(bytes.substr(4), false);
    if (hasPrefix(bytes, "\xFE\xFF")) return utf16(bytes.substr(2), true);
    if (hasPrefix(bytes, "\xFF\xFE")) return utf16(bytes.substr(2), false);
    if (bytes.size() >= 4) {
        bool z0 = b(0) == 0, z1 = b(1) == 0, z2 = b(2) == 0, z3 = b(3) == 0;
        if (z0 && z1 && z2 && !z3) return utf32(bytes, true);
        if (!z0 && z1 && z2 && z3) return utf32(bytes, false);
        if (z0 && !z1 && z2 && !z3) return utf16(bytes, true);
        if (!z0 && z1 && !z2 && z3) return utf16(bytes, false);
    } else if (bytes.size() == 2) {
        if (b(0) == 0 && b(1) != 0) return utf16(bytes, true);
        if (b(0) != 0 && b(1) == 0) return utf16(bytes, false);
    }
    return std::string(bytes);
}

}  // namespace murnvale::exports
