// Base64 of our own (OpenSSL's block decoder skips white space and padding
// where a strict reading must fail, and the records' decoder wants padded
// text), encoded words found with ICU's regular expressions over the UTF-8
// text itself, and the walk of a message's MIME tree under depth and count
// limits.
#include "murnvale/connectorcore/readers/GmailDecoding.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <optional>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

namespace {

using namespace readers;

// The payload itself is depth 0, so a part 30 levels below it passes and one at level 31 fails.
constexpr int kMaxDepth = 30;
// Counts containers as well as leaves.
constexpr int kMaxParts = 1'000;

// -1 for a byte outside the standard alphabet.
constexpr std::array<signed char, 256> kAlphabet = [] {
    // The table maps 'A' to 0 and '/' to 63. "=" stays at -1, which is how strictBase64 notices
    // padding and checks its place.
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(letters[i])] = static_cast<signed char>(i);
    return t;
}();

// Standard alphabet, length a multiple of four, "=" only as the last one or
// two characters of the text. Unused low bits of the last group are ignored.
std::optional<std::string> strictBase64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // Looks at no more than the last two characters, so pad is 0, 1 or 2; an "=" anywhere before
    // them is refused in the loop. Thus "T===" gets pad 2 and fails at k = 1, since 1 < 4 - 2.
    if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            int v = kAlphabet[c];
            if (v < 0) {
                if (!(last && c == '=' && k >= 4 - pad)) return std::nullopt;
                v = 0;
            }
            // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, which is 0x4D6100: the
            // bytes 0x4D and 0x61 are written as "Ma" and the third is left out because pad is 1.
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>(group >> 16);
        if (!last || pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
        if (!last || pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

// What Int(text, radix: 16) gives for two bytes: an optional sign then hex digits.
std::optional<int> hexPair(char a, char b) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The sign takes the place of the first digit, so "+A" gives 10 and "-1" gives -1. The caller
    // has to check the range, as quotedPrintableWord does.
    if (a == '+' || a == '-') {
        int d = digit(b);
        if (d < 0) return std::nullopt;
        return a == '-' ? -d : d;
    }
    int hi = digit(a), lo = digit(b);
    if (hi < 0 || lo < 0) return std::nullopt;
    return hi * 16 + lo;
}

// Decodes the Q form of an encoded word. Underscores become spaces before the escapes are read, so
// that "=5F" still yields a real underscore.
std::string quotedPrintableWord(std::string_view encoded) {
    std::string s(encoded);
    for (auto& c : s)
        if (c == '_') c = ' ';
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An "=" without two characters after it, or without a valid pair, is kept as plain text
        // instead of failing the word.
        if (s[i] == '=' && i + 2 < s.size()) {
            if (auto v = hexPair(s[i + 1], s[i + 2]); v && *v >= 0 && *v <= 255) {
                out += static_cast<char>(*v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Returns nothing when a word cannot be decoded, and gmailHeader then leaves that word in the
// header as it was written.
std::optional<std::string> decodeWord(std::string_view charset, char encoding, std::string_view encoded) {
    std::string bytes;
    if (encoding == 'b' || encoding == 'B') {
        auto decoded = strictBase64(encoded);
        if (!decoded) return std::nullopt;
        bytes = std::move(*decoded);
    } else {
        bytes = quotedPrintableWord(encoded);
    }
    const std::string name = text::lowercased(charset);
    // Latin-1 byte values equal their code points, so no converter is needed: byte 0xE9 becomes
    // U+00E9, two bytes in UTF-8.
    if (name == "iso-8859-1" || name == "latin1") {
        std::string out;
        for (unsigned char c : bytes) text::appendUtf8(out, c);
        return out;
    }
    // For other charset names the bytes are accepted only when they already form valid UTF-8.
    if (!text::isValidUtf8(bytes)) return std::nullopt;
    return bytes;
}

// The charset parameter of the leaf's own Content-Type header; none without one.
std::optional<std::string> declaredCharset(const json::Value& part) {
    const auto* headers = member(part, "headers");
    if (!isObjectArray(headers)) return std::nullopt;
    for (const auto& h : *headers) {
        auto name = textAt(h, "name");
        auto value = textAt(h, "value");
        // The first Content-Type header with a text value decides: if it has no usable charset,
        // later headers are not searched.
        if (!name || !value || text::lowercased(*name) != "content-type") continue;
        const std::string lower = text::lowercased(*value);
        // The word may occur without being the parameter, so the search goes on behind it until
        // one is followed by "=" and a value. From 'text/plain; charset="GBK"' the result is gbk,
        // in lower case and without quotes.
        for (std::size_t at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 7)) {
            std::size_t i = at + 7;
            while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
            if (i >= lower.size() || lower[i] != '=') continue;
            ++i;
            while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
            if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) ++i;
            std::size_t end = i;
            while (end < lower.size() && lower[end] != '"' && lower[end] != '\'' && lower[end] != ';' &&
                   lower[end] != ' ' && lower[end] != '\t')
                ++end;
            if (end > i) return lower.substr(i, end - i);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Lets unique_ptr close the ICU converter on every return path, early failures included.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Whether UTF-8 text takes exactly `size` bytes in `charset`. A character the
// charset cannot hold, or a charset ICU does not know, answers no.
bool encodedSizeIs(std::string_view utf8, const std::string& charset, std::int64_t size) {
    // ICU takes 32-bit lengths; this bound keeps the casts below, and the extra unit, within
    // range.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 2)) return false;
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 needs bytes, so this buffer is large enough, with
    // one unit left for the terminator.
    std::u16string units(utf8.size() + 1, u'\0');
    int32_t length = 0;
    u_strFromUTF8(reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()), &length, utf8.data(),
                  static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return false;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status) || !converter) return false;
    // By default ICU writes a substitute for a character the charset lacks, and the size could
    // then match by accident. Stopping turns that case into an error.
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return false;
    // One byte of room past the size: more than that is a mismatch, not a bigger buffer.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    // "é" takes two bytes in UTF-8 and one in iso-8859-1, so with size 1 the result is written = 1
    // and a match. Text needing more than size + 1 bytes fails through the status.
    const int32_t written = ucnv_fromUChars(converter.get(), out.data(), static_cast<int32_t>(out.size()),
                                            reinterpret_cast<const UChar*>(units.data()), length, &status);
    return U_SUCCESS(status) && written == size;
}

struct RegexCloser {
    void operator()(URegularExpression* r) const { uregex_close(r); }
};
struct TextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

// Decodes base64 that may be wrapped, unpadded or URL-safe: it removes white space, maps the
// alphabet, pads and hands the result to strictBase64. The limit applies to the decoded bytes.
std::string nativeBase64(std::string_view input, std::int64_t limit, bool urlSafe) {
    if (input.size() > kNativeBase64InputLimit) fail(Kind::limit);
    std::string cleaned;
    cleaned.reserve(input.size());
    const auto n = static_cast<int32_t>(input.size());
    for (int32_t i = 0; i < n;) {
        const unsigned char b = static_cast<unsigned char>(input[static_cast<std::size_t>(i)]);
        if (b < 0x80) {
            // ASCII white space: tab to carriage return, and the space.
            if (!(b == ' ' || (b >= 0x09 && b <= 0x0D))) cleaned += static_cast<char>(b);
            ++i;
            continue;
        }
        int32_t start = i;
        UChar32 c = 0;
        // Moves i past one character and makes c negative for malformed input. Such bytes are kept
        // on purpose, so that strictBase64 refuses them instead of having them vanish here.
        U8_NEXT(input.data(), i, n, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            cleaned.append(input.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    if (urlSafe)
        for (auto& c : cleaned) {
            // Without urlSafe these two characters stay as they are and make the decoding fail.
            if (c == '-') c = '+';
            else if (c == '_') c = '/';
        }
    // An upper bound in characters, with one group to spare, that stops oversized input before
    // decoding: a limit of 10 bytes gives 12 / 3 * 4 + 4 = 20. The exact limit is checked on the
    // decoded bytes below.
    const std::int64_t longest = (limit + 2) / 3 * 4 + 4;
    if (static_cast<std::int64_t>(cleaned.size()) > longest) fail(Kind::limit);
    while (cleaned.size() % 4 != 0) cleaned += '=';
    // Padding cannot rescue a lone leftover character: one over a multiple of four becomes three
    // "=" and is refused.
    auto decoded = strictBase64(cleaned);
    if (!decoded || static_cast<std::int64_t>(decoded->size()) > limit) fail(Kind::invalidResponse);
    return std::move(*decoded);
}

// Replaces the encoded words of a header with their text and copies the rest unchanged. Trouble in
// setting up ICU returns the value as it came, so a header never fails the message here.
std::string gmailHeader(std::string_view value) {
    if (value.find("=?") == std::string_view::npos) return std::string(value);
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // Group 1 is the charset, group 2 the encoding letter and group 3 the encoded text; group 0 is
    // the whole word.
    std::unique_ptr<URegularExpression, RegexCloser> regex(
        uregex_openC(R"(=\?([^?]+)\?([bBqQ])\?([^?]*)\?=)", 0, &parseError, &status));
    if (U_FAILURE(status)) return std::string(value);
    std::unique_ptr<UText, TextCloser> text(
        utext_openUTF8(nullptr, value.data(), static_cast<int64_t>(value.size()), &status));
    uregex_setUText(regex.get(), text.get(), &status);
    if (U_FAILURE(status)) return std::string(value);

    // Native indexes of a UTF-8 UText are byte offsets; words are decoded one by one.
    std::string out;
    // Marks the end of the last replaced word. It moves only after a successful decoding, so an
    // undecodable word is carried along with the next stretch of plain text. In "Re:
    // =?utf-8?Q?a=5Fb?=" the word spans 4 to 21, giving "Re: " and then "a_b".
    std::size_t copied = 0;
    while (uregex_findNext(regex.get(), &status) && U_SUCCESS(status)) {
        int64_t range[4][2];
        bool mapped = true;
        for (int g = 0; g < 4; ++g) {
            range[g][0] = uregex_start64(regex.get(), g, &status);
            range[g][1] = uregex_end64(regex.get(), g, &status);
            if (U_FAILURE(status) || range[g][0] < 0 || range[g][1] < range[g][0] ||
                range[g][1] > static_cast<int64_t>(value.size()))
                mapped = false;
        }
        if (U_FAILURE(status)) break;
        if (!mapped) continue;
        auto piece = [&](int g) {
            return value.substr(static_cast<std::size_t>(range[g][0]),
                                static_cast<std::size_t>(range[g][1] - range[g][0]));
        };
        // Group 2 matches exactly one letter, so index 0 exists.
        auto decoded = decodeWord(piece(1), piece(2)[0], piece(3));
        if (!decoded) continue;
        out.append(value.substr(copied, static_cast<std::size_t>(range[0][0]) - copied));
        out += *decoded;
        copied = static_cast<std::size_t>(range[0][1]);
    }
    out.append(value.substr(copied));
    return out;
}

// Collects copies of the parts without children, depth first and in message order. A payload
// without parts is itself the single leaf.
std::vector<json::Value> gmailLeafParts(const json::Value& payload) {
    std::vector<json::Value> leaves;
    int visited = 0;
    // A lambda cannot name itself, so it receives itself as an argument. The visited count is
    // shared by the whole recursion, which bounds the total and not just one branch.
    auto walk = [&](auto& self, const json::Value& part, int depth) -> void {
        ++visited;
        if (depth > kMaxDepth || visited > kMaxParts) fail(Kind::limit);
        const auto* children = member(part, "parts");
        bool container = children && children->is_array() && !children->empty();
        // One child that is not an object makes the whole part a leaf, so its other children are
        // not visited.
        if (container)
            for (const auto& child : *children)
                if (!child.is_object()) container = false;
        if (!container) {
            leaves.push_back(part);
            return;
        }
        for (const auto& child : *children) self(self, child, depth + 1);
    };
    walk(walk, payload, 0);
    return leaves;
}

// Returns the decoded bytes of a leaf, from the message itself or through a second request, after
// comparing them with the announced size.
std::string gmailPartBytes(const NativeContentClient& client, const json::Value& part, const std::string& messageID,
                           std::int64_t limit, std::stop_token stop) {
    const auto* body = member(part, "body");
    if (!body || !body->is_object()) fail(Kind::invalidResponse);
    const std::int64_t size = integerAt(*body, "size").value_or(0);
    // Checked before anything is fetched, so an attachment announced as too large costs no
    // request.
    if (size < 0 || size > limit) fail(Kind::limit);
    // The service hands a part of another charset over as UTF-8 but keeps the
    // size of the original bytes: such a part is whole when its text takes
    // exactly that size in the declared charset.
    auto decode = [&](const std::string& data) {
        std::string bytes = nativeBase64(data, limit, true);
        if (static_cast<std::int64_t>(bytes.size()) == size) return bytes;
        const auto charset = declaredCharset(part);
        if (!charset || !text::isValidUtf8(bytes) || !encodedSizeIs(bytes, *charset, size))
            fail(Kind::invalidResponse);
        return bytes;
    };
    std::optional<std::string> data;
    // Larger bodies come as an attachment id instead of inline data; both go through the same
    // decoding and size check.
    if (auto attachment = textAt(*body, "attachmentId")) {
        json::Value answer = client.get("gmail/v1/users/me/messages/" + nativePathSegment(messageID) +
                                            "/attachments/" + nativePathSegment(*attachment),
                                        {}, std::nullopt, stop);
        data = textAt(answer, "data");
    } else {
        data = textAt(*body, "data");
    }
    if (data) return decode(*data);
    // Missing data is fine only for a part announced as empty, and a missing size counts as 0.
    if (size != 0) fail(Kind::invalidResponse);
    return {};
}

}  // namespace murnvale
