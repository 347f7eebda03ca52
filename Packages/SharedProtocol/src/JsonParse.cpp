// The strict reader behind json::parse. Service pages run to megabytes of
// text, so strings are scanned sixteen or eight bytes at a time and handed
// over as views of the input unless they hold escapes; the checks are those
// of the JSON grammar plus valid UTF-8 and bounded nesting. Error texts name a byte offset and
// never quote the input, which may hold a key or private text.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Utf8Sequence.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::json {

namespace {

// Multiplying kOnes by a byte value repeats that value in all eight bytes of a word. kHighs keeps
// the top bit of each byte, where the tests in skipPlain leave their flags.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Bytes that a string holds as they are: printable ASCII other than '"' and '\'.
inline bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first byte at or after `p` that is not plain.
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quoteMark = _mm_set1_epi8('"');
    const __m128i backslashMark = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Only whole blocks are loaded, so nothing at or past `end` is read; a shorter rest falls to
    // the loops below.
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, both the controls and every byte from 0x80 up are below 0x20.
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quoteMark), _mm_cmpeq_epi8(x, backslashMark)),
                                    _mm_cmplt_epi8(x, space));
        // Bit i of the mask stands for byte i, so the trailing zeros count the plain bytes in
        // front: a mask of 0b1000 gives p + 3.
        if (int mask = _mm_movemask_epi8(stop)) return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        std::uint64_t x;
        // memcpy, because `p` can stand at any address and a direct 64-bit load would need
        // alignment.
        std::memcpy(&x, p, 8);
        // XOR turns each matching byte into zero, which reduces the search for a character to the
        // search for a zero byte.
        std::uint64_t quote = x ^ (kOnes * '"');
        std::uint64_t backslash = x ^ (kOnes * '\\');
        // Each term is exact as a whole: a zero byte, a byte below 0x20, a high bit.
        std::uint64_t stop =
            (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((x - kOnes * 0x20) & ~x) | x) & kHighs;
        // A flag is the top bit of its byte, so dividing its bit number by 8 gives the byte: a
        // flag in byte 2 is bit 23, and 23 >> 3 is 2.
        if (stop) {
            // Borrows only run upwards, so the lowest flag is a real one.
            if constexpr (std::endian::native == std::endian::little) return p + (std::countr_zero(stop) >> 3);
            // In other byte orders the lowest flag need not be the first byte in memory, so the
            // byte loop finds the stop within these eight.
            break;
        }
        p += 8;
    }
    while (p < end && plain(*p)) ++p;
    return p;
}

inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Does not check for surrogates or an upper limit; escape() refuses lone surrogates and joins
// pairs first, which cannot exceed U+10FFFF. Example: U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

// The reader keeps pointers into `bytes` and copies nothing, so the buffer must outlive the reader
// and every view of the input it returns.
Reader::Reader(std::string_view bytes)
    : begin_(reinterpret_cast<const unsigned char*>(bytes.data())), p_(begin_), end_(begin_ + bytes.size()) {
    // A leading byte order mark is allowed, as the platform's coder allows it.
    if (p_ < end_ && *p_ == 0xEF) {
        if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) error("invalid byte order mark");
        p_ += 3;
    }
    skipSpace();
}

// Throws on every path, so functions that return a value may end in a call to it. The offset is
// where p_ stands at the call and includes a byte order mark; callers move p_ first where the
// exact spot matters, as escape() does.
void Reader::error(const char* what) const {
    throw Error("", std::string("invalid JSON: ") + what + " at byte " + std::to_string(p_ - begin_));
}

void Reader::skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

void Reader::expect(unsigned char c, const char* what) {
    if (p_ == end_ || *p_ != c) error(what);
    ++p_;
}

// Judges by the first byte alone and consumes nothing: 't' promises a boolean, but only literal()
// checks the rest of the word. It does not skip space, so p_ must already be at the start of a
// value.
Reader::Kind Reader::next() const {
    if (p_ == end_) error("unexpected end of input");
    switch (*p_) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default:
        if (*p_ == '-' || digit(*p_)) return Kind::number;
        error("unexpected character");
    }
}

// Space may follow the top value and nothing else: "1 x" fails at byte 2.
void Reader::finish() {
    skipSpace();
    if (p_ != end_) error("unexpected text after the value");
}

