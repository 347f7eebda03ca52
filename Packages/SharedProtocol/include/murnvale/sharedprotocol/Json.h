// Strict JSON coding for every record that crosses the agent connection, the
// snapshot file or the index database.
//
// Values are nlohmann-json trees, read by a parser of our own (fast on
// megabyte pages). Records are decoded straight from the bytes, without a
// tree (see ObjectReader), under the same rules and with the same errors.
// Decoding refuses what the platform's own coder
// refuses: wrong types at any depth, integers from booleans, fractions or
// exponents, out-of-range integers, non-finite numbers, invalid UTF-8 and
// nesting deeper than kMaxDepth. Missing or null optional keys read as absent;
// absent optionals are never written; unknown keys are ignored.
//
// Records opt in with two members:
//   static T fromJson(const json::ObjectReader& in);
//   void toJson(json::ObjectWriter& out) const;
// Enumerations opt in by specialising json::EnumTraits<E> with their raw values.
//
// Everything here is stateless and may be used from any thread.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <forward_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects that parse() accepts.
inline constexpr int kMaxDepth = 512;

// A decoding or encoding failure; `path` names the key path, e.g. "results[2].locator.page".
class Error : public std::runtime_error {
public:
    Error(std::string path, const std::string& problem);
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    std::string problem_;
};

// Parses bytes strictly: valid UTF-8, nesting at most kMaxDepth, one value.
Value parse(std::string_view bytes);

// Reads one document a value at a time under the rules and errors of
// parse(), which is built on it, so that a large page gives up the few
// fields a caller keeps without a tree of the rest. Each read takes the
// value at the cursor; members() and elements() hand over one member or
// element at a time, whose value the callback must read or skip. A returned
// view lasts until the next read.
class Reader {
public:
    enum class Kind { object, array, string, number, boolean, null };

    // Past a leading byte order mark and space.
    explicit Reader(std::string_view bytes);

    // The kind of the value at the cursor; an error at the end or a stray character.
    Kind next() const;
    // `member(std::string_view key)` for each member of the object at the cursor, in order.
    template <class Member>
    void members(Member&& member) {
        if (next() != Kind::object) error("expected an object");
        eachMember(member);
    }
    // `element()` for each element of the array at the cursor, in order.
    template <class Element>
    void elements(Element&& element) {
        if (next() != Kind::array) error("expected an array");
        eachElement(element);
    }
    std::string_view string();
    bool boolean();
    // The value at the cursor as parse() builds it.
    Value value();
    // The value at the cursor, checked but not kept.
    void skip();
    // The value at the cursor, checked and read past: the bytes it spans.
    std::string_view valueBytes();
    // Where the cursor stands in the document.
    const char* position() const { return reinterpret_cast<const char*>(p_); }
    // After the document's value: only space may follow.
    void finish();

private:
    [[noreturn]] void error(const char* what) const;
    void skipSpace();
    void expect(unsigned char c, const char* what);
    // At an opening bracket.
    template <class Member>
    void eachMember(Member& member) {
        enter();
        std::string_view key;
        while (nextKey(key)) member(key);
    }
    template <class Element>
    void eachElement(Element& element) {
        enter();
        while (nextElement()) element();
    }
    void enter();
    // The tree builder's own loop over members or elements, after enter().
    template <class Read>
    void sequence(unsigned char close, const char* what, Read read);
    bool nextKey(std::string_view& key);
    bool nextElement();
    bool more(unsigned char close, const char* what);
    void literal(std::string_view word);
    Value number();
    // After the opening quote: the text, unescaped in `built_` only when it holds escapes.
    std::string_view text();
    void escape(std::string& out);
    std::uint32_t hex4();

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    int depth_ = 0;
    bool first_ = false;  // the innermost open container has given nothing yet
    std::string built_;
};

// Serialises compactly; fails on strings that are not valid UTF-8.
std::string dump(const Value& value);

