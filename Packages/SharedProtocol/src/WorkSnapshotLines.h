// The three line records of the work snapshot file and their coding; private
// to the writer and reader (and their tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::worksnapshot {

struct Complete {
    std::int64_t count = 0;
    std::string digest;
};

// header | item | complete, one per line.
using LineRecord = std::variant<CloudWorkSnapshot, CloudWorkItem, Complete>;

// The compact JSON of a record, without newline.
std::string encodeRecord(const LineRecord& record);

// A header or closing line with its newline; "单项内容超过处理上限" when its
// JSON passes kMaxControlLineBytes.
std::string controlLine(const LineRecord& record);

// Parses one line strictly, as json::parse does, but moves every string from
// the parser into the value instead of copying it: a 32 MiB line then costs
// one copy less at its peak.
json::Value parseLine(std::string_view line);

// The line record in a parsed line; json::Error unless it is one.
LineRecord decodeRecord(const json::Value& line);
inline LineRecord decodeRecord(std::string_view line) { return decodeRecord(parseLine(line)); }

}  // namespace murnvale::worksnapshot