// Called with p_ on the opening bracket. value() and skip() call themselves for nested values, so
// this limit also bounds how deep the call stack grows.
void Reader::enter() {
    if (depth_ + 1 > kMaxDepth) throw Error("", "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    ++depth_;
    ++p_;
    skipSpace();
    // Tells more() that no comma is due before the first item.
    first_ = true;
}

// Whether another member or element follows; past the closing bracket when not.
bool Reader::more(unsigned char close, const char* what) {
    if (first_) {
        // One flag serves all levels. It is false again by the time an inner bracket closes, which
        // suits the outer level, since that one has already begun.
        first_ = false;
        if (p_ < end_ && *p_ == close) {
            ++p_;
            --depth_;
            return false;
        }
        return true;
    }
    skipSpace();
    if (p_ < end_ && *p_ == ',') {
        ++p_;
        skipSpace();
        // The comma promises another item without looking for it, so "[1,]" fails when the caller
        // tries to read a value at ']'.
        return true;
    }
    expect(close, what);
    --depth_;
    return false;
}

// Leaves p_ at the member's value. A key with escapes is a view of built_, which the next escaped
// string overwrites; copy it if it must last longer.
bool Reader::nextKey(std::string_view& key) {
    if (!more('}', "expected ',' or '}'")) return false;
    expect('"', "expected a key");
    key = text();
    skipSpace();
    expect(':', "expected ':'");
    skipSpace();
    return true;
}

bool Reader::nextElement() { return more(']', "expected ',' or ']'"); }

std::string_view Reader::string() {
    if (next() != Kind::string) error("expected a string");
    ++p_;
    return text();
}

bool Reader::boolean() {
    if (p_ < end_ && *p_ == 't') {
        literal("true");
        return true;
    }
    if (p_ < end_ && *p_ == 'f') {
        literal("false");
        return false;
    }
    error("expected true or false");
}

// Does not look at what follows the word: "truex" passes here and fails at the next separator or
// in finish().
void Reader::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        error("invalid literal");
    p_ += word.size();
}

// Runs after enter(), with p_ at the first item or the closing bracket. It tracks commas itself
// and clears first_ only at the end; if the flag stayed set, a caller walking the outer level with
// nextElement() could pass a missing comma after this value.
template <class Read>
void Reader::sequence(unsigned char close, const char* what, Read read) {
    if (p_ < end_ && *p_ == close) {
        ++p_;
    } else {
        while (true) {
            read();
            skipSpace();
            if (p_ == end_ || *p_ != ',') break;
            ++p_;
            skipSpace();
        }
        expect(close, what);
    }
    --depth_;
    // Whatever level encloses this value has begun.
    first_ = false;
}

Value Reader::value() {
    switch (next()) {
    case Kind::object: {
        enter();
        Value v(Value::value_t::object);
        auto& members = v.get_ref<Value::object_t&>();
        sequence('}', "expected ',' or '}'", [&] {
            expect('"', "expected a key");
            // Copied before value() runs, because text() may have returned a view of built_ and an
            // escaped string inside the value would overwrite it.
            std::string key(text());
            skipSpace();
            expect(':', "expected ':'");
            skipSpace();
            // A repeated key keeps its last value.
            members.insert_or_assign(std::move(key), value());
        });
        return v;
    }
    case Kind::array: {
        enter();
        Value v(Value::value_t::array);
        auto& elements = v.get_ref<Value::array_t&>();
        sequence(']', "expected ',' or ']'", [&] { elements.push_back(value()); });
        return v;
    }
    case Kind::string: ++p_; return Value(std::string(text()));
    case Kind::boolean: return Value(boolean());
    case Kind::null: literal("null"); return Value(nullptr);
    case Kind::number: return number();
    }
    // The cases above cover every kind that next() returns; this throwing call keeps the function
    // from ending without a value.
    error("unexpected character");
}

// Strings and numbers go through the same checks as in value(), so malformed text fails even where
// the result is dropped. Escaped strings met here reuse built_, so a view of an earlier escaped
// string does not survive the call.
void Reader::skip() {
    switch (next()) {
    case Kind::object: {
        auto member = [&](std::string_view) { skip(); };
        eachMember(member);
        return;
    }
    case Kind::array: {
        auto element = [&] { skip(); };
        eachElement(element);
        return;
    }
    case Kind::string:
        ++p_;
        text();
        return;
    case Kind::boolean: boolean(); return;
    case Kind::null: literal("null"); return;
    case Kind::number: number(); return;
    }
}