// A key path for error messages, built as a chain on the stack.
// Keys are held as views: a Path lives only while the value it names is decoded.
class Path {
public:
    Path() = default;
    Path key(std::string_view name) const { return Path(this, name, 0, false); }
    Path index(std::size_t i) const { return Path(this, {}, i, true); }
    std::string str() const;

private:
    Path(const Path* parent, std::string_view key, std::size_t index, bool isIndex)
        : parent_(parent), key_(key), index_(index), isIndex_(isIndex) {}
    const Path* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

[[noreturn]] void fail(const Path& path, const std::string& problem);

// A streaming JSON writer: compact output, strings checked for UTF-8 as they
// are written, non-finite numbers refused. Encoding never builds a tree.
class Output {
public:
    void null() { separate(); buf_ += "null"; }
    void boolean(bool b) { separate(); buf_ += b ? "true" : "false"; }
    void integer(std::int64_t n);
    void unsignedInteger(std::uint64_t n);
    void real(double x, const Path& path);
    void realFloat(float x, const Path& path);
    void string(std::string_view s, const Path& path);
    void raw(const Value& v, const Path& path);
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void key(std::string_view k, const Path& path);

    std::string take() { return std::move(buf_); }

private:
    void separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_.empty()) {
            if (first_.back()) first_.back() = false;
            else buf_ += ',';
        }
    }
    void open(char c) {
        separate();
        buf_ += c;
        first_.push_back(true);
    }
    void close(char c) {
        buf_ += c;
        first_.pop_back();
    }
    std::string buf_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};

template <class T, class = void>
struct Codec;

// Raw values of an enumeration, in declaration order.
template <class E>
struct EnumTraits;

template <class E>
concept CodedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::values; };

template <CodedEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [v, raw] : EnumTraits<E>::values)
        if (v == value) return raw;
    return {};
}

// Exact, case-sensitive match of a raw value.
template <CodedEnum E>
constexpr std::optional<E> enumFromRawValue(std::string_view raw) {
    for (const auto& [v, r] : EnumTraits<E>::values)
        if (r == raw) return v;
    return std::nullopt;
}

template <CodedEnum E>
constexpr auto allCases() {
    std::array<E, EnumTraits<E>::values.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = EnumTraits<E>::values[i].first;
    return cases;
}

template <class T>
T fromValue(const Value& value, const Path& path = {}) { return Codec<T>::decode(value, path); }

template <class T>
std::string encode(const T& value) {
    Output out;
    Codec<T>::encode(value, out, Path{});
    return out.take();
}

// The encoded form as a tree, for callers that inspect it.
template <class T>
Value toValue(const T& value) { return parse(encode(value)); }

// The value at the cursor, read straight from the bytes where T's codec can
// (its `read`), else through the tree of just that value.
template <class T>
T read(Reader& in, const Path& path) {
    if constexpr (requires { Codec<T>::read(in, path); }) return Codec<T>::read(in, path);
    else return Codec<T>::decode(in.value(), path);
}

template <class T>
T decode(std::string_view bytes);

// Reads the fields of one JSON object, from a tree or from the bytes of a
// document. From the bytes, one pass over the object checks it as parse()
// would and notes where each member's value stands; a field asked for is
// then read there, so the members nobody asks for cost one pass and no
// tree. A repeated key gives its last value in both forms.
class ObjectReader {
public:
    ObjectReader(const Value& value, const Path& path);
    // The object at the reader's cursor, which it reads past.
    ObjectReader(Reader& reader, const Path& path);

    // Present and non-null, else fails naming the key.
    template <class T>
    T required(std::string_view key) const {
        Path p = path_.key(key);
        if (!tree_) {
            const Member* m = member(key);
            if (!m) fail(p, "required key is missing");
            if (m->null) fail(p, "required key is null");
            return readMember<T>(*m, p);
        }
        const Value* v = find(key);
        if (!v) fail(p, "required key is missing");
        if (v->is_null()) fail(p, "required key is null");
        return Codec<T>::decode(*v, p);
    }

    // Missing or null reads as absent.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        if (!tree_) {
            const Member* m = member(key);
            if (!m || m->null) return std::nullopt;
            return readMember<T>(*m, path_.key(key));
        }
        const Value* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return Codec<T>::decode(*v, path_.key(key));
    }

    bool has(std::string_view key) const;
    // In the bytes' form these build the object's tree the first time.
    const Value* find(std::string_view key) const;
    const Value& value() const;
    const Path& path() const { return path_; }

