// The dump, the streaming writer and the error path text; the parse has a file of its own.
#include "murnvale/sharedprotocol/Json.h"

#include <cstring>
#include <functional>

#include "Utf8Sequence.h"

namespace murnvale::json {

// Writes JSON, reads objects by member name and reports failures with the path where they arose.
// ObjectReader works on a parsed tree or on members recorded from a streaming Reader, and in the
// second case builds a tree only when value() or find() asks for one. Output appends compact text
// straight to a buffer, calling separate() ahead of each value. Paths are links to their parents
// and become text only when fail() needs it.
Error::Error(std::string path, const std::string& problem)
    : std::runtime_error(path.empty() ? problem : path + ": " + problem),
      path_(std::move(path)),
      problem_(problem) {}

void fail(const Path& path, const std::string& problem) { throw Error(path.str(), problem); }

// Recurses to the root and appends on the way back: "roots", then index 2, then "id" gives
// "roots[2].id". An empty head adds no dot, so the first key stands alone.
std::string Path::str() const {
    if (!parent_) return std::string(key_);
    std::string head = parent_->str();
    if (isIndex_) return head + "[" + std::to_string(index_) + "]";
    return head.empty() ? std::string(key_) : head + "." + std::string(key_);
}

namespace {

// The parser's own words without the excerpt of input it quotes: the input
// may hold a key or private text, and error messages get logged.
std::string withoutInput(const char* what) {
    std::string_view m(what);
    // nlohmann appends the quoted input after "; last read", so all from there on is dropped. The
    // next step strips the leading "[json.exception...] " tag; a message with neither passes
    // unchanged.
    if (auto cut = m.find("; last read"); cut != std::string_view::npos) m = m.substr(0, cut);
    if (auto bracket = m.find("] "); m.starts_with("[json.exception") && bracket != std::string_view::npos)
        m = m.substr(bracket + 2);
    return std::string(m);
}

}  // namespace

std::string dump(const Value& value) {
    try {
        // Indent -1 gives one compact line, non-ASCII text stays as UTF-8, and strict makes
        // invalid UTF-8 throw instead of being replaced.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw Error("", "cannot encode: " + withoutInput(e.what()));
    }
}

// Keeps a pointer to the value, which must outlive this reader.
ObjectReader::ObjectReader(const Value& value, const Path& path) : tree_(&value), path_(path) {
    if (!value.is_object()) fail(path, "expected an object");
}

// Walks the object once and records each member's key, raw bytes and whether it is null. The bytes
// are views into the reader's input, so that input must stay alive as long as this object.
ObjectReader::ObjectReader(Reader& reader, const Path& path) : path_(path) {
    if (reader.next() != Reader::Kind::object) fail(path, "expected an object");
    members_.reserve(16);
    const char* start = reader.position();
    reader.members([&](std::string_view key) {
        // A key with escapes is handed over in the reader's own buffer, which the next one reuses.
        const std::less<const char*> before;
        // A key lying outside the span read so far is not part of the input, so it is copied.
        // std::less orders pointers into unrelated buffers, which a plain < does not guarantee.
        if (before(key.data(), start) || before(reader.position(), key.data())) key = escapedKeys_.emplace_front(key);
        const bool null = reader.next() == Reader::Kind::null;
        members_.push_back({key, reader.valueBytes(), null});
    });
    bytes_ = std::string_view(start, static_cast<std::size_t>(reader.position() - start));
}

const ObjectReader::Member* ObjectReader::member(std::string_view key) const {
    // Searching from the back lets the last duplicate win: {"a":1,"a":2} gives 2.
    for (auto m = members_.rbegin(); m != members_.rend(); ++m)
        if (m->key == key) return &*m;
    return nullptr;
}

// A member holding null counts as absent in both modes.
bool ObjectReader::has(std::string_view key) const {
    if (!tree_) {
        const Member* m = member(key);
        return m && !m->null;
    }
    const Value* v = find(key);
    return v && !v->is_null();
}

const Value& ObjectReader::value() const {
    if (!tree_) {
        // Parses the recorded bytes once and keeps the tree; later calls go by tree_. As this
        // const method writes members, threads sharing a reader need their own locking.
        built_ = parse(bytes_);
        tree_ = &*built_;
    }
    return *tree_;
}

const Value* ObjectReader::find(std::string_view key) const {
    const auto& obj = value().get_ref<const Value::object_t&>();
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

}  // namespace murnvale::json

// ---------------------------------------------------------------- streaming output

#include <charconv>

namespace murnvale::json {

namespace {
// Shortest round-trip text of a number; floats stay floats so that 0.1f writes "0.1".
template <class N>
void appendNumber(std::string& buf, N n) {
    // Room enough: a 64-bit integer takes at most 20 characters and the shortest form of a double
    // at most 24.
    char text[32];
    auto r = std::to_chars(text, text + sizeof text, n);
    buf.append(text, r.ptr);
}
}  // namespace

void Output::integer(std::int64_t n) {
    separate();
    appendNumber(buf_, n);
}

// Separate from integer() because values above 9223372036854775807 do not fit a signed 64-bit
// number.
void Output::unsignedInteger(std::uint64_t n) {
    separate();
    appendNumber(buf_, n);
}

void Output::real(double x, const Path& path) {
    // JSON has no NaN or infinity. Testing before separate() leaves the buffer untouched on
    // failure.
    if (!std::isfinite(x)) fail(path, "non-finite number");
    separate();
    appendNumber(buf_, x);
}

// Widening to double first would write 0.1f as 0.10000000149011612.
void Output::realFloat(float x, const Path& path) {
    if (!std::isfinite(x)) fail(path, "non-finite number");
    separate();
    appendNumber(buf_, x);
}

void Output::key(std::string_view k, const Path& path) {
    string(k, path);
    buf_ += ':';
    // Set last, since string() has itself called separate() for the key.
    afterKey_ = true;
}

void Output::raw(const Value& v, const Path& path) {
    separate();
    try {
        buf_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        fail(path, "cannot encode: " + withoutInput(e.what()));
    }
}

void Output::string(std::string_view s, const Path& path) {
    static constexpr char kHex[] = "0123456789abcdef";
    separate();
    buf_.reserve(buf_.size() + s.size() + 2);
    buf_ += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;
    // Unescaped bytes are copied in whole runs: for a"b, the run a goes out before the escaped
    // quote, and b with the final flush.
    auto flush = [&](const unsigned char* upto) { buf_.append(reinterpret_cast<const char*>(run), upto - run); };
    while (p < end) {
        unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            std::size_t len = utf8SequenceLength(p, end);
            // Invalid UTF-8 is refused here, as in dump(); a valid sequence is skipped whole and
            // stays in the run.
            if (len == 0) fail(path, "invalid UTF-8 in a string");
            p += len;
            continue;
        }
        flush(p);
        switch (c) {
        case '"': buf_ += "\\\""; break;
        case '\\': buf_ += "\\\\"; break;
        case '\n': buf_ += "\\n"; break;
        case '\r': buf_ += "\\r"; break;
        case '\t': buf_ += "\\t"; break;
        case '\b': buf_ += "\\b"; break;
        case '\f': buf_ += "\\f"; break;
        default:
            buf_ += "\\u00";
            buf_ += kHex[c >> 4];
            buf_ += kHex[c & 15];
        }
        // The next run starts after the escaped byte, which has already been written.
        run = ++p;
    }
    flush(p);
    buf_ += '"';
}

}  // namespace murnvale::json
