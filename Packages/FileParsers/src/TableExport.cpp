// CSV and TSV exports: one item per data row, each cell shown under its
// header. One pass over the characters that stops as soon as a limit is crossed.
#include "ExportInternal.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::exports {

namespace {

// Reads delimited text into rows, then turns each row after the first into one record whose lines
// pair a header with a cell. rowsOf does the whole split up front and throws on a crossed limit or
// an unclosed quote, so no chunk is produced from a table that fails there. table then picks a
// title column from the header and passes each record to locatedChunks with the shared output
// budget.
constexpr std::size_t kMaximumRows = 10'000;
constexpr std::size_t kMaximumCells = 1'000;

using Row = std::vector<std::string>;

std::vector<Row> rowsOf(std::string_view text, char delimiter) {
    std::vector<Row> rows;
    Row row;
    std::string cell;
    bool inQuotes = false;
    Graphemes characters(text);
    bool skipLineFeed = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t next = characters.next(pos);
        std::string_view c = text.substr(pos, next - pos);
        if (skipLineFeed) {
            // A line feed directly after a carriage return belongs to the same row end; taking it
            // separately would add an empty row.
            skipLineFeed = false;
            if (c == "\n") {
                pos = next;
                continue;
            }
        }
        if (c == "\"") {
            if (!inQuotes) {
                // A quote opens a quoted cell only at its start; in ab"c it is kept as text.
                if (cell.empty())
                    inQuotes = true;
                else
                    cell += '"';
            } else if (next < text.size() && characters.next(next) == next + 1 && text[next] == '"') {
                cell += '"';
                next += 1;
            } else {
                inQuotes = false;
            }
        } else if (!inQuotes && c.size() == 1 && c[0] == delimiter) {
            row.push_back(std::move(cell));
            cell.clear();
        } else if (c == "\n" || c == "\r" || c == "\r\n") {
            if (inQuotes) {
                cell.append(c);
            } else {
                // A blank line therefore becomes a row with one empty cell.
                row.push_back(std::move(cell));
                cell.clear();
                rows.push_back(std::move(row));
                row.clear();
                skipLineFeed = c == "\r";
            }
        } else {
            cell.append(c);
        }
        // The header counts as a row: 10,000 finished rows pass this test and the next one throws.
        if (rows.size() > kMaximumRows || row.size() > kMaximumCells) throw MurnvaleError("表格导出超过行列上限");
        pos = next;
    }
    if (inQuotes) throw MurnvaleError("CSV 引号未闭合，文件可能尚未写完");
    // Adds a last row that has no line break. Text ending in "a," still gets its empty final cell,
    // while text ending in a line break gains no extra row.
    if (!cell.empty() || !row.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::vector<ParsedChunk> table(std::string_view text, char delimiter, OutputBudget& budget) {
    std::vector<Row> rows = rowsOf(text, delimiter);
    std::vector<ParsedChunk> out;
    if (rows.empty()) return out;
    const Row& header = rows.front();

    std::optional<std::size_t> titleColumn;
    static constexpr std::string_view titleNames[] = {"title", "name", "subject", "summary", "标题", "名称", "主题"};
    // The leftmost matching column wins, whatever the order of titleNames: for "id,Name,Title" it
    // is Name. The whole cell must match, ignoring case.
    for (std::size_t j = 0; j < header.size() && !titleColumn; ++j) {
        std::string lower = lowercased(header[j]);
        for (std::string_view name : titleNames)
            if (lower == name) titleColumn = j;
    }

    for (std::size_t r = 1; r < rows.size(); ++r) {
        const Row& row = rows[r];
        std::size_t i = r - 1;
        std::string chunkText;
        for (std::size_t j = 0; j < row.size(); ++j) {
            if (j) chunkText += '\n';
            // Cells beyond the header are labelled by their 1-based column number, and a row
            // shorter than the header simply yields fewer lines.
            if (j < header.size())
                chunkText += header[j];
            else
                chunkText += "列 " + decimal(j + 1);
            chunkText += "：";
            chunkText += row[j];
        }
        ItemFields fields;
        fields.kind = WorkContentKind::record;
        // Numbers rows with the header as 1, so the first data row is "row-2". Quoted line breaks
        // do not count, so this can differ from the line in the file.
        fields.itemID = "row-" + decimal(i + 2);
        if (titleColumn && *titleColumn < row.size())
            fields.title = row[*titleColumn];
        else if (!row.empty())
            fields.title = row.front();
        else
            fields.title = "记录 " + decimal(i + 1);
        locatedChunks(out, chunkText, fields, budget);
    }
    return out;
}

}  // namespace murnvale::exports