private:
    struct Member {
        std::string_view key;
        std::string_view bytes;  // of the value
        bool null;
    };
    const Member* member(std::string_view key) const;
    template <class T>
    T readMember(const Member& m, const Path& p) const {
        Reader in(m.bytes);
        return read<T>(in, p);
    }

    mutable const Value* tree_ = nullptr;  // the tree's form, or the built tree of the bytes' form
    const Path& path_;
    std::string_view bytes_;  // the whole object, in the bytes' form
    std::vector<Member> members_;
    std::forward_list<std::string> escapedKeys_;  // keys that held escapes, which the reader does not keep
    mutable std::optional<Value> built_;
};

// Writes the fields of one JSON object.
class ObjectWriter {
public:
    ObjectWriter(Output& out, const Path& path) : out_(out), path_(path) {}

    template <class T>
    void required(std::string_view key, const T& v) {
        Path p = path_.key(key);
        out_.key(key, p);
        Codec<T>::encode(v, out_, p);
    }
    template <class T>
    void optional(std::string_view key, const std::optional<T>& v) {
        if (v) required(key, *v);
    }
    const Path& path() const { return path_; }

private:
    Output& out_;
    const Path& path_;
};

template <class T>
concept CodedRecord = requires(const ObjectReader& in, ObjectWriter& out, const T& t) {
    { T::fromJson(in) } -> std::same_as<T>;
    t.toJson(out);
};

// ---- codecs of the built-in types ----

template <>
struct Codec<std::string> {
    static std::string decode(const Value& v, const Path& p) {
        if (!v.is_string()) fail(p, "expected a string");
        return v.get<std::string>();
    }
    static std::string read(Reader& in, const Path& p) {
        if (in.next() != Reader::Kind::string) fail(p, "expected a string");
        return std::string(in.string());
    }
    static void encode(const std::string& s, Output& out, const Path& p) { out.string(s, p); }
};

template <>
struct Codec<bool> {
    static bool decode(const Value& v, const Path& p) {
        if (!v.is_boolean()) fail(p, "expected a boolean");
        return v.get<bool>();
    }
    static bool read(Reader& in, const Path& p) {
        if (in.next() != Reader::Kind::boolean) fail(p, "expected a boolean");
        return in.boolean();
    }
    static void encode(bool b, Output& out, const Path&) { out.boolean(b); }
};

// Integers come only from integer literals and must fit the field.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T decode(const Value& v, const Path& p) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(p, "integer out of range");
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                fail(p, "integer out of range");
            } else {
                if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    fail(p, "integer out of range");
                return static_cast<T>(s);
            }
        }
        fail(p, "expected an integer");
    }
    static void encode(T n, Output& out, const Path&) {
        if constexpr (std::is_unsigned_v<T>) out.unsignedInteger(n);
        else out.integer(n);
    }
};

// A real field also accepts an integer literal; non-finite values never encode.
template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static T decode(const Value& v, const Path& p) {
        if (!v.is_number()) fail(p, "expected a number");
        double d = v.get<double>();
        if constexpr (std::is_same_v<T, float>) {
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                fail(p, "number out of range");
        }
        return static_cast<T>(d);
    }
    static void encode(T x, Output& out, const Path& p) {
        if constexpr (std::is_same_v<T, float>) out.realFloat(x, p);
        else out.real(static_cast<double>(x), p);
    }
};

template <CodedEnum E>
struct Codec<E> {
    static E decode(const Value& v, const Path& p) {
        if (!v.is_string()) fail(p, "expected a string");
        auto e = enumFromRawValue<E>(v.get_ref<const std::string&>());
        if (!e) fail(p, "unknown value \"" + v.get<std::string>() + "\"");
        return *e;
    }
    static E read(Reader& in, const Path& p) {
        if (in.next() != Reader::Kind::string) fail(p, "expected a string");
        const std::string_view raw = in.string();
        auto e = enumFromRawValue<E>(raw);
        if (!e) fail(p, "unknown value \"" + std::string(raw) + "\"");
        return *e;
    }
    static void encode(E e, Output& out, const Path& p) { out.string(rawValue(e), p); }
};

