// The byte-to-text decoders of the export readers. Strict where a fallback
// follows (so the next encoding gets its turn), lenient where nothing does.
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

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

std::optional<std::string> unicodeWithBom(std::string_view bytes) {
    // The UTF-32 little-endian mark begins with the UTF-16 one, so it is tried first.
    if (hasPrefix(bytes, std::string_view("\x00\x00\xFE\xFF", 4))) return utf32(bytes.substr(4), true);
    if (hasPrefix(bytes, std::string_view("\xFF\xFE\x00\x00", 4)))
        if (auto s = utf32(bytes.substr(4), false)) return s;
    return utf16WithBom(bytes);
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

namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t findCaseless(std::string_view text, std::string_view word, std::size_t from = 0) {
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && asciiLower(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

// The name after `charset` or `encoding` at `pos`: blanks, "=", an optional quote, then the name.
std::optional<std::string> nameAfter(std::string_view tag, std::size_t pos) {
    while (pos < tag.size() && asciiSpace(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] != '=') return std::nullopt;
    ++pos;
    while (pos < tag.size() && asciiSpace(tag[pos])) ++pos;
    if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) ++pos;
    std::size_t end = pos;
    auto nameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    };
    while (end < tag.size() && nameChar(tag[end])) ++end;
    if (end == pos) return std::nullopt;
    return std::string(tag.substr(pos, end - pos));
}

}  // namespace

std::optional<std::string> declaredEncoding(std::string_view bytes, bool markup) {
    // Declarations are ASCII near the top: look at the first kilobyte only, as browsers do.
    std::string_view head = bytes.substr(0, 1024);
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    std::size_t start = 0;
    while (start < head.size() && asciiSpace(head[start])) ++start;
    if (head.substr(start, 5) == "<?xml") {
        std::size_t close = head.find("?>", start);
        std::string_view declaration = head.substr(start, close == std::string_view::npos ? head.npos : close - start);
        if (auto at = findCaseless(declaration, "encoding"); at != std::string_view::npos)
            if (auto name = nameAfter(declaration, at + 8)) return name;
    }
    if (!markup) return std::nullopt;
    // <meta charset=...> and <meta http-equiv="Content-Type" content="...; charset=...">.
    for (std::size_t at = findCaseless(head, "<meta"); at != std::string_view::npos; at = findCaseless(head, "<meta", at + 5)) {
        std::size_t close = head.find('>', at);
        std::string_view tag = head.substr(at, close == std::string_view::npos ? head.npos : close - at);
        for (std::size_t c = findCaseless(tag, "charset"); c != std::string_view::npos; c = findCaseless(tag, "charset", c + 7))
            if (auto name = nameAfter(tag, c + 7)) return name;
    }
    return std::nullopt;
}

namespace {

bool unicodeName(std::string_view encoding) {
    std::string lower;
    for (char c : encoding) lower += asciiLower(c);
    return lower.rfind("utf-16", 0) == 0 || lower.rfind("utf-32", 0) == 0 || lower.rfind("utf16", 0) == 0 ||
           lower.rfind("utf32", 0) == 0;
}

// The bytes through ICU's converter of that name; none for an unknown name
// or a byte sequence the encoding does not define.
std::optional<std::string> convertStrictly(std::string_view bytes, const std::string& encoding) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(encoding.c_str(), &status), ucnv_close);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    // Strict: a byte the encoding does not define leaves the next fallback its turn.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status) || bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::nullopt;
    std::u16string units(bytes.size() * 2 + 2, u'\0');
    auto length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()),
                                static_cast<int32_t>(units.size()), bytes.data(), static_cast<int32_t>(bytes.size()),
                                &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    units.resize(static_cast<std::size_t>(length));
    std::string out;
    out.reserve(units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        appendUtf8(out, u);
    }
    return out;
}

