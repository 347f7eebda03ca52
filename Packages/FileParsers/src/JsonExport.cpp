// JSON exports (chat histories, issue lists, record dumps): one item per
// record, its text the record written back pretty with sorted keys.
#include "ExportInternal.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::exports {

namespace {

constexpr std::size_t kMaximumRecords = 10'000;
constexpr std::size_t kFallbackTitleCharacters = 100;

using Value = json::Value;

std::optional<std::string> firstString(const Value& record, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        auto it = record.find(key);
        if (it != record.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

const Value* recordList(const Value& top) {
    for (const char* key : {"messages", "items", "records", "issues", "events", "values"}) {
        auto it = top.find(key);
        if (it != top.end() && it->is_array()) return &*it;
    }
    return nullptr;
}

// Pretty JSON, keys in code-point order (the object map orders UTF-8 bytes).
// Indentation grows with depth, so the output is held to the budget as it is
// written: a deep record of small values would otherwise grow without bound.
void pretty(const Value& v, std::size_t depth, std::string& out, std::size_t limit) {
    if (out.size() > limit) throw MurnvaleError("文件内容超过当前处理上限");
    auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(level * 2, ' ');
    };
    if (v.is_object() && !v.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            out += Value(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += " : ";
            pretty(value, depth + 1, out, limit);
        }
        newline(depth);
        out += '}';
    } else if (v.is_array() && !v.empty()) {
        out += '[';
        bool first = true;
        for (const auto& value : v) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            pretty(value, depth + 1, out, limit);
        }
        newline(depth);
        out += ']';
    } else {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

void addRecord(std::vector<ParsedChunk>& out, const Value& element, std::size_t i, OutputBudget& budget) {
    if (!element.is_object()) return;
    Value record = element;
    if (auto fields = element.find("fields"); fields != element.end() && fields->is_object())
        for (const auto& [key, value] : fields->items()) record[key] = value;

    ItemFields item;
    item.kind = (record.contains("ts") || record.contains("thread_ts")) ? WorkContentKind::message
                                                                         : WorkContentKind::record;
    if (auto title = firstString(record, {"title", "subject", "summary", "name"}))
        item.title = *title;
    else if (auto text = firstString(record, {"text", "body"}))
        item.title = graphemePrefix(*text, kFallbackTitleCharacters);
    else
        item.title = "记录 " + decimal(i + 1);
    item.itemID = firstString(record, {"id", "ts", "key"}).value_or("record-" + decimal(i));
    item.author = firstString(record, {"user", "author", "sender"});
    item.threadID = firstString(record, {"thread_ts", "thread_id", "conversationId"});
    item.url = firstString(record, {"permalink", "html_url", "url"});

    std::string text;
    pretty(record, 0, text, budget.remaining());
    locatedChunks(out, text, item, budget);
}

}  // namespace

std::vector<ParsedChunk> records(std::string_view bytes, OutputBudget& budget) {
    auto utf8 = jsonToUtf8(bytes);
    if (!utf8) throw MurnvaleError("导出文件编码不支持");
    // json::parse refuses nesting deeper than its limit before it builds anything.
    Value top;
    try {
        top = json::parse(*utf8);
    } catch (const json::Error& e) {
        // The parser's words and byte offset are for the log; the person reads why the export is refused.
        logging::category("FileParsers")->info("JSON export does not parse: {}", e.what());
        throw MurnvaleError("JSON 导出格式不正确，无法读取；文件可能尚未写完或已损坏");
    }

    const Value* list = nullptr;
    Value single = Value::array();
    if (top.is_array()) {
        list = &top;
    } else if (top.is_object()) {
        list = recordList(top);
        if (!list) {
            single.push_back(std::move(top));
            list = &single;
        }
    } else {
        throw MurnvaleError("JSON 导出需要对象或对象数组");
    }
    if (list->size() > kMaximumRecords) throw MurnvaleError("JSON 导出记录过多");

    std::vector<ParsedChunk> out;
    std::size_t i = 0;
    for (const auto& element : *list) addRecord(out, element, i++, budget);
    return out;
}

}  // namespace murnvale::exports
