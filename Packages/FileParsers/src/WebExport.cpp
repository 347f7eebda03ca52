// Saved web pages (one item) and browser bookmark files in the Netscape
// format (one item per link).
#include "ExportInternal.h"
#include "murnvale/fileparsers/WorkExportParser.h"

namespace murnvale::exports {

std::vector<ParsedChunk> html(std::string_view text, std::string_view fileName, OutputBudget& budget) {
    std::vector<ParsedChunk> out;
    if (findIgnoringAsciiCase(text, "NETSCAPE-Bookmark-file") == std::string_view::npos) {
        ItemFields page;
        page.kind = WorkContentKind::page;
        page.itemID = "page";
        auto title = titleElement(text);
        page.title = title ? WorkExportParser::plainHTML(*title) : std::string(fileName);
        locatedChunks(out, WorkExportParser::plainHTML(text), page, budget);
        return out;
    }
    // Links are collected only here: pages never use them.
    std::size_t i = 0;
    for (const Anchor& anchor : anchors(text)) {
        ItemFields bookmark;
        bookmark.kind = WorkContentKind::bookmark;
        bookmark.itemID = "bookmark-" + decimal(i++);
        std::string name = WorkExportParser::plainHTML(anchor.inner);
        std::string address = entities(anchor.address);
        bookmark.title = name;
        bookmark.url = address;
        locatedChunks(out, name + "\n" + address, bookmark, budget);
    }
    return out;
}

}  // namespace murnvale::exports