// ICU's detector answers with a confidence from 0 to 100. Measured on pages
// and subtitles of 80 to 6,000 bytes made with iconv from real translations
// (Big5, GB2312, EUC-JP, Shift_JIS, ISO-2022-JP/KR, EUC-KR, KOI8-R,
// windows-1250..1256, ISO-8859-1..9, UTF-16/32 without a mark), the right
// answer scored 20 to 100: multi-byte, ISO-2022 and Unicode forms 94 and
// more, the single-byte ones 20 (a short Russian cue) to 98. Wrong answers
// that still decode without error scored 10 and less (UTF-16 guessed for a
// few Latin-1 letters), apart from the Latin-1 family guessed for encodings
// ICU does not know (windows-1257, windows-1258), which reads no worse than
// the fallback, and ISO-8859-7 for windows-1253, which differ only in "Ά".
// Wrong guesses above 20 (Thai TIS-620 taken for Hebrew or GB18030) fail the
// strict decoding that follows, so both tests together keep the fallback.
constexpr int32_t kDetectedConfidence = 20;
// Enough text for a confident answer; the whole input is still decoded strictly.
constexpr std::size_t kDetectionSample = 65'536;

enum class Family { unicode, escaped, any };

bool inFamily(std::string_view name, Family family) {
    switch (family) {
    case Family::unicode: return unicodeName(name);
    case Family::escaped: return name.rfind("ISO-2022-", 0) == 0;
    case Family::any: return name != "UTF-8";
    }
    return false;
}

struct DetectorCloser {
    void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// The text in the encoding ICU's detector finds most likely among `family`,
// when it is confident enough and the whole input decodes in it without NUL.
std::optional<std::string> detected(std::string_view bytes, bool markup, Family family) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
    if (U_FAILURE(status) || !detector) return std::nullopt;
    std::string_view sample = bytes.substr(0, kDetectionSample);
    // Tags and attributes are ASCII and would outvote the text of a page; in
    // UTF-16 or UTF-32 (NULs) cutting them out would shift the code units.
    const bool filter = markup && sample.find('\0') == std::string_view::npos;
    ucsdet_enableInputFilter(detector.get(), filter ? 1 : 0);
    ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
    int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || !matches) return std::nullopt;
    for (int32_t i = 0; i < count; ++i) {
        const char* name = ucsdet_getName(matches[i], &status);
        const int32_t confidence = ucsdet_getConfidence(matches[i], &status);
        if (U_FAILURE(status) || !name || confidence < kDetectedConfidence) return std::nullopt;
        if (!inFamily(name, family)) {
            if (family == Family::any) return std::nullopt;  // only the best guess is trusted
            continue;
        }
        auto text = convertStrictly(bytes, name);
        if (!text || text->find('\0') != std::string::npos) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeDeclared(std::string_view bytes, const std::string& encoding) {
    // A page in UTF-16 cannot declare itself in ASCII; such a claim is not believed.
    if (unicodeName(encoding)) return std::nullopt;
    return convertStrictly(bytes, encoding);
}

std::optional<std::string> escapedText(std::string_view bytes) {
    if (bytes.find('\x1B') == std::string_view::npos) return std::nullopt;
    return detected(bytes, false, Family::escaped);
}

std::optional<std::string> decodeExportText(std::string_view bytes, bool markup) {
    if (auto s = utf8Strict(bytes)) {
        // Valid UTF-8 may still be UTF-16 or UTF-32 without a mark (NULs
        // beside ASCII letters) or 7-bit ISO-2022 (escape sequences).
        if (s->find('\0') != std::string::npos)
            if (auto unicode = detected(bytes, markup, Family::unicode)) return unicode;
        if (auto escaped = escapedText(bytes)) return escaped;
        return s;
    }
    if (auto s = unicodeWithBom(bytes)) return s;
    if (auto declared = declaredEncoding(bytes, markup))
        if (auto s = decodeDeclared(bytes, *declared)) return s;
    if (auto s = detected(bytes, markup, Family::any)) return s;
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
