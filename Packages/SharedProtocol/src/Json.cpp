// The strict parse and dump, and the error path text.
#include "murnvale/sharedprotocol/Json.h"

#include <cstring>

namespace murnvale::json {

Error::Error(std::string path, const std::string& problem)
    : std::runtime_error(path.empty() ? problem : path + ": " + problem),
      path_(std::move(path)),
      problem_(problem) {}

void fail(const Path& path, const std::string& problem) { throw Error(path.str(), problem); }

std::string Path::str() const {
    if (!parent_) return part_;
    std::string head = parent_->str();
    if (isIndex_) return head + "[" + part_ + "]";
    return head.empty() ? part_ : head + "." + part_;
}

namespace {

// Nesting depth outside strings; one linear pass, so that the parser is never
// handed a document deeper than kMaxDepth.
bool withinDepth(std::string_view bytes) {
    int depth = 0;
    bool inString = false;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        char c = *p;
        if (inString) {
            if (c == '\\') {
                p += 2;
                continue;
            }
            if (c == '"') inString = false;
            ++p;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > kMaxDepth) return false;
            break;
        case ']':
        case '}': --depth; break;
        default: break;
        }
        ++p;
    }
    return true;
}

}  // namespace

Value parse(std::string_view bytes) {
    if (!withinDepth(bytes)) throw Error("", "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    try {
        return Value::parse(bytes.begin(), bytes.end(), nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        throw Error("", std::string("invalid JSON: ") + e.what());
    }
}

std::string dump(const Value& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw Error("", std::string("cannot encode: ") + e.what());
    }
}

ObjectReader::ObjectReader(const Value& value, const Path& path) : value_(value), path_(path) {
    if (!value.is_object()) fail(path, "expected an object");
}

const Value* ObjectReader::find(std::string_view key) const {
    const auto& obj = value_.get_ref<const Value::object_t&>();
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

}  // namespace murnvale::json