template <CodedRecord T>
struct Codec<T> {
    static T decode(const Value& v, const Path& p) {
        ObjectReader in(v, p);
        return T::fromJson(in);
    }
    static T read(Reader& r, const Path& p) {
        ObjectReader in(r, p);
        return T::fromJson(in);
    }
    static void encode(const T& t, Output& out, const Path& p) {
        out.beginObject();
        ObjectWriter writer(out, p);
        t.toJson(writer);
        out.endObject();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> decode(const Value& v, const Path& p) {
        if (!v.is_array()) fail(p, "expected an array");
        std::vector<T> out;
        out.reserve(v.size());
        std::size_t i = 0;
        for (const auto& e : v) out.push_back(Codec<T>::decode(e, p.index(i++)));
        return out;
    }
    static std::vector<T> read(Reader& in, const Path& p) {
        if (in.next() != Reader::Kind::array) fail(p, "expected an array");
        std::vector<T> out;
        std::size_t i = 0;
        in.elements([&] { out.push_back(json::read<T>(in, p.index(i++))); });
        return out;
    }
    static void encode(const std::vector<T>& xs, Output& out, const Path& p) {
        out.beginArray();
        std::size_t i = 0;
        for (const auto& x : xs) Codec<T>::encode(x, out, p.index(i++));
        out.endArray();
    }
};

// Sets are arrays; duplicates collapse when read.
template <class T>
struct Codec<std::set<T>> {
    static std::set<T> decode(const Value& v, const Path& p) {
        auto xs = Codec<std::vector<T>>::decode(v, p);
        return std::set<T>(xs.begin(), xs.end());
    }
    static void encode(const std::set<T>& xs, Output& out, const Path& p) {
        out.beginArray();
        std::size_t i = 0;
        for (const auto& x : xs) Codec<T>::encode(x, out, p.index(i++));
        out.endArray();
    }
};

// String-keyed dictionaries are objects.
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Value& v, const Path& p) {
        if (!v.is_object()) fail(p, "expected an object");
        std::map<std::string, T> out;
        for (const auto& [k, e] : v.items()) out.emplace(k, Codec<T>::decode(e, p.key(k)));
        return out;
    }
    static void encode(const std::map<std::string, T>& m, Output& out, const Path& p) {
        out.beginObject();
        for (const auto& [k, e] : m) {
            Path kp = p.key(k);
            out.key(k, kp);
            Codec<T>::encode(e, out, kp);
        }
        out.endObject();
    }
};

// Dates are seconds since 2001-01-01 UTC, as a number.
template <>
struct Codec<Date> {
    static Date decode(const Value& v, const Path& p) {
        return Date{Codec<double>::decode(v, p)};
    }
    static void encode(const Date& d, Output& out, const Path& p) { out.real(d.secondsSinceReferenceDate, p); }
};

// Data is standard, padded, strict Base64.
template <>
struct Codec<Bytes> {
    static Bytes decode(const Value& v, const Path& p) {
        if (!v.is_string()) fail(p, "expected a Base64 string");
        auto bytes = base64Decode(v.get_ref<const std::string&>());
        if (!bytes) fail(p, "invalid Base64");
        return std::move(*bytes);
    }
    static void encode(const Bytes& b, Output& out, const Path& p) { out.string(base64Encode(b), p); }
};

// URLs are their absolute string; an invalid URL fails.
template <>
struct Codec<Url> {
    static Url decode(const Value& v, const Path& p) {
        if (!v.is_string()) fail(p, "expected a URL string");
        auto url = Url::parse(v.get_ref<const std::string&>());
        if (!url) fail(p, "invalid URL");
        return std::move(*url);
    }
    static Url read(Reader& in, const Path& p) {
        if (in.next() != Reader::Kind::string) fail(p, "expected a URL string");
        auto url = Url::parse(in.string());
        if (!url) fail(p, "invalid URL");
        return std::move(*url);
    }
    static void encode(const Url& u, Output& out, const Path& p) { out.string(u.absoluteString(), p); }
};

// Any JSON value, passed through as it is (strings still checked for UTF-8).
template <>
struct Codec<Value> {
    static Value decode(const Value& v, const Path&) { return v; }
    static Value read(Reader& in, const Path&) { return in.value(); }
    static void encode(const Value& v, Output& out, const Path& p) { out.raw(v, p); }
};

// A record straight from the bytes; any other value through its tree. The
// pass over the top object checks the whole document before a field is
// read, so a malformed one fails as parse() fails, whatever the fields.
template <class T>
T decode(std::string_view bytes) {
    if constexpr (CodedRecord<T>) {
        Reader reader(bytes);
        if (reader.next() == Reader::Kind::object) {
            const Path root;
            ObjectReader in(reader, root);
            reader.finish();
            return T::fromJson(in);
        }
    }
    return fromValue<T>(parse(bytes));
}

}  // namespace murnvale::json
