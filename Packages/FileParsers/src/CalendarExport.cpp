// iCalendar exports: one item per event, its recurrence override apart from
// the master. A file still being written (unequal BEGIN and END) is refused.
#include <map>

#include "ExportInternal.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::exports {

namespace {

// Counts matches that do not overlap, since each search resumes after the last match. The searched
// text must not be empty, or the position would never advance.
std::size_t occurrences(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + what.size())) ++n;
    return n;
}

std::optional<std::string> property(const std::map<std::string, std::string>& p, const std::string& name) {
    auto it = p.find(name);
    if (it == p.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Unfolds the text, checks that it is complete, then turns each event body into fields and located
// chunks appended to out.
std::vector<ParsedChunk> calendar(std::string_view input, OutputBudget& budget) {
    // Unfold: a line break followed by one blank or tab disappears.
    std::string crlf = replaceAll(input, "\r\n", "\n");
    std::string text;
    text.reserve(crlf.size());
    for (std::size_t i = 0; i < crlf.size(); ++i) {
        // Line ends are already single newlines here, so skipping the newline and the blank after
        // it joins the halves: "Lon", newline, " g" becomes "Long".
        if (crlf[i] == '\n' && i + 1 < crlf.size() && (crlf[i + 1] == ' ' || crlf[i + 1] == '\t')) {
            ++i;
            continue;
        }
        text += crlf[i];
    }

    if (occurrences(text, "BEGIN:VEVENT") != occurrences(text, "END:VEVENT") ||
        (text.find("BEGIN:VCALENDAR") != std::string::npos && text.find("END:VCALENDAR") == std::string::npos))
        throw MurnvaleError("日历导出尚未完成");

    std::vector<ParsedChunk> out;
    std::string_view all = text;
    std::size_t index = 0;
    constexpr std::string_view begin = "BEGIN:VEVENT\n", end = "END:VEVENT";
    for (std::size_t pos = all.find(begin); pos != std::string_view::npos; ++index) {
        std::size_t bodyStart = pos + begin.size();
        std::size_t close = all.find(end, bodyStart);
        if (close == std::string_view::npos) break;  // no later event can close either
        std::string_view body = all.substr(bodyStart, close - bodyStart);

        std::map<std::string, std::string> properties;
        for (std::string_view line : splitOn(body, "\n")) {
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = line.substr(0, colon);
            // Parameters are dropped from the name, and later colons stay in the value:
            // "SUMMARY;LANGUAGE=en:Plan: B" gives SUMMARY and "Plan: B".
            name = name.substr(0, name.find(';'));
            std::string value = replaceAll(line.substr(colon + 1), "\\n", "\n");
            value = replaceAll(value, "\\,", ",");
            value = replaceAll(value, "\\;", ";");
            // A repeated property is joined to the earlier value with "; ". The value is copied
            // in, so it is still intact for the join when nothing was inserted.
            auto [it, inserted] = properties.emplace(std::string(name), value);
            if (!inserted) it->second += "; " + value;
        }

        ItemFields fields;
        fields.kind = WorkContentKind::event;
        // The suffix keeps an override distinct from its master under the same UID. Without either
        // property the first event becomes "event-0:master", though its fallback title counts from
        // 1.
        fields.itemID = property(properties, "UID").value_or("event-" + decimal(index)) + ":" +
                        property(properties, "RECURRENCE-ID").value_or("master");
        fields.title = property(properties, "SUMMARY").value_or("日程 " + decimal(index + 1));
        fields.author = property(properties, "ORGANIZER");
        fields.url = property(properties, "URL");
        // The chunk text is the whole event body with only line breaks unescaped; escaped commas
        // and semicolons stay as written there.
        locatedChunks(out, replaceAll(body, "\\n", "\n"), fields, budget);
        pos = all.find(begin, close + end.size());
    }
    return out;
}

}  // namespace murnvale::exports
