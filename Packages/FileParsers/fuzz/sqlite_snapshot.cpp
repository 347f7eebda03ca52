// Any SQLite file through the read-only snapshot opener the app-data readers
// share: copied, opened under the engine limits and budget, then the first
// table's columns read through the allow-list with the row and byte limits.
#include <sqlite3.h>

#include "FuzzSupport.h"
#include "murnvale/fileparsers/NativeSourceReadTools.h"

namespace {

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto path = fuzz::inputFile("data.sqlite", fuzz::bytes(data, size));
    fuzz::expectingReaderErrors([&] {
        NativeSourceReadTools::withSQLiteSnapshot(path, 16'777'216, [](sqlite3* db) {
            // The table is named by the fixture's convention, so the reader's
            // own name check is not what stops every input.
            const auto columns = NativeSourceReadTools::tableColumns("t", db);
            if (columns.empty()) return;
            std::string select;
            for (const auto& column : columns) select += (select.empty() ? "" : ",") + quoted(column);
            const auto rows = NativeSourceReadTools::query("SELECT " + select + " FROM t", db, {{"t", columns}},
                                                           NativeSourceReadTools::kMaximumRows, true);
            if (rows.size() > static_cast<std::size_t>(NativeSourceReadTools::kMaximumRows)) std::abort();
        });
    });
    return 0;
}