// p_ must be at the value's first byte. The result is the input itself, with escapes left
// undecoded, once skip() has checked it.
std::string_view Reader::valueBytes() {
    const unsigned char* start = p_;
    skip();
    return std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
}

// Integers stay exact where they fit: unsigned when not negative, signed
// when negative; anything else is a finite double.
Value Reader::number() {
    const unsigned char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) error("invalid number");
    // A leading zero ends the integer part: "012" reads as 0 and leaves "12" for the caller to
    // refuse as unexpected text.
    if (*p_ == '0') ++p_;
    else while (p_ < end_ && digit(*p_)) ++p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || !digit(*p_)) error("invalid number");
        while (p_ < end_ && digit(*p_)) ++p_;
        integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !digit(*p_)) error("invalid number");
        while (p_ < end_ && digit(*p_)) ++p_;
        integral = false;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    // 18446744073709551615 still fits the unsigned type, while one more goes on to the double
    // below. "1.0" and "1e3" are doubles from the start, as they have a fraction or an exponent.
    if (integral) {
        if (negative) {
            std::int64_t n = 0;
            if (std::from_chars(first, last, n).ec == std::errc{}) return Value(n);
        } else {
            std::uint64_t n = 0;
            if (std::from_chars(first, last, n).ec == std::errc{}) return Value(n);
        }
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
        // Overflow is refused below; underflow reads as strtod rounds it.
        std::string text(first, last);
        // strtod needs a terminating zero, which a view of the input does not have, hence the
        // copy. 1e400 becomes infinite and is refused next; 1e-400 becomes 0.
        d = std::strtod(text.c_str(), nullptr);
    }
    if (!std::isfinite(d)) error("number out of range");
    return Value(d);
}

// Leaves p_ after the closing quote.
std::string_view Reader::text() {
    // The caller has stepped over the opening quote. `run` marks the first byte not yet copied to
    // built_. For a\nb, "a" is copied at the backslash, escape() adds the line feed, and "b" is
    // copied at the closing quote.
    const unsigned char* run = p_;
    bool escaped = false;
    while (true) {
        p_ = skipPlain(p_, end_);
        if (p_ == end_) error("unterminated string");
        unsigned char c = *p_;
        if (c == '"') {
            const char* from = reinterpret_cast<const char*>(run);
            std::size_t n = static_cast<std::size_t>(p_ - run);
            ++p_;
            if (!escaped) return std::string_view(from, n);
            built_.append(from, n);
            return built_;
        }
        if (c >= 0x80) {
            std::size_t n = utf8SequenceLength(p_, end_);
            if (n == 0) error("invalid UTF-8 in a string");
            p_ += n;
            continue;
        }
        // Quotes and bytes from 0x80 up are dealt with above, so whatever else stopped skipPlain
        // is a backslash or a byte below 0x20.
        if (c != '\\') error("control character in a string");
        // Cleared at the first escape only, so reading a string without escapes leaves an earlier
        // view of built_ intact.
        if (!escaped) built_.clear();
        built_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        escaped = true;
        ++p_;
        escape(built_);
        run = p_;
    }
}

void Reader::escape(std::string& out) {
    if (p_ == end_) error("unterminated string");
    char c = static_cast<char>(*p_++);
    switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    // Steps back so that the offset names the letter after the backslash.
    default: --p_; error("invalid escape");
    }
    std::uint32_t code = hex4();
    // A low surrogate counts only as the second half of a pair, and that half is read below; one
    // met here has no partner.
    if (code >= 0xDC00 && code <= 0xDFFF) error("lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') error("high surrogate without its pair");
        p_ += 2;
        std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) error("high surrogate without its pair");
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, code);
}

std::uint32_t Reader::hex4() {
    if (end_ - p_ < 4) error("invalid \\u escape");
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char h = *p_;
        // OR with 0x20 folds capitals to small letters, so 'B' and 'b' both give 11; 16 marks a
        // byte that is no hex digit.
        std::uint32_t v = digit(h) ? h - '0' : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10 : 16;
        if (v == 16) error("invalid \\u escape");
        code = code << 4 | v;
        ++p_;
    }
    return code;
}


// Takes exactly one value. The result owns its strings, since value() copies them, so `bytes` may
// go away afterwards.
Value parse(std::string_view bytes) {
    Reader reader(bytes);
    Value v = reader.value();
    reader.finish();
    return v;
}

}  // namespace murnvale::json
